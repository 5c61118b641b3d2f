"""For child processes: leaves the process no file descriptor to open."""

import os
import resource


def use_up_descriptors():
    """Lowers the limit to 64 descriptors and opens /dev/null until none is left;
    returns the descriptors opened, which the caller keeps open."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        return held
