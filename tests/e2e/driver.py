"""Drives the real installer from outside, as a person at the screen would.

The pieces of a whole-program run, each a real process or real files:
  - `isolate_network()`: a private network namespace with its own loopback, so this run alone
    owns 127.0.0.1:8765, the update server the installer is built for;
  - `Sandbox`: a folder that stands in for the machine (Program Files, the system-wide XDG
    configuration folder with the install record, the user's home with desktop and
    applications folders) and the environment that points the installer at it;
  - `Xvfb`: a virtual screen of its own (96 DPI);
  - `Server`: the static web server of scripts/demo/serve.py;
  - `X`: xdotool and ImageMagick on that screen: find windows, click at widget positions,
    type, take screenshots.
Standard library only.
"""

import ctypes
import fcntl
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SERVE_PY = os.path.join(SOURCE_DIR, "scripts", "demo", "serve.py")
UPDATE_PORT = 8765


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# The installer's list of what it installed, in the install folder beside the client's files.
INSTALLED_LIST = "hollyvane-installed.txt"


def tree(folder):
    """{relative path: SHA-256 of the file, or None for a folder} of everything below `folder`,
    without the installer's list of what it installed."""
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in files:
            if top == folder and name == INSTALLED_LIST:
                continue
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = digest(path)
    return found


def package_in(webroot):
    """The one package that a published web root holds."""
    folder = os.path.join(webroot, "windows", "packages")
    (name,) = os.listdir(folder)
    return os.path.join(folder, name)


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x5A]))


def wait_until(condition, timeout, interval=0.1, what="condition"):
    """Polls `condition` until it returns something true; returns that value. Raises
    TimeoutError with `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


# ---- Network isolation ----

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000


def _bring_up_loopback():
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))


def isolate_network():
    """Moves this process (and so everything it starts later) into a network namespace of its
    own with only a loopback interface. Must run before any thread is started. Returns True
    on success, False where the system does not allow it (the caller then shares the host's
    loopback)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        # Without privileges: a user namespace that maps our own ids, and the network one in it.
        uid, gid = os.getuid(), os.getgid()
        if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
            return False
        try:
            with open("/proc/self/setgroups", "w") as f:
                f.write("deny")
            with open("/proc/self/uid_map", "w") as f:
                f.write("%d %d 1" % (uid, uid))
            with open("/proc/self/gid_map", "w") as f:
                f.write("%d %d 1" % (gid, gid))
        except OSError:
            return False
    try:
        _bring_up_loopback()
    except OSError:
        return False
    return True


def port_is_free(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


# ---- The machine the installer sees ----

class Sandbox:
    """A folder that plays the machine: everything the installer reads and writes lies below
    `root`, reached through the environment of `env()`."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.program_files = os.path.join(self.root, "Program Files")
        self.config_dir = os.path.join(self.root, "etc", "xdg")
        self.home = os.path.join(self.root, "home")
        self.desktop = os.path.join(self.home, "Desktop")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.applications = os.path.join(self.data_home, "applications")
        self.tmp = os.path.join(self.root, "tmp")
        self.runtime = os.path.join(self.root, "runtime")
        for folder in (self.program_files, self.config_dir, self.desktop, self.tmp, self.runtime):
            os.makedirs(folder, exist_ok=True)
        os.chmod(self.runtime, 0o700)

    @property
    def default_install_dir(self):
        return os.path.join(self.program_files, "Hollyvane")

    @property
    def record_file(self):
        return os.path.join(self.config_dir, "Hollyvane.conf")

    def recorded_path(self):
        """The install record's value "path", or None without a record."""
        return self.recorded_value("path")

    def recorded_value(self, key):
        """The install record's value `key`, or None without a record or that value."""
        try:
            with open(self.record_file, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        for line in lines:
            if line.startswith(key + "="):
                return line[len(key) + 1:]
        return None

    def env(self, display=None):
        # No proxy of the machine's either: a test that wants one says so.
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "QT_", "DBUS_", "DESKTOP_SESSION", "SESSION_MANAGER"))
               and key.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
        env.update({
            "ProgramFiles": self.program_files,
            "XDG_CONFIG_DIRS": self.config_dir,
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            # Qt keys its single-instance objects by files in the temporary folder: a private one
            # keeps this run apart from any other installer on the machine.
            "TMPDIR": self.tmp,
            "QT_QPA_PLATFORM": "xcb",
            "QT_FONT_DPI": "96",
            # The installer's trace lines, not Qt's own.
            "QT_LOGGING_RULES": "*.debug=true\nqt.*.debug=false",
            "LC_ALL": "C.UTF-8",
            "LANG": "C.UTF-8",
        })
        if display:
            env["DISPLAY"] = display
        else:
            env.pop("DISPLAY", None)
        return env


