#!/usr/bin/env python3
"""Times the start of one process up to its first requests, with the server in this process.

usage: startuprun.py RESULTS GROUP RUN SIDE SANDBOX [--display DISPLAY] -- COMMAND...

Listens on 127.0.0.1:8765 (the update server the installer is built for; the caller gives this
process a network namespace of its own), takes the time, starts COMMAND and records, on the same
monotonic clock, when the first request has arrived whole ("request"), when the first byte of its
answer went out ("answer": on the loopback the moment it arrives in the client's socket) and, for
the installer, when the package request arrived ("package": the worker has read the update-info
answer and acted on it). The update-info answer names http://127.0.0.1:8765/p.zip; the package
answer is a 200 whose body never comes, and the process is then killed: nothing after the start
is timed. SANDBOX plays the machine as in bench/lib/installrun.py, with the install record in
place (update mode). --display runs the program on that X display instead of off screen.

Appends "GROUP<TAB>SIDE<TAB>RUN<TAB>request<TAB>answer<TAB>package" (seconds, "-" where not
seen) to RESULTS and prints the run.
"""

import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installrun import sandbox_env  # noqa: E402

PORT = 8765
TIMEOUT = 60
UPDATE_INFO = b'{"zipUrl": "http://127.0.0.1:%d/p.zip"}' % PORT


def read_request(connection):
    """The request head, or None when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    options, command = args[:split], args[split + 1:]
    display = None
    if "--display" in options:
        at = options.index("--display")
        display = options[at + 1]
        del options[at:at + 2]
    if len(options) != 5 or not command:
        sys.exit(__doc__)
    results, group, run, side, sandbox = options

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(8)
    listener.settimeout(TIMEOUT)

    env = sandbox_env(sandbox)
    if display:
        env["QT_QPA_PLATFORM"] = "xcb"
        env["DISPLAY"] = display
    log_path = os.path.join(sandbox, "startup-%s-%s.log" % (side.replace(" ", "_"), run))
    seen = {}
    with open(log_path, "wb") as log:
        start = time.monotonic()
        process = subprocess.Popen(command, cwd=os.path.join(sandbox, "home"), env=env,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            connections = []
            while "package" not in seen:
                connection, _ = listener.accept()
                connections.append(connection)
                head = read_request(connection)
                now = time.monotonic()
                if head is None:
                    continue
                if head.startswith(b"GET /windows/update/updateInfo "):
                    seen.setdefault("request", now)
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                       b"Content-Length: %d\r\n\r\n%s" % (len(UPDATE_INFO), UPDATE_INFO))
                    seen.setdefault("answer", time.monotonic())
                    if side == "curl":
                        break
                elif head.startswith(b"GET /p.zip "):
                    seen["package"] = now
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                                       b"Content-Length: 1000000\r\n\r\n")
                else:
                    connection.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        except socket.timeout:
            pass
        if side == "curl":
            process.wait(TIMEOUT)
        else:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        for connection in connections:
            connection.close()
    listener.close()
    if "request" not in seen:
        with open(log_path, "rb") as log:
            sys.stderr.write(log.read()[-4000:].decode(errors="replace"))
        sys.exit("startuprun: no request from %s (run %s)" % (side, run))

    def field(key):
        return "%.4f" % (seen[key] - start) if key in seen else "-"

    with open(results, "a") as f:
        f.write("%s\t%s\t%s\t%s\t%s\t%s\n" % (group, side, run, field("request"), field("answer"), field("package")))
    print("  run %s %-24s request %s s  answer %s s  package %s s"
          % (run, side, field("request"), field("answer"), field("package")))


if __name__ == "__main__":
    main()
