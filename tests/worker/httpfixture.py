#!/usr/bin/env python3
"""A small HTTP server for the worker tests, on 127.0.0.1 and a free port.

    httpfixture.py ROUTES_JSON [ROOT_DIR]

Prints "PORT <n>" once it listens, then for each request it receives one line
"REQUEST <method> <path>" and one line "AGENT <User-Agent header>" (flushed at once, so a test
can tell which requests were made and by what).

ROUTES_JSON (read again on every request) maps a request path (query included when present)
to a reply:
    status      HTTP status (200)
    body        text sent as UTF-8; or
    bodyFile    a file whose bytes are sent
    headers     extra header lines {name: value}
    mode        "normal": Content-Length and the whole body;
                "nolength": no Content-Length, the end of the body is the end of the connection;
                "drop": Content-Length of the whole body, then only `after` bytes and a closed connection;
                "stall": Content-Length of the whole body, then only `after` bytes and silence;
                "drip": Content-Length of the whole body, `after` bytes, then one byte every
                `interval` seconds (1)
Paths not in the routes are served from ROOT_DIR when given, else answered with 404.
Requests in proxy form (an absolute URL in the request line) are served by their path, so the
server can stand behind a proxy as its upstream for host names that resolve nowhere.
"""

import http.server
import json
import os
import socket
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        # A request passed on by a proxy names the whole URL: keep its path.
        if self.path.startswith("http://"):
            self.path = "/" + self.path[len("http://") :].partition("/")[2]
        print("REQUEST GET %s\nAGENT %s" % (self.path, self.headers.get("User-Agent", "")), flush=True)
        with open(self.server.routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = self.static_route()
        status = route.get("status", 200)
        if "bodyFile" in route:
            with open(route["bodyFile"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        mode = route.get("mode", "normal")

        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if mode != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        if mode == "drip":
            self.wfile.write(body[: route.get("after", 0)])
            self.wfile.flush()
            for i in range(route.get("after", 0), len(body)):
                time.sleep(route.get("interval", 1))
                try:
                    self.wfile.write(body[i : i + 1])
                    self.wfile.flush()
                except OSError:
                    return
            return
        if mode in ("drop", "stall"):
            self.wfile.write(body[: route.get("after", 0)])
            self.wfile.flush()
            if mode == "stall":
                time.sleep(3600)
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode == "nolength":
            # Several writes, so that the client sees the body arrive in pieces.
            for start in range(0, len(body), 4096):
                self.wfile.write(body[start : start + 4096])
                self.wfile.flush()
            return
        self.wfile.write(body)

    def static_route(self):
        root = self.server.root
        if root:
            relative = self.path.split("?", 1)[0].lstrip("/")
            path = os.path.realpath(os.path.join(root, relative))
            if path.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(path):
                return {"bodyFile": path}
        return {"status": 404, "body": "not found"}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.routes_path = sys.argv[1]
    server.root = sys.argv[2] if len(sys.argv) > 2 else None
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
