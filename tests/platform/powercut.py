#!/usr/bin/python3
"""Power cuts at every moment of a recorded run.

durability_shim.c records what a program does below some folders (files opened, data written,
flushes, renames, links, removals, folders made). `replay` takes that record and the tree as it
was before the run, and for the moment after every recorded call asks what a power cut then
could leave on the disk, as POSIX promises it and no more:

- a file's data are there only if a flush of that file (fsync, fdatasync) or of the whole file
  system (syncfs, sync) began after its last write; otherwise the file may come back empty or
  cut short. sync_file_range promises nothing of the kind (it never writes the metadata);
- a change of names in a folder (a file made, renamed, linked or removed, a folder made) is
  there only if that folder, or the whole file system, was flushed after it; the changes of one
  folder that are not yet flushed reach the disk in their order, so any first few of them may be
  there. Different folders are independent of each other.

Each moment is checked for the state with every folder's pending changes there, with none there,
with only one folder's there (or all but one folder's), and with every first few of one folder's
changes there. `check` is called for each such state; it returns what is wrong, or nothing.

Used by test_durability.py (hollyvane-unzip) and by the whole-program test of the installer.
A test takes snapshot(roots) before the run, runs the program with the shim preloaded
(HV_SHIM_LOG, HV_SHIM_ROOTS) and hands both to replay().

What a cut leaves is also made real, to see what the program's next start makes of it: with
file_data(roots) taken before the run and the shim's copies (HV_SHIM_KEEP), distinct_cuts()
gives every different tree a cut could leave, once, and materialize() writes one into the roots.
"""

import os
import re
import shutil

DIR = "dir"


class Fault(AssertionError):
    pass


class Node:
    """A file as the record knows it: its data are `durable` or not; `initial` files were there
    before the run."""

    def __init__(self, ident, initial, inode):
        self.ident = ident
        self.initial = initial
        self.inode = inode
        self.durable = True
        self.kept = None  # the shim's copy of its data, if it made one


def parse(path):
    events = []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields and fields[0]:
                events.append(fields)
    return events


def snapshot(roots):
    """The folders below `roots` as they are now (take it before the run): folder -> {name:
    inode number, or DIR}."""
    folders = {}
    for root in roots:
        root = os.path.realpath(root)
        for folder, subfolders, files in os.walk(root):
            entries = folders.setdefault(folder, {})
            for name in sorted(subfolders):
                entries[name] = DIR
            for name in sorted(files):
                entries[name] = os.lstat(os.path.join(folder, name)).st_ino
    return folders


def build(before):
    """Folders with Nodes from a snapshot, and the Node of each inode number."""
    folders = {}
    kernel = {}
    for folder in sorted(before):
        entries = folders.setdefault(folder, {})
        for name, inode in sorted(before[folder].items()):
            if inode == DIR:
                entries[name] = DIR
            else:
                node = Node(len(kernel), True, inode)
                kernel[inode] = node
                entries[name] = node
    return folders, kernel


def apply(entries, op):
    kind = op[0]
    if kind == "set":
        entries[op[1]] = op[2]
    elif kind == "del":
        entries.pop(op[1], None)
    elif kind == "move":
        if op[1] in entries:
            entries[op[2]] = entries.pop(op[1])
    elif kind == "swap":
        a, b = entries.get(op[1]), entries.get(op[2])
        if a is not None and b is not None:
            entries[op[1]], entries[op[2]] = b, a


