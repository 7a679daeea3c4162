"""What the end-to-end tests see of a running program from outside, in /proc.

How much it has read, and whether it waits for its standard input. Both need the right to trace the
process (root, as the tests run); where it is missing, they see nothing."""

import os
import platform

# System call numbers of a wait for standard input: read(2) on fd 0, and ppoll(2), which only
# the program's line reader uses.
STDIN_WAITS = {"x86_64": (0, 271), "aarch64": (63, 73)}.get(platform.machine())


# Why a test that watches the program from /proc skips where it cannot: the program makes itself
# not dumpable, so only root may read those files of it.
NEEDS_ROOT = "needs root: the program is not dumpable, so only root sees in /proc what it waits for"


def can_watch_programs():
    """Whether this process may read the /proc files of a program that is not dumpable."""
    return os.geteuid() == 0


def bytes_read(pid):
    """How many bytes the process has read so far (None where this cannot be seen)."""
    try:
        with open(f"/proc/{pid}/io", encoding="ascii") as f:
            for entry in f:
                name, value = entry.split(":")
                if name == "rchar":
                    return int(value)
    except OSError:
        pass
    return None


def waits_on_standard_input(pid):
    """Whether the process is blocked in a read of its standard input or in the line reader's
    wait (False where this cannot be seen)."""
    if STDIN_WAITS is None:
        return False
    try:
        with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
            fields = f.read().split()
    except OSError:
        return False
    if len(fields) < 2 or not fields[0].isdigit():
        return False  # running
    number = int(fields[0])
    read, ppoll = STDIN_WAITS
    return (number == read and int(fields[1], 16) == 0) or number == ppoll
