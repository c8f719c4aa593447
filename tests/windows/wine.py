"""The Windows programs under Wine, as an unprivileged user, on a virtual screen.

`WineMachine` is one Windows machine: a Wine prefix of its own (drive C:, the registry, the
user's profile) below a folder of /tmp, used by the user "hvwine" when this runs as root
(created when missing). Wine run by root ignores the read-only attribute and so would not
behave like Windows, which refuses to overwrite a read-only file whoever asks.
Standard library only.
"""

import fcntl
import os
import pwd
import shutil
import subprocess
import tempfile
import time

WINE_USER = "hvwine"
WINE_USER_LOCK = "/var/lock/hollyvane-wine-user.lock"
WINE_DIR = "/usr/lib/wine"


def wine_program(name):
    for folder in (WINE_DIR, "/usr/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return shutil.which(name)


def wine_user():
    """(uid, gid) to run Wine as: "hvwine" when this is root (made when missing), else ourselves."""
    if os.getuid() != 0:
        return None
    try:
        entry = pwd.getpwnam(WINE_USER)
    except KeyError:
        # Test runs started together (two checkouts, CI beside a developer) would both find the
        # user missing, and the second useradd fails ("already exists", or /etc/passwd locked):
        # one at a time, and only when it is still missing.
        with open(WINE_USER_LOCK, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                entry = pwd.getpwnam(WINE_USER)
            except KeyError:
                subprocess.run(["useradd", "--create-home", "--shell", "/usr/sbin/nologin", WINE_USER], check=True)
                entry = pwd.getpwnam(WINE_USER)
    return entry.pw_uid, entry.pw_gid


class WineMachine:
    def __init__(self, display, root=None):
        self.wine = wine_program("wine64") or wine_program("wine")
        self.wineserver = wine_program("wineserver64") or wine_program("wineserver")
        if not self.wine:
            raise RuntimeError("wine64 is not installed (scripts/setup-debian.sh installs it)")
        self.user = wine_user()
        self.root = root or tempfile.mkdtemp(prefix="hollyvane-wine-")
        os.makedirs(self.root, exist_ok=True)
        os.chmod(self.root, 0o755)
        self.prefix = os.path.join(self.root, "prefix")
        # Wine maps the user's desktop folder to $HOME: a home of its own is the desktop.
        self.home = os.path.join(self.root, "home")
        self.share = os.path.join(self.root, "share")  # files handed to Windows programs
        for folder in (self.prefix, self.home, self.share):
            os.makedirs(folder, exist_ok=True)
            self.own(folder)
        self.display = display
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "USER": WINE_USER if self.user else os.environ.get("USER", ""),
            "WINEPREFIX": self.prefix,
            # A program of the GUI subsystem has no standard error on Windows: Qt sends its
            # messages (the installer's trace lines) to OutputDebugString, which Wine 8 writes to
            # its own standard error on the channel "seh" (warn:seh:OutputDebugStringA "...";
            # text beyond the ANSI code page shows as "?").
            "WINEDEBUG": "-all,warn+seh",
            # No Mono or Gecko installer dialogs in a fresh prefix.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "DISPLAY": display,
            "LANG": "C.UTF-8",
            "QT_LOGGING_RULES": "*.debug=true\nqt.*.debug=false",
        }
        self.run("wineboot", "--init", timeout=600)
        # Debian's Wine 8 makes a prefix that reports Windows 7 (6.1); the users are on Windows 10.
        self.run("winecfg", "-v", "win10", timeout=300)
        # The installer's font, Microsoft YaHei UI, comes with Windows but not with Wine, which
        # would take DejaVu Math TeX Gyre in its place: Latin text in a serif with four times the
        # line height of the text, so that three lines no longer fit the error dialog. Here, as
        # on Windows, it is a CJK sans serif with ordinary metrics.
        self.run("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", "Microsoft YaHei UI", "/t", "REG_SZ",
                 "/d", "WenQuanYi Micro Hei", "/f")
        self.wait_idle()
        # Windows 10 makes the folder of the pinned taskbar shortcuts for every user; a new Wine
        # profile has none (Wine has no taskbar pins), and the installer does not create it.
        pinned = os.path.join(self.roaming, "Microsoft", "Internet Explorer", "Quick Launch", "User Pinned", "TaskBar")
        os.makedirs(pinned, exist_ok=True)
        self.own(os.path.join(self.roaming, "Microsoft"))

    # ---- Processes ----

    def own(self, path):
        if self.user:
            for top, folders, files in os.walk(path):
                for name in folders + files:
                    os.lchown(os.path.join(top, name), *self.user)
            os.lchown(path, *self.user)

    def command(self, *args):
        prefix = []
        if self.user:
            prefix = ["setpriv", "--reuid=%d" % self.user[0], "--regid=%d" % self.user[1], "--clear-groups"]
        return prefix + [self.wine] + list(args)

    def start(self, *args, log=None, env=None):
        """Starts a Windows program (a Windows path or a program of Wine's own)."""
        output = open(log, "ab") if log else subprocess.DEVNULL
        try:
            return subprocess.Popen(self.command(*args), env=dict(self.env, **(env or {})), cwd=self.home,
                                    stdout=output, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            if log:
                output.close()

    def run(self, *args, timeout=120, check=True):
        result = subprocess.run(self.command(*args), env=self.env, cwd=self.home, capture_output=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError("wine %s failed (%d): %s" % (" ".join(args), result.returncode,
                                                             result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")

    def wait_idle(self):
        """Waits until every program of this machine has ended (wineserver -w)."""
        subprocess.run(self._server_command("-w"), env=self.env, timeout=300)

    def stop_all(self):
        """Ends every program of this machine (wineserver -k)."""
        subprocess.run(self._server_command("-k"), env=self.env, timeout=60)
        self.wait_idle()

    def _server_command(self, flag):
        command = self.command()[:-1] + [self.wineserver, flag]
        return command

    def processes(self):
        """{pid: Windows command line} of the programs running on this machine."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if ("WINEPREFIX=%s" % self.prefix).encode() not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    found[int(entry)] = f.read().replace(b"\0", b" ").decode("utf-8", errors="replace").strip()
            except OSError:
                continue
        return found

    # ---- Files and the registry ----

    def unix_path(self, windows_path):
        """The Linux path of a path on drive C: ("C:\\Program Files\\..." or "C:/...")."""
        path = windows_path.replace("\\", "/")
        if not path[:2].upper() == "C:":
            raise ValueError("not on drive C: " + windows_path)
        return os.path.join(self.prefix, "drive_c", path[3:])

    @property
    def profile(self):
        return self.unix_path("C:/users/%s" % (WINE_USER if self.user else os.environ.get("USER", "")))

    @property
    def roaming(self):
        return os.path.join(self.profile, "AppData", "Roaming")

    @property
    def start_menu_programs(self):
        return os.path.join(self.roaming, "Microsoft", "Windows", "Start Menu", "Programs")

    def reg_query(self, key, value):
        """The data of a registry value read back with Wine's own reg.exe, or None."""
        result = subprocess.run(self.command("reg", "query", key, "/v", value), env=self.env, cwd=self.home,
                                capture_output=True, timeout=120)
        if result.returncode != 0:
            return None
        for line in result.stdout.decode("utf-8", errors="replace").splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[0] == value and parts[1].startswith("REG_"):
                return parts[2] if len(parts) == 3 else ""
        return None

    def reg_query_key(self, key):
        """The values of a registry key read back with Wine's own reg.exe: ({name: (type, data)}, the
        output as reg printed it), or (None, output) when there is no such key."""
        result = subprocess.run(self.command("reg", "query", key), env=self.env, cwd=self.home,
                                capture_output=True, timeout=120)
        output = result.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")
        if result.returncode != 0:
            return None, output
        values = {}
        for line in output.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
        return values, output

    def reg_delete(self, key):
        subprocess.run(self.command("reg", "delete", key, "/f"), env=self.env, cwd=self.home,
                       capture_output=True, timeout=120)

    def set_dpi(self, dpi):
        """Wine's own DPI setting (winecfg's "Screen resolution"); takes effect for programs
        started after every program of this machine has ended."""
        self.stop_all()
        self.run("reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                 "/d", str(dpi), "/f")
        self.stop_all()

    def close(self):
        try:
            self.stop_all()
        except (OSError, subprocess.SubprocessError):
            pass


def shell_link_target(path):
    """The local target path of a Windows shell link (.lnk), from its link information."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 0x4C or data[:4] != b"\x4c\0\0\0":
        raise ValueError("%s is no shell link" % path)
    flags = int.from_bytes(data[0x14:0x18], "little")
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + int.from_bytes(data[at:at + 2], "little")
    if not flags & 0x2:  # HasLinkInfo
        raise ValueError("%s has no link information" % path)
    info = data[at:]
    header_size = int.from_bytes(info[4:8], "little")
    if header_size >= 0x24:  # the Unicode local base path
        offset = int.from_bytes(info[0x1C:0x20], "little")
        end = offset
        while info[end:end + 2] != b"\0\0":
            end += 2
        return info[offset:end].decode("utf-16-le")
    offset = int.from_bytes(info[16:20], "little")
    return info[offset:info.index(b"\0", offset)].decode("mbcs" if os.name == "nt" else "latin-1")


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    return not os.path.exists("/proc/%d" % pid)
