#!/usr/bin/env python3
"""Lays out a demo client folder, ready for hollyvane-publish or for zipping by hand.

    make_client_folder.py BIN_DIR OUT_DIR VERSION [--payload-mib N]

BIN_DIR holds the built "hollyvane.exe" and "uninstall.exe" (the build's democlient folder),
and in a Windows build "hollyvane-core.dll". OUT_DIR is emptied and filled with the programs
(and the library), "client.ini" naming VERSION, and a few
data files and folders like a real client's (a translation, a readme, an empty plugins
folder, nested resources). --payload-mib adds an asset pack of N MiB of incompressible data,
so that a download takes long enough to watch the progress bar.
"""

import argparse
import os
import random
import shutil
import sys


def make_client_folder(bin_dir, out_dir, version, payload_mib=0):
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    os.makedirs(out_dir)
    for program in ("hollyvane.exe", "uninstall.exe"):
        shutil.copy2(os.path.join(bin_dir, program), os.path.join(out_dir, program))
    library = os.path.join(bin_dir, "hollyvane-core.dll")
    if os.path.exists(library):
        shutil.copy2(library, os.path.join(out_dir, "hollyvane-core.dll"))

    def write(relative, text):
        path = os.path.join(out_dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)

    write("client.ini", "[client]\nversion=%s\nchannel=demo\n" % version)
    write("readme.txt", "Hollyvane client %s (demo build)\n" % version)
    write("resources/lang/zh_CN.ini", "[main]\ntitle=Hollyvane 远程控制\nconnect=连接\n")
    write("resources/lang/en_US.ini", "[main]\ntitle=Hollyvane remote access\nconnect=Connect\n")
    write("resources/themes/default/style.qss", "QWidget { font-size: 14px; }\n")
    os.makedirs(os.path.join(out_dir, "plugins"))
    if payload_mib > 0:
        rng = random.Random(version)
        with open(os.path.join(out_dir, "resources", "assets.pak"), "wb") as f:
            for _ in range(payload_mib):
                f.write(rng.randbytes(1 << 20))
    return out_dir


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir")
    parser.add_argument("out_dir")
    parser.add_argument("version")
    parser.add_argument("--payload-mib", type=int, default=0)
    args = parser.parse_args(argv)
    make_client_folder(args.bin_dir, args.out_dir, args.version, args.payload_mib)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
