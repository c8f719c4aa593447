#!/usr/bin/env python3
"""A static web server for the demo and the whole-program tests.

    serve.py WEBROOT [--host 127.0.0.1] [--port 8765] [--rate BYTES_PER_SECOND] [--port-file FILE]

Serves WEBROOT over plain HTTP/1.1: GET and HEAD, Content-Length on every answer, the
update-info answer ("windows/update/updateInfo", a file without extension) as JSON and HTML
pages as UTF-8. --rate slows every download down to that many bytes per second, so that a
person can watch the installer's progress bar. --port 0 takes a free port; the port in use is
written to --port-file (atomically) once the server listens, so a caller can wait for it. Each
request is logged on standard error. Ends on SIGTERM or SIGINT.
"""

import argparse
import http.server
import os
import signal
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    rate = 0
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map)
    extensions_map.update({".html": "text/html; charset=utf-8", ".zip": "application/zip"})

    def guess_type(self, path):
        if os.path.basename(path) == "updateInfo":
            return "application/json"
        return super().guess_type(path)

    def copyfile(self, source, outputfile):
        if not self.rate:
            return super().copyfile(source, outputfile)
        chunk = max(1024, self.rate // 20)
        start = time.monotonic()
        sent = 0
        while True:
            data = source.read(chunk)
            if not data:
                break
            outputfile.write(data)
            sent += len(data)
            ahead = sent / self.rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)

    def log_message(self, format, *args):
        sys.stderr.write("serve: %s\n" % (format % args))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("webroot")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args(argv)

    Handler.rate = args.rate
    webroot = os.path.abspath(args.webroot)

    def handler(*a, **kw):
        return Handler(*a, directory=webroot, **kw)

    server = http.server.ThreadingHTTPServer((args.host, args.port), handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    port = server.server_address[1]
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write("%d\n" % port)
        os.replace(temporary, args.port_file)
    sys.stderr.write("serve: %s on http://%s:%d/\n" % (webroot, args.host, port))
    sys.stderr.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
