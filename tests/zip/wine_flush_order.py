#!/usr/bin/python3
"""The Windows hollyvane-unzip.exe under Wine, its calls traced: every new file is flushed
(FlushFileBuffers on the handle that wrote it, before that handle is closed) before it is moved
over its target, and the move is written through (MOVEFILE_WRITE_THROUGH).

    wine_flush_order.py HOLLYVANE_UNZIP_EXE WORK_DIR

An update of a small tree (files changed, added, in new folders) runs under WINEDEBUG=+relay,
limited to the calls that matter (RelayInclude); the trace is read thread by thread. The parts are
opened relative to their folder's handle (NtCreateFile, below the relay): Wine's file channel
names each, and the GetFileInformationByHandle that follows on the same thread gives its handle. Below the
calls Wine differs from Windows (seen with strace): its FlushFileBuffers is an fsync of the file
(Windows writes the file's data and metadata out and flushes the disk's cache: the same promise),
but its move is a plain rename() in the wineserver whatever the flags, so MOVEFILE_WRITE_THROUGH
shows in the trace and does nothing under Wine; on Windows the move returns once it is on the
disk.
"""

import os
import re
import shutil
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))
from wine import wine_program, wine_user  # noqa: E402

FUNCTIONS = ["CreateFileW", "FlushFileBuffers", "CloseHandle", "MoveFileExW", "GetFileInformationByHandle"]
OLD = {"a.txt": b"a 1\n", "bin/b.dll": b"b 1\n" * 5000, "keep.txt": b"same\n"}
NEW = {"a.txt": b"a 2\n", "bin/b.dll": b"b 2\n" * 6000, "keep.txt": b"same\n", "new.txt": b"new\n",
       "new/deeper/c.txt": b"c\n"}

CALL = re.compile(r'^([0-9a-f]+):Call (?:KERNEL32|KERNELBASE|kernel32|kernelbase)\.(\w+)\((.*)\) ret=', re.I)
RET = re.compile(r'^([0-9a-f]+):Ret  (?:KERNEL32|KERNELBASE|kernel32|kernelbase)\.(\w+)\(.*retval=([0-9a-f]+)', re.I)
TEXT = re.compile(r'L"((?:[^"\\]|\\.)*)"')
NT_CREATE = re.compile(r'^([0-9a-f]+):trace:file:NtCreateFile .*? name=(L"(?:[^"\\]|\\.)*")', re.I)


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)


def read_trace(path):
    """The traced calls in order: (name, arguments text, return value), each call paired with its
    return on the same thread; a file opened relative to a folder as ("Opened", its name, handle)."""
    open_calls = {}
    calls = []
    created = {}  # thread -> the name its last NtCreateFile opened
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            match = NT_CREATE.match(line)
            if match:
                created[match.group(1)] = match.group(2)
                continue
            match = CALL.match(line)
            if match:
                thread, name, arguments = match.groups()
                if name == "GetFileInformationByHandle":
                    if created.get(thread):
                        calls.append(("Opened", created.pop(thread), int(arguments.split(",")[0], 16)))
                elif name in FUNCTIONS:
                    open_calls.setdefault(thread, []).append((name, arguments))
                continue
            match = RET.match(line)
            if match and match.group(2) in FUNCTIONS and open_calls.get(match.group(1)):
                name, arguments = open_calls[match.group(1)].pop()
                calls.append((name, arguments, int(match.group(3), 16)))
    return calls


def check(calls):
    """What is wrong with the order of the calls, or None."""
    handles = {}  # open handle -> [path, flushed]
    flushed_parts = set()
    moves = 0
    for name, arguments, result in calls:
        # One spelling per path: the library joins with "\\", the tool with "/".
        texts = [re.sub(r"[\\/]+", "/", t).lower() for t in TEXT.findall(arguments)]
        values = [v for v in arguments.split(",")]
        if name in ("CreateFileW", "Opened") and texts and texts[0].endswith(".hvnew") \
                and result not in (0, 0xFFFFFFFFFFFFFFFF):
            # Opened relative to its folder, a part is known by its own name (each is unique here).
            handles["%x" % result] = [texts[0].rsplit("/", 1)[-1], False]
        elif name == "FlushFileBuffers":
            handle = "%x" % int(values[0], 16)
            if handle in handles and result != 0:
                handles[handle][1] = True
        elif name == "CloseHandle":
            entry = handles.pop("%x" % int(values[0], 16), None)
            if entry and entry[1]:
                flushed_parts.add(entry[0])
        elif name == "MoveFileExW" and texts and texts[0].endswith(".hvnew"):
            moves += 1
            flags = int(values[-1], 16)
            if texts[0].rsplit("/", 1)[-1] not in flushed_parts:
                return "%s moved over %s without a flush before" % (texts[0], texts[1])
            if not flags & 0x8:
                return "%s moved without MOVEFILE_WRITE_THROUGH (flags %x)" % (texts[0], flags)
    if moves < len(NEW):
        return "only %d moves of new files in the trace (want %d at least)" % (moves, len(NEW))
    return None


def main():
    exe, work = sys.argv[1], os.path.abspath(sys.argv[2])
    wine = wine_program("wine64") or wine_program("wine")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    user = wine_user()
    prefix = os.path.join(work, "prefix")
    os.makedirs(prefix)
    write_zip(os.path.join(work, "old.zip"), OLD)
    write_zip(os.path.join(work, "new.zip"), NEW)
    shutil.copy(exe, os.path.join(work, "hollyvane-unzip.exe"))
    if user:
        for folder, _, files in os.walk(work):
            for path in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(path, *user)

    def demote():
        if user:
            os.setgid(user[1])
            os.setgroups([])
            os.setuid(user[0])

    env = {"PATH": "/usr/bin:/bin", "HOME": work, "WINEPREFIX": prefix, "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "mscoree,mshtml=", "LANG": "C.UTF-8"}

    def run(*args, debug=None, log=None, timeout=600):
        run_env = dict(env, WINEDEBUG=debug) if debug else env
        with open(log or os.devnull, "w") as err:
            return subprocess.run([wine, *args], env=run_env, preexec_fn=demote, stdout=subprocess.DEVNULL,
                                  stderr=err, timeout=timeout).returncode

    try:
        # The relay trace only for the calls that matter, from both DLLs that may answer them.
        include = ";".join("%s.%s" % (dll, f) for dll in ("kernel32", "kernelbase") for f in FUNCTIONS)
        run("reg", "add", "HKCU\\Software\\Wine\\Debug", "/v", "RelayInclude", "/t", "REG_SZ", "/d", include, "/f")
        exe_path = "Z:" + os.path.join(work, "hollyvane-unzip.exe")
        dest = "Z:" + os.path.join(work, "dest")
        if run(exe_path, "-q", "Z:" + os.path.join(work, "old.zip"), dest) != 0:
            sys.exit("the first extraction failed")
        trace = os.path.join(work, "trace.log")
        if run(exe_path, "-q", "Z:" + os.path.join(work, "new.zip"), dest, debug="+relay,trace+file", log=trace) != 0:
            sys.exit("the update failed")
        for name, data in NEW.items():
            with open(os.path.join(work, "dest", name), "rb") as f:
                if f.read() != data:
                    sys.exit("%s was not extracted" % name)
        problem = check(read_trace(trace))
        if problem:
            sys.exit("wine_flush_order: %s (trace: %s)" % (problem, trace))
        print("wine_flush_order: every new file flushed before its write-through move")
    finally:
        subprocess.run([wine_program("wineserver64") or wine_program("wineserver") or "wineserver", "-k"],
                       env=env, preexec_fn=demote, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
