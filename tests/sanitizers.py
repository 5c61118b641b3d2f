"""Whether the tests run under a sanitizer (make asan, make tsan)."""

import pytest


def sanitizer_loaded():
    """Whether this process runs under a sanitizer's runtime (the sanitizer runs preload it)."""
    with open("/proc/self/maps") as maps:
        return any("libasan" in line or "libtsan" in line for line in maps)


# A sanitizer's allocator takes a lock of its own that fork() does not hand over,
# and it needs address space of its own for every thread.
without_sanitizer = pytest.mark.skipif(
    sanitizer_loaded(), reason="a sanitizer's own allocator changes what fork and address-space limits do"
)
