#!/usr/bin/python3
"""An SMTP server of a test's own (aiosmtpd): listens on a free loopback
port, prints it on its first output line, and keeps every message it takes
as <dir>/<n>.eml (the DATA content as received, dot-unstuffed) with the
envelope in <dir>/<n>.env (sender, then one recipient per line).

Options: --auth USER:PASSWORD (AUTH PLAIN and LOGIN offered and required),
--tls CERT KEY (implicit TLS from the connect), --refuse ADDRESS (RCPT of
that address answered 550), --no-ehlo (EHLO answered 502, as a server
without extensions does; HELO served), --count-connections (each new
connection appends a line to <dir>/connections)."""
import argparse
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class NoEhlo(SMTP):
    async def smtp_EHLO(self, hostname):
        await self.push("502 5.5.2 Command not implemented")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--auth")
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--refuse", action="append", default=[])
    ap.add_argument("--no-ehlo", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    counter = {"n": 0}

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in args.refuse:
                return "550 5.1.1 no such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            counter["n"] += 1
            base = os.path.join(args.dir, "%d" % counter["n"])
            with open(base + ".tmp", "wb") as f:
                f.write(envelope.original_content or envelope.content)
            with open(base + ".env", "w") as f:
                f.write(envelope.mail_from + "\n" + "\n".join(envelope.rcpt_tos) + "\n")
            os.rename(base + ".tmp", base + ".eml")
            return "250 2.0.0 kept as %d" % counter["n"]

    def authenticator(server, session, envelope, mechanism, data):
        if not args.auth or not isinstance(data, LoginPassword):
            return AuthResult(success=False, handled=False)
        user, password = args.auth.split(":", 1)
        ok = data.login.decode() == user and data.password.decode() == password
        return AuthResult(success=ok, handled=False)

    def factory():
        with open(os.path.join(args.dir, "connections"), "a") as f:
            f.write("connect\n")
        kw = {}
        if args.auth:
            kw = dict(auth_required=True, auth_require_tls=False, authenticator=authenticator)
        return (NoEhlo if args.no_ehlo else SMTP)(Handler(), hostname="smtp.test", **kw)

    ctx = None
    if args.tls:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls[0], args.tls[1])

    async def run():
        server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", 0, ssl=ctx)
        print(server.sockets[0].getsockname()[1], flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
