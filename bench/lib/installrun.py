#!/usr/bin/env python3
"""Times one run of the real installer in update mode, from its start to its finish page.

usage: installrun.py [--start-file FILE] RESULTS GROUP RUN SETUP SANDBOX [TOOL]

SANDBOX is a folder that plays the machine (as in the whole-program tests): "Program Files",
"etc/xdg" with the install record Hollyvane.conf, "home" and "tmp". With the record in place the
installer starts the installation at once, without a click. The finish page's last step writes
the record again (QSettings, through a temporary file renamed over it): that rename, seen with
inotify, ends the timing (the installer flushes the record to the disk right after that rename: two flushes of
a few milliseconds that the time leaves out). The installer then removes the journal of its moves
and waits for a click on "立即打开", so it is ended here once the journal is gone (else the next run
would first finish moves that were done); its CPU time and peak memory come from wait4 (the whole run). A record without the
installation's id gets one before the start (as every installation that has run an installer
since the release manifest holds it): the installer would otherwise write it into the record
right at its start, and that write would end the timing. A run that does not reach
the finish page within 300 s, or that ends before it, fails with the installer's output.

Appends "GROUP<TAB>TOOL (default hollyvane-setup)<TAB>RUN<TAB>wall<TAB>cpu<TAB>maxrss_kb" to RESULTS, as
bench/lib/common.sh's timed_run does, and prints the run like it. With --start-file, the wall-clock
time of the start (seconds since the epoch, read together with the monotonic one) is written to
FILE, to set a server's log beside the run.

What the run wrote: the installer's write_bytes and cancelled_write_bytes (/proc/PID/io: bytes
it dirtied in the page cache, and those of them dropped again before they reached the disk, a
removed or punched-out file's), read from this process's own counters, into which the kernel
adds a child's when it is reaped. Appended as "GROUP<TAB>TOOL<TAB>RUN<TAB>write_bytes<TAB>
cancelled_write_bytes" to RESULTS with "-io" before its extension (RESULTS.io without one).

With HOLLYVANE_SETUP_STRACE=FILE the installer runs under strace, which writes to FILE the calls
bench/stage-timeline.py reads (its times then include strace's cost).
"""

import ctypes
import os
import select
import signal
import struct
import subprocess
import sys
import time

IN_CLOSE_WRITE = 0x00000008
IN_MOVED_TO = 0x00000080
IN_NONBLOCK = 0o4000
RECORD = "Hollyvane.conf"
JOURNAL = "hollyvane-moves.journal"
TIMEOUT = 300


def own_io():
    """This process's write_bytes and cancelled_write_bytes, its reaped children's included."""
    fields = {}
    with open("/proc/self/io") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = int(value)
    return fields.get("write_bytes", 0), fields.get("cancelled_write_bytes", 0)


def io_results_path(results):
    root, ext = os.path.splitext(results)
    return root + "-io" + ext if ext else results + ".io"


def record_value(record, key):
    """A value of the record's [General] group, or ""."""
    try:
        with open(record) as f:
            for line in f:
                if line.startswith(key + "="):
                    return line[len(key) + 1:].rstrip("\n")
    except OSError:
        pass
    return ""


def give_record_an_id(record):
    """Adds a fixed installation id to the record's [General] group when it has none."""
    with open(record) as f:
        lines = f.read().splitlines()
    if any(line.startswith("id=") for line in lines):
        return
    at = lines.index("[General]") + 1 if "[General]" in lines else 0
    if at == 0:
        lines.insert(0, "[General]")
        at = 1
    lines.insert(at, "id=" + "5eed" * 8)
    with open(record, "w") as f:
        f.write("\n".join(lines) + "\n")


def sandbox_env(sandbox):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("XDG_", "QT_", "DBUS_", "DESKTOP_SESSION", "SESSION_MANAGER", "DISPLAY"))}
    home = os.path.join(sandbox, "home")
    env.update({
        "ProgramFiles": os.path.join(sandbox, "Program Files"),
        "XDG_CONFIG_DIRS": os.path.join(sandbox, "etc", "xdg"),
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(sandbox, "runtime"),
        "TMPDIR": os.path.join(sandbox, "tmp"),
        # No screen: the window is drawn off screen, every step is the same.
        "QT_QPA_PLATFORM": "offscreen",
        "LC_ALL": "C.UTF-8",
        "LANG": "C.UTF-8",
    })
    return env