class Replay:
    def __init__(self, roots, before):
        self.roots = [os.path.realpath(r) for r in roots]
        self.durable, self.kernel = build(before)  # folder -> entries flushed
        self.pending = {folder: [] for folder in self.durable}  # folder -> changes not flushed
        self.folder_of_inode = {}
        self.count = len(self.kernel)
        self.nodes = list(self.kernel.values())
        self.kept = {}  # ident -> the shim's copy, known from a run through the whole record

    # ---- The current state: every change there ----

    def current(self, folder):
        entries = dict(self.durable.get(folder, {}))
        for op in self.pending.get(folder, []):
            apply(entries, op)
        return entries

    def lookup(self, path):
        folder, name = os.path.split(path)
        return self.current(folder).get(name) if folder in self.durable else None

    def change(self, folder, op):
        if folder not in self.durable:
            self.durable[folder] = {}
            self.pending[folder] = []
        self.pending[folder].append(op)

    def new_node(self, inode):
        node = Node(self.count, False, int(inode))
        node.kept = self.kept.get(node.ident)
        self.count += 1
        self.kernel[int(inode)] = node
        self.nodes.append(node)
        return node

    def flush_folder(self, folder):
        self.durable[folder] = self.current(folder)
        self.pending[folder] = []

    # ---- Events ----

    def step(self, event):
        kind = event[0]
        if kind == "open":
            inode, flags, is_folder, path = event[1], int(event[2], 16), event[3] == "1", event[4]
            if flags & 0o20000000:  # O_TMPFILE: a new file without a name, in the folder `path`
                self.new_node(inode)
                return
            if is_folder:
                self.folder_of_inode[int(inode)] = path
                return
            existing = self.lookup(path)
            if existing is None or existing == DIR:
                node = self.new_node(inode)
                self.change(os.path.dirname(path), ("set", os.path.basename(path), node))
            else:
                self.kernel[int(inode)] = existing
                if flags & os.O_TRUNC:
                    existing.durable = False
        elif kind == "write":
            node = self.kernel.get(int(event[1]))
            if node is not None:
                node.durable = False
        elif kind == "sync":
            if event[2] == "1":
                folder = self.folder_of_inode.get(int(event[1]))
                if folder is not None and folder in self.durable:
                    self.flush_folder(folder)
            else:
                node = self.kernel.get(int(event[1]))
                if node is not None:
                    node.durable = True
        elif kind == "syncfs":
            for node in self.kernel.values():
                node.durable = True
            for folder in list(self.durable):
                self.flush_folder(folder)
        elif kind == "rename":
            flags, source, target = int(event[1], 16), event[2], event[3]
            if os.path.dirname(source) != os.path.dirname(target):
                raise Fault("a rename between folders is not modelled: %s -> %s" % (source, target))
            op = "swap" if flags & 2 else "move"
            self.change(os.path.dirname(source), (op, os.path.basename(source), os.path.basename(target)))
        elif kind == "link":
            source, target = event[1], event[2]
            node = self.kernel.get(int(source[1:])) if source.startswith("@") else self.lookup(source)
            if node is not None:
                self.change(os.path.dirname(target), ("set", os.path.basename(target), node))
        elif kind in ("unlink", "rmdir"):
            self.change(os.path.dirname(event[1]), ("del", os.path.basename(event[1])))
        elif kind == "mkdir":
            path = event[1]
            self.change(os.path.dirname(path), ("set", os.path.basename(path), DIR))
            self.durable.setdefault(path, {})
            self.pending.setdefault(path, [])
        elif kind == "kept":
            node = self.kernel.get(int(event[1]))
            if node is not None:
                node.kept = event[2]
        # "range" promises nothing

    # ---- What a power cut could leave ----

    def cut_states(self):
        """Per state: folder -> how many of its pending changes are there."""
        folders = [f for f, ops in self.pending.items() if ops]
        every = {f: len(self.pending[f]) for f in folders}
        none = {f: 0 for f in folders}
        yield every
        if not folders:
            return
        yield none
        for f in folders:
            yield dict(none, **{f: every[f]})
            yield dict(every, **{f: 0})
            for first in range(1, every[f]):
                yield dict(none, **{f: first})
                yield dict(every, **{f: first})

    def tree(self, state, folders=None):
        """path -> (Node, data there) of the files a power cut in `state` leaves, with the
        current durability of every file's data. The folders below the roots go into the list
        `folders` when one is given."""
        files = {}

        def walk(folder):
            if folders is not None:
                folders.append(folder)
            entries = dict(self.durable.get(folder, {}))
            for op in self.pending.get(folder, [])[:state.get(folder, 0)]:
                apply(entries, op)
            for name, node in entries.items():
                path = os.path.join(folder, name)
                if node == DIR:
                    walk(path)
                else:
                    files[path] = node

        for root in self.roots:
            walk(root)
        return files


def moments(log, roots, before):
    """Every state a power cut could leave, in the record's order: yields (number of the line
    after which the cut comes, that line or None, the model then, the state, the finished run's
    tree: path -> Node)."""
    events = parse(log)
    model = Replay(roots, before)
    # The finished run, to compare with.
    for event in events:
        model.step(event)
    final = model.tree({f: len(ops) for f, ops in model.pending.items()})
    kept = {node.ident: node.kept for node in model.nodes if node.kept}
    model = Replay(roots, before)
    model.kept = kept
    for number, event in enumerate([None] + events):
        if event is not None:
            model.step(event)
        for state in model.cut_states():
            yield number, event, model, state, final


def describe(number, event, model, state):
    partly = {f: "%d of %d" % (n, len(model.pending[f])) for f, n in state.items() if n != len(model.pending[f])}
    return "a power cut after line %d of the record (%s), changes of folders not on the disk: %s" % (
        number, "\t".join(event) if event else "the start", partly or "none")


