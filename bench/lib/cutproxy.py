#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that can cut one connection, for the resume benchmark.

    cutproxy.py UPSTREAM_PORT CONTROL_DIR

Prints "PORT <n>" once it listens. For each connection it reads CONTROL_DIR/cut: when the file
holds a number N, that connection is closed after N bytes from upstream have been passed on and
the file is removed (one cut per file). After each connection it appends "<bytes from
upstream>" to CONTROL_DIR/bytes.log. Everything else is passed on as it comes, in 1 MiB pieces.
"""

import os
import socket
import sys
import threading

PIECE = 1 << 20


def relay(client, upstream_port, control):
    cut = None
    lock = control + "/cut"
    try:
        with open(lock) as f:
            cut = int(f.read().strip())
        os.remove(lock)
    except (OSError, ValueError):
        pass
    upstream = socket.create_connection(("127.0.0.1", upstream_port))
    passed = 0

    def requests():
        try:
            while True:
                data = client.recv(PIECE)
                if not data:
                    break
                upstream.sendall(data)
        except OSError:
            pass
        # The client is gone: so is the connection upstream, which ends the loop below.
        try:
            upstream.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    threading.Thread(target=requests, daemon=True).start()
    try:
        while True:
            data = upstream.recv(PIECE)
            if not data:
                break
            if cut is not None and passed + len(data) >= cut:
                client.sendall(data[: cut - passed])
                passed = cut
                break
            client.sendall(data)
            passed += len(data)
    except OSError:
        pass
    finally:
        for s in (client, upstream):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        with open(control + "/bytes.log", "a") as f:
            f.write("%d\n" % passed)


def main():
    upstream_port = int(sys.argv[1])
    control = sys.argv[2]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=relay, args=(client, upstream_port, control), daemon=True).start()


if __name__ == "__main__":
    main()