def main():
    args = sys.argv[1:]
    start_file = None
    if args[:1] == ["--start-file"] and len(args) > 1:
        start_file = args[1]
        args = args[2:]
    if len(args) not in (5, 6):
        sys.exit(__doc__)
    results, group, run, setup, sandbox = args[:5]
    tool = args[5] if len(args) == 6 else "hollyvane-setup"
    config = os.path.join(sandbox, "etc", "xdg")

    give_record_an_id(os.path.join(config, RECORD))
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(IN_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, config.encode(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
        sys.exit("installrun: inotify: %s" % os.strerror(ctypes.get_errno()))

    log_path = os.path.join(sandbox, "setup-%s.log" % run)
    with open(log_path, "wb") as log:
        written_before, cancelled_before = own_io()
        wall_start, start = time.time(), time.monotonic()
        # For a timeline of one run (bench/stage-timeline.py): the calls that show the writing
        # threads and the flushes at work, each with its thread and time.
        command = [setup]
        if os.environ.get("HOLLYVANE_SETUP_STRACE"):
            command = ["strace", "-f", "-ttt", "-T", "--seccomp-bpf", "-e",
                       "trace=syncfs,fallocate,sync_file_range,fdatasync,renameat,renameat2,pwrite64",
                       "-o", os.environ["HOLLYVANE_SETUP_STRACE"]] + command
        process = subprocess.Popen(command, cwd=os.path.join(sandbox, "home"), env=sandbox_env(sandbox),
                                   stdout=log, stderr=subprocess.STDOUT)
        finished = usage = None
        while finished is None and usage is None and time.monotonic() - start < TIMEOUT:
            readable, _, _ = select.select([fd], [], [], 0.05)
            if readable:
                data = os.read(fd, 65536)
                offset = 0
                while offset < len(data):
                    _wd, _mask, _cookie, length = struct.unpack_from("iIII", data, offset)
                    name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                    offset += 16 + length
                    if name == RECORD:
                        finished = time.monotonic()
            else:
                # Reaped here, not by Popen: its resource usage is wanted.
                pid, _status, ended = os.wait4(process.pid, os.WNOHANG)
                if pid:
                    usage = ended
        if usage is None and finished is not None:
            # The record is written before the journal of the moves goes: ended before that, the
            # installer would leave it to the next run, which finishes those moves first.
            journal = os.path.join(record_value(os.path.join(config, RECORD), "path"), JOURNAL)
            while os.path.exists(journal) and time.monotonic() - finished < 10:
                time.sleep(0.01)
        if usage is None:
            # Under strace the installer is strace's child: it is the one to end.
            if command[0] == "strace":
                try:
                    with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
                        for child in f.read().split():
                            os.kill(int(child), signal.SIGTERM)
                except OSError:
                    pass
            process.send_signal(signal.SIGTERM)
            _pid, _status, usage = os.wait4(process.pid, 0)
        process.returncode = 0  # reaped above: Popen must not wait for it again
    written_after, cancelled_after = own_io()
    written = written_after - written_before
    cancelled = cancelled_after - cancelled_before
    os.close(fd)
    if start_file:
        with open(start_file, "w") as f:
            f.write("%.6f\n" % wall_start)
    if finished is None:
        with open(log_path, "rb") as log:
            sys.stderr.write(log.read()[-4000:].decode(errors="replace"))
        sys.exit("installrun: the installer did not reach its finish page (run %s)" % run)

    wall = finished - start
    cpu = usage.ru_utime + usage.ru_stime
    with open(results, "a") as f:
        f.write("%s\t%s\t%s\t%.2f\t%.2f\t%d\n" % (group, tool, run, wall, cpu, usage.ru_maxrss))
    with open(io_results_path(results), "a") as f:
        f.write("%s\t%s\t%s\t%d\t%d\n" % (group, tool, run, written, cancelled))
    print("  run %s %-18s %6.2f s wall %6.2f s cpu %7d KiB, wrote %.1f MB (%.1f MB of it dropped)"
          % (run, tool, wall, cpu, usage.ru_maxrss, written / 1e6, cancelled / 1e6))


if __name__ == "__main__":
    main()
