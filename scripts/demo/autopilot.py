#!/usr/bin/env python3
"""Clicks through the installer on a screen nobody looks at, and photographs each stage.

    autopilot.py SCREENSHOT_DIR SETUP_PROGRAM [--log FILE]

Runs SETUP_PROGRAM on the display in $DISPLAY with the environment it is given, then acts as
the person at the screen would: in install mode it ticks the agreement box, presses 立即安装
and waits for the finish page; in update mode (the window starts by itself) it only waits.
Then it presses 立即打开, waits for the installer to end and for the client's window. Each
stage is saved as a PNG of the whole screen in SCREENSHOT_DIR. Exit status: the installer's,
or 1 when a stage did not come within its time.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import driver  # noqa: E402

WAIT = 120
MAIN_SIZE = (600, 426)
AGREE, INSTALL, OPEN = (38, 390), (300, 326), (299, 294)
OPEN_BUTTON_PROBE = (228, 294)  # red once the finish page shows
AGREE_PROBE = (33, 386)  # inside the agreement box: red once ticked
DIALOG_SIZE = (340, 300)


def say(line):
    print("autopilot: " + line, flush=True)


def _red(colour):
    if not colour:
        return False
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return r > 200 and g < 170 and b < 170


def finish_page_shown(x, window):
    return _red(x.pixel(window, *OPEN_BUTTON_PROBE))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shots")
    parser.add_argument("setup")
    parser.add_argument("--log")
    args = parser.parse_args(argv)

    x = driver.X(os.environ["DISPLAY"])
    os.makedirs(args.shots, exist_ok=True)
    step = [0]

    def shoot(stage):
        step[0] += 1
        path = x.screenshot(os.path.join(args.shots, "%02d-%s.png" % (step[0], stage)))
        say("screenshot %s" % path)

    log = open(args.log, "ab") if args.log else None
    process = subprocess.Popen([args.setup], stdout=log, stderr=subprocess.STDOUT if log else None)
    try:
        window = x.wait_window(pid=process.pid, size=MAIN_SIZE, timeout=WAIT)
        time.sleep(0.5)  # let the first paint land
        # Install mode shows the red 立即安装; update mode hides it and starts at once.
        update_mode = finish_page_shown(x, window) or not _red(x.pixel(window, *INSTALL))
        if update_mode:
            say("update mode: the installer updates the recorded installation by itself")
            shoot("update-progress")
        else:
            say("install mode: ticking the agreement box and pressing 立即安装")
            shoot("install-page")
            x.click(window, *AGREE)
            driver.wait_until(lambda: _red(x.pixel(window, *AGREE_PROBE)), WAIT, 0.2, "the ticked agreement box")
            shoot("agreement-ticked")
            x.click(window, *INSTALL)
            time.sleep(0.5)
            shoot("install-progress")

        def finished_or_failed():
            if process.poll() is not None:
                return "ended"
            if any((x.geometry(w) or (0, 0, 0, 0))[2:] == DIALOG_SIZE for w in x.windows(pid=process.pid)):
                return "error"
            return "finished" if finish_page_shown(x, window) else None

        outcome = driver.wait_until(finished_or_failed, WAIT, 0.3, "the finish page")
        if outcome == "error":
            shoot("error")
            say("the installer reports an error (see the screenshot); pressing 确定")
            dialog = next(w for w in x.windows(pid=process.pid) if x.geometry(w)[2:] == DIALOG_SIZE)
            x.click(dialog, 245, 257)
            return _wait(process) or 1
        if outcome == "ended":
            say("the installer ended early with status %d" % process.returncode)
            return process.returncode or 1
        shoot("finished")

        say("pressing 立即打开")
        clients_before = set(x.windows(name="^Hollyvane client"))  # a client of an earlier run may still run
        x.click(window, *OPEN)
        status = _wait(process)
        say("the installer ended with status %d" % status)
        try:
            client = driver.wait_until(
                lambda: next((w for w in x.windows(name="^Hollyvane client") if w not in clients_before), None),
                WAIT, 0.3, "the client's window")
            time.sleep(0.5)
            say("the client runs: %s" % x.name(client))
            shoot("client")
        except TimeoutError as e:
            say(str(e))
            shoot("no-client")
            return 1
        return status
    except TimeoutError as e:
        say(str(e))
        shoot("timeout")
        return 1
    finally:
        if process.poll() is None:
            process.terminate()
        if log:
            log.close()


def _wait(process):
    try:
        return process.wait(WAIT)
    except subprocess.TimeoutExpired:
        process.terminate()
        return process.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
