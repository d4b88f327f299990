#!/usr/bin/env python3
"""TLS in front of a plain TCP server on 127.0.0.1, one backend connection per
client connection. The Windows build's HTTPS test server runs under Wine,
which has no TLS server library of ours; its handlers serve plain TCP behind
this front, which runs on the host.

usage: tls_front.py CERT KEY BACKEND_PORT STATE_FILE
Writes "<port> <pid>" to STATE_FILE once it listens, and ends when the file
is removed (or after an hour)."""
import os
import socket
import ssl
import sys
import threading
import time


def pump(src, dst, done):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    done.set()


def serve(ctx, client, backend_port):
    try:
        tls = ctx.wrap_socket(client, server_side=True)
    except (OSError, ssl.SSLError):
        client.close()
        return
    try:
        backend = socket.create_connection(("127.0.0.1", backend_port))
    except OSError:
        tls.close()
        return
    done = threading.Event()
    threading.Thread(target=pump, args=(tls, backend, done), daemon=True).start()
    threading.Thread(target=pump, args=(backend, tls, done), daemon=True).start()
    done.wait()
    # Either side ending ends both: the client sees the server close, the
    # handler sees its client gone.
    for s in (tls, backend):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    cert, key, backend_port, state = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(state + ".new", "w") as f:
        f.write(f"{listener.getsockname()[1]} {os.getpid()}\n")
    os.rename(state + ".new", state)

    def watch():
        start = time.monotonic()
        while os.path.exists(state) and time.monotonic() - start < 3600:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(ctx, client, backend_port), daemon=True).start()


if __name__ == "__main__":
    main()
