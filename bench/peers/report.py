"""Collects the Markdown of bench/RESULTS.md, section by section."""


class Report:
    def __init__(self):
        self._lines = []
        self.skipped = []

    def heading(self, level, text):
        self._lines += ["#" * level + " " + text, ""]

    def paragraph(self, text):
        self._lines += [text, ""]

    def bullets(self, items):
        self._lines += [f"- {item}" for item in items] + [""]

    def table(self, headers, rows):
        self._lines.append("| " + " | ".join(headers) + " |")
        self._lines.append("|" + "|".join("---" for _ in headers) + "|")
        for row in rows:
            self._lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
        self._lines.append("")

    def placeholder(self):
        """A position to fill later with insert(), for text known only at the end."""
        self._lines.append(None)
        return len(self._lines) - 1

    def insert(self, position, lines):
        self._lines[position:position + 1] = lines

    def skip(self, section, reason):
        """Records a section that could not run, in the text and in the summary."""
        self.skipped.append((section, reason))
        self.paragraph(f"**Skipped:** {reason}")
        print(f"[{section}] skipped: {reason}", flush=True)

    def render(self):
        return "\n".join(line for line in self._lines if line is not None).rstrip() + "\n"
