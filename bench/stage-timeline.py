#!/usr/bin/env python3
"""The stages of one installer run and when each worked, as a Markdown table.

usage: stage-timeline.py STRACE TRACE_LOG

STRACE is what `strace -f -ttt -T` wrote for the run (bench/lib/installrun.py with
HOLLYVANE_SETUP_STRACE=FILE traces syncfs, fallocate, sync_file_range, fdatasync, renameat,
renameat2 and pwrite64); TRACE_LOG the installer's own log of the same run (hollyvane-setup.log in its
temporary folder). Times are seconds from the start of the process (the log's first line).

What each call stands for: pwrite64 into the package (the file fallocate frees ranges of), the
download (the record digests are taken on the same thread as the bytes are written);
sync_file_range, a part written whole (one per part, on the thread that inflated it); fallocate,
an item's data freed in the package; syncfs, a flush of the file system (from its call to its
return); renameat and renameat2, names moved (the parts into place); fdatasync, a single file
flushed (the journal, the record).
"""

import datetime
import re
import sys

LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(?:<\.\.\. (\w+) resumed>|(\w+)\()(.*)$")
RESULT = re.compile(r"=\s+(-?\d+)")
SPENT = re.compile(r"<(\d+\.\d+)>\s*$")
FIRST_ARGUMENT = re.compile(r"^(\d+)")


def log_times(path):
    """The first line's time and the times of the log lines that mark stages."""
    marks = {}
    first = None
    with open(path, errors="replace") as f:
        for line in f:
            try:
                stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S.%f").timestamp()
            except ValueError:
                continue
            if first is None:
                first = stamp
            if "bytes=0-" in line and "body request" not in marks:
                marks["body request"] = stamp
            elif "FetchByItemTable" in line and " streamed " in line:
                marks["last byte checked"] = stamp
            elif "BKInstallThread::UnZipFile" in line and "unzip loop" not in marks:
                marks["unzip loop"] = stamp
            elif "unzip => " in line:
                marks["last item placed"] = stamp
            elif " installed into " in line:
                marks["installed"] = stamp
    return first, marks


def calls(path):
    """(thread, call, start, end, result, first argument) for every call, unfinished ones joined
    with their end."""
    pending = {}
    done = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, stamp, resumed, name, rest = m.group(1), float(m.group(2)), m.group(3), m.group(4), m.group(5)
            r = RESULT.search(rest)
            result = int(r.group(1)) if r else 0
            spent = SPENT.search(rest)
            if resumed:
                start, argument = pending.pop((tid, resumed), (stamp, ""))
                end = start + float(spent.group(1)) if spent else stamp
                done.append((tid, resumed, start, end, result, argument))
                continue
            a = FIRST_ARGUMENT.match(rest)
            argument = a.group(1) if a else ""
            if rest.rstrip().endswith("<unfinished ...>"):
                pending[(tid, name)] = (stamp, argument)
            else:
                end = stamp + float(spent.group(1)) if spent else stamp
                done.append((tid, name, stamp, end, result, argument))
    return done


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    start, marks = log_times(sys.argv[2])
    traced = calls(sys.argv[1])
    if start is None or not traced:
        sys.exit("stage-timeline: nothing to read")

    def t(stamp):
        return "%.3f" % (stamp - start)

    rows = []
    if "body request" in marks and "last byte checked" in marks:
        rows.append(("download and record digests (log)", "worker", t(marks["body request"]),
                     t(marks["last byte checked"]), ""))
    # The package is the file whose ranges are freed; its writes are the download.
    package = {(c[0], c[5]) for c in traced if c[1] == "fallocate"}
    package_fds = {fd for _tid, fd in package}
    traced = [c[:5] + ("package" if c[1] == "pwrite64" and c[5] in package_fds else c[5],) for c in traced]
    traced = [c for c in traced if c[1] != "pwrite64" or c[5] == "package"]
    threads = sorted({c[0] for c in traced}, key=lambda tid: min(c[2] for c in traced if c[0] == tid))
    names = {}
    for tid in threads:
        if "pwrite64" in {c[1] for c in traced if c[0] == tid}:
            names[tid] = "worker"
    writer = 0
    for tid in threads:
        if tid not in names and "sync_file_range" in {c[1] for c in traced if c[0] == tid}:
            writer += 1
            names[tid] = "writer %d" % writer
    for tid in threads:
        names.setdefault(tid, "flusher" if {c[1] for c in traced if c[0] == tid} == {"syncfs"} else "thread " + tid)

    what = [("pwrite64", "package written (bytes)"), ("sync_file_range", "parts written whole"),
            ("fallocate", "items' data freed"), ("renameat", "names moved"), ("renameat2", "names exchanged"),
            ("fdatasync", "single files flushed")]
    for call, label in what:
        for tid in threads:
            mine = [c for c in traced if c[0] == tid and c[1] == call]
            if not mine:
                continue
            amount = sum(max(c[4], 0) for c in mine) if call == "pwrite64" else len(mine)
            note = "%.0f MB" % (amount / 1e6) if call == "pwrite64" else "%d calls" % amount
            rows.append((label, names[tid], t(mine[0][2]), t(mine[-1][3]), note))
    for c in sorted((c for c in traced if c[1] == "syncfs"), key=lambda c: c[2]):
        rows.append(("flush of the file system (syncfs)", names[c[0]], t(c[2]), t(c[3]), "%.0f ms" % ((c[3] - c[2]) * 1000)))
    for key in ("unzip loop", "last item placed", "installed"):
        if key in marks:
            rows.append((key + " (log)", "worker", t(marks[key]), "", ""))

    rows.sort(key=lambda r: float(r[2]))
    print("| stage | thread | from (s) | to (s) | |")
    print("|---|---|---:|---:|---|")
    for row in rows:
        print("| %s |" % " | ".join(row))


if __name__ == "__main__":
    main()