def replay(log, roots, before, check):
    """Replays the record `log` over the tree below `roots` as it was before the run (`before`,
    from snapshot), and calls check(files, final) for every state a power cut could leave
    (files: path -> Node; final: path -> Node of the finished run; Nodes compare by their
    `ident`). Raises Fault with the first problem, naming the moment (the record's line) and
    what was there. Returns the model after the last line and the number of states checked."""
    states = 0
    model = Replay(roots, before)
    for number, event, model, state, final in moments(log, roots, before):
        states += 1
        problem = check(model.tree(state), final)
        if problem:
            raise Fault("%s can leave: %s" % (describe(number, event, model, state), problem))
    return model, states


def distinct_cuts(log, roots, before):
    """Every different tree a power cut could leave, once: yields (what moment it is, the
    folders, the files: path -> (Node, its data on the disk))."""
    seen = set()
    for number, event, model, state, _ in moments(log, roots, before):
        folders = []
        files = model.tree(state, folders)
        key = (frozenset(folders), frozenset((path, node.ident, node.durable) for path, node in files.items()))
        if key in seen:
            continue
        seen.add(key)
        yield describe(number, event, model, state), folders, {path: (node, node.durable) for path, node in
                                                              files.items()}


def file_data(roots):
    """inode number -> data of every file below `roots` now (take it before the run)."""
    data = {}
    for root in roots:
        for folder, _, files in os.walk(os.path.realpath(root)):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    data[os.lstat(path).st_ino] = f.read()
    return data


def materialize(roots, folders, files, data):
    """Makes the roots hold exactly what a cut left (folders and files from distinct_cuts): a
    file with its data on the disk gets them (those it had before the run, `data` from
    file_data, or the shim's copy), one without comes back empty, as a cut that lost them
    leaves it."""
    for root in roots:
        root = os.path.realpath(root)
        for name in os.listdir(root):
            path = os.path.join(root, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
    for folder in sorted(folders):
        os.makedirs(folder, exist_ok=True)
    for path, (node, durable) in files.items():
        with open(path, "wb") as f:
            if not durable:
                continue
            if node.kept:
                with open(node.kept, "rb") as copy:
                    f.write(copy.read())
            elif node.initial:
                f.write(data.get(node.inode, b""))


def unflushed(model):
    """What is not yet on the disk at the end of the record: names of files whose data are not
    and folders with changes that are not."""
    left = ["%s (changes of names)" % f for f, ops in model.pending.items() if ops]
    left += ["%s (data)" % path for path, node in model.tree({f: len(o) for f, o in model.pending.items()}).items()
             if not node.durable and not path.endswith(".hvnew")]
    return sorted(left)


def is_scratch(path):
    """A file a run may leave half-made: a part (".hvnew"), the temporary file the list of
    installed files is written to before it is renamed over the list (QSaveFile's
    "hollyvane-installed.txt.XXXXXX"), or the journal of the moves, which the next run reads."""
    return (path.endswith(".hvnew") or path.endswith("/hollyvane-moves.journal")
            or re.search(r"/hollyvane-installed\.txt\.[A-Za-z0-9]{6}$", path) is not None)


def check_tree(root, before, files, final, record=None):
    """The usual check of an installation below `root`: every file there is the one it was
    before the run (`before`: relative path -> Node of the first scan) or the one of the finished
    run, with its data on the disk; a file that is missing has been moved aside whole to its
    "_old" name; parts (".hvnew") may be anything. With `record` (the record file's path): a
    record written in this run is only there with every file of the finished run in place."""
    prefix = os.path.realpath(root) + "/"

    def same(a, b):
        return a is not None and b is not None and a.ident == b.ident

    for path, node in files.items():
        if not path.startswith(prefix) or is_scratch(path):
            continue
        name = path[len(prefix):]
        if not node.durable:
            return "%s with data not yet on the disk (empty or cut short)" % name
        if name.endswith("_old"):
            continue
        if not same(node, before.get(name)) and not same(node, final.get(path)):
            return "%s holds neither the file it had before nor the new one" % name
    for name, node in before.items():
        path = prefix + name
        if path not in files and not same(files.get(path + "_old"), node):
            return "%s missing" % name
    if record is not None:
        node = files.get(record)
        if node is not None and not node.durable:
            return "the install record with data not yet on the disk"
        if node is not None and not node.initial:
            for path, want in final.items():
                if path.startswith(prefix) and not is_scratch(path) and not same(files.get(path), want):
                    return "the new install record while %s is not yet the new file" % path[len(prefix):]
    return None


def files_before(roots, before, root):
    """relative path -> Node of the files below `root` before the run."""
    prefix = os.path.realpath(root) + "/"
    return {path[len(prefix):]: node for path, node in Replay(roots, before).tree({}).items()
            if path.startswith(prefix)}
