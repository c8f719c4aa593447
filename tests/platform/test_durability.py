#!/usr/bin/python3
"""hollyvane-unzip and power cuts: run with durability_shim preloaded, every moment of an
extraction is replayed (powercut.py) and must leave every file old or new and whole, and the
tool's end must find everything on the disk. Every different tree a cut can leave is then made
real, and the tool run again over it must leave exactly the new tree.

Environment (CTest sets them): HOLLYVANE_UNZIP the tool, HV_SHIM the preloaded library.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import powercut  # noqa: E402


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)


def tree(folder):
    """relative path -> data of every file below `folder`; a folder without files is named with
    a trailing "/"."""
    found = {}
    for top, folders, files in os.walk(folder):
        if not folders and not files and top != folder:
            found[os.path.relpath(top, folder) + "/"] = None
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


# An earlier version and the next: files changed, kept, added, in folders old and new, one large
# enough to take several writes.
OLD = {"a.txt": b"a 1\n", "big.bin": bytes(range(256)) * 1024, "sub/c.txt": b"c 1\n", "keep.txt": b"same\n"}
NEW = {"a.txt": b"a 2\n", "big.bin": bytes(reversed(range(256))) * 1200, "sub/c.txt": b"c 2\n",
       "keep.txt": b"same\n", "new.txt": b"new\n", "newdir/deeper/d.txt": b"d\n"}


class DurabilityTest(unittest.TestCase):

    def setUp(self):
        self.tool = os.environ.get("HOLLYVANE_UNZIP")
        self.shim = os.environ.get("HV_SHIM")
        if not self.tool or not self.shim:
            self.skipTest("HOLLYVANE_UNZIP and HV_SHIM name the tool and the shim")
        self.tmp = tempfile.mkdtemp(prefix="hollyvane-durability-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def unzip(self, archive, destination, log=None, keep=None):
        env = dict(os.environ)
        if log:
            env.update(LD_PRELOAD=self.shim, HV_SHIM_LOG=log, HV_SHIM_ROOTS=destination, HV_SHIM_KEEP=keep)
        result = subprocess.run([self.tool, "-q", archive, destination], env=env, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_every_moment_leaves_old_or_new_files(self):
        for case, before in (("update", OLD), ("first", None)):
            with self.subTest(case):
                folder = os.path.join(self.tmp, case)
                destination = os.path.join(folder, "dest")
                os.makedirs(destination)
                if before:
                    write_zip(os.path.join(folder, "old.zip"), before)
                    self.unzip(os.path.join(folder, "old.zip"), destination)
                os.sync()  # the tree before the run is on the disk
                write_zip(os.path.join(folder, "new.zip"), NEW)
                snapshot = powercut.snapshot([destination])
                data = powercut.file_data([destination])
                log = os.path.join(folder, "record")
                keep = os.path.join(folder, "kept")
                os.makedirs(keep)
                self.unzip(os.path.join(folder, "new.zip"), destination, log, keep)

                roots = [destination]
                old_files = powercut.files_before(roots, snapshot, destination)
                model, states = powercut.replay(
                    log, roots, snapshot,
                    lambda files, final: powercut.check_tree(destination, old_files, files, final))
                self.assertGreater(states, len(NEW), "the record holds too little to be a run of the tool")
                # The tool has ended: nothing of its work may still be on its way.
                self.assertEqual(powercut.unflushed(model), [], "not on the disk when the tool ended")
                self.assertEqual(tree(destination), NEW)

                # The next run over whatever a cut left ends with the new tree and nothing else.
                cuts = 0
                for moment, folders, files in powercut.distinct_cuts(log, roots, snapshot):
                    cuts += 1
                    powercut.materialize(roots, folders, files, data)
                    self.unzip(os.path.join(folder, "new.zip"), destination)
                    self.assertEqual(tree(destination), NEW, "the tool run again after " + moment)
                self.assertGreater(cuts, len(NEW))


if __name__ == "__main__":
    unittest.main(verbosity=2)
