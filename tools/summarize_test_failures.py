#!/usr/bin/env python3
"""Prints, for each failed CTest entry, the lines that say where it failed.

CTest's own output of a failed entry can run to thousands of lines, and a
log viewer that keeps only the head and the tail of a run loses the middle,
where a failure usually stands. This keeps, per failed entry, the failing
test cases, the assertion texts and the runner's time-out report, so that
printed last they survive any truncation.

Usage: summarize_test_failures.py BUILD_DIR
"""

import re
import sys
from pathlib import Path

# Lines worth keeping from a failed entry's output, with how many lines after
# each to keep as well.
_MARKERS = [
    (re.compile(r"\[  FAILED  \]"), 0),
    (re.compile(r": Failure$"), 6),
    (re.compile(r"Check failed|CHECK failed|FATAL"), 2),
    (re.compile(r"^winrun: "), 12),
    (re.compile(r"Traceback \(most recent call last\)"), 12),
    (re.compile(r"^(FAIL|ERROR): "), 4),
    (re.compile(r"AssertionError"), 2),
    # A process the test needed and could not start, with Windows' error:
    # the cause of the failures that follow it.
    (re.compile(r"did not start: error|CreateProcess\w* failed"), 0),
    # Wine's own words when it ends a thread or a process ("wine client
    # error:...", "wine: Unhandled ..."): a hang or a lost call that
    # follows has no other trace.
    (re.compile(r"^wine[: ]"), 0),
]
_PER_ENTRY_LIMIT = 60


def failed_entries(log_text):
    """Yields (name, output lines, end status) of each failed entry."""
    blocks = re.split(r"^\d+/\d+ Testing: ", log_text, flags=re.M)
    for block in blocks[1:]:
        name = block.split("\n", 1)[0].strip()
        output = block.split("\nOutput:\n", 1)[-1]
        output, _, tail = output.partition("<end of output>")
        # "Test Passed." or, for an entry passed by its output's pattern,
        # "Test Pass Reason:"; only "Test Failed." is a failure.
        if "Test Failed." not in tail:
            continue
        lines = output.splitlines()
        if lines and set(lines[0]) == {"-"}:
            lines = lines[1:]
        took = re.search(r"Test time = +([0-9.]+ sec)", tail)
        status = "failed after " + (took.group(1) if took else "?")
        yield name, lines, status


def interesting_lines(lines):
    started = any(line.startswith("[==========] Running") for line in lines)
    summed = any(re.match(r"\[==========\] \d+ tests? from .* ran", line)
                 for line in lines)
    keep = [False] * len(lines)
    for index, line in enumerate(lines):
        for pattern, after in _MARKERS:
            if pattern.search(line):
                for j in range(index, min(len(lines), index + after + 1)):
                    keep[j] = True
                break
    picked = [line for line, wanted in zip(lines, keep) if wanted]
    if not picked:
        # Nothing recognisable: the end of the output is the best witness.
        picked = lines[-15:]
    if len(picked) > _PER_ENTRY_LIMIT:
        dropped = len(picked) - _PER_ENTRY_LIMIT
        picked = picked[:_PER_ENTRY_LIMIT] + [f"... {dropped} more lines"]
    if started and not summed:
        # Its failures were never printed: the test program's own output
        # stopped (a lost standard output, or an end before its summary).
        last_run = [line for line in lines if line.startswith("[ RUN      ]")]
        picked.append("gtest's summary is missing; the last test started: " +
                      (last_run[-1][13:] if last_run else "none"))
    return picked


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    log = Path(argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        print(f"no test log at {log}")
        return 0
    text = log.read_text(encoding="utf-8", errors="replace")
    for name, lines, status in failed_entries(text):
        print(f"=== {name}: {status}")
        for line in interesting_lines(lines):
            print(f"    {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
