#!/usr/bin/python3
"""hollyvane-unzip and power cuts: run with durability_shim preloaded, every moment of an
extraction is replayed (powercut.py) and must leave every file old or new and whole, and the
tool's end must find everything on the disk.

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

    def unzip(self, archive, destination, log=None):
        env = dict(os.environ)
        if log:
            env.update(LD_PRELOAD=self.shim, HV_SHIM_LOG=log, HV_SHIM_ROOTS=destination)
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
                log = os.path.join(folder, "record")
                self.unzip(os.path.join(folder, "new.zip"), destination, log)

                roots = [destination]
                old_files = powercut.files_before(roots, snapshot, destination)
                model, states = powercut.replay(
                    log, roots, snapshot,
                    lambda files, final: powercut.check_tree(destination, old_files, files, final))
                self.assertGreater(states, len(NEW), "the record holds too little to be a run of the tool")
                # The tool has ended: nothing of its work may still be on its way.
                self.assertEqual(powercut.unflushed(model), [], "not on the disk when the tool ended")
                for name, data in NEW.items():
                    with open(os.path.join(destination, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
