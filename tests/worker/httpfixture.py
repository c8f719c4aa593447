#!/usr/bin/env python3
"""A small HTTP server for the worker tests, on 127.0.0.1 and a free port.

    httpfixture.py ROUTES_JSON [ROOT_DIR] [--tls CERT_FILE KEY_FILE]

Prints "PORT <n>" once it listens, then for each request it receives one line
"REQUEST <method> <path>", one line "AGENT <User-Agent header>" and one line
"RANGE <path> <Range or -> <If-Range or ->" (flushed at once, so a test can tell which requests
were made and by what) and, after each answer, one line "SENT <path> <body bytes written>".
With --tls it speaks HTTPS with that certificate.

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
                `interval` seconds (1);
                "endless": HTTP/1.1, chunked, the body repeated without end until the client
                goes away
    bodyFiles   a list of files: the n-th request of the path gets the n-th (the last one after
                the end of the list): a file replaced on the server between requests
    ranges      true: a single "Range: bytes=A-B", "A-" or "-N" is answered with 206 and its
                Content-Range, unless If-Range names another version (then 200 and all of it);
                an unsatisfiable one with 416. Otherwise ranges are ignored (200, as http.server)
    etag        false: no ETag (the version is then told by Last-Modified alone)
    cuts        absolute offsets, used in order: an answer whose body holds the next offset not
                used yet stops in front of it and closes the connection (Content-Length announced
                whole); an answer that ends before it or starts after it goes whole and leaves it
                for the next, and so does the answer to a request for the last bytes ("-N")
    virtualSize n: the resource is n bytes long, zeros followed by the body (body or bodyFile) as
                its last bytes; it is generated as it is sent, never held. Only ranges are served
                (with "ranges": true); a request without one gets `fullStatus` (404)
    closeFirst  n: the first n requests of the path get their status line and headers, then a
                closed connection without a byte of the body
    lie         "start": a range is answered with 206, "bytes 0-(T-1)/T" and all bytes;
                "total": with its own start and end but a total 1000 bytes larger
Paths not in the routes are served from ROOT_DIR when given, else answered with 404.
Requests in proxy form (an absolute URL in the request line) are served by their path, so the
server can stand behind a proxy as its upstream for host names that resolve nowhere.
"""

import email.utils
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading
import time


OUTPUT = threading.Lock()


