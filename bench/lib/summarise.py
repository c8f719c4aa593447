#!/usr/bin/env python3
"""Turns the raw timings of a benchmark run into Markdown tables.

The input is a tab-separated file with one line per timed run:
    group  tool  run  wall_s  cpu_s  maxrss_kb
The first tool named by --subject is compared with every other tool of its group: medians of
the wall time and of the CPU time (user + system, less disturbed by other load on a shared
machine), their ratios, and the peak memory (largest maximum RSS of all runs).

Goals, each checked for every group and printed as PASS or FAIL (a time goal is judged on the
wall time; the CPU ratio beside it tells whether a verdict near the limit is only load):
    --time-goal PEER:RATIO[:GROUP]  median wall time of the subject <= RATIO x the peer's
                                  (in GROUP only, when given)
    --rss-goal KB                 peak memory of the subject <= KB
    --rss-growth SMALL:BIG:KB     the subject's peak memory in group BIG is at most KB above
                                  its peak in group SMALL

usage: summarise.py --subject TOOL [goals] RESULTS.tsv
"""

import argparse
import collections
import statistics
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subject", required=True)
    parser.add_argument("--time-goal", action="append", default=[])
    parser.add_argument("--rss-goal", type=int)
    parser.add_argument("--rss-growth")
    parser.add_argument("results")
    args = parser.parse_args()

    runs = collections.OrderedDict()
    with open(args.results) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            group, tool, _run, wall, cpu, rss = line.split("\t")
            runs.setdefault(group, collections.OrderedDict()).setdefault(tool, []).append(
                (float(wall), float(cpu), int(rss)))

    goals = []
    for goal in args.time_goal:
        peer, ratio, *only = goal.split(":")
        goals.append((peer, float(ratio), only[0] if only else None))
    verdicts = []
    peaks = {}
    for group, tools in runs.items():
        print(f"\n### {group}\n")
        print("| tool | runs | median wall (s) | median CPU (s) | peak RSS (KiB) | wall ratio | CPU ratio |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        medians = {}
        for tool, samples in tools.items():
            wall = statistics.median(s[0] for s in samples)
            cpu = statistics.median(s[1] for s in samples)
            rss = max(s[2] for s in samples)
            medians[tool] = (wall, cpu, rss)
        subject = medians.get(args.subject)
        for tool, (wall, cpu, rss) in medians.items():
            if tool == args.subject or subject is None:
                wall_ratio = cpu_ratio = "—"
            else:
                wall_ratio = f"{subject[0] / wall:.2f}" if wall > 0 else "—"
                cpu_ratio = f"{subject[1] / cpu:.2f}" if cpu > 0 else "—"
            name = f"**{tool}**" if tool == args.subject else tool
            print(f"| {name} | {len(tools[tool])} | {wall:.3f} | {cpu:.3f} | {rss} | {wall_ratio} | {cpu_ratio} |")
        if subject is None:
            continue
        peaks[group] = subject[2]
        for peer, limit, only in goals:
            if (only is None or only == group) and peer in medians and medians[peer][0] > 0:
                ratio = subject[0] / medians[peer][0]
                cpu_ratio = subject[1] / medians[peer][1] if medians[peer][1] > 0 else float("nan")
                verdicts.append((group, f"wall time <= {limit:g} x {peer}", f"{ratio:.2f} (CPU {cpu_ratio:.2f})",
                                 ratio <= limit))
        if args.rss_goal is not None:
            verdicts.append((group, f"peak RSS <= {args.rss_goal} KiB", str(subject[2]), subject[2] <= args.rss_goal))

    if args.rss_growth:
        small, big, limit = args.rss_growth.split(":")
        if small in peaks and big in peaks:
            growth = peaks[big] - peaks[small]
            verdicts.append((f"{big} vs {small}", f"peak RSS growth <= {limit} KiB", str(growth),
                             growth <= int(limit)))

    if verdicts:
        print(f"\n### Goals of {args.subject}\n")
        print("| package | goal | measured | verdict |")
        print("|---|---|---:|---|")
        for group, goal, measured, ok in verdicts:
            print(f"| {group} | {goal} | {measured} | {'PASS' if ok else 'FAIL'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
