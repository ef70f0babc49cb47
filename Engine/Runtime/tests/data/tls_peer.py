#!/usr/bin/env python3
"""A TLS peer for the transport tests: listens on 127.0.0.1 (a port of the
system's choice, printed as the first line), takes one connection and
behaves as the mode says.

  tls_peer.py CERT KEY echo      echo what arrives until the client's
                                 close_notify, then close_notify back
  tls_peer.py CERT KEY send N    send N pattern bytes (i % 251), close_notify
  tls_peer.py CERT KEY abrupt N  send N pattern bytes, close TCP without
                                 close_notify
"""
import socket
import ssl
import sys


def pattern(n):
    return bytes(i % 251 for i in range(n))


def main():
    cert, key, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    print(lst.getsockname()[1], flush=True)
    raw, _ = lst.accept()
    conn = ctx.wrap_socket(raw, server_side=True)
    if mode == "echo":
        while True:
            try:
                data = conn.recv(65536)
            except ssl.SSLError:
                break
            if not data:
                break
            conn.sendall(data)
        conn.unwrap().close()
    elif mode == "send":
        conn.sendall(pattern(int(sys.argv[4])))
        conn.unwrap().close()
    elif mode == "abrupt":
        conn.sendall(pattern(int(sys.argv[4])))
        raw2 = conn.detach() if hasattr(conn, "detach") else raw
        raw2 = socket.socket(fileno=raw2) if isinstance(raw2, int) else raw2
        raw2.shutdown(socket.SHUT_RDWR)
        raw2.close()
    print("done", flush=True)


if __name__ == "__main__":
    main()
