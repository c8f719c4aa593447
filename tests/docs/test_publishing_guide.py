#!/usr/bin/env python3
"""Runs every command of docs/publishing.md.

    test_publishing_guide.py GUIDE SOURCE_DIR TOOLS_DIR...

Each fenced ```sh block of GUIDE runs, in the guide's order, in one bash session (-e, -u,
pipefail) in an empty temporary folder that holds SOURCE_DIR as hollyvane-setup/ and two client
builds as client-1.0.25/ and client-1.0.26/, with the TOOLS_DIRs first on PATH. Any command that
fails fails the test. Then what the guide says came of them is checked.
"""

import json
import os
import re
import subprocess
import sys
import tempfile


def blocks(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return [re.sub(r"^ *", "", block, flags=re.M) if block.startswith(" ") else block
            for block in re.findall(r"^ *```sh\n(.*?)^ *```", text, flags=re.S | re.M)]


def main():
    guide, source, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    commands = blocks(guide)
    assert len(commands) >= 8, "the guide's sh blocks were not found"
    with tempfile.TemporaryDirectory(prefix="hollyvane-guide-") as folder:
        os.symlink(source, os.path.join(folder, "hollyvane-setup"))
        for version in ("1.0.25", "1.0.26"):
            client = os.path.join(folder, "client-" + version)
            os.makedirs(os.path.join(client, "data"))
            for name, text in (("hollyvane.exe", "client " + version), ("uninstall.exe", "uninstaller"),
                               ("data/readme.txt", "read me")):
                with open(os.path.join(client, name), "w") as f:
                    f.write(text + "\n")
        script = "set -euo pipefail\n" + "".join(
            "echo '>>> block %d'\n%s\n" % (i + 1, block) for i, block in enumerate(commands))
        env = dict(os.environ, PATH=os.pathsep.join(tools + [os.environ.get("PATH", "")]))
        result = subprocess.run(["bash", "-c", script], cwd=folder, env=env, capture_output=True, text=True,
                                timeout=600)
        print(result.stdout + result.stderr)
        if result.returncode != 0:
            print("FAIL: a command of the guide failed (exit status %d)" % result.returncode)
            return 1

        # What the guide says came of it: the rotation build trusts both keys, the last release
        # is 1.0.30 signed with the new key, and the dry runs published nothing.
        def public_hex(name):
            with open(os.path.join(folder, "keys", name)) as f:
                return [line for line in f.read().split() if re.fullmatch("[0-9a-f]{64}", line)][0]
        old, new = public_hex("release-2027.key.pub"), public_hex("release-2028.key.pub")
        with open(os.path.join(folder, "build-rotation/generated/hollyvane/config.h")) as f:
            assert '"%s;%s"' % (old, new) in f.read(), "the rotation build does not trust both keys"
        with open(os.path.join(folder, "build-release/generated/hollyvane/config.h")) as f:
            assert '"%s"' % old in f.read(), "the release build does not trust the release key"
        with open(os.path.join(folder, "web/windows/update/updateInfo")) as f:
            url = json.load(f)["zipUrl"]
        assert url.startswith("http://updates.example.com/windows/packages/hollyvane-"), url
        package = os.path.join(folder, "web/windows/packages", url.rsplit("/", 1)[1])
        check = subprocess.run([os.path.join(tools[0], "hollyvane-sign"), "--verify",
                                os.path.join(folder, "keys/release-2028.key.pub"), package],
                               capture_output=True, text=True, env=env)
        assert check.returncode == 0 and "version 1.0.30" in check.stdout, check.stdout + check.stderr
        packages = os.listdir(os.path.join(folder, "web/windows/packages"))
        # 1.0.25, 1.0.26, 1.0.27, 1.0.28 and 1.0.30; the two dry runs left nothing.
        assert len(packages) == 5, packages

        # The rollout walk-through ended on a rollback to 1.0.31 on the default channel, and
        # 1.0.33 at 20 % on beta.
        def manifest(path):
            with open(os.path.join(folder, "trial/windows/update", path)) as f:
                answer = json.load(f)
            assert answer["releaseSignature"].startswith("HVREL1 ed25519 key="), answer
            return json.loads(answer["release"])
        stable, beta = manifest("updateInfo"), manifest("beta/updateInfo")
        assert stable["version"] == "1.0.31" and stable["rollbackTo"] == "1.0.31", stable
        assert beta["version"] == "1.0.33" and beta["channel"] == "beta" and beta["rollout"] == 20, beta
    print("PASS: every command of the guide ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
