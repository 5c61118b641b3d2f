"""What every comparison shares: where it reports and works, its threads, its headlines."""

from .stores import missing_methods, missing_note


class PeerBench:
    def __init__(self, report, work_dir, threads):
        self.report = report
        self.work_dir = work_dir
        self.threads = threads
        self.headlines = []

    def skipped_for_missing(self, section, methods, comparison=None):
        """Notes the section as skipped when this build lacks any of the methods."""
        missing = missing_methods(*methods)
        if missing:
            tail = f"; {comparison} runs once it has." if comparison else "."
            self.report.skip(section, missing_note(missing) + tail)
        return bool(missing)
