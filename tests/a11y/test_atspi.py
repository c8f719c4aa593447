#!/usr/bin/python3
"""The real hollyvane-setup through the accessibility tree, as a screen reader meets it.

Each test starts a private D-Bus session bus (dbus-launch), on which the AT-SPI bus comes up by
activation (at-spi2-core), and the installer on a virtual screen of its own with Qt's AT-SPI
bridge switched on (QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1). The test then reads and works the
window through pyatspi alone: names, descriptions, states, actions and the progress value.
The fixture (sandbox, network namespace, web server, publishing) is the whole-program tests'
(tests/e2e). Run one test: test_atspi.py AccessibilityTest.test_names_in_chinese
"""

import os
import signal
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import driver  # noqa: E402
import test_installer  # noqa: E402
from test_installer import WAIT, InstallerTest  # noqa: E402

pyatspi = None  # imported once the session bus is there: it connects to it at first use

CHINESE = {
    "close": "关闭",
    "install": "立即安装",
    "agree": "我已仔细阅读并同意",
    "service": "《许可及服务协议》",
    "privacy": "《隐私保护指引》",
    "custom": "自定义安装",
    "path": "安装路径",
    "browse": "浏览",
    "progress": "安装进度",
    "open": "立即打开",
    "status": "正在安装Dovazevere",
}
ENGLISH = {
    "close": "Close",
    "install": "Install now",
    "agree": "I have read and agree to the",
    "service": "Terms of Service",
    "privacy": "Privacy Policy",
    "custom": "Custom",
    "path": "Install folder",
    "browse": "Browse",
    "progress": "Installation progress",
    "open": "Open now",
    "status": "Installing Dovazevere",
}


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def has_state(node, state):
    return node.getState().contains(state)


def do_action(node, name):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            return action.doAction(i)
    raise AssertionError("%s %r has no action %s" % (node.getRoleName(), node.name, name))