def say(line):
    """One whole line on standard output, never mixed with another thread's."""
    with OUTPUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        # A request passed on by a proxy names the whole URL: keep its path.
        if self.path.startswith("http://"):
            self.path = "/" + self.path[len("http://") :].partition("/")[2]
        say("REQUEST GET %s\nAGENT %s" % (self.path, self.headers.get("User-Agent", "")))
        with open(self.server.routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path) or routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = self.static_route()
        with self.server.lock:
            index = self.server.counts.get(self.path, 0)
            self.server.counts[self.path] = index + 1
        status = route.get("status", 200)
        if "bodyFiles" in route:
            files = route["bodyFiles"]
            route = dict(route, bodyFile=files[min(index, len(files) - 1)])
            version = min(index, len(files) - 1)
        else:
            version = 0
        if "bodyFile" in route:
            with open(route["bodyFile"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        mode = route.get("mode", "normal")
        headers = dict(route.get("headers", {}))
        asked = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        say("RANGE %s %s %s" % (self.path, asked or "-", if_range or "-"))

        if "virtualSize" in route:
            self.answer_virtual(route, body, headers, asked)
            return
        if route.get("ranges") or route.get("lie"):
            etag = '"%s"' % hashlib.sha1(body).hexdigest()[:16]
            modified = email.utils.formatdate(1700000000 + version * 100, usegmt=True)
            if route.get("etag", True):
                headers["ETag"] = etag
            headers["Last-Modified"] = modified
            headers["Accept-Ranges"] = "bytes"
            same = if_range is None or if_range in (etag, modified)
            match = re.fullmatch(r"bytes=(\d*)-(\d*)", asked or "")
            if match and same and (match.group(1) or match.group(2)):
                total = len(body)
                if match.group(1):
                    first = int(match.group(1))
                    last = min(int(match.group(2)), total - 1) if match.group(2) else total - 1
                else:
                    first = max(0, total - int(match.group(2)))
                    last = total - 1
                if first >= total or first > last:
                    status = 416
                    headers["Content-Range"] = "bytes */%d" % total
                    body_start, body = 0, b""
                elif route.get("lie") == "start":
                    status = 206
                    headers["Content-Range"] = "bytes 0-%d/%d" % (total - 1, total)
                    body_start = 0
                elif route.get("lie") == "total":
                    status = 206
                    headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, total + 1000)
                    body_start, body = first, body[first : last + 1]
                else:
                    status = 206
                    headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, total)
                    body_start, body = first, body[first : last + 1]
                self.answer(status, headers, body, body_start, route, index, mode)
                return
        self.answer(status, headers, body, 0, route, index, mode)

    def answer_virtual(self, route, tail, headers, asked):
        """A range of a resource of `virtualSize` bytes: zeros, then `tail` as its last bytes."""
        total = route["virtualSize"]
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", asked or "")
        if not match or not (match.group(1) or match.group(2)):
            self.answer(route.get("fullStatus", 404), headers, b"", 0, route, 0, "normal")
            return
        if match.group(1):
            first = int(match.group(1))
            last = min(int(match.group(2)), total - 1) if match.group(2) else total - 1
        else:
            first, last = max(0, total - int(match.group(2))), total - 1
        headers["ETag"] = '"virtual"'
        headers["Content-Range"] = "bytes %d-%d/%d" % (first, last, total)
        self.send_response(206)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        sent = 0
        zeros = bytes(1 << 20)
        tail_start = total - len(tail)
        try:
            at = first
            while at <= last:
                if at < tail_start:
                    piece = zeros[: min(len(zeros), tail_start - at, last + 1 - at)]
                else:
                    piece = tail[at - tail_start : last + 1 - tail_start]
                self.wfile.write(piece)
                sent += len(piece)
                at += len(piece)
        except OSError:
            pass
        finally:
            say("SENT %s %d" % (self.path, sent))

    def answer(self, status, headers, body, body_start, route, index, mode):
        """Sends the answer; `body` starts at `body_start` of the whole file."""
        if mode == "endless":
            self.answer_endless(status, headers, body)
            return
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if mode != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if index < route.get("closeFirst", 0):
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            say("SENT %s 0" % self.path)
            return
        cuts = route.get("cuts", [])
        sent = 0
        try:
            with self.server.lock:
                used = self.server.cuts_used.get(self.path, 0)
                cut = cuts[used] if used < len(cuts) else None
                tail = (self.headers.get("Range") or "").startswith("bytes=-")
                if cut is not None and not tail and body_start <= cut < body_start + max(1, len(body)):
                    self.server.cuts_used[self.path] = used + 1
                else:
                    cut = None
            if cut is not None:
                sent = cut - body_start
                self.wfile.write(body[:sent])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            sent = self.send_body(body, route, mode)
        except OSError:
            pass
        finally:
            say("SENT %s %d" % (self.path, sent))

    def answer_endless(self, status, headers, body):
        """A chunked HTTP/1.1 answer that repeats `body` until the client goes away."""
        self.protocol_version = "HTTP/1.1"
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        body = body or b"x"
        chunk = b"%x\r\n" % len(body) + body + b"\r\n"
        sent = 0
        try:
            while True:
                self.wfile.write(chunk)
                sent += len(body)
        except OSError:
            pass
        finally:
            self.close_connection = True
            say("SENT %s %d" % (self.path, sent))

    def finish(self):
        super().finish()
        # An orderly TLS end (close_notify), as web servers send it, before the connection closes.
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.settimeout(5)
                self.connection.unwrap()
            except (OSError, ValueError):
                pass

    def send_body(self, body, route, mode):
        if mode == "drip":
            self.wfile.write(body[: route.get("after", 0)])
            self.wfile.flush()
            sent = route.get("after", 0)
            for i in range(route.get("after", 0), len(body)):
                time.sleep(route.get("interval", 1))
                try:
                    self.wfile.write(body[i : i + 1])
                    self.wfile.flush()
                    sent += 1
                except OSError:
                    return sent
            return sent
        if mode in ("drop", "stall"):
            self.wfile.write(body[: route.get("after", 0)])
            self.wfile.flush()
            if mode == "stall":
                time.sleep(3600)
            self.connection.shutdown(socket.SHUT_RDWR)
            return min(len(body), route.get("after", 0))
        if mode == "nolength":
            # Several writes, so that the client sees the body arrive in pieces.
            for start in range(0, len(body), 4096):
                self.wfile.write(body[start : start + 4096])
                self.wfile.flush()
            return len(body)
        self.wfile.write(body)
        return len(body)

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
    arguments = sys.argv[1:]
    tls = None
    if "--tls" in arguments:
        at = arguments.index("--tls")
        tls = arguments[at + 1 : at + 3]
        del arguments[at : at + 3]
    server = Server(("127.0.0.1", 0), Handler)
    server.routes_path = arguments[0]
    server.root = arguments[1] if len(arguments) > 1 else None
    server.lock = threading.Lock()
    server.counts = {}
    server.cuts_used = {}
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
