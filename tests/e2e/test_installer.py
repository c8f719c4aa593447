#!/usr/bin/python3
"""Whole-program tests: the real hollyvane-setup on a virtual screen, driven from outside
with the mouse and the keyboard, against a real static web server.

Every test runs in a network namespace of its own (when the system allows one), where it
serves the update server's address 127.0.0.1:8765, compiled into the installer, without
meeting any other program on the machine. Everything the installer touches lies in a sandbox
folder below the test's temporary folder (kept, with logs and screenshots, when a test fails).

Paths of the programs under test come from the environment (CTest sets them):
  HOLLYVANE_E2E_SETUP    hollyvane-setup
  HOLLYVANE_E2E_PUBLISH  hollyvane-publish
  HOLLYVANE_E2E_SIGN     hollyvane-sign
  HOLLYVANE_E2E_CLIENT   the folder with the demo client's hollyvane.exe and uninstall.exe

Run one test: test_installer.py InstallerTest.test_first_install_to_default_folder
HOLLYVANE_E2E_KEEP=1 keeps every test's folder, not only those of failed tests.
"""

import configparser
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import driver  # noqa: E402

sys.path.insert(0, os.path.join(driver.SOURCE_DIR, "tools", "democlient"))
from make_client_folder import make_client_folder  # noqa: E402

DEMO_KEY = os.path.join(driver.SOURCE_DIR, "tools", "sign", "demo-secret.key")

# Where a person clicks, in the window at 96 DPI: the middle of each widget.
MAIN = {
    "agree": (38, 390),      # the agreement check box at (30, 380)
    "install": (300, 326),   # "立即安装" at (211, 305), 179 x 43
    "custom": (527, 388),    # the custom-install toggle at (484, 378), 86 x 20
    "browse": (537, 430),    # "浏览" at (502, 414), 70 x 32
    "open": (299, 294),      # "立即打开" at (210, 273) on the finish page
    "close": (575, 25),      # the close button at (564, 14), 22 x 22
}
# The two links of the agreement label at (160, 380): 《许可及服务协议》 and 《隐私保护指引》.
AGREEMENT_LINK = (215, 389)
PRIVACY_LINK = (335, 389)
# The left part of "立即打开", clear of its text: red once the finish page shows.
OPEN_BUTTON_PROBE = (228, 294)
# Inside the agreement box, clear of the tick: red once ticked, white before.
AGREE_PROBE = (33, 386)
MAIN_SIZE = (600, 426)
PANEL_OPEN_SIZE = (600, 466)
# The confirmation dialog: 340 x 300, two 130 x 42 buttons 20 apart, centred, above a 20 px gap.
DIALOG_SIZE = (340, 300)
DIALOG = {"cancel": (95, 257), "confirm": (245, 257)}

NETWORK_ISOLATED = False
WAIT = 90  # seconds for anything a person would wait for; generous for a loaded machine