def pump():
    """Delivers the AT-SPI events that have arrived."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class AccessibilityTest(InstallerTest):

    def setUp(self):
        super().setUp()
        global pyatspi
        out = subprocess.run(["dbus-launch", "--sh-syntax"], capture_output=True, text=True, check=True).stdout
        bus = {}
        for line in out.splitlines():
            if "=" in line and not line.startswith("export"):
                key, value = line.split("=", 1)
                bus[key] = value.strip().rstrip(";").strip("'")
        self.addCleanup(lambda: os.kill(int(bus["DBUS_SESSION_BUS_PID"]), signal.SIGTERM))
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus["DBUS_SESSION_BUS_ADDRESS"]
        os.environ["DISPLAY"] = self.screen.display
        self.bus_env = {"DBUS_SESSION_BUS_ADDRESS": bus["DBUS_SESSION_BUS_ADDRESS"],
                        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}
        if pyatspi is None:
            import pyatspi as module
            pyatspi = module
        self.events = []

    def start_accessible_setup(self, sandbox, language_env=None):
        process = self.start_setup(sandbox, extra_env={**self.bus_env, **(language_env or {})})
        self.main_window(process)
        return process, self.application(process)

    def application(self, process):
        """The installer's application node in the accessibility tree, once its window is there."""
        desktop = pyatspi.Registry.getDesktop(0)

        def find():
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == process.pid and app.childCount:
                        return app
                except Exception:
                    continue
            return None
        return driver.wait_until(find, WAIT, 0.3, "the installer on the AT-SPI bus")

    def node(self, app, role, name, timeout=WAIT, showing=True):
        """The node of `role` named `name`, showing unless `showing` is False."""
        def find():
            for node in walk(app):
                if node.getRole() == role and node.name == name and \
                        (not showing or has_state(node, pyatspi.STATE_SHOWING)):
                    return node
            return None
        return driver.wait_until(find, timeout, 0.2, "%s %r" % (role, name))

    def listen(self, *kinds):
        def record(event):
            self.events.append((event.type, event.source_name, event.source_role, event.any_data))
        for kind in kinds:
            pyatspi.Registry.registerEventListener(record, kind)

    # ---- Names ----

    def check_names(self, texts, language_env=None):
        sandbox = self.new_sandbox()
        process, app = self.start_accessible_setup(sandbox, language_env)
        self.node(app, pyatspi.ROLE_PUSH_BUTTON, texts["install"])
        # Open the custom-install panel through its action, so that every control shows.
        do_action(self.node(app, pyatspi.ROLE_PUSH_BUTTON, texts["custom"]), "Press")
        self.node(app, pyatspi.ROLE_TEXT, texts["path"])

        names = {}
        for node in walk(app):
            if has_state(node, pyatspi.STATE_FOCUSABLE) and has_state(node, pyatspi.STATE_SHOWING) \
                    and node.getRole() != pyatspi.ROLE_FILLER:  # the window itself
                self.assertTrue(node.name, "a focusable %s without a name" % node.getRoleName())
                names[node.name] = node
        self.assertEqual(set(names), {texts[key] for key in
                                      ("close", "install", "agree", "service", "privacy", "custom", "path", "browse")})
        # Descriptions where the name is not enough.
        for key in ("close", "agree", "service", "privacy", "path"):
            self.assertTrue(names[texts[key]].description, "%s has no description" % texts[key])
        self.assertIn(texts["privacy"], names[texts["agree"]].description)
        # The two agreement links are links, each with an action that opens it.
        for key in ("service", "privacy"):
            link = names[texts[key]]
            self.assertEqual(link.getRole(), pyatspi.ROLE_LINK, key)
            action = link.queryAction()
            self.assertIn("Press", [action.getName(i) for i in range(action.nActions)])

        bars = [node for node in walk(app) if node.getRole() == pyatspi.ROLE_PROGRESS_BAR]
        self.assertEqual([bar.name for bar in bars], [texts["progress"]])
        # The banner picture says nothing and has no name.
        images = [node for node in walk(app) if node.getRole() == pyatspi.ROLE_IMAGE]
        self.assertTrue(images)
        self.assertEqual([image.name for image in images], [""] * len(images))

    def test_names_in_chinese(self):
        self.check_names(CHINESE)

    def test_names_in_english(self):
        # The system's language as a login session sets it.
        self.check_names(ENGLISH, {"LC_ALL": "", "LANG": "en_US.UTF-8", "LANGUAGE": ""})

    # ---- An installation through the accessibility interface alone ----

    def test_install_through_accessibility(self):
        client = self.client_folder("1.0.25")
        self.serve(self.publish(client, version="1.0.25"))
        sandbox = self.new_sandbox()
        process, app = self.start_accessible_setup(sandbox, {"LANGUAGE": "en"})
        texts = ENGLISH

        agree = self.node(app, pyatspi.ROLE_CHECK_BOX, texts["agree"])
        self.assertFalse(has_state(agree, pyatspi.STATE_CHECKED))
        do_action(agree, "Toggle")
        driver.wait_until(lambda: has_state(agree, pyatspi.STATE_CHECKED), WAIT, 0.2, "the ticked box")

        self.listen("object:property-change:accessible-name", "object:property-change:accessible-value")
        do_action(self.node(app, pyatspi.ROLE_PUSH_BUTTON, texts["install"]), "Press")

        # A small release may be installed before a walk of the tree ends: the bar and the status
        # line are looked up whether they still show or not.
        bar = self.node(app, pyatspi.ROLE_PROGRESS_BAR, texts["progress"], showing=False)
        status = self.node(app, pyatspi.ROLE_LABEL, texts["status"], showing=False)
        values = []

        def finished():
            pump()
            values.append(bar.queryValue().currentValue)
            for node in walk(app):
                if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == texts["open"] \
                        and has_state(node, pyatspi.STATE_SHOWING):
                    return node
            return None
        open_button = driver.wait_until(finished, WAIT, 0.05, "the finish page")
        pump()
        # The last messages may all arrive between two reads: the bar keeps its last value.
        values.append(bar.queryValue().currentValue)
        # The progress value was read on the way (-1 before the first message: Qt's empty bar),
        # and the bar ended full.
        self.assertEqual(bar.queryValue().maximumValue, 100)
        self.assertEqual(max(values), 100, values)
        self.assertTrue(all(value == -1 or 0 <= value <= 100 for value in values), values)
        self.assertEqual(sandbox.recorded_path(), sandbox.default_install_dir + os.sep)
        self.assertTrue(open_button.name)
        # The status line, each new value and the finish page were announced.
        changed = {(event[0], event[1]) for event in self.events}
        self.assertIn(("object:property-change:accessible-name", texts["status"]), changed, self.events)
        self.assertIn(("object:property-change:accessible-value", texts["progress"]), changed, self.events)
        self.assertIn(("object:property-change:accessible-name", "Installation complete"), changed, self.events)
        sys.stderr.write("progress values read: %s\n" % sorted(set(values)))

    # ---- The error dialog ----

    def test_error_dialog_announced(self):
        # No server: the update-info query fails and the dialog shows the failure.
        sandbox = self.new_sandbox()
        process, app = self.start_accessible_setup(sandbox)
        do_action(self.node(app, pyatspi.ROLE_CHECK_BOX, CHINESE["agree"]), "Toggle")
        self.listen("window:activate")
        do_action(self.node(app, pyatspi.ROLE_PUSH_BUTTON, CHINESE["install"]), "Press")

        def dialog():
            pump()
            for node in walk(app):
                if node.getRole() == pyatspi.ROLE_DIALOG and has_state(node, pyatspi.STATE_SHOWING):
                    return node
            return None
        found = driver.wait_until(dialog, WAIT, 0.2, "the error dialog")
        self.assertEqual(found.name, "提示")
        self.assertTrue(found.description.startswith("获取更新信息错误，请联系客服！"), found.description)
        # A screen reader reads a dialog out when it becomes the active window.
        driver.wait_until(lambda: pump() or any(event[0] == "window:activate" and event[1] == "提示"
                                                for event in self.events), WAIT, 0.1, "the dialog's activation")
        # Either button ends it, from the accessibility interface too.
        do_action(self.node(found, pyatspi.ROLE_PUSH_BUTTON, "确定"), "Press")
        self.wait_exit(process)


def main():
    test_installer.NETWORK_ISOLATED = driver.isolate_network()
    if not test_installer.NETWORK_ISOLATED:
        sys.stderr.write("note: no private network namespace; using the machine's 127.0.0.1:%d\n"
                         % driver.UPDATE_PORT)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
