#!/usr/bin/env python3
"""Times a command made of steps, with a row for each step that ends something worth timing.

usage: stepsrun.py RESULTS GROUP RUN TOOL COMMAND [TOOL COMMAND ...]

Each COMMAND is one shell command (sh -c; its output goes nowhere), started once the one before
has succeeded. The time runs from the start of the first step on. A TOOL other than "-" appends
"GROUP<TAB>TOOL<TAB>RUN<TAB>wall<TAB>cpu<TAB>maxrss_kb" to RESULTS, as bench/lib/common.sh's
timed_run does, for everything up to the end of its step, and prints the run like it: the wall
time, the CPU time (user + system) of all steps so far and the largest peak memory of any
process among them. So `- 'curl ...' 'curl + bsdtar' 'bsdtar ...' 'curl + bsdtar + sync' sync`
measures `curl && bsdtar` and `curl && bsdtar && sync` in one run: the second is the first with
the sync after it. A failing step fails the run with its error output, and no row is written.
"""

import resource
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 6 or len(sys.argv) % 2:
        sys.exit(__doc__)
    results, group, run = sys.argv[1:4]
    steps = list(zip(sys.argv[4::2], sys.argv[5::2]))

    rows = []
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    for tool, command in steps:
        step = subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        now = time.monotonic()
        if step.returncode != 0:
            sys.stderr.write(step.stderr.decode(errors="replace"))
            sys.exit("stepsrun: %r failed with status %d on %s (run %s)" % (command, step.returncode, group, run))
        if tool != "-":
            usage = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = usage.ru_utime + usage.ru_stime - before.ru_utime - before.ru_stime
            rows.append((tool, now - start, cpu, usage.ru_maxrss))
    with open(results, "a") as f:
        for tool, wall, cpu, rss in rows:
            f.write("%s\t%s\t%s\t%.3f\t%.3f\t%d\n" % (group, tool, run, wall, cpu, rss))
    for tool, wall, cpu, rss in rows:
        print("  run %s %-18s %6.2f s wall %6.2f s cpu %7d KiB" % (run, tool, wall, cpu, rss))


if __name__ == "__main__":
    main()
