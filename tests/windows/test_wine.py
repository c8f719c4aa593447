#!/usr/bin/python3
"""Whole-program tests of the Windows build: the real hollyvane-setup.exe under Wine (wine64,
as an unprivileged user) on a virtual screen, driven from outside with the mouse and the
keyboard as a person would, against a real static web server.

The run takes a network namespace of its own (when the system allows one), where it serves the
update server's address 127.0.0.1:8765 compiled into the installer without meeting any other
program on the machine; Wine's server, which owns the sockets of Windows programs, starts inside
it. One Wine prefix serves all tests of a run (making one takes a minute); each test starts from
a machine without an installation.

Paths come from the environment (CTest sets them):
  HOLLYVANE_WIN_SETUP    the Windows hollyvane-setup.exe
  HOLLYVANE_WIN_CLIENT   the Windows build's democlient folder (hollyvane.exe, uninstall.exe,
                         hollyvane-core.dll)
  HOLLYVANE_E2E_PUBLISH  the Linux hollyvane-publish
  HOLLYVANE_E2E_SIGN     the Linux hollyvane-sign
  HOLLYVANE_WIN_SHOTS    optional: a folder for screenshots of the windows (docs/screenshots)
  HOLLYVANE_WIN_SIGNING_CA  optional: the test authority windows.build signed the installer under
                         (PEM); the signature is then verified before the signed program runs

Run one test: test_wine.py WineInstallerTest.test_install_then_update_while_client_runs
HOLLYVANE_E2E_KEEP=1 keeps the run's folders.
"""

import ctypes
import http.server
import hashlib
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import driver  # noqa: E402
import wine  # noqa: E402

sys.path.insert(0, os.path.join(driver.SOURCE_DIR, "tools", "democlient"))
from make_client_folder import make_client_folder  # noqa: E402

DEMO_KEY = os.path.join(driver.SOURCE_DIR, "tools", "sign", "demo-secret.key")
HTTP_FIXTURE = os.path.join(driver.SOURCE_DIR, "tests", "worker", "httpfixture.py")
TEST_CERTS = os.path.join(driver.SOURCE_DIR, "tests", "worker", "testcerts.py")
# The prefix's registry store of trusted roots, which Wine's crypt32 adds to the host's.
ROOT_STORE = r"HKLM\Software\Microsoft\SystemCertificates\Root\Certificates"

# The window at 96 DPI and where a person clicks (the middle of each widget), as on Linux.
MAIN_SIZE = (600, 426)
MAIN = {"agree": (38, 390), "install": (300, 326), "open": (299, 294), "close": (575, 25)}
OPEN_BUTTON_PROBE = (228, 294)
AGREE_PROBE = (33, 386)
DIALOG_SIZE = (340, 300)
DIALOG = {"cancel": (95, 257), "confirm": (245, 257)}
PROGRESS_BAR = (60, 388, 480, 8)  # x, y, width, height at 96 DPI

INSTALL_PATH = "C:\\Program Files\\Hollyvane\\"
RECORD_KEY = r"HKLM\SOFTWARE\Hollyvane"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hollyvane"
SETUP_FOLDER = "C:\\hollyvane-setup"
NETWORK_ISOLATED = False
# The Internet settings as the control panel writes them and WinHTTP reads them.
CONNECTIONS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
# An address of the documentation range, given to the private namespace's loopback interface: a
# host that is not loopback to the installer, reached without any network.
PACKAGE_HOST = "192.0.2.10"
WAIT = 180  # seconds for anything a person would wait for; Wine on a loaded machine is slow


