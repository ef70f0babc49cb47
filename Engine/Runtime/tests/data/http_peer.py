#!/usr/bin/env python3
"""An HTTP server with answers no ordinary server gives, for the HTTP
client's tests: listens on 127.0.0.1 (a port of the system's choice,
printed as the first line), plain or, with a certificate and key, TLS.

  http_peer.py [CERT KEY]

Paths: /nolength (3000 bytes, no Content-Length, then close), /midbody
(Content-Length 1000, 500 bytes, close), /extra (Content-Length 10 and
more bytes behind), /longhead (a head that never ends), /stall (half a
head, then silence), /split (the head in two parts), /echo (the request
head as the body).
"""
import socket
import ssl
import sys
import threading
import time


def pattern(n):
    return bytes(i % 251 for i in range(n))


def serve(conn):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return
            head += data
        path = head.split(b" ")[1].decode()
        if "://" in path:
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        if path == "/nolength":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + pattern(3000))
        elif path == "/midbody":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + pattern(500))
        elif path == "/extra":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789EXTRA-BYTES")
        elif path == "/longhead":
            conn.sendall(b"HTTP/1.0 200 OK\r\nX-Filler: " + b"a" * 5000 + b"\r\n")
            conn.recv(1)
        elif path == "/stall":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n")
            conn.recv(1)
        elif path == "/split":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Ty")
            time.sleep(0.2)
            conn.sendall(b"pe: text/plain\r\nContent-Length: 5\r\n\r\nsplit")
        elif path == "/echo":
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(head) + head)
        else:
            conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        if isinstance(conn, ssl.SSLSocket):
            conn.unwrap()
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    ctx = None
    if len(sys.argv) >= 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)
    print(lst.getsockname()[1], flush=True)
    while True:
        raw, _ = lst.accept()
        def run(raw=raw):
            try:
                conn = ctx.wrap_socket(raw, server_side=True) if ctx else raw
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn)
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