def tool(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("%s is not set to a built program" % variable)
    return path


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Desktop Entry"])


class InstallerTest(unittest.TestCase):

    # ---- Fixture ----

    def setUp(self):
        self.setup_program = tool("HOLLYVANE_E2E_SETUP")
        self.publish_program = tool("HOLLYVANE_E2E_PUBLISH")
        self.sign_program = tool("HOLLYVANE_E2E_SIGN")
        self.client_bin = tool("HOLLYVANE_E2E_CLIENT")
        if not NETWORK_ISOLATED and not driver.port_is_free(driver.UPDATE_PORT):
            self.fail("no private network namespace here, and 127.0.0.1:%d is taken by another program"
                      % driver.UPDATE_PORT)
        self.tmp = tempfile.mkdtemp(prefix="hollyvane-e2e-%s-" % self._testMethodName)
        self.keep_tmp = bool(os.environ.get("HOLLYVANE_E2E_KEEP"))
        self.addCleanup(lambda: self.keep_tmp or shutil.rmtree(self.tmp, ignore_errors=True))  # runs last
        self.processes = []
        self.sandboxes = []
        self.server = None
        self.screen = driver.Xvfb(os.path.join(self.tmp, "xvfb.log"))
        self.addCleanup(self.screen.stop)
        self.x = driver.X(self.screen.display)
        # The installer downloads into its own folder: a copy of it per test keeps that apart.
        self.bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin_dir)
        self.setup_copy = os.path.join(self.bin_dir, "hollyvane-setup")
        shutil.copy2(self.setup_program, self.setup_copy)
        self.base_url = "http://127.0.0.1:%d" % driver.UPDATE_PORT

    def tearDown(self):
        # (Failures are on record by now; a failed subtest stands for its test.)
        result = self._outcome.result
        failed = any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)
        if failed:
            self.keep_tmp = True
            shot = self.x.screenshot(os.path.join(self.tmp, "failure.png"))
            sys.stderr.write("\n%s: screenshot %s; logs and sandbox in %s\n"
                             % (self.id(), shot or "(none)", self.tmp))
        for process in self.processes:
            driver.stop_process(process)
        for sandbox in self.sandboxes:
            for pid in driver.pids_running_from(sandbox.root):
                driver.stop_process(pid)
        if self.server:
            self.server.stop()

    def new_sandbox(self, name="sandbox"):
        sandbox = driver.Sandbox(os.path.join(self.tmp, name))
        self.sandboxes.append(sandbox)
        return sandbox

    def client_folder(self, version, name=None, marker=b""):
        """A demo client folder of `version`. `marker` is appended to hollyvane.exe (an ELF
        program ignores trailing bytes), so two versions differ in the program file itself."""
        folder = make_client_folder(self.client_bin, os.path.join(self.tmp, name or "client-" + version), version)
        if marker:
            with open(os.path.join(folder, "hollyvane.exe"), "ab") as f:
                f.write(marker)
        return folder

    def publish(self, client, webroot=None, version=None, options=()):
        """Publishes `client` with the publishing tool and the demo key, with `version` when
        given (else without one); returns the web root."""
        webroot = webroot or os.path.join(self.tmp, "webroot")
        versioned = ["--version", version] if version else ["--unversioned"]
        self.run_tool(self.publish_program, "--key", DEMO_KEY, *versioned, *options, "--base-url", self.base_url,
                      client, webroot)
        return webroot

    def serve(self, webroot):
        if self.server:
            self.server.stop()
        self.server = driver.Server(webroot, os.path.join(self.tmp, "server.log"), port=driver.UPDATE_PORT)

    def run_tool(self, *args, env=None):
        result = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, "%s failed:\n%s%s" % (" ".join(args), result.stdout, result.stderr))
        return result.stdout

    def start_setup(self, sandbox, log_name="setup.log", env=None, extra_env=None, args=()):
        log = open(os.path.join(self.tmp, log_name), "ab")
        process = subprocess.Popen([self.setup_copy, *args], cwd=sandbox.home,
                                   env={**sandbox.env(self.screen.display), **(env or {}), **(extra_env or {})},
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def wait_exit(self, process, timeout=WAIT):
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the installer (pid %d) did not end within %d s" % (process.pid, timeout))

    def main_window(self, process, size=MAIN_SIZE):
        return self.x.wait_window(pid=process.pid, size=size, timeout=WAIT)

    def click(self, window, widget):
        self.x.click(window, *(MAIN.get(widget) or DIALOG[widget]))

    def shoot(self, name):
        self.x.screenshot(os.path.join(self.tmp, name + ".png"))

    def is_red(self, window, point):
        colour = self.x.pixel(window, *point)
        if not colour:
            return False
        r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
        return r > 200 and g < 170 and b < 170

    def finish_page_shown(self, window):
        return self.is_red(window, OPEN_BUTTON_PROBE)

    def tick_agreement(self, window):
        self.click(window, "agree")
        driver.wait_until(lambda: self.is_red(window, AGREE_PROBE), WAIT, 0.2, "the ticked agreement box")

    def choose_folder(self, process, chooser, folder):
        """Types `folder` into the chooser's name field and accepts it. Typed again if the keys
        went nowhere (the field had no focus yet)."""
        for _ in range(3):
            self.x.focus(chooser)
            self.x.key("ctrl+a")
            self.x.type(folder)
            self.x.key("Return")
            try:
                driver.wait_until(lambda: chooser not in self.x.windows(pid=process.pid), 20, 0.2,
                                  "the folder chooser to close")
                return
            except TimeoutError:
                self.shoot("folder-chooser-still-open")
        self.fail("the folder chooser did not take %s" % folder)

    def wait_finish_page(self, window):
        driver.wait_until(lambda: self.finish_page_shown(window), WAIT, 0.3, "the finish page with 立即打开")

    def install_through_window(self, sandbox, process):
        """A first installation as a person makes it: tick the box, press 立即安装, wait for the
        finish page. Returns the window."""
        window = self.main_window(process)
        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        return window

    def open_client(self, process, window, install_dir):
        """Presses 立即打开: the installer ends and the client runs from the install folder."""
        before = set(driver.pids_running_from(install_dir))
        self.click(window, "open")
        self.assertEqual(self.wait_exit(process), 0)
        pid = driver.wait_until(
            lambda: next((p for p, exe in driver.pids_running_from(install_dir).items()
                          if p not in before and exe.endswith("/hollyvane.exe")), None),
            WAIT, what="the client started from %s" % install_dir)
        self.assertEqual(os.path.realpath(driver.process_cwd(pid)), os.path.realpath(install_dir))
        return pid

    # ---- Checks ----

    def assert_installed(self, install_dir, client, extra=()):
        """The install folder holds exactly the client's files and folders (plus `extra`), the
        programs executable."""
        installed = driver.tree(install_dir)
        expected = driver.tree(client)
        for name in extra:
            self.assertIn(name, sorted(installed))
            installed.pop(name)
        self.assertEqual(sorted(installed), sorted(expected))
        for name, data in expected.items():
            self.assertEqual(installed[name], data, "%s differs from the package's" % name)
        for program in ("hollyvane.exe", "uninstall.exe"):
            self.assertTrue(os.access(os.path.join(install_dir, program), os.X_OK), program + " is not executable")

    def assert_integrated(self, sandbox, install_path):
        """The record holds `install_path` (exact text) and the desktop entries start the
        client and the uninstaller from it."""
        self.assertEqual(sandbox.recorded_path(), install_path)
        folder = install_path.rstrip("/")
        entries = {
            os.path.join(sandbox.desktop, "Hollyvane.desktop"): "hollyvane.exe",
            os.path.join(sandbox.applications, "Hollyvane", "Hollyvane.desktop"): "hollyvane.exe",
            os.path.join(sandbox.applications, "Hollyvane", "卸载.desktop"): "uninstall.exe",
        }
        for path, program in entries.items():
            self.assertTrue(os.path.isfile(path), path + " is missing")
            entry = desktop_entry(path)
            self.assertEqual(entry.get("Type"), "Application", path)
            self.assertEqual(entry.get("Exec"), '"%s/%s"' % (folder, program), path)
            self.assertEqual(entry.get("Path", "").rstrip("/"), folder, path)

    def assert_nothing_installed(self, sandbox):
        install_dir = sandbox.default_install_dir
        if os.path.isdir(install_dir):
            self.assertEqual(os.listdir(install_dir), [], "files were installed")
        self.assertIsNone(sandbox.recorded_path())
        self.assertEqual(os.listdir(sandbox.desktop), [])
        self.assertFalse(os.path.exists(os.path.join(sandbox.applications, "Hollyvane")))

    def assert_package_removed(self):
        self.assertEqual(sorted(os.listdir(self.bin_dir)), ["hollyvane-setup"], "the package was left behind")

    def answer_error_dialog(self, process):
        """Waits for the installer's error dialog, presses 确定 and expects the program to end."""
        def dialog_or_finish():
            for window in self.x.windows(pid=process.pid):
                geometry = self.x.geometry(window)
                if geometry and geometry[2:] == DIALOG_SIZE:
                    return ("dialog", window)
                if geometry and geometry[2:] == MAIN_SIZE and self.finish_page_shown(window):
                    return ("finish", window)
            return None
        seen, dialog = driver.wait_until(dialog_or_finish, WAIT, 0.2, "the error dialog")
        self.shoot("error-dialog")
        self.assertEqual(seen, "dialog", "the installer finished the installation instead of reporting an error")
        self.click(dialog, "confirm")
        self.assertEqual(self.wait_exit(process), 0)

    # ---- Tests ----

    def test_first_install_to_default_folder(self):
        client = self.client_folder("1.0.1")
        self.serve(self.publish(client))
        sandbox = self.new_sandbox()
        process = self.start_setup(sandbox)
        window = self.main_window(process)
        self.shoot("1-install-page")

        # Without the box ticked the button only reminds; nothing starts.
        self.click(window, "install")
        time.sleep(1)
        self.assertIsNone(process.poll())
        self.assertFalse(os.path.exists(sandbox.default_install_dir))

        self.tick_agreement(window)
        self.click(window, "install")
        self.wait_finish_page(window)
        self.shoot("2-finish-page")

        install_path = sandbox.default_install_dir + "/"
        driver.wait_until(lambda: sandbox.recorded_path() is not None, WAIT, what="the install record")
        self.assert_installed(sandbox.default_install_dir, client)
        self.assert_integrated(sandbox, install_path)
        self.assert_uninstall_entry(sandbox, sandbox.default_install_dir, None)
        self.assert_package_removed()

        client_pid = self.open_client(process, window, sandbox.default_install_dir)
        self.shoot("3-client")

        # The packaged uninstaller takes away all it installed, by the installer's list; a file
        # of the user's stays, and with it its folder. The client is closed first: a running
        # program's file cannot be removed, on Windows as by the file layer here.
        os.kill(client_pid, signal.SIGTERM)
        driver.wait_until(lambda: client_pid not in driver.pids_running_from(sandbox.default_install_dir), WAIT,
                          what="the client to end")
        mine = os.path.join(sandbox.default_install_dir, "resources", "mine.txt")
        with open(mine, "w") as f:
            f.write("the user's\n")
        self.run_tool(os.path.join(sandbox.default_install_dir, "uninstall.exe"), "--yes", env=sandbox.env())
        self.assertEqual(driver.tree(sandbox.default_install_dir),
                         {"resources": None, "resources/mine.txt": driver.digest(mine)})
        self.assertFalse(os.path.exists(os.path.join(sandbox.default_install_dir, driver.INSTALLED_LIST)))
        self.assertFalse(os.path.exists(os.path.join(sandbox.desktop, "Hollyvane.desktop")))
        self.assertFalse(os.path.exists(os.path.join(sandbox.applications, "Hollyvane")))
        self.assertIsNone(sandbox.recorded_path())
        self.assertIsNone(self.uninstall_entry(sandbox))

    def test_custom_folder_from_the_panel(self):
        client = self.client_folder("1.0.1")
        self.serve(self.publish(client))
        sandbox = self.new_sandbox()
        chosen = os.path.join(sandbox.root, "D", "Apps and Games")
        os.makedirs(chosen)

        process = self.start_setup(sandbox)
        window = self.main_window(process)
        self.click(window, "custom")
        driver.wait_until(lambda: self.x.geometry(window)[2:] == PANEL_OPEN_SIZE, WAIT, what="the open panel")
        self.click(window, "browse")
        chooser = self.x.wait_window(pid=process.pid, name="选择安装路径", timeout=WAIT)
        self.shoot("1-folder-chooser")
        self.choose_folder(process, chooser, chosen)
        self.shoot("2-panel-with-folder")

        self.tick_agreement(window)
        self.click(window, "install")
        # Starting closes the panel again.
        driver.wait_until(lambda: self.x.geometry(window)[2:] == MAIN_SIZE, WAIT, what="the closed panel")
        self.wait_finish_page(window)

        install_dir = os.path.join(chosen, "Hollyvane")
        driver.wait_until(lambda: sandbox.recorded_path() is not None, WAIT, what="the install record")
        self.assert_installed(install_dir, client)
        self.assert_integrated(sandbox, install_dir + "/")
        self.assertFalse(os.path.exists(sandbox.default_install_dir))
        self.open_client(process, window, install_dir)

    def test_update_replaces_running_client(self):
        sandbox = self.new_sandbox()
        old = self.client_folder("1.0.1", marker=b"\nrelease 1.0.1\n")
        webroot = self.publish(old)
        self.serve(webroot)
        process = self.start_setup(sandbox)
        window = self.install_through_window(sandbox, process)
        running = self.open_client(process, window, sandbox.default_install_dir)

        new = self.client_folder("1.0.2", marker=b"\nrelease 1.0.2\n")
        self.publish(new, webroot)
        process = self.start_setup(sandbox, "update.log")
        # Update mode: nobody clicks; the window installs into the recorded folder at once.
        window = self.main_window(process)
        self.shoot("1-update")
        self.wait_finish_page(window)
        self.shoot("2-update-finished")

        # The running program could not be written over: it was moved aside and written anew.
        install_dir = sandbox.default_install_dir
        self.assert_installed(install_dir, new, extra=["hollyvane.exe_old"])
        self.assertEqual(driver.digest(os.path.join(install_dir, "hollyvane.exe_old")), driver.digest(os.path.join(old, "hollyvane.exe")),
                         "hollyvane.exe_old is not the previous client")
        self.assertEqual(driver.pids_running_from(install_dir).get(running),
                         os.path.realpath(os.path.join(install_dir, "hollyvane.exe_old")),
                         "the old client should still run, from its new name")
        self.assert_integrated(sandbox, install_dir + "/")
        self.assert_package_removed()

        started = self.open_client(process, window, install_dir)
        result = subprocess.run([os.path.join(install_dir, "hollyvane.exe"), "--version"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.stdout.strip(), "Hollyvane client 1.0.2")
        self.assertNotEqual(started, running)

    def test_update_mode_follows_the_record(self):
        # A recorded folder that does not exist yet, with blanks and Chinese in its name: the
        # installer installs there at once, without a click, and keeps the record's text.
        client = self.client_folder("1.0.1")
        self.serve(self.publish(client))
        sandbox = self.new_sandbox()
        install_path = os.path.join(sandbox.root, "客户端 文件", "Hollyvane") + "/"
        with open(sandbox.record_file, "w", encoding="utf-8") as f:
            f.write("[General]\npath=%s\n" % install_path)

        process = self.start_setup(sandbox)
        window = self.main_window(process)
        self.wait_finish_page(window)
        self.assert_installed(install_path, client)
        self.assert_integrated(sandbox, install_path)
        self.assertFalse(os.path.exists(sandbox.default_install_dir))
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def test_agreement_links_open_the_pages(self):
        # The links hand their pages to the user's browser ($BROWSER here, a script that notes
        # the address); the demo web root serves both pages in Chinese with their titles.
        webroot = self.publish(self.client_folder("1.0.1"))
        shutil.copytree(os.path.join(driver.SOURCE_DIR, "scripts", "demo", "agreement"),
                        os.path.join(webroot, "agreement"))
        self.serve(webroot)
        opened = os.path.join(self.tmp, "opened.txt")
        browser = os.path.join(self.tmp, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
        os.chmod(browser, 0o755)
        sandbox = self.new_sandbox()
        env = sandbox.env(self.screen.display)
        env["BROWSER"] = browser
        process = subprocess.Popen([self.setup_copy], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        window = self.main_window(process)

        def pages():
            try:
                with open(opened) as f:
                    return f.read().split()
            except FileNotFoundError:
                return []
        expected = [os.environ.get("HOLLYVANE_E2E_SERVICE_URL", self.base_url + "/agreement/service.html"),
                    os.environ.get("HOLLYVANE_E2E_PRIVACY_URL", self.base_url + "/agreement/privacy.html")]
        for count, link in enumerate((AGREEMENT_LINK, PRIVACY_LINK), 1):
            self.x.click(window, *link)
            driver.wait_until(lambda: len(pages()) >= count, WAIT, what="the browser to be asked for a page")
        self.assertEqual(pages(), expected)

        titles = {"service.html": "《许可及服务协议》", "privacy.html": "《隐私保护指引》"}
        for url in expected:
            if not url.startswith(self.base_url + "/"):
                continue  # built for another web server
            with urllib.request.urlopen(url, timeout=30) as reply:
                self.assertIn("charset=utf-8", reply.headers["Content-Type"])
                page = reply.read().decode("utf-8")
            self.assertIn("<title>%s</title>" % titles[url.rsplit("/", 1)[1]], page)

        # Nothing else happened: the installer still waits in install mode.
        self.assertIsNone(process.poll())
        self.assertFalse(os.path.exists(sandbox.default_install_dir))

    def test_server_down_shows_error_and_ends(self):
        sandbox = self.new_sandbox()
        process = self.start_setup(sandbox)
        window = self.main_window(process)
        self.tick_agreement(window)
        self.click(window, "install")
        self.answer_error_dialog(process)
        self.assert_nothing_installed(sandbox)

    def test_log_file_after_a_failed_and_a_successful_run(self):
        # The first run finds no server, the second installs; each leaves its log in the temporary
        # folder (the sandbox's TMPDIR), the second keeping the first's as .log.1. The second runs with the
        # trace off the console: the console stays silent, the log holds the trace all the same.
        sandbox = self.new_sandbox()
        process = self.start_setup(sandbox, "failed.log")
        window = self.main_window(process)
        self.tick_agreement(window)
        self.click(window, "install")
        self.answer_error_dialog(process)

        client = self.client_folder("1.0.1")
        self.serve(self.publish(client, version="1.0.1"))
        process = self.start_setup(sandbox, "quiet.log", env={"QT_LOGGING_RULES": "*.debug=false"})
        self.install_through_window(sandbox, process)
        driver.wait_until(lambda: sandbox.recorded_path() is not None, WAIT, what="the install record")
        self.click(self.main_window(process), "close")
        self.assertEqual(self.wait_exit(process), 0)

        log_path = os.path.join(sandbox.tmp, "hollyvane-setup.log")
        with open(log_path + ".1", encoding="utf-8") as f:
            failed = f.read()
        with open(log_path, encoding="utf-8") as f:
            succeeded = f.read()
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} "
        address = "%s/windows/update/updateInfo" % self.base_url
        for log in (failed, succeeded):
            self.assertRegex(log.splitlines()[0], "^" + stamp + r"start Hollyvane installer 1\.0\.0\.25 "
                             r"\(HollyvaneSetup/1\.0\.0\.25\)")
            for line in log.splitlines():
                self.assertRegex(line, "^" + stamp + "(start|debug|info|warning|critical|result) ")
        # Each step with its time; the error as the dialog showed it, naming the address refused.
        self.assertRegex(failed, stamp + "debug ========================>    BKInstallThread::GetDownloadUrl \\d+ "
                         r'"Connection refused \(' + re.escape(address) + r'\)" ConnectionRefusedError')
        self.assertIn("result failure 1001: 获取更新信息错误，请联系客服！ | Connection refused (%s)" % address, failed)
        for step in ("GetDownloadUrl", "DownloadFile", "UnZipFile"):
            self.assertRegex(succeeded, stamp + "debug ========================>    BKInstallThread::%s " % step)
        self.assertRegex(succeeded, stamp + 'info unzip =>  "hollyvane.exe" 0')
        self.assertRegex(succeeded, stamp + "result installed into .*Hollyvane\\\\?, version 1\\.0\\.1")
        self.assertNotIn("result failure", succeeded)
        with open(os.path.join(self.tmp, "quiet.log"), encoding="utf-8", errors="replace") as f:
            self.assertNotIn("BKInstallThread::", f.read())

    def test_update_with_server_down_shows_error_and_ends(self):
        # Update mode with nobody at the update server's address: the worker's request fails at
        # once, before the window is even shown; the window still comes up and then shows the
        # error dialog, and the recorded installation stays as it was.
        sandbox = self.new_sandbox()
        install_dir = os.path.join(sandbox.root, "Hollyvane")
        os.makedirs(install_dir)
        with open(os.path.join(install_dir, "hollyvane.exe"), "wb") as f:
            f.write(b"installed before")
        with open(sandbox.record_file, "w", encoding="utf-8") as f:
            f.write("[General]\npath=%s/\n" % install_dir)
        process = self.start_setup(sandbox)
        self.main_window(process)
        self.answer_error_dialog(process)
        self.assertEqual(os.listdir(install_dir), ["hollyvane.exe"])
        self.assertEqual(sandbox.recorded_path(), install_dir + "/")
        self.assert_package_removed()

    def test_bad_signature_shows_error_and_ends(self):
        cases = {
            # A package signed with the demo key, then one byte of an item changed.
            "tampered": lambda package: driver.flip_byte(package, 200),
            # The same archive with its signature block taken off (an empty archive comment).
            "unsigned": self.strip_signature,
        }
        for name, spoil in cases.items():
            with self.subTest(name):
                client = self.client_folder("1.0.1")
                webroot = self.publish(client, os.path.join(self.tmp, "webroot-" + name))
                package = driver.package_in(webroot)
                spoil(package)
                self.serve(webroot)
                sandbox = self.new_sandbox("sandbox-" + name)
                process = self.start_setup(sandbox, "setup-%s.log" % name)
                try:
                    window = self.main_window(process)
                    self.tick_agreement(window)
                    self.click(window, "install")
                    self.answer_error_dialog(process)
                    self.assert_nothing_installed(sandbox)
                    self.assert_package_removed()
                finally:
                    driver.stop_process(process)  # the next case must not click into this one

    def test_older_release_is_refused(self):
        # 1.0.2 is installed and recorded with its version; the server then offers the signed
        # 1.0.1: the update shows the error dialog and leaves 1.0.2 and its record as they were.
        sandbox = self.new_sandbox()
        new = self.client_folder("1.0.2", marker=b"\nrelease 1.0.2\n")
        webroot = self.publish(new, version="1.0.2")
        self.serve(webroot)
        process = self.start_setup(sandbox)
        window = self.install_through_window(sandbox, process)
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)
        install_dir = sandbox.default_install_dir
        self.assertEqual(sandbox.recorded_value("version"), "1.0.2")

        old = self.client_folder("1.0.1", marker=b"\nrelease 1.0.1\n")
        self.publish(old, webroot, version="1.0.1", options=["--allow-not-newer"])
        process = self.start_setup(sandbox, "update.log")
        self.answer_error_dialog(process)
        self.assert_installed(install_dir, new)
        self.assertEqual(sandbox.recorded_value("version"), "1.0.2")
        self.assertEqual(sandbox.recorded_path(), install_dir + "/")
        self.assert_package_removed()

    def test_two_copies_started_at_once(self):
        sandbox = self.new_sandbox()
        first = self.start_setup(sandbox, "setup-1.log")
        second = self.start_setup(sandbox, "setup-2.log")

        box = self.x.wait_window(name="^DOVAZEVERE", timeout=WAIT)
        owner = int(self.x._run("xdotool", "getwindowpid", str(box)).strip())
        refused, kept = (first, second) if owner == first.pid else (second, first)
        self.assertIn(owner, (first.pid, second.pid))
        window = self.main_window(kept)
        # Exactly one installer window on the screen.
        self.assertEqual([w for w in self.x.windows() if (self.x.geometry(w) or (0, 0, 0, 0))[2:] == MAIN_SIZE], [window])
        self.shoot("1-refused")

        for _ in range(3):  # pressed again should the first key find the box without focus
            self.x.focus(box)
            self.x.key("Return")
            try:
                refused.wait(20)
                break
            except subprocess.TimeoutExpired:
                pass
        self.assertEqual(self.wait_exit(refused), 255)  # -1
        self.assertIsNone(kept.poll())

        # The copy that runs is undisturbed: close it through its own question.
        self.click(window, "close")
        dialog = self.x.wait_window(pid=kept.pid, size=DIALOG_SIZE, timeout=WAIT)
        self.click(dialog, "confirm")
        self.assertEqual(self.wait_exit(kept), 0)
        self.assert_nothing_installed(sandbox)

    def test_package_zipped_by_info_zip(self):
        # Archives as build pipelines make them: Info-ZIP to a file (some items stored, the
        # rest deflated), and Info-ZIP writing to a pipe (sizes in data descriptors).
        if not shutil.which("zip"):
            self.skipTest("Info-ZIP zip is not installed")
        client = self.client_folder("1.0.1")
        cases = {
            "zip-file": "cd '{client}' && zip -q -r -n .ini '{package}' .",
            "zip-stream": "cd '{client}' && zip -q -r - . > '{package}'",
        }
        for name, command in cases.items():
            with self.subTest(name):
                webroot = os.path.join(self.tmp, "webroot-" + name)
                os.makedirs(os.path.join(webroot, "windows", "update"))
                package = os.path.join(webroot, "client-%s.zip" % name)
                self.run_tool("sh", "-c", command.format(client=client, package=package))
                self.run_tool(self.sign_program, DEMO_KEY, package)
                with open(os.path.join(webroot, "windows", "update", "updateInfo"), "w") as f:
                    f.write('{"zipUrl": "%s/client-%s.zip"}' % (self.base_url, name))
                self.serve(webroot)

                sandbox = self.new_sandbox("sandbox-" + name)
                process = self.start_setup(sandbox, "setup-%s.log" % name)
                try:
                    window = self.install_through_window(sandbox, process)
                    driver.wait_until(lambda: sandbox.recorded_path() is not None, WAIT, what="the install record")
                    self.assert_installed(sandbox.default_install_dir, client)
                    self.assert_integrated(sandbox, sandbox.default_install_dir + "/")
                    self.click(window, "close")
                    self.assertEqual(self.wait_exit(process), 0)
                finally:
                    driver.stop_process(process)

    def test_killed_update_leaves_old_or_new_files(self):
        # An update killed (SIGKILL) in the middle of writing a large file, then run again.
        sandbox = self.new_sandbox()
        old = self.client_folder("1.0.1", marker=b"\nrelease 1.0.1\n")
        self.add_asset(old, b"1.0.1", 64)
        webroot = self.publish(old)
        self.serve(webroot)
        process = self.start_setup(sandbox)
        window = self.install_through_window(sandbox, process)
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

        new = self.client_folder("1.0.2", marker=b"\nrelease 1.0.2\n")
        new_size = self.add_asset(new, b"1.0.2", 96)
        self.publish(new, webroot)
        install_dir = sandbox.default_install_dir
        asset = os.path.join(install_dir, "resources", "big.pak")

        def writing():
            # The asset (rewritten in place) or a copy beside it is a quarter written.
            for path in (asset, asset + ".hvnew"):
                try:
                    size = os.stat(path).st_size
                except FileNotFoundError:
                    continue
                if new_size // 4 <= size < new_size and (path != asset or size != 64 << 20):
                    return True
            return process.poll() is not None
        process = self.start_setup(sandbox, "update.log")
        driver.wait_until(writing, WAIT, 0.001, "the asset being written")
        self.assertIsNone(process.poll(), "the update ended before it could be killed")
        process.kill()
        process.wait(WAIT)

        # Every file is the old or the new one, whole; only our own half-written copies are extra.
        before, after = driver.tree(old), driver.tree(new)
        for name, data in driver.tree(install_dir).items():
            if name.endswith(".hvnew"):
                continue
            self.assertIn(data, (before.get(name, "missing"), after.get(name, "missing")),
                          "%s is neither the old nor the new file" % name)

        # The next run completes the update and leaves nothing of the killed one behind.
        process = self.start_setup(sandbox, "update-again.log")
        window = self.main_window(process)
        self.wait_finish_page(window)
        self.assert_installed(install_dir, new)
        self.assert_integrated(sandbox, install_dir + "/")
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)

    def test_power_cut_at_any_moment_of_an_update(self):
        # An update of a running client, every file-system call of the installer recorded (the
        # shim) and replayed with a power cut after each (powercut.py): every installed file is
        # then the old or the new one with its data on the disk, or moved aside whole to its
        # "_old" name, and a new install record is only there with every new file in place.
        # Then every different tree a cut can leave is made real and the installer started on
        # it, its server gone: that start finishes or forgets what the cut interrupted, and the
        # folder holds exactly one release, the one the record names.
        shim = tool("HOLLYVANE_E2E_SHIM")
        sys.path.insert(0, os.path.join(driver.SOURCE_DIR, "tests", "platform"))
        import powercut
        sandbox = self.new_sandbox()
        old = self.client_folder("1.0.1", marker=b"\nrelease 1.0.1\n")
        self.add_asset(old, b"1.0.1", 1)
        webroot = self.publish(old, version="1.0.1")
        self.serve(webroot)
        process = self.start_setup(sandbox)
        window = self.install_through_window(sandbox, process)
        self.open_client(process, window, sandbox.default_install_dir)

        new = self.client_folder("1.0.2", marker=b"\nrelease 1.0.2\n")
        self.add_asset(new, b"1.0.2", 2)
        self.publish(new, webroot, version="1.0.2")
        install_dir = os.path.realpath(sandbox.default_install_dir)
        roots = [install_dir, os.path.realpath(sandbox.config_dir)]
        os.sync()  # the installation before the update is on the disk
        before = powercut.snapshot(roots)
        data = powercut.file_data(roots)
        record = os.path.join(self.tmp, "calls.log")
        kept = os.path.join(self.tmp, "kept")
        os.makedirs(kept)
        process = self.start_setup(sandbox, "update.log", extra_env={
            "LD_PRELOAD": shim, "HV_SHIM_LOG": record, "HV_SHIM_ROOTS": ":".join(roots), "HV_SHIM_KEEP": kept})
        window = self.main_window(process)
        self.wait_finish_page(window)
        self.click(window, "close")
        self.assertEqual(self.wait_exit(process), 0)
        self.assert_installed(install_dir, new, extra=["hollyvane.exe_old"])
        self.assertEqual(sandbox.recorded_value("version"), "1.0.2")

        old_files = powercut.files_before(roots, before, install_dir)
        model, states = powercut.replay(
            record, roots, before,
            lambda files, final: powercut.check_tree(install_dir, old_files, files, final,
                                                     record=os.path.join(roots[1], "Hollyvane.conf")))
        self.assertGreater(states, 10, "the record of the calls holds too little to be an update")
        self.assertEqual(powercut.unflushed(model), [], "not on the disk when the installer ended")

        # The next start after each cut. Parts (".hvnew") and the list's unfinished copy are not
        # part of a release: the client never sees them, and the next installation removes them.
        for pid in driver.pids_running_from(sandbox.root):
            driver.stop_process(pid)
        self.server.stop()
        self.server = None
        releases = {"1.0.1": driver.tree(old), "1.0.2": driver.tree(new)}
        seen = set()
        for moment, folders, files in powercut.distinct_cuts(record, roots, before):
            powercut.materialize(roots, folders, files, data)
            result = self.run_setup(sandbox, "/S")
            self.assertEqual(result.returncode, 10, "after %s: %s" % (moment, result.stdout + result.stderr))
            version = sandbox.recorded_value("version")
            installed = {name: digest for name, digest in driver.tree(install_dir).items()
                         if not name.endswith(".hvnew")
                         and not re.match(r"hollyvane-installed\.txt\.[A-Za-z0-9]{6}$", name)}
            self.assertIn(version, releases, "after " + moment)
            self.assertEqual(installed, releases[version], "the folder after %s and the next start" % moment)
            seen.add(version)
        # The cuts reach from before the first move to after the last.
        self.assertEqual(seen, set(releases))

    def test_failed_item_shows_error_and_ends(self):
        # A signed package whose uninstall.exe cannot be inflated: the error dialog, and neither
        # record, shortcuts nor finish page.
        client = self.client_folder("1.0.1")
        webroot = self.publish(client)
        package = driver.package_in(webroot)
        with open(package, "r+b") as f:
            data = bytearray(f.read())
            name = data.index(b"uninstall.exe")
            self.assertEqual(data[name - 30:name - 26], b"PK\x03\x04")
            extra = int.from_bytes(data[name - 2:name], "little")
            first = name + len(b"uninstall.exe") + extra
            data[first] |= 0x06  # a reserved block type
            f.seek(0)
            f.write(data)
        # Without the item table: its writer refuses an item that does not unpack.
        self.run_tool(self.sign_program, "--no-item-table", DEMO_KEY, package)
        self.serve(webroot)
        sandbox = self.new_sandbox()
        process = self.start_setup(sandbox)
        window = self.main_window(process)
        self.tick_agreement(window)
        self.click(window, "install")
        self.answer_error_dialog(process)
        self.assertIsNone(sandbox.recorded_path())
        self.assertEqual(os.listdir(sandbox.desktop), [])
        self.assertFalse(os.path.exists(os.path.join(sandbox.applications, "Hollyvane")))
        self.assertFalse(os.path.exists(os.path.join(sandbox.default_install_dir, "uninstall.exe")))
        self.assertEqual([name for name in driver.tree(sandbox.default_install_dir) if name.endswith(".hvnew")], [])
        self.assert_package_removed()

    # ---- Silent installation ----

    def run_setup(self, sandbox, *args, display=None):
        """Runs the installer with `args` to its end, without a display unless one is given:
        a window it tried to open would end it. Returns the completed process."""
        return subprocess.run([self.setup_copy, *args], cwd=sandbox.home, env=sandbox.env(display),
                              capture_output=True, text=True, timeout=WAIT)

    def uninstall_entry(self, sandbox):
        """The group "Uninstall" of the install record (Qt's INI quoting undone), or None."""
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        if not parser.read(sandbox.record_file, encoding="utf-8") or not parser.has_section("Uninstall"):
            return None
        entry = {}
        for key, value in parser["Uninstall"].items():
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
            entry[key] = re.sub(r"\\(.)", r"\1", value)
        return entry

    def assert_uninstall_entry(self, sandbox, install_dir, version):
        folder = install_dir.rstrip("/")
        listed = sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(folder) for name in names
                     if name != driver.INSTALLED_LIST and not name.endswith("_old"))
        expected = {
            "DisplayName": "Hollyvane", "DisplayVersion": version, "Publisher": "Hollyvane",
            "InstallLocation": folder, "DisplayIcon": folder + "/hollyvane.exe",
            "UninstallString": '"%s/uninstall.exe"' % folder,
            "QuietUninstallString": '"%s/uninstall.exe" --yes' % folder,
            "EstimatedSize": str((listed + 1023) // 1024), "NoModify": "1", "NoRepair": "1"}
        if version is None:  # a package without a version
            del expected["DisplayVersion"]
        self.assertEqual(self.uninstall_entry(sandbox), expected)

    def test_silent_install_update_and_uninstall(self):
        # /S: no display at all, so any window would end the program. A first installation with the
        # agreement accepted, then an update without it (the window asks for none either); each
        # writes the entry among the installed programs, which the quiet uninstaller removes.
        webroot = self.publish(self.client_folder("1.0.1"), version="1.0.1")
        self.serve(webroot)
        sandbox = self.new_sandbox()
        log = os.path.join(self.tmp, "silent.log")
        result = self.run_setup(sandbox, "/S", "--accept-agreement", "--log", log)
        self.assertEqual(result.returncode, 0, result.stderr)
        install_dir = sandbox.default_install_dir
        self.assertIn("Hollyvane installed into %s/ (exit code 0)" % install_dir, result.stdout)
        self.assert_installed(install_dir, os.path.join(self.tmp, "client-1.0.1"))
        self.assert_integrated(sandbox, install_dir + "/")
        self.assertEqual(sandbox.recorded_value("version"), "1.0.1")
        self.assert_uninstall_entry(sandbox, install_dir, "1.0.1")
        self.assert_package_removed()
        with open(log, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"result installed into .*, version 1\.0\.1")

        new = self.client_folder("1.0.2", marker=b"\nrelease 1.0.2 with more bytes\n" * 100)
        self.publish(new, webroot, version="1.0.2")
        result = self.run_setup(sandbox, "--silent")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_installed(install_dir, new)
        self.assert_uninstall_entry(sandbox, install_dir, "1.0.2")

        quiet = shlex.split(self.uninstall_entry(sandbox)["QuietUninstallString"])
        self.run_tool(*quiet, env=sandbox.env())
        self.assertIsNone(self.uninstall_entry(sandbox))
        self.assertIsNone(sandbox.recorded_path())
        self.assertFalse(os.path.exists(install_dir))

    def test_silent_install_into_a_given_folder(self):
        # /D= takes the rest of the command line as the folder, blanks and all; --dir one argument.
        client = self.client_folder("1.0.1")
        self.serve(self.publish(client, version="1.0.1"))
        for name, args in (("d", ["/S", "--accept-agreement", "/D=%s/客户端 文件/Hollyvane"]),
                           ("dir", ["--silent", "--accept-agreement", "--dir", "%s/客户端 文件/Hollyvane"])):
            with self.subTest(name):
                sandbox = self.new_sandbox("sandbox-" + name)
                folder = os.path.join(sandbox.root, "客户端 文件", "Hollyvane")
                args = [a % sandbox.root if "%s" in a else a for a in args]
                if name == "d":
                    args = args[:-1] + args[-1].split(" ")  # as a shell splits an unquoted folder
                result = self.run_setup(sandbox, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_installed(folder, client)
                self.assert_integrated(sandbox, folder + "/")
                self.assertFalse(os.path.exists(sandbox.default_install_dir))

    def test_silent_failures_have_their_exit_codes(self):
        def spoil_item(webroot):
            # An item that does not inflate, signed again without the item table.
            package = driver.package_in(webroot)
            with open(package, "r+b") as f:
                data = bytearray(f.read())
                name = data.index(b"uninstall.exe")
                extra = int.from_bytes(data[name - 2:name], "little")
                data[name + len(b"uninstall.exe") + extra] |= 0x06
                f.seek(0)
                f.write(data)
            self.run_tool(self.sign_program, "--no-item-table", DEMO_KEY, package)
            # Signed again by hand, it is no longer the package the release manifest names: serve
            # it with an answer of its own, as a package signed in place is.
            answer = os.path.join(webroot, "windows", "update", "updateInfo")
            with open(answer) as f:
                zip_url = json.load(f)["zipUrl"]
            with open(answer, "w") as f:
                json.dump({"zipUrl": zip_url}, f)

        cases = [
            # name, spoil the published web root (None: no server at all), exit code
            ("server down", None, 10),
            ("package missing", lambda webroot: os.remove(driver.package_in(webroot)), 11),
            ("tampered package", lambda webroot: driver.flip_byte(driver.package_in(webroot), 200), 12),
            ("unsigned package", lambda webroot: self.strip_signature(driver.package_in(webroot)), 12),
            ("item that does not unpack", spoil_item, 14),
        ]
        for name, spoil, code in cases:
            with self.subTest(name):
                if self.server:
                    self.server.stop()
                    self.server = None
                if spoil:
                    webroot = self.publish(self.client_folder("1.0.1", "client-" + name),
                                           os.path.join(self.tmp, "webroot-" + name), version="1.0.1")
                    spoil(webroot)
                    self.serve(webroot)
                sandbox = self.new_sandbox("sandbox-" + name)
                result = self.run_setup(sandbox, "/S", "--accept-agreement")
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertIn("(exit code %d)" % code, result.stderr)
                self.assertIsNone(sandbox.recorded_path())
                self.assertIsNone(self.uninstall_entry(sandbox))
                self.assertEqual(os.listdir(sandbox.desktop), [])
                self.assert_package_removed()
                with open(os.path.join(sandbox.tmp, "hollyvane-setup.log"), encoding="utf-8") as f:
                    self.assertIn("(exit code %d)" % code, f.read())

    def start_proxy(self, name, credentials=None):
        """A real proxy on a free port of 127.0.0.1 (driver.Proxy); returns its address and its
        log file."""
        try:
            proxy = driver.Proxy(os.path.join(self.tmp, name), credentials, timeout=WAIT)
        except driver.MissingProgram as missing:
            self.skipTest(str(missing))
        self.processes.append(proxy.process)
        return proxy.url, proxy.log

    def test_silent_install_through_a_proxy(self):
        # --proxy sends both requests through the proxy, the update server on 127.0.0.1 included,
        # and the log names the proxy. A proxy that refuses the credentials (--proxy-user, the
        # password from the environment) is a failure of its own, and no password reaches the log.
        client = self.client_folder("1.0.1")
        self.serve(self.publish(client, version="1.0.1"))
        info = "GET %s/windows/update/updateInfo" % self.base_url
        package = "GET %s/windows/packages/" % self.base_url

        url, proxy_log = self.start_proxy("tinyproxy")
        sandbox = self.new_sandbox("sandbox-open")
        result = self.run_setup(sandbox, "/S", "--accept-agreement", "--proxy", url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_installed(sandbox.default_install_dir, client)
        with open(proxy_log, encoding="utf-8", errors="replace") as f:
            logged = f.read()
        self.assertIn(info, logged)
        self.assertIn(package, logged)
        with open(os.path.join(sandbox.tmp, "hollyvane-setup.log"), encoding="utf-8") as f:
            self.assertIn('"proxy %s"' % url[len("http://"):], f.read())

        url, proxy_log = self.start_proxy("squid", ("hv", "s3cret"))
        for name, password, code in (("wrong", "n0t-it", 15), ("right", "s3cret", 0)):
            with self.subTest(name):
                sandbox = self.new_sandbox("sandbox-" + name)
                result = subprocess.run([self.setup_copy, "/S", "--accept-agreement", "--proxy", url, "--proxy-user",
                                         "hv"], cwd=sandbox.home,
                                        env={**sandbox.env(), "HOLLYVANE_PROXY_PASSWORD": password},
                                        capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, code, result.stderr)
                with open(os.path.join(sandbox.tmp, "hollyvane-setup.log"), encoding="utf-8") as f:
                    log = f.read()
                self.assertNotIn(password, log)
                if code:
                    self.assertIn("(exit code %d)" % code, result.stderr)
                    self.assertIn("407 Proxy Authentication Required", result.stderr)
                    self.assertIsNone(sandbox.recorded_path())
                else:
                    self.assert_installed(sandbox.default_install_dir, client)
        with open(proxy_log, encoding="utf-8", errors="replace") as f:
            logged = f.read()
        self.assertIn("TCP_DENIED/407", logged)
        self.assertRegex(logged, r"/200 \d+ GET %s/windows/packages/\S+ hv " % re.escape(self.base_url))

    def test_command_line_cases(self):
        # Without a server: what each command line does before any installation.
        sandbox = self.new_sandbox()
        cases = [
            # arguments, exit code, a text of standard output or error
            (["--help"], 0, "Exit codes:"),
            (["/?", "/S"], 0, "--accept-agreement"),
            (["/S"], 3, "needs --accept-agreement"),
            (["/s", "--dir", sandbox.root + "/elsewhere"], 3, "needs --accept-agreement"),
            (["--dir"], 2, "--dir needs a folder"),
            (["/S", "--accept-agreement", "--dir", "relative/folder"], 2, "needs an absolute folder"),
            (["/S", "--accept-agreement", "/D="], 2, "/D= needs a folder"),
            (["/S", "--log"], 2, "--log needs a file"),
            (["--accept-agreement"], 2, "only with /S"),
            (["--dir", sandbox.root + "/x"], 2, "only with /S"),
        ]
        for args, code, text in cases:
            with self.subTest(" ".join(args)):
                result = self.run_setup(sandbox, *args)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(text, result.stdout if code == 0 else result.stderr)
                self.assert_nothing_installed(sandbox)

        # Arguments that are none of the options change nothing: the window, in install mode. While it
        # runs, a silent copy is refused by the same guard.
        process = self.start_setup(sandbox, "foreign.log", args=["-x", "--silently", "S", "--dir=/tmp", "/X"])
        window = self.main_window(process)
        result = self.run_setup(sandbox, "/S", "--accept-agreement")
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("another installer is running", result.stderr)
        self.click(window, "close")
        dialog = self.x.wait_window(pid=process.pid, size=DIALOG_SIZE, timeout=WAIT)
        self.click(dialog, "confirm")
        self.assertEqual(self.wait_exit(process), 0)
        self.assert_nothing_installed(sandbox)

    # ---- Spoiling packages ----

    @staticmethod
    def add_asset(client, version, mib):
        """Adds resources/big.pak: `mib` MiB of a pattern of `version`, quick to deflate and to
        inflate, so that writing it takes long enough to be interrupted. Returns its size."""
        block = (b"asset of the Hollyvane client %s " % version) * 64
        block = block[:1024]
        with open(os.path.join(client, "resources", "big.pak"), "wb") as f:
            f.write(block * (mib << 10))
        return mib << 20

    @staticmethod
    def strip_signature(path):
        with open(path, "rb") as f:
            data = bytearray(f.read())
        end = data.rfind(b"PK\x05\x06")
        comment_size = int.from_bytes(data[end + 20:end + 22], "little")
        del data[end + 22:end + 22 + comment_size]
        data[end + 20:end + 22] = b"\x00\x00"
        with open(path, "wb") as f:
            f.write(data)


def main():
    global NETWORK_ISOLATED
    # Before any thread exists: a namespace can only be entered by a single-threaded process.
    NETWORK_ISOLATED = driver.isolate_network()
    if not NETWORK_ISOLATED:
        sys.stderr.write("note: no private network namespace; using the machine's 127.0.0.1:%d\n"
                         % driver.UPDATE_PORT)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