class NginxServer:
    """nginx on 127.0.0.1:`port` serving `webroot`, with range requests; its log holds every
    request's path, status and body bytes."""

    def __init__(self, webroot, folder, port=driver.UPDATE_PORT):
        self.folder = os.path.join(folder, "nginx")
        os.makedirs(os.path.join(self.folder, "tmp"), exist_ok=True)
        self.log = os.path.join(self.folder, "access.log")
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write("%sworker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                    "events { worker_connections 64; }\nhttp {\n"
                    "    log_format bytes '$request_uri $status $body_bytes_sent';\n"
                    "    access_log %s bytes;\n    default_type application/octet-stream;\n"
                    "    client_body_temp_path %s/tmp;\n    proxy_temp_path %s/tmp;\n"
                    "    fastcgi_temp_path %s/tmp;\n    uwsgi_temp_path %s/tmp;\n    scgi_temp_path %s/tmp;\n"
                    "    server {\n        listen 127.0.0.1:%d;\n        root %s;\n    }\n}\n"
                    % ("user root;\n" if os.geteuid() == 0 else "", self.folder, self.folder, self.log,
                       *([self.folder] * 5), port, webroot))
        self.process = subprocess.Popen(["nginx", "-c", conf, "-p", self.folder])
        driver.wait_until(lambda: not driver.port_is_free(port) or self.process.poll() is not None, 30,
                          what="nginx")
        if self.process.poll() is not None:
            raise RuntimeError("nginx did not start (see %s)" % self.folder)

    def bytes_sent(self, prefix):
        """The body bytes of all answers to paths starting with `prefix`, and their count."""
        time.sleep(0.5)  # the line is written once the answer is sent
        total, count = 0, 0
        with open(self.log) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3 and fields[0].startswith(prefix):
                    total += int(fields[2])
                    count += 1
        return total, count

    def stop(self):
        driver.stop_process(self.process)


def tool(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("%s is not set to a built program" % variable)
    return path


class StagedServer:
    """A web server on 127.0.0.1:`port` that serves `webroot` and sends the package in stages:
    its first `stops[0]` bytes, then, when the test says so, up to `stops[1]`, and so on, and
    the rest at the end. Each stop's last byte follows the others after a pause, so that the
    download's progress report (which Qt holds back while pieces come quickly) names the stop
    exactly."""

    def __init__(self, webroot, package, stops, port):
        self.reached = [threading.Event() for _ in stops]
        self.go = [threading.Event() for _ in stops]
        self.stopped = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = os.path.join(webroot, self.path.lstrip("/"))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                with open(path, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if os.path.abspath(path) != os.path.abspath(package):
                    self.wfile.write(body)
                    return
                sent = 0
                for stop, reached, go in zip(stops, outer.reached, outer.go):
                    self.wfile.write(body[sent:stop - 1])
                    self.wfile.flush()
                    time.sleep(0.5)
                    self.wfile.write(body[stop - 1:stop])
                    self.wfile.flush()
                    sent = stop
                    reached.set()
                    while not go.wait(0.2):
                        if outer.stopped.is_set():
                            return
                self.wfile.write(body[sent:])

            def log_message(self, format, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def proc_state(pid):
    """The state and the kernel's wait channel of process `pid`, for a report."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open("/proc/%d/wchan" % pid) as f:
            return "%s, %s" % (state, f.read() or "-")
    except OSError:
        return "gone"


class WineInstallerTest(unittest.TestCase):

    # ---- One Windows machine for the run ----

    @classmethod
    def setUpClass(cls):
        cls.setup_program = tool("HOLLYVANE_WIN_SETUP")
        cls.client_bin = tool("HOLLYVANE_WIN_CLIENT")
        cls.publish_program = tool("HOLLYVANE_E2E_PUBLISH")
        cls.sign_program = tool("HOLLYVANE_E2E_SIGN")
        if not NETWORK_ISOLATED and not driver.port_is_free(driver.UPDATE_PORT):
            raise RuntimeError("no private network namespace here, and 127.0.0.1:%d is taken by another program"
                               % driver.UPDATE_PORT)
        cls.run_dir = tempfile.mkdtemp(prefix="hollyvane-wine-")
        os.chmod(cls.run_dir, 0o755)  # the Wine user reaches its machine below it
        cls.keep = bool(os.environ.get("HOLLYVANE_E2E_KEEP"))
        cls.screen = driver.Xvfb(os.path.join(cls.run_dir, "xvfb.log"))
        cls.x = driver.X(cls.screen.display)
        started = time.monotonic()
        try:
            cls.machine = wine.WineMachine(cls.screen.display, os.path.join(cls.run_dir, "machine"))
        except BaseException:
            cls.screen.stop()
            raise
        sys.stderr.write("wine prefix made in %.0f s\n" % (time.monotonic() - started))
        cls.shots = os.environ.get("HOLLYVANE_WIN_SHOTS")

    @classmethod
    def tearDownClass(cls):
        cls.machine.close()
        cls.screen.stop()
        if not cls.keep:
            shutil.rmtree(cls.run_dir, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self._testMethodName + "-", dir=self.run_dir)
        self.server = None
        self.processes = []
        self.reset_machine()
        # The installer downloads into its own folder.
        self.setup_dir = self.machine.unix_path(SETUP_FOLDER)
        os.makedirs(self.setup_dir)
        shutil.copy2(self.setup_program, os.path.join(self.setup_dir, "hollyvane-setup.exe"))
        self.machine.own(self.setup_dir)
        self.base_url = "http://127.0.0.1:%d" % driver.UPDATE_PORT

    def tearDown(self):
        result = self._outcome.result
        failed = any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)
        if failed:
            WineInstallerTest.keep = True
            shot = self.x.screenshot(os.path.join(self.tmp, "failure.png"))
            sys.stderr.write("\n%s: screenshot %s; logs in %s\n" % (self.id(), shot or "(none)", self.tmp))
            # What was still running, and where each program waited: a program that never showed
            # its window says so here.
            for pid, command in sorted(self.machine.processes().items()):
                sys.stderr.write("  running %d %s (%s)\n" % (pid, command, proc_state(pid)))
            for process in self.processes:
                sys.stderr.write("  started %s: %s\n" % (" ".join(process.args[-2:]), "running" if process.poll() is None
                                                          else "exit code %d" % process.returncode))
        self.machine.stop_all()
        for process in self.processes:
            driver.stop_process(process)
        if self.server:
            self.server.stop()

    def reset_machine(self):
        """No installer or client running, no installation, no record, no shortcuts."""
        self.machine.stop_all()
        self.machine.reg_delete(RECORD_KEY)
        self.machine.reg_delete(UNINSTALL_KEY)
        for path in (self.machine.unix_path(INSTALL_PATH), self.machine.unix_path(SETUP_FOLDER),
                     os.path.join(self.machine.start_menu_programs, "Hollyvane")):
            shutil.rmtree(path, ignore_errors=True)
        for path in (self.desktop_link, self.pinned_link):
            if os.path.lexists(path):
                os.remove(path)

    # ---- Helpers ----

    @property
    def install_dir(self):
        return self.machine.unix_path(INSTALL_PATH)

    @property
    def desktop_link(self):
        # Wine maps the desktop folder to the user's home.
        return os.path.join(self.machine.home, "Hollyvane.lnk")

    @property
    def menu_folder(self):
        return os.path.join(self.machine.start_menu_programs, "Hollyvane")

    @property
    def pinned_link(self):
        return os.path.join(self.machine.roaming, "Microsoft", "Internet Explorer", "Quick Launch", "User Pinned",
                            "TaskBar", "Hollyvane.lnk")

    def client_folder(self, version, marker=b"", payload_mib=0):
        """A demo client folder of `version`. `marker` is appended to hollyvane.exe and
        hollyvane-core.dll (a PE file ignores trailing bytes), so two versions differ in both.
        `payload_mib` adds an asset pack of that many MiB of incompressible data."""
        folder = make_client_folder(self.client_bin, os.path.join(self.tmp, "client-" + version), version,
                                    payload_mib)
        if marker:
            for name in ("hollyvane.exe", "hollyvane-core.dll"):
                with open(os.path.join(folder, name), "ab") as f:
                    f.write(marker)
        return folder

    def publish(self, client, webroot=None, version=None):
        webroot = webroot or os.path.join(self.tmp, "webroot")
        self.run_tool(self.publish_program, "--key", DEMO_KEY, "--base-url", self.base_url,
                      *(["--version", version] if version else ["--unversioned"]), client, webroot)
        return webroot

    def serve(self, webroot, rate=0):
        if self.server:
            self.server.stop()
        self.server = driver.Server(webroot, os.path.join(self.tmp, "server.log"), port=driver.UPDATE_PORT, rate=rate)

    def run_tool(self, *args):
        # Zipping a large asset pack takes minutes on a loaded machine.
        result = subprocess.run(list(args), capture_output=True, text=True, timeout=900)
        self.assertEqual(result.returncode, 0, "%s failed:\n%s%s" % (" ".join(args), result.stdout, result.stderr))
        return result.stdout

    def start_setup(self, log_name="setup.log"):
        process = self.machine.start(SETUP_FOLDER + "\\hollyvane-setup.exe", log=os.path.join(self.tmp, log_name))
        self.processes.append(process)
        return process

    def wait_exit(self, process, timeout=WAIT):
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the installer (pid %d) did not end within %d s" % (process.pid, timeout))

    def windows_of_size(self, size):
        return [w for w in self.x.windows() if (self.x.geometry(w) or (0, 0, 0, 0))[2:] == tuple(size)]

    def main_window(self, size=MAIN_SIZE):
        return driver.wait_until(lambda: next(iter(self.windows_of_size(size)), None), WAIT, 0.3,
                                 "the installer window of %d x %d" % size)

    def click(self, window, widget):
        self.x.click(window, *(MAIN.get(widget) or DIALOG[widget]))

    def shoot(self, name, window=None):
        """A screenshot of the screen into the test's folder and, of `window`, into the
        screenshot folder when one is given."""
        self.x.screenshot(os.path.join(self.tmp, name + ".png"))
        if self.shots and window is not None:
            os.makedirs(self.shots, exist_ok=True)
            subprocess.run(["import", "-display", self.x.display, "-window", str(window),
                            os.path.join(self.shots, "windows-%s.png" % name)], capture_output=True, timeout=60)

    def is_red(self, window, point):
        colour = self.x.pixel(window, *point)
        if not colour:
            return False
        r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
        return r > 200 and g < 170 and b < 170

    def drawn_chunk_width(self, window):
        """The yellow part of the progress bar as the screen shows it: the run of chunk-coloured
        pixels from the bar's left end along its middle row."""
        x, y, width, height = PROGRESS_BAR
        out = subprocess.run(["import", "-display", self.x.display, "-window", str(window), "-crop",
                              "%dx1+%d+%d" % (width, x, y + height // 2), "-depth", "8", "txt:-"],
                             capture_output=True, text=True, timeout=60).stdout
        drawn = 0
        for line in out.splitlines()[1:]:
            colour = next((t for t in line.split() if t.startswith("#")), None)
            r, b = int(colour[1:3], 16), int(colour[5:7], 16)
            # #F9DD4A, and its blend with the groove's #EBEBEB at the anti-aliased end.
            if r < 0xD0 or b > 0xB0:
                break
            drawn += 1
        return drawn

    def tick_agreement(self, window):
        self.click(window, "agree")
        driver.wait_until(lambda: self.is_red(window, AGREE_PROBE), WAIT, 0.3, "the ticked agreement box")

    def wait_finish_page(self, window):
        driver.wait_until(lambda: self.is_red(window, OPEN_BUTTON_PROBE), WAIT, 0.3, "the finish page with 立即打开")

    def clients_running(self):
        """{pid: command line} of the demo clients running on the machine."""
        return {pid: line for pid, line in self.machine.processes().items()
                if "hollyvane.exe" in line.lower() and "setup" not in line.lower()}

    def button_of_message_box(self, box):
        """The middle of the only button of a Windows message box: the box of the dark pixels (the
        button's frame and caption) in its lower half, below the icon and the text."""
        width, height = self.x.geometry(box)[2:]
        image = subprocess.run(["import", "-display", self.x.display, "-window", str(box), "-depth", "8", "txt:-"],
                               capture_output=True, text=True, timeout=60).stdout
        dark = []
        for line in image.splitlines():
            match = re.match(r"(\d+),(\d+): \((\d+),(\d+),(\d+)", line)
            if match:
                x, y, r, g, b = map(int, match.groups())
                if y >= height // 2 and max(r, g, b) < 80:
                    dark.append((x, y))
        self.assertTrue(dark, "no button in the message box")
        xs, ys = [p[0] for p in dark], [p[1] for p in dark]
        return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2

    def install_expecting_the_dialog(self, log_name):
        """Clicks through an installation that ends in the error dialog, with nothing installed
        and no package left."""
        process = self.start_setup(log_name)
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.answer_error_dialog(process)
        self.assert_nothing_installed()
        self.assert_package_removed()

    # ---- Checks ----

    def assert_installed(self, client, extra=()):
        installed = driver.tree(self.install_dir)
        expected = driver.tree(client)
        for name in extra:
            self.assertIn(name, sorted(installed))
            installed.pop(name)
        self.assertEqual(sorted(installed), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(installed[name], data, "%s differs from the package's" % name)

    def assert_integrated(self):
        """The registry record, read back with Wine's reg.exe, and the shortcuts."""
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "path"), INSTALL_PATH)
        links = {
            self.desktop_link: "hollyvane.exe",
            os.path.join(self.menu_folder, "Hollyvane.lnk"): "hollyvane.exe",
            os.path.join(self.menu_folder, "卸载.lnk"): "uninstall.exe",
            # Wine reports Windows 10 (10.0): the pin is a shortcut in the pinned folder.
            self.pinned_link: "hollyvane.exe",
        }
        for path, program in links.items():
            self.assertTrue(os.path.isfile(path), path + " is missing")
            self.assertEqual(wine.shell_link_target(path).lower(), (INSTALL_PATH + program).lower(), path)

    def assert_nothing_installed(self):
        if os.path.isdir(self.install_dir):
            self.assertEqual(os.listdir(self.install_dir), [], "files were installed")
        self.assertIsNone(self.machine.reg_query(RECORD_KEY, "path"))
        self.assertFalse(os.path.lexists(self.desktop_link))
        self.assertFalse(os.path.exists(self.menu_folder))

    def assert_package_removed(self):
        self.assertEqual(sorted(os.listdir(self.setup_dir)), ["hollyvane-setup.exe"], "the package was left behind")

    def answer_error_dialog(self, process, shot="error-96"):
        def dialog_or_finish():
            dialogs = self.windows_of_size(DIALOG_SIZE)
            if dialogs:
                return ("dialog", dialogs[0])
            for window in self.windows_of_size(MAIN_SIZE):
                if self.is_red(window, OPEN_BUTTON_PROBE):
                    return ("finish", window)
            return None
        seen, dialog = driver.wait_until(dialog_or_finish, WAIT, 0.3, "the error dialog")
        self.assertEqual(seen, "dialog", "the installer finished the installation instead of reporting an error")
        time.sleep(1)  # the text drawn
        self.shoot(shot, dialog)
        self.click(dialog, "confirm")
        self.assertEqual(self.wait_exit(process), 0)

    # ---- Tests ----

    def test_install_then_update_while_client_runs(self):
        old = self.client_folder("1.0.1", b"\nrelease 1.0.1\n")
        webroot = self.publish(old)
        self.serve(webroot)
        process = self.start_setup()
        window = self.main_window()
        self.shoot("install-96", window)

        # Without the box ticked the button only reminds; nothing starts.
        self.click(window, "install")
        time.sleep(1)
        self.assertIsNone(process.poll())
        self.assertFalse(os.path.exists(self.install_dir))
        # The reminder stands above the box for 3 seconds; in English it is wide enough to reach
        # the button, so the next click waits for it to close.
        time.sleep(3)

        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        self.shoot("finish-96", window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "path"), WAIT, 1, "the registry record")
        self.assert_installed(old)
        self.assert_integrated()
        self.assert_package_removed()

        # 立即打开: the installer ends and the client runs from the install folder, which is its
        # working folder (Wine starts a program in the Linux folder of its Windows working folder).
        self.click(window, "open")
        self.assertEqual(self.wait_exit(process), 0)
        running = driver.wait_until(lambda: next(iter(self.clients_running()), None), WAIT, 0.5, "the client")
        self.assertEqual(os.path.realpath(os.readlink("/proc/%d/cwd" % running)), os.path.realpath(self.install_dir))
        self.assertIn(INSTALL_PATH.lower() + "hollyvane.exe", self.clients_running()[running].lower())
        driver.wait_until(lambda: self.x.windows(name="^Hollyvane client 1.0.1"), WAIT, 0.5, "the client's window")

        # Update mode from the record while the client runs: nobody clicks. The running program
        # and its loaded DLL cannot be written over: they are moved aside and written anew.
        new = self.client_folder("1.0.2", b"\nrelease 1.0.2\n")
        self.publish(new, webroot)
        process = self.start_setup("update.log")
        window = self.main_window()
        self.wait_finish_page(window)
        self.assert_installed(new, extra=["hollyvane.exe_old", "hollyvane-core.dll_old"])
        for name in ("hollyvane.exe", "hollyvane-core.dll"):
            self.assertEqual(driver.digest(os.path.join(self.install_dir, name + "_old")), driver.digest(os.path.join(old, name)),
                             name + "_old is not the previous client's")
        self.assertIn(running, self.clients_running(), "the client that was running has ended")
        self.assert_integrated()
        self.assert_package_removed()
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

        # Once the client has ended, the next run removes the copies the update set aside.
        self.machine.stop_all()
        self.assertEqual(self.run_silent("--silent", log_name="after-client.log")[0], 0)
        self.assert_installed(new)

    def test_update_fetches_only_what_changed(self):
        # From a server that answers range requests, an update in which only data files changed
        # fetches their records alone and leaves the running client's program and library as
        # they are: no "_old" copies. A changed program is replaced as before.
        old = self.client_folder("1.0.1")
        webroot = self.publish(old, version="1.0.1")
        self.server = NginxServer(webroot, self.tmp)
        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "version"), WAIT, 1, "the registry record")
        self.click(window, "open")
        self.assertEqual(self.wait_exit(process), 0)
        running = driver.wait_until(lambda: next(iter(self.clients_running()), None), WAIT, 0.5, "the client")
        driver.wait_until(lambda: self.x.windows(name="^Hollyvane client 1.0.1"), WAIT, 0.5, "the client's window")
        times = {name: os.stat(os.path.join(self.install_dir, name)).st_mtime_ns
                 for name in ("hollyvane.exe", "hollyvane-core.dll", "uninstall.exe")}

        # 1.0.2: the same programs; client.ini and readme.txt name the new version.
        new = self.client_folder("1.0.2")
        self.publish(new, webroot, version="1.0.2")
        package = os.path.join(webroot, "windows", "packages")
        name = max(os.listdir(package), key=lambda n: os.path.getmtime(os.path.join(package, n)))
        size = os.path.getsize(os.path.join(package, name))
        process = self.start_setup("update.log")
        window = self.main_window()
        self.wait_finish_page(window)
        self.assert_installed(new)
        for name_, mtime in times.items():
            self.assertEqual(os.stat(os.path.join(self.install_dir, name_)).st_mtime_ns, mtime, name_ + " was written")
        self.assertIn(running, self.clients_running(), "the client that was running has ended")
        fetched, requests = self.server.bytes_sent("/windows/packages/" + name)
        # The tail (64 KiB at most here) and two small records: far below the package.
        self.assertLess(fetched, 64 * 1024 + 4096, "%d of %d bytes fetched in %d requests" % (fetched, size, requests))
        self.assertLess(fetched, size // 4)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.2")
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

        # 1.0.3: the program and its library changed while they run: moved aside as today.
        newer = self.client_folder("1.0.3", b"\nrelease 1.0.3\n")
        self.publish(newer, webroot, version="1.0.3")
        process = self.start_setup("update-program.log")
        window = self.main_window()
        self.wait_finish_page(window)
        self.assert_installed(newer, extra=["hollyvane.exe_old", "hollyvane-core.dll_old"])
        for name_ in ("hollyvane.exe", "hollyvane-core.dll"):
            self.assertEqual(driver.digest(os.path.join(self.install_dir, name_ + "_old")),
                             driver.digest(os.path.join(old, name_)), name_ + "_old is not the running client's")
        self.assertIn(running, self.clients_running(), "the client that was running has ended")
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def setup_log(self):
        """The text of hollyvane-setup.log in the Wine user's temporary folder."""
        logs = [os.path.join(folder, "hollyvane-setup.log") for folder, _, files in os.walk(self.machine.profile)
                if "hollyvane-setup.log" in files]
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], encoding="utf-8") as f:
            return f.read()

    def test_streamed_package_all_or_nothing(self):
        # From a server that answers ranges, a first installation fetches the package's tail, then
        # the rest, and writes each item beside its target once its record has arrived and
        # matched; nothing is moved into place before the last byte. A record damaged in the
        # middle of the package stops the stream: the parts written so far and their folders go,
        # the full download brings the same damage, and the dialog ends it with nothing installed.
        client = self.client_folder("1.0.1", payload_mib=4)
        webroot = self.publish(client, version="1.0.1")
        package = driver.package_in(webroot)
        size = os.path.getsize(package)
        driver.flip_byte(package, size // 2)
        self.server = NginxServer(webroot, self.tmp)
        self.install_expecting_the_dialog("setup-damaged.log")
        log = self.setup_log()
        self.assertRegex(log, r"BKInstallThread::FetchByItemTable \d+ body record digest mismatch")
        # In the language of the prefix's user locale (English under LANG=C.UTF-8).
        self.assertRegex(log, "result failure 1003: (安装包签名无效，请联系客服！|The installation package signature is "
                         "invalid\\. Please contact customer support!)")
        fetched, requests = self.server.bytes_sent("/windows/packages/")
        self.assertEqual(requests, 3, "the tail, the stream, the full download")

        # The same release undamaged: the stream ends before the first item takes its place.
        self.server.stop()
        shutil.rmtree(webroot)
        self.publish(client, webroot, version="1.0.1")
        size = os.path.getsize(driver.package_in(webroot))
        self.server = NginxServer(webroot, os.path.join(self.tmp, "undamaged"))
        process = self.start_setup("setup-streamed.log")
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        self.assert_installed(client)
        self.assert_integrated()
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)
        lines = self.setup_log().splitlines()
        streamed = next(i for i, line in enumerate(lines) if "BKInstallThread::FetchByItemTable" in line
                        and " streamed " in line)
        moved = next(i for i, line in enumerate(lines) if "unzip =>" in line)
        self.assertLess(streamed, moved, "an item was installed before the package had arrived")
        self.assertNotIn("BKInstallThread::DownloadFile", "\n".join(lines))
        fetched, requests = self.server.bytes_sent("/windows/packages/")
        self.assertEqual((fetched, requests), (size, 2), "the tail, then the rest: the package once")

    def test_package_zipped_by_info_zip(self):
        # A package as a build pipeline makes it: Info-ZIP (some items stored, the rest
        # deflated), signed in place with hollyvane-sign.
        if not shutil.which("zip"):
            self.skipTest("Info-ZIP zip is not installed")
        client = self.client_folder("1.0.1")
        webroot = os.path.join(self.tmp, "webroot-zip")
        os.makedirs(os.path.join(webroot, "windows", "update"))
        package = os.path.join(webroot, "client-zip.zip")
        self.run_tool("sh", "-c", "cd '%s' && zip -q -r -n .ini '%s' ." % (client, package))
        self.run_tool(self.sign_program, DEMO_KEY, package)
        with open(os.path.join(webroot, "windows", "update", "updateInfo"), "w") as f:
            f.write('{"zipUrl": "%s/client-zip.zip"}' % self.base_url)
        self.serve(webroot)

        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "path"), WAIT, 1, "the registry record")
        self.assert_installed(client)
        self.assert_integrated()
        self.assert_package_removed()
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def test_progress_bar_drawn_at_its_value(self):
        # The download stops at 41 % (the label's 20%) and at 43 % (21%), one step of the label:
        # at each stop the yellow part is as wide as the label says, within the anti-aliased end.
        client = self.client_folder("1.0.1", payload_mib=2)
        webroot = self.publish(client)
        package = driver.package_in(webroot)
        size = os.path.getsize(package)
        values = (20, 21)
        stops = [(2 * value + 1) * size // 100 for value in values]
        self.server = StagedServer(webroot, package, stops, driver.UPDATE_PORT)

        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        for value, reached, go in zip(values, self.server.reached, self.server.go):
            self.assertTrue(reached.wait(WAIT), "the download did not reach %d %%" % (2 * value))
            expected = PROGRESS_BAR[2] * value // 100
            drawn = []

            def drawn_as_expected():
                drawn.append(self.drawn_chunk_width(window))
                return abs(drawn[-1] - expected) <= 2

            try:
                driver.wait_until(drawn_as_expected, 10, 0.5)
            except TimeoutError:
                self.fail("at %d%% the bar shows %d px of %d, drawn %d px"
                          % (value, expected, PROGRESS_BAR[2], drawn[-1]))
            if value == 20:
                self.shoot("progress-96", window)
            go.set()
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "path"), WAIT, 1, "the registry record")
        self.assert_installed(client)
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def test_update_removes_what_the_new_release_dropped(self):
        # Release 1.0.1 has a plugin and a theme folder that 1.0.2 no longer has, and a folder
        # where 1.0.2 has a file. Since the first installation the client wrote its log, the user
        # changed a dropped file and put a file of their own into the plugins folder. The update
        # removes the dropped file and folder, by the installer's list, and nothing else; the
        # folder set aside for the file goes whole.
        def client(version, extra):
            folder = self.client_folder(version, ("\nrelease %s\n" % version).encode())
            for name, text in extra.items():
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            return folder

        old = client("1.0.1", {"plugins/old.dll": "dropped plugin\n",
                               "resources/themes/classic/style.qss": "dropped theme\n",
                               "skins/default/skin.qss": "a folder that becomes a file\n",
                               "notes.txt": "dropped, then changed by the user\n"})
        webroot = self.publish(old, version="1.0.1")
        self.serve(webroot)
        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "version"), WAIT, 1, "the registry record")
        self.assertTrue(os.path.isfile(os.path.join(self.install_dir, driver.INSTALLED_LIST)))
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

        foreign = {"logs/client.log": "the client's log\n", "plugins/mine.dll": "the user's plugin\n",
                   "notes.txt": "the user's notes\n"}
        for name, text in foreign.items():
            path = os.path.join(self.install_dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.machine.own(self.install_dir)

        # The folder in the way of a file goes aside, and is removed, whole, at the end.
        new = client("1.0.2", {"skins": "now a file\n"})
        self.publish(new, webroot, version="1.0.2")
        process = self.start_setup("update.log")
        window = self.main_window()
        self.wait_finish_page(window)
        self.assert_installed(new, extra=["logs", "logs/client.log", "plugins/mine.dll", "notes.txt"])
        for name, text in foreign.items():
            with open(os.path.join(self.install_dir, name)) as f:
                self.assertEqual(f.read(), text, name)
        self.assertFalse(os.path.exists(os.path.join(self.install_dir, "resources", "themes", "classic")))
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.2")
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    # ---- Hosting: redirects, cut transfers, HTTPS ----

    def start_fixture(self, webroot, tls=None):
        """tests/worker/httpfixture.py on a free port of 127.0.0.1 (in the run's network
        namespace): its port, the file its routes are read from, and the list its output lines
        are collected in."""
        routes = os.path.join(self.tmp, "routes.json")
        with open(routes, "w") as f:
            json.dump({}, f)
        args = [sys.executable, HTTP_FIXTURE, routes, webroot]
        if tls:
            args += ["--tls", tls + ".pem", tls + ".key"]
        log = open(os.path.join(self.tmp, "fixture.log"), "ab")
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log)
        log.close()
        self.processes.append(process)
        self.addCleanup(process.stdout.close)
        first = process.stdout.readline().decode()
        self.assertTrue(first.startswith("PORT "), "the fixture did not start: %r" % first)
        lines = []
        threading.Thread(target=lambda: lines.extend(line.decode().strip() for line in process.stdout),
                         daemon=True).start()
        return int(first.split()[1]), routes, lines

    def install_and_expect(self, client, log_name, installs):
        process = self.start_setup(log_name)
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        if installs:
            self.wait_finish_page(window)
            self.assert_installed(client)
            self.assert_package_removed()
            self.click(window, "close")
            self.assertEqual(self.wait_exit(process), 0)
        else:
            self.answer_error_dialog(process, shot="error-" + log_name.replace(".log", ""))
            self.assert_nothing_installed()

    def test_redirected_and_cut_download_resumes(self):
        # The package address answers 302 to a CDN-like address that honours ranges and cuts the
        # package's transfer at 40 %: the installer follows the hop, asks for the rest and installs.
        client = self.client_folder("1.0.1", b"\nrelease 1.0.1\n", payload_mib=2)
        webroot = os.path.join(self.tmp, "webroot")
        port, routes, lines = self.start_fixture(webroot)
        self.base_url = "http://127.0.0.1:%d" % port
        self.publish(client, webroot)
        package = driver.package_in(webroot)
        name = os.path.basename(package)
        size = os.path.getsize(package)
        with open(routes, "w") as f:
            json.dump({"/windows/packages/" + name: {"status": 302, "headers": {"Location": "/cdn/" + name}},
                       "/cdn/" + name: {"bodyFile": package, "ranges": True, "cuts": [size * 40 // 100]}}, f)
        self.serve(webroot)  # the update-info answer on the installer's update server
        self.install_and_expect(client, "setup-cut.log", installs=True)
        # The tail, the rest of the package (cut), and the rest from the cut on: each asked at the
        # package's own address again, each following its hop.
        # (The publishing tool's own question for what the host serves comes before them.)
        requests = [line.split()[2] for line in lines
                    if line.startswith("REQUEST ") and not line.split()[2].startswith("/windows/update/")]
        self.assertEqual(requests, ["/windows/packages/" + name, "/cdn/" + name] * 3)
        ranges = [line.split(" ", 2)[2] for line in lines if line.startswith("RANGE /cdn/")]
        self.assertEqual(ranges[0], "bytes=-65536 -")
        tail = min(65536, size)
        self.assertRegex(ranges[1], r'^bytes=0-%d "' % (size - tail - 1))
        # The rest from what arrived: the cut itself (a reset) may lose what was still in flight.
        cut = size * 40 // 100
        match = re.match(r'bytes=(\d+)-%d "' % (size - tail - 1), ranges[2])
        self.assertTrue(match and 0 < int(match.group(1)) <= cut, ranges)
        sent = sum(int(line.split()[2]) for line in lines if line.startswith("SENT /cdn/"))
        self.assertEqual(sent, tail + cut + (size - tail) - int(match.group(1)))

    def test_https_package_with_a_test_authority(self):
        # A test authority made now, trusted only in this Wine prefix's root store: a package
        # over HTTPS with its certificate installs; one with a self-signed certificate ends in
        # the dialog, and nothing is fetched over plain HTTP instead.
        if subprocess.run([sys.executable, "-c", "import cryptography"], capture_output=True).returncode != 0:
            self.skipTest("python3 cryptography is not installed: no test certificates")
        certs = os.path.join(self.tmp, "certs")
        self.run_tool(sys.executable, TEST_CERTS, certs)
        der = subprocess.run(["openssl", "x509", "-in", os.path.join(certs, "ca.pem"), "-outform", "DER"],
                             capture_output=True, check=True).stdout
        # A serialised certificate context: property CERT_CERT_PROP_ID (32), flags 1, length, bytes,
        # under the certificate's SHA-1, as CertAddEncodedCertificateToStore keeps it.
        blob = struct.pack("<III", 32, 1, len(der)) + der
        key = ROOT_STORE + "\\" + hashlib.sha1(der).hexdigest().upper()
        self.machine.run("reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex().upper(), "/f")
        self.addCleanup(self.machine.reg_delete, key)

        for certificate, installs in (("server", True), ("rogue", False)):
            with self.subTest(certificate):
                self.reset_machine()
                os.makedirs(self.setup_dir, exist_ok=True)
                shutil.copy2(self.setup_program, os.path.join(self.setup_dir, "hollyvane-setup.exe"))
                self.machine.own(self.setup_dir)
                client = self.client_folder("1.0.1")
                webroot = os.path.join(self.tmp, "webroot-" + certificate)
                port, _, lines = self.start_fixture(webroot, tls=os.path.join(certs, certificate))
                self.base_url = "https://127.0.0.1:%d" % port
                self.publish(client, webroot)
                self.serve(webroot)
                self.install_and_expect(client, "setup-https-%s.log" % certificate, installs)
                # The package's tail (this server ignores ranges: the request ends at its answer),
                # then the package.
                fetched = [line for line in lines if line.startswith("REQUEST ")]
                self.assertEqual(len(fetched), 2 if installs else 0, fetched)
                with open(os.path.join(self.tmp, "server.log"), "rb") as f:
                    self.assertNotIn(b"/windows/packages/", f.read(), "a package was asked for over plain HTTP")

    def test_names_differing_in_case_reuse_the_installed_items(self):
        # Windows' file system ignores case: an item whose name differs from an installed file
        # or folder only in case writes into that file or folder, which keep their names. (The
        # Linux layer does not emulate this: there the two names are two files.)
        old = self.client_folder("1.0.1")
        webroot = self.publish(old)
        self.serve(webroot)
        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "path"), WAIT, 1, "the registry record")
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

        new = self.client_folder("1.0.2")
        os.rename(os.path.join(new, "readme.txt"), os.path.join(new, "README.TXT"))
        os.rename(os.path.join(new, "resources", "lang"), os.path.join(new, "resources", "Lang"))
        os.rename(os.path.join(new, "resources"), os.path.join(new, "Resources"))
        self.publish(new, webroot)
        process = self.start_setup("update.log")  # update mode: nobody clicks
        window = self.main_window()
        self.wait_finish_page(window)

        installed = driver.tree(self.install_dir)
        expected = {name.replace("README.TXT", "readme.txt").replace("Resources", "resources")
                    .replace("resources/Lang", "resources/lang"): data for name, data in driver.tree(new).items()}
        self.assertEqual(sorted(installed), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(installed[name], data, "%s does not hold the new package's data" % name)
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def test_data_file_held_open_by_the_running_client(self):
        # Windows' share modes: the running client keeps its log open without sharing delete
        # access (as Qt opens files), so the update can neither write it nor move it aside. That
        # item stays uninstalled and fails the installation: the error dialog names it, the
        # program ends without recording the version or making shortcuts, the log keeps its data
        # and nothing of the attempt is left beside it; the other items are installed. (The Linux
        # layer does not emulate share modes: there the log is written anew.)
        def client(version, marker):
            folder = self.client_folder(version, marker)
            with open(os.path.join(folder, "client.ini"), "a") as f:
                f.write("hold=logs/client.log\n")
            os.makedirs(os.path.join(folder, "logs"))
            with open(os.path.join(folder, "logs", "client.log"), "w") as f:
                f.write("log of %s\n" % version)
            return folder

        old = client("1.0.1", b"\nrelease 1.0.1\n")
        webroot = self.publish(old, version="1.0.1")
        self.serve(webroot)
        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "version"), WAIT, 1, "the registry record")
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.1")
        self.click(window, "open")
        self.assertEqual(self.wait_exit(process), 0)
        running = driver.wait_until(lambda: next(iter(self.clients_running()), None), WAIT, 0.5, "the client")
        driver.wait_until(lambda: self.x.windows(name="^Hollyvane client 1.0.1"), WAIT, 0.5, "the client's window")
        # Shortcuts made by the update would show here.
        os.remove(self.desktop_link)
        shutil.rmtree(self.menu_folder)

        new = client("1.0.2", b"\nrelease 1.0.2\n")
        self.publish(new, webroot, version="1.0.2")
        process = self.start_setup("update.log")
        self.main_window()
        self.answer_error_dialog(process, "held-96")
        # The dialog's second line is the first item that failed and its result (the cannot-open
        # result 512), as the installer's trace reports it.
        with open(os.path.join(self.tmp, "update.log"), "rb") as f:
            trace = f.read().decode("utf-8", errors="replace")
        self.assertIn(r'failed items 1 \"logs/client.log 512\"', trace)

        installed = driver.tree(self.install_dir)
        self.assertEqual(installed.pop("logs/client.log"), driver.digest(os.path.join(old, "logs", "client.log")),
                         "the log the client holds open was written over")
        expected = driver.tree(new)
        expected.pop("logs/client.log")
        for name in ("hollyvane.exe_old", "hollyvane-core.dll_old"):
            self.assertIn(name, installed)
            installed.pop(name)
        # No logs/client.log_old and no logs/client.log.hvnew.
        self.assertEqual(sorted(installed), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(installed[name], data, "%s differs from the package's" % name)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.1", "the failed update was recorded")
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "path"), INSTALL_PATH)
        self.assertFalse(os.path.lexists(self.desktop_link), "the failed update made shortcuts")
        self.assertFalse(os.path.exists(self.menu_folder), "the failed update made shortcuts")
        self.assertIn(running, self.clients_running(), "the client that was running has ended")

    def test_package_held_against_writers_while_it_is_unpacked(self):
        # From the signature check until the archive is closed the installer holds the package
        # open for reading only: another Windows program cannot write to it or rename it, so the
        # file that was checked is the file that is unpacked. (The Linux layer does not emulate
        # share modes.) A large asset pack makes the unpacking last long enough to try.
        client = self.client_folder("1.0.1", payload_mib=160)
        webroot = self.publish(client)
        self.serve(webroot)
        # Two cmd.exe, started before and waiting for their command, so that it runs at once.
        # Their output goes to files, not pipes: the first Wine program starts Wine's server and
        # services, which keep its standard output and error open as long as they run.
        outputs = [os.path.join(self.tmp, "cmd-%d.log" % n) for n in range(2)]
        shells = []
        for output in outputs:
            with open(output, "wb") as f:
                shells.append(subprocess.Popen(self.machine.command("cmd"), stdin=subprocess.PIPE, stdout=f,
                                               stderr=subprocess.STDOUT, env=self.machine.env, cwd=self.machine.home))
        self.processes.extend(shells)
        process = self.start_setup()
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        # The unpacking has begun once the first item is in the install folder.
        driver.wait_until(lambda: os.path.isdir(self.install_dir) and os.listdir(self.install_dir), WAIT, 0.02,
                          "the first installed item")
        # The package is a file of the installer's own beside it, whatever the server calls it.
        (name,) = [n for n in os.listdir(self.setup_dir) if n != "hollyvane-setup.exe"]
        package = SETUP_FOLDER + "\\" + name
        package_file = self.machine.unix_path(package)
        size = os.path.getsize(driver.package_in(webroot))
        # Append to the package and rename it while the installer unpacks it.
        commands = ["echo spoiled>>%s" % package, "move /y %s %s.moved" % (package, package)]
        for shell, command in zip(shells, commands):
            shell.stdin.write((command + "\r\nexit\r\n").encode())
            shell.stdin.close()
        for shell in shells:
            shell.wait(120)
        output = b""
        for name in outputs:
            with open(name, "rb") as f:
                output += f.read()
        moved = os.path.exists(package_file + ".moved")
        size_now = os.path.getsize(package_file) if os.path.exists(package_file) else None
        self.wait_finish_page(window)
        self.assertFalse(moved, "another program could rename the package being unpacked:\n" + output.decode(errors="replace"))
        self.assertIsNotNone(size_now, "the unpacking ended before the commands ran (a larger package is needed)")
        self.assertEqual(size_now, size, "another program could append to the package being unpacked:\n"
                         + output.decode(errors="replace"))
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "path"), WAIT, 1, "the registry record")
        self.assert_installed(client)
        self.assert_package_removed()
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def test_failures_show_the_dialog_and_install_nothing(self):
        cases = {
            # Nothing answers on the update server's address.
            "server down": None,
            # A package signed with the demo key, then one byte of an item changed.
            "bad signature": lambda package: driver.flip_byte(package, 200),
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                self.reset_machine()
                os.makedirs(self.setup_dir, exist_ok=True)
                shutil.copy2(self.setup_program, os.path.join(self.setup_dir, "hollyvane-setup.exe"))
                self.machine.own(self.setup_dir)
                if spoil:
                    webroot = self.publish(self.client_folder("1.0.1"), os.path.join(self.tmp, "webroot-bad"))
                    spoil(driver.package_in(webroot))
                    self.serve(webroot)
                elif self.server:
                    self.server.stop()
                    self.server = None
                self.install_expecting_the_dialog("setup-%s.log" % name.replace(" ", "-"))

    def test_log_file_after_a_failed_and_a_successful_run(self):
        # A GUI program on Windows has no console: the log in the user's temporary folder is the
        # trace a user can send. The first run finds no server, the second installs; the second
        # keeps the first's log as .log.1.
        if self.server:
            self.server.stop()
            self.server = None
        process = self.start_setup("failed.log")
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.answer_error_dialog(process)

        client = self.client_folder("1.0.1")
        self.serve(self.publish(client, version="1.0.1"))
        process = self.start_setup("installed.log")
        window = self.main_window()
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        driver.wait_until(lambda: self.machine.reg_query(RECORD_KEY, "path"), WAIT, 1, "the registry record")
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

        # %TEMP% of the Wine user: C:\users\<user>\AppData\Local\Temp (Temp on older prefixes).
        logs = [os.path.join(folder, "hollyvane-setup.log") for folder, _, files in os.walk(self.machine.profile)
                if "hollyvane-setup.log" in files]
        self.assertEqual(len(logs), 1, "one hollyvane-setup.log in the user's folders: %s" % logs)
        self.assertIn("temp", logs[0].lower())
        with open(logs[0] + ".1", encoding="utf-8") as f:
            failed = f.read()
        with open(logs[0], encoding="utf-8") as f:
            succeeded = f.read()
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "
        for log in (failed, succeeded):
            self.assertRegex(log.splitlines()[0], "^" + stamp + r"start Hollyvane installer 1\.0\.0\.25 "
                             r"\(HollyvaneSetup/1\.0\.0\.25\).*Windows")
        address = "%s/windows/update/updateInfo" % self.base_url
        self.assertRegex(failed, stamp + r"debug ========================>    BKInstallThread::GetDownloadUrl \d+ "
                         r'"[^"]*\(' + re.escape(address) + r'\)" \w+Error')
        # The prefix's user locale follows LANG=C.UTF-8: English, so the window and its log speak
        # English; on a Chinese system they speak the Chinese source texts.
        self.assertRegex(failed, stamp + "result failure 1001: (获取更新信息错误，请联系客服！|Could not get the update "
                         "information\\. Please contact customer support!) \\| .*" + re.escape("(%s)" % address))
        for step in ("GetDownloadUrl", "DownloadFile", "UnZipFile"):
            self.assertRegex(succeeded, stamp + "debug ========================>    BKInstallThread::%s " % step)
        self.assertRegex(succeeded, stamp + r"result installed into C:\\Program Files\\Hollyvane\\, version 1\.0\.1")
        self.assertNotIn("result failure", succeeded)

    def test_two_copies_started_at_once(self):
        first = self.start_setup("setup-1.log")
        second = self.start_setup("setup-2.log")
        box = self.x.wait_window(name="^DOVAZEVERE", timeout=WAIT)
        window = self.main_window()
        self.shoot("refused", box)
        # Exactly one installer window on the screen.
        time.sleep(2)
        self.assertEqual(self.windows_of_size(MAIN_SIZE), [window])

        # Its OK button pressed with the mouse (Return reaches the box only when it has the focus,
        # which without a window manager it does not always get).
        # Without a window manager the window mapped last lies on top, often the installer window
        # over the box: a person would bring the box to the front first.
        self.x.raise_window(box)
        self.x.click(box, *self.button_of_message_box(box))
        refused = driver.wait_until(lambda: next((p for p in (first, second) if p.poll() is not None), None),
                                    WAIT, 0.3, "the refused copy to end")
        self.assertEqual(refused.returncode, 255)  # -1
        kept = second if refused is first else first
        self.assertIsNone(kept.poll())

        # The copy that runs is undisturbed: close it through its own question.
        self.click(window, "close")
        dialog = driver.wait_until(lambda: next(iter(self.windows_of_size(DIALOG_SIZE)), None), WAIT, 0.3,
                                   "the close question")
        self.click(dialog, "confirm")
        self.assertEqual(self.wait_exit(kept), 0)
        self.assert_nothing_installed()

    def run_silent(self, *args, log_name="silent.log"):
        """Runs the installer with `args` to its end; returns its exit code and the windows any
        process of the machine showed meanwhile."""
        process = self.machine.start(SETUP_FOLDER + "\\hollyvane-setup.exe", *args,
                                     log=os.path.join(self.tmp, log_name))
        self.processes.append(process)
        shown = set()
        deadline = time.monotonic() + WAIT
        while process.poll() is None:
            if time.monotonic() > deadline:
                self.fail("the silent installer did not end within %d s" % WAIT)
            shown.update(self.x.windows())
            time.sleep(0.3)
        return process.returncode, sorted(shown)

    def test_silent_installation_of_the_signed_installer(self):
        # windows.build signs the installer with a certificate of a test authority of its own:
        # the signature verifies, and the signed program runs. /S shows no window; the
        # installation ends as the window's does, and lists itself among the installed programs.
        authority = os.environ.get("HOLLYVANE_WIN_SIGNING_CA")
        if authority and os.path.exists(authority):
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", authority, "-in", self.setup_program],
                                      capture_output=True, text=True, timeout=120)
            self.assertIn("Signature verification: ok", verified.stdout, verified.stdout + verified.stderr)
            sys.stderr.write("\n%s: %d bytes\n%s" % (self.setup_program, os.path.getsize(self.setup_program),
                                                      verified.stdout))
        else:
            sys.stderr.write("\nnote: no test authority (HOLLYVANE_WIN_SIGNING_CA): the signature is not checked\n")

        client = self.client_folder("1.0.1")
        self.serve(self.publish(client, version="1.0.1"))
        code, windows = self.run_silent("/S", "--accept-agreement", "--log", SETUP_FOLDER + "\\silent.log")
        self.assertEqual(code, 0)
        self.assertEqual(windows, [], "a silent installation showed windows")
        self.assert_installed(client)
        self.assert_integrated()
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.1")
        with open(os.path.join(self.setup_dir, "silent.log"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"result Hollyvane installed into C:\\Program Files\\Hollyvane\\ \(exit code 0\)")

        entry, output = self.machine.reg_query_key(UNINSTALL_KEY)
        sys.stderr.write("reg query %s\n%s" % (UNINSTALL_KEY, output))
        folder = INSTALL_PATH.rstrip("\\")
        size = sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(client) for name in names)
        self.assertEqual(entry, {
            "DisplayName": ("REG_SZ", "Hollyvane"),
            "DisplayVersion": ("REG_SZ", "1.0.1"),
            "Publisher": ("REG_SZ", "Hollyvane"),
            "InstallLocation": ("REG_SZ", folder),
            "DisplayIcon": ("REG_SZ", folder + "\\hollyvane.exe"),
            "UninstallString": ("REG_SZ", '"%s\\uninstall.exe"' % folder),
            "QuietUninstallString": ("REG_SZ", '"%s\\uninstall.exe" --yes' % folder),
            "EstimatedSize": ("REG_DWORD", "0x%x" % ((size + 1023) // 1024)),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        })

        # The quiet uninstaller the entry names takes the entry away with the installation (all
        # but itself: Windows does not let a running program delete its own file).
        self.machine.run(INSTALL_PATH + "uninstall.exe", "--yes", timeout=WAIT)
        self.assertEqual(self.machine.reg_query_key(UNINSTALL_KEY)[0], None)
        self.assertIsNone(self.machine.reg_query(RECORD_KEY, "path"))
        self.assertLessEqual(set(os.listdir(self.install_dir) if os.path.exists(self.install_dir) else []),
                             {"uninstall.exe"})

    def test_silent_installation_that_fails_ends_with_its_code(self):
        # Nobody at the update server's address: exit code 10, no window, nothing installed.
        code, windows = self.run_silent("--silent", "--accept-agreement")
        self.assertEqual(code, 10)
        self.assertEqual(windows, [], "a silent installation showed windows")
        self.assert_nothing_installed()
        self.assertEqual(self.machine.reg_query_key(UNINSTALL_KEY)[0], None)
        self.assertIn("(exit code 10)", self.setup_log())
        # Without the agreement nothing is asked for at all.
        code, windows = self.run_silent("/S", log_name="silent-no-agreement.log")
        self.assertEqual(code, 3)
        self.assertEqual(windows, [])

    def test_rollout_holds_back_and_rollback_goes_back(self):
        # The signed release manifest under Windows: an installation outside a rollout stays as it
        # is and fetches no package; promoted, it takes the release; rolled back, it goes back to
        # exactly the named release, and its record says so.
        first = self.client_folder("1.0.1", b"\nrelease 1.0.1\n")
        webroot = self.publish(first, version="1.0.1")
        self.serve(webroot)
        self.assertEqual(self.run_silent("--silent", "--accept-agreement", log_name="first.log")[0], 0)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.1")

        second = self.client_folder("1.0.2", b"\nrelease 1.0.2\n")
        self.run_tool(self.publish_program, "--key", DEMO_KEY, "--base-url", self.base_url, "--version", "1.0.2",
                      "--rollout", "0", second, webroot)
        fetched = self.package_requests()
        self.assertEqual(self.run_silent("--silent", "--accept-agreement", log_name="held.log")[0], 0)
        self.assert_installed(first)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.1")
        self.assertEqual(self.package_requests(), fetched, "an installation outside the rollout fetched a package")

        self.run_tool(self.publish_program, "promote", "--key", DEMO_KEY, webroot)
        self.assertEqual(self.run_silent("--silent", "--accept-agreement", log_name="promoted.log")[0], 0)
        self.assert_installed(second)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.2")

        self.run_tool(self.publish_program, "rollback", "1.0.1", "--key", DEMO_KEY, webroot)
        self.assertEqual(self.run_silent("--silent", "--accept-agreement", log_name="rollback.log")[0], 0)
        self.assert_installed(first)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.1")

    def test_too_small_drive_ends_with_the_space_message(self):
        # A drive of 1 MiB (a tmpfs mapped into the prefix as D:) for a client of tens of MiB: the
        # silent installation ends with exit code 13 and the space message, before any item is
        # written, and leaves nothing on the drive. (This server ignores ranges, so the package
        # arrives whole and its directory tells what it needs.)
        drive = os.path.join(self.tmp, "small-drive")
        os.makedirs(drive)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", drive],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode(errors="replace"))
        link = os.path.join(self.machine.prefix, "dosdevices", "d:")
        try:
            os.chmod(self.tmp, 0o755)  # the Wine user reaches the drive below it
            os.symlink(drive, link)
            client = self.client_folder("1.0.1")
            self.serve(self.publish(client, version="1.0.1"))
            code, windows = self.run_silent("--silent", "--accept-agreement", "--dir", r"D:\Hollyvane",
                                            log_name="small-drive.log")
            self.assertEqual(code, 13, self.setup_log())
            self.assertEqual(windows, [])
            self.assertRegex(self.setup_log(), r"(磁盘空间不足：需要 |Not enough disk space: )\d+ MB.*\(exit code 13\)")
            self.assertEqual(os.listdir(drive), [])
            self.assertIsNone(self.machine.reg_query(RECORD_KEY, "path"))
            self.assert_package_removed()
        finally:
            if os.path.lexists(link):
                os.remove(link)
            subprocess.run(["umount", drive], capture_output=True)

    def package_requests(self):
        with open(os.path.join(self.tmp, "server.log"), encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if "GET /windows/packages/" in line)

    def set_internet_settings(self, proxy="", script=""):
        """Sets the prefix's Internet settings to the proxy `proxy` ("HOST:PORT") for every
        protocol, or to the proxy script (PAC) at `script`, with no bypass list and no detection:
        the binary value DefaultConnectionSettings (version 0x46, a change counter, the flags
        "direct", "manual proxy" and "setup script", then the proxy, the bypass list and the
        script's address, each with its length, and 32 bytes that the control panel leaves zero)."""
        def counted(text):
            return struct.pack("<I", len(text)) + text.encode("ascii")
        flags = 0x1 | (0x2 if proxy else 0) | (0x4 if script else 0)
        value = struct.pack("<III", 0x46, 1, flags) + counted(proxy) + counted("") + counted(script) + bytes(32)
        self.machine.run("reg", "add", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                         value.hex(), "/f")

    def test_proxy_of_the_internet_settings_carries_the_package(self):
        # An open proxy set in the prefix's Internet settings, by hand or by a proxy script (PAC),
        # carries the package from a host that is not loopback: Qt reads the system's
        # configuration on Windows through WinHTTP. The update server on 127.0.0.1 is reached
        # directly, as loopback always is.
        if not NETWORK_ISOLATED:
            self.skipTest("needs the private network namespace, where the package host gets its address")
        added = subprocess.run(["ip", "address", "add", PACKAGE_HOST + "/32", "dev", "lo"], capture_output=True,
                               text=True)
        if added.returncode != 0 and "File exists" not in added.stderr:
            self.skipTest("cannot give the namespace the address %s: %s" % (PACKAGE_HOST, added.stderr.strip()))
        try:
            proxy = driver.Proxy(os.path.join(self.tmp, "tinyproxy"), timeout=WAIT)
        except driver.MissingProgram as missing:
            self.skipTest(str(missing))
        self.processes.append(proxy.process)
        self.addCleanup(self.machine.run, "reg", "delete", CONNECTIONS_KEY, "/v", "DefaultConnectionSettings", "/f",
                        check=False)

        client = self.client_folder("1.0.1")
        self.base_url = "http://%s:%d" % (PACKAGE_HOST, driver.UPDATE_PORT)
        webroot = self.publish(client, version="1.0.1")
        with open(os.path.join(webroot, "proxy.pac"), "w") as f:
            f.write('function FindProxyForURL(url, host) {\n'
                    '    return host == "%s" ? "PROXY 127.0.0.1:%d" : "DIRECT";\n}\n' % (PACKAGE_HOST, proxy.port))
        self.serve(webroot)  # the update information and the script, on the installer's own address
        package_server = driver.Server(webroot, os.path.join(self.tmp, "package-server.log"), host=PACKAGE_HOST)
        self.addCleanup(package_server.stop)
        settings = {"manual": {"proxy": "127.0.0.1:%d" % proxy.port},
                    "script": {"script": "http://127.0.0.1:%d/proxy.pac" % driver.UPDATE_PORT}}
        for name, setting in settings.items():
            with self.subTest(name):
                self.reset_machine()
                os.makedirs(self.setup_dir)
                shutil.copy2(self.setup_program, os.path.join(self.setup_dir, "hollyvane-setup.exe"))
                self.machine.own(self.setup_dir)
                self.set_internet_settings(**setting)
                with open(proxy.log, "rb") as f:
                    proxied_before = f.read().count(b"GET %s/windows/packages/" % self.base_url.encode())
                code, _ = self.run_silent("--silent", "--accept-agreement", log_name=name + ".log")
                self.assertEqual(code, 0, self.setup_log())
                self.assert_installed(client)
                with open(proxy.log, "rb") as f:
                    logged = f.read()
                self.assertGreater(logged.count(b"GET %s/windows/packages/" % self.base_url.encode()), proxied_before)
                self.assertNotIn(b"updateInfo", logged)
                self.assertEqual(self.package_requests(), 0)
                log = self.setup_log()
                self.assertRegex(log, r'updateInfo[^\n]*"direct"')
                self.assertRegex(log, r'%s/windows/packages/[^\n]*"proxy 127\.0\.0\.1:%d"'
                                 % (re.escape(self.base_url), proxy.port))

    def test_window_follows_wines_dpi(self):
        # Wine's own DPI setting (the registry value LogPixels), not Qt's QT_FONT_DPI: the window
        # is laid out for 96 DPI and scaled by hand.
        try:
            for dpi, size in ((144, (900, 639)), (96, MAIN_SIZE)):
                with self.subTest(dpi=dpi):
                    self.machine.set_dpi(dpi)
                    process = self.start_setup("setup-%d.log" % dpi)
                    window = self.main_window(size)
                    time.sleep(2)  # the pictures drawn
                    self.shoot("install-%d" % dpi, window)
                    self.machine.stop_all()
                    self.wait_exit(process)
        finally:
            self.machine.set_dpi(96)

    def test_texts_fit_with_wines_fonts(self):
        # The window's text-fit test built for Windows: both languages' texts in the window and the
        # dialogs against the fonts Wine gives a Windows program, at 96 and 144 DPI.
        program = os.environ.get("HOLLYVANE_WIN_TEXTS_TEST")
        if not program or not os.path.exists(program):
            self.skipTest("HOLLYVANE_WIN_TEXTS_TEST names no tst_texts.exe")
        folder = self.machine.unix_path(r"C:\texts-test")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copy2(program, folder)
        self.machine.own(folder)
        try:
            for dpi in (96, 144):
                with self.subTest(dpi=dpi):
                    self.machine.set_dpi(dpi)
                    report = os.path.join(folder, "texts-%d.txt" % dpi)
                    result = subprocess.run(self.machine.command(os.path.join(folder, "tst_texts.exe"), "-o",
                                                                 os.path.basename(report) + ",txt"),
                                            env=self.machine.env, cwd=folder, capture_output=True, timeout=300)
                    text = ""
                    if os.path.exists(report):
                        with open(report, encoding="utf-8", errors="replace") as f:
                            text = f.read()
                    self.assertEqual(result.returncode, 0, text or result.stderr.decode(errors="replace"))
                    self.assertRegex(text, r"Totals: \d+ passed, 0 failed")
        finally:
            self.machine.set_dpi(96)

    def test_update_killed_during_its_moves_is_finished_by_the_next_start(self):
        # An update of a client of many small files, killed (SIGKILL, from outside) the moment the
        # first of those takes its place, seen through inotify: the folder then mixes two releases and
        # the journal of the moves is left. The next start, its server gone, finishes the moves
        # from the journal alone: exactly the new release, the record naming it, and the log
        # saying so.
        def client(version):
            folder = self.client_folder(version, ("\nrelease %s\n" % version).encode())
            for number in range(1500):
                with open(os.path.join(folder, "item-%04d.dat" % number), "w") as f:
                    f.write("item %d of release %s\n" % (number, version))
            return folder

        old = client("1.0.1")
        webroot = self.publish(old, version="1.0.1")
        self.serve(webroot)
        self.assertEqual(self.run_silent("--silent", "--accept-agreement", log_name="first.log")[0], 0)
        self.assert_installed(old)
        new = client("1.0.2")
        self.publish(new, webroot, version="1.0.2")

        libc = ctypes.CDLL(None, use_errno=True)
        watch = libc.inotify_init1(os.O_CLOEXEC)
        self.assertGreaterEqual(watch, 0)
        self.addCleanup(os.close, watch)
        in_create, in_moved_from = 0x100, 0x40
        self.assertGreaterEqual(libc.inotify_add_watch(watch, self.install_dir.encode(), in_create | in_moved_from), 0)
        process = self.start_setup("update.log")
        journal = "hollyvane-moves.journal"

        def first_part_moved(data):
            while data:
                mask, _, length = struct.unpack_from("III", data, 4)
                name = data[16:16 + length].split(b"\0")[0].decode()
                data = data[16 + length:]
                if mask & in_moved_from and name.startswith("item-") and name.endswith(".dat.hvnew"):
                    return True
            return False

        # The installer's processes are known once it writes its parts, long before the first move.
        setup = None
        deadline = time.monotonic() + WAIT
        while True:
            self.assertLess(time.monotonic(), deadline, "no part was moved into place")
            ready, _, _ = select.select([watch], [], [], 1)
            if not ready:
                continue
            events = os.read(watch, 65536)
            if setup is None:
                setup = [pid for pid, line in self.machine.processes().items() if "hollyvane-setup.exe" in line.lower()]
            if first_part_moved(events):
                for pid in setup:
                    os.kill(pid, signal.SIGKILL)
                break
        process.wait(WAIT)
        parts = [name for name in os.listdir(self.install_dir) if name.startswith("item-") and name.endswith(".hvnew")]
        self.assertIn(journal, os.listdir(self.install_dir), "the kill came after the moves")
        self.assertTrue(0 < len(parts) < 1500, "%d of 1500 parts left: not in the middle of the moves" % len(parts))

        self.server.stop()
        self.server = None
        self.assertEqual(self.run_silent("--silent", log_name="next.log")[0], 10)
        self.assert_installed(new)
        self.assertEqual(self.machine.reg_query(RECORD_KEY, "version"), "1.0.2")
        self.assertRegex(self.setup_log(), r"finished the moves of an interrupted installation of 1\.0\.2 in "
                         r".*: \d+ of \d+ moved now, 0 put back")

    # ---- Spoiling packages ----


def main():
    global NETWORK_ISOLATED
    # Before any thread exists: a namespace can only be entered by a single-threaded process.
    NETWORK_ISOLATED = driver.isolate_network()
    if not NETWORK_ISOLATED:
        sys.stderr.write("note: no private network namespace; using the machine's 127.0.0.1:%d\n" % driver.UPDATE_PORT)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
