"""The end of a script that forks children and must not hang with them."""

import textwrap

# Ends a forking script: waits up to 30 s for each of `children`, kills those
# that hang, and prints every child's exit status or "hung".
REAP_CHILDREN = textwrap.dedent(
    """
    deadline = time.monotonic() + 30
    outcomes = []
    for pid in children:
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
        else:
            outcomes.append(os.waitstatus_to_exitcode(done[1]))
    print(outcomes)
    """
)
