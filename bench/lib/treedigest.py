#!/usr/bin/env python3
"""Prints a digest of a folder tree: every folder, and every file with its size, whole-second
modification time and SHA-256. Two extractions of one archive are the same when their digests
are; with --list the per-entry lines are printed too, for a diff. The installer's list of what it
installed ("hollyvane-installed.txt" at the top) is its own, not an item: it is left out.

usage: treedigest.py [--list] DIR
"""

import hashlib
import os
import sys


def entries(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs:
            yield "d " + os.path.relpath(os.path.join(folder, name), root)
        for name in sorted(files):
            if folder == root and name == "hollyvane-installed.txt":
                continue
            path = os.path.join(folder, name)
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                while chunk := f.read(1 << 20):
                    digest.update(chunk)
            st = os.stat(path)
            yield "f %s %d %d %s" % (os.path.relpath(path, root), st.st_size, int(st.st_mtime), digest.hexdigest())


def main():
    args = sys.argv[1:]
    listing = args[:1] == ["--list"]
    if listing:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    total = hashlib.sha256()
    folders = files = size = 0
    for line in entries(args[0]):
        if listing:
            print(line)
        total.update(line.encode("utf-8", "surrogateescape") + b"\n")
        if line.startswith("d "):
            folders += 1
        else:
            files += 1
            size += int(line.rsplit(" ", 3)[1])
    if not listing:
        print("%s %d folders %d files %d bytes" % (total.hexdigest()[:16], folders, files, size))


if __name__ == "__main__":
    main()