# ---- Processes ----

class MissingProgram(Exception):
    pass


class Proxy:
    """A real proxy on a free port of 127.0.0.1, working in `folder` (made here): tinyproxy,
    open, or squid asking for Basic `credentials` (user, password). `url` is its address, `log`
    the file where it logs every request. Raises MissingProgram when the proxy is not installed
    (scripts/setup-debian.sh installs both)."""

    def __init__(self, folder, credentials=None, timeout=180):
        os.makedirs(folder)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        config = os.path.join(folder, "proxy.conf")
        if credentials is None:
            program = shutil.which("tinyproxy")
            self.log = os.path.join(folder, "tinyproxy.log")
            text = "Port %d\nListen 127.0.0.1\nLogFile \"%s\"\nLogLevel Info\nAllow 127.0.0.1\n" % (port, self.log)
            args = [program, "-d", "-c", config]
        else:
            program = shutil.which("squid") or shutil.which("squid", path="/usr/sbin")
            self.log = os.path.join(folder, "access.log")
            # squid started by root works as the user "proxy": it must reach its folder.
            os.chmod(os.path.dirname(folder), 0o711)
            os.chmod(folder, 0o777)
            hashed = subprocess.run(["openssl", "passwd", "-1", credentials[1]], capture_output=True, text=True,
                                    check=True).stdout.strip()
            with open(os.path.join(folder, "passwd"), "w") as f:
                f.write("%s:%s\n" % (credentials[0], hashed))
            text = ("http_port 127.0.0.1:{port}\npid_filename {d}/squid.pid\ncache_log {d}/cache.log\n"
                    "access_log stdio:{log}\ncoredump_dir {d}\ncache deny all\n"
                    "auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd\n"
                    "acl login proxy_auth REQUIRED\nhttp_access allow localhost login\nhttp_access deny all\n"
                    "shutdown_lifetime 0 seconds\n").format(port=port, d=folder, log=self.log)
            args = [program, "-N", "-n", "hve2e%d" % port, "-f", config]
        if not program:
            raise MissingProgram("%s is not installed (scripts/setup-debian.sh installs it)"
                                 % ("tinyproxy" if credentials is None else "squid"))
        with open(config, "w") as f:
            f.write(text)
        with open(os.path.join(folder, "output.log"), "ab") as output:
            self.process = subprocess.Popen(args, stdout=output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while port_is_free(port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                stop_process(self.process)
                raise RuntimeError("the proxy did not start listening: see %s" % folder)
            time.sleep(0.1)
        self.port = port
        self.url = "http://127.0.0.1:%d" % port


def pids_running_from(folder):
    """Processes whose program file lies below `folder`: {pid: path of the program file}. A
    program that was moved aside while running shows its new name."""
    folder = os.path.realpath(folder) + os.sep
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if exe.startswith(folder):
            found[int(entry)] = exe
    return found


def process_cwd(pid):
    return os.readlink("/proc/%d/cwd" % pid)


def stop_process(process_or_pid, timeout=10):
    """Ends a process: SIGTERM, then SIGKILL after `timeout` seconds."""
    if isinstance(process_or_pid, int):
        pid = process_or_pid
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            wait_until(lambda: not os.path.exists("/proc/%d" % pid) or _is_zombie(pid), timeout)
        except TimeoutError:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return
    process = process_or_pid
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _is_zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# ---- Virtual screen ----

class Xvfb:
    """An X server of its own on a free display number, 1280x1024, 96 DPI."""

    def __init__(self, log_path, width=1280, height=1024):
        read_end, write_end = os.pipe()
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
             "-dpi", "96", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 60
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                os.close(read_end)
                self.stop()
                raise RuntimeError("Xvfb did not start (see %s)" % log_path)
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def stop(self):
        stop_process(self.process)
        self._log.close()


class X:
    """xdotool and ImageMagick on one display."""

    def __init__(self, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)

    def _run(self, *args, check=True, timeout=30):
        result = subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stderr.strip()))
        return result.stdout

    def windows(self, pid=None, name=None):
        """Visible top-level windows, optionally only those of process `pid` or with a name that
        matches the regular expression `name`. Both are matched here: xdotool's own matching
        mishandles non-ASCII patterns, and its search takes any one of several conditions."""
        out = self._run("xdotool", "search", "--onlyvisible", "--name", "", check=False)
        found = [int(w) for w in out.split() if int(w) != self.root()]
        if pid is not None:
            found = [w for w in found if self.pid(w) == pid]
        if name is not None:
            found = [w for w in found if re.search(name, self.name(w))]
        return found

    def pid(self, window):
        """The process that owns `window` (its _NET_WM_PID), or None."""
        out = self._run("xdotool", "getwindowpid", str(window), check=False).strip()
        return int(out) if out.isdigit() else None

    def root(self):
        if not hasattr(self, "_root"):
            out = self._run("xwininfo", "-root")
            self._root = int(out.split("Window id:")[1].split()[0], 16)
        return self._root

    def name(self, window):
        return self._run("xdotool", "getwindowname", str(window), check=False).strip()

    def geometry(self, window):
        """(x, y, width, height) of a window, or None once it is gone."""
        out = self._run("xdotool", "getwindowgeometry", "--shell", str(window), check=False)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        try:
            return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except KeyError:
            return None

    def wait_window(self, pid=None, name=None, size=None, timeout=60):
        """Waits for a visible window (of `pid`, named `name`, of `size` (w, h)) and returns it."""
        def find():
            for window in self.windows(pid, name):
                geometry = self.geometry(window)
                if geometry and (size is None or geometry[2:] == tuple(size)):
                    return window
            return None
        return wait_until(find, timeout, 0.2,
                          "a window (pid %s, name %r, size %s)" % (pid, name, size))

    def click(self, window, x, y):
        """Clicks the left button at (x, y) inside `window`."""
        self._run("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1")

    def focus(self, window):
        self._run("xdotool", "windowfocus", "--sync", str(window), check=False, timeout=10)

    def raise_window(self, window):
        self._run("xdotool", "windowraise", str(window), check=False, timeout=10)

    def key(self, *keys):
        self._run("xdotool", "key", "--delay", "50", *keys)

    def type(self, text):
        self._run("xdotool", "type", "--delay", "20", text)

    def screenshot(self, path):
        """Saves the whole screen as PNG; returns the path, or None if it failed."""
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        result = subprocess.run(["import", "-display", self.display, "-window", "root", path],
                                capture_output=True, timeout=60)
        return path if result.returncode == 0 and os.path.exists(path) else None

    def pixel(self, window, x, y):
        """The colour at (x, y) inside `window` as "#RRGGBB"."""
        out = subprocess.run(["import", "-display", self.display, "-window", str(window),
                              "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                             capture_output=True, text=True, timeout=60).stdout
        for token in out.split():
            if token.startswith("#") and len(token) >= 7:
                return token[:7].upper()
        return None


# ---- Web server ----

class Server:
    """scripts/demo/serve.py on `host` (127.0.0.1 unless told): `port` 0 takes a free one."""

    def __init__(self, webroot, log_path, port=UPDATE_PORT, rate=0, host="127.0.0.1"):
        port_file = log_path + ".port"
        if os.path.exists(port_file):
            os.remove(port_file)
        self._log = open(log_path, "ab")
        args = [sys.executable, SERVE_PY, webroot, "--host", host, "--port", str(port), "--port-file", port_file]
        if rate:
            args += ["--rate", str(rate)]
        self.process = subprocess.Popen(args, stdout=self._log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(port_file) or self.process.poll() is not None, 30,
                       what="the web server")
        except TimeoutError:
            self.stop()
            raise
        if self.process.poll() is not None:
            self._log.close()
            raise RuntimeError("the web server did not start (see %s)" % log_path)
        with open(port_file) as f:
            self.port = int(f.read())
        self.base_url = "http://%s:%d" % (host, self.port)

    def stop(self):
        stop_process(self.process)
        self._log.close()
