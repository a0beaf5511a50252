#!/usr/bin/python3
"""SMTP sink for tests (Debian's python3-aiosmtpd: run it with /usr/bin/python3).

usage: smtp-sink.py OUTDIR CERT KEY STARTTLS_PORT SMTPS_PORT [options]

Two listeners on 127.0.0.1: STARTTLS_PORT requires STARTTLS before AUTH, SMTPS_PORT speaks implicit TLS.
Both require AUTH (user "test", password "secret"). Every accepted message is saved as OUTDIR/NNNNNN.eml
(the bytes as received, dot-stuffing undone) and OUTDIR/NNNNNN.json (its envelope); the .json appears last,
so a reader that lists *.json never sees half a message.

Recipients whose local part starts with "reject" get 550 at RCPT, "tempfail" 451 at RCPT; a message with
a recipient whose local part starts with "faildata" gets 554 after its data and is not saved.
When --ready FILE is given, FILE is written once both listeners accept connections.
"""
import argparse
import base64
import json
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

USER = b"test"
PASSWORD = b"secret"

parser = argparse.ArgumentParser()
parser.add_argument("outdir")
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("starttls_port", type=int)
parser.add_argument("smtps_port", type=int)
parser.add_argument("--ready", help="file written once both listeners accept")
parser.add_argument("--auth", default="PLAIN,LOGIN",
                    help="comma-separated mechanisms to offer, out of PLAIN, LOGIN, XOAUTH2")
parser.add_argument("--oauth-token", default="", help="bearer token XOAUTH2 accepts for user test")
parser.add_argument("--no-smtputf8", action="store_true", help="do not offer SMTPUTF8")
parser.add_argument("--no-8bitmime", action="store_true", help="do not offer 8BITMIME")
parser.add_argument("--max-message-bytes", type=int, default=0, help="SIZE offered and enforced (0: aiosmtpd's 32 MiB)")
args = parser.parse_args()

os.makedirs(args.outdir, exist_ok=True)
offered = {m.strip().upper() for m in args.auth.split(",") if m.strip()}
unknown = offered - {"PLAIN", "LOGIN", "XOAUTH2"}
if unknown:
    parser.error("unknown mechanisms: " + ", ".join(sorted(unknown)))
if "XOAUTH2" in offered and not args.oauth_token:
    parser.error("XOAUTH2 needs --oauth-token")


class Saved:
    """Numbers messages in arrival order across both listeners."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0

    def next_base(self):
        with self.lock:
            self.count += 1
            return os.path.join(args.outdir, f"{self.count:06d}")


saved = Saved()


def write_atomically(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def local_part(address):
    return address.rpartition("@")[0].lower() if "@" in address else address.lower()


class SinkHandler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if args.no_8bitmime:
            responses = [r for r in responses if r[4:] != "8BITMIME"]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = local_part(address)
        if local.startswith("reject"):
            return "550 5.1.1 Recipient rejected"
        if local.startswith("tempfail"):
            return "451 4.3.0 Recipient temporarily unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(local_part(r).startswith("faildata") for r in envelope.rcpt_tos):
            return "554 5.6.0 Message rejected"
        base = saved.next_base()
        ssl_object = server.transport.get_extra_info("ssl_object")
        auth = session.auth_data
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "rcpt_options": envelope.rcpt_options,
            "smtputf8": bool(envelope.smtp_utf8),
            "ehlo": session.host_name,
            "tls": session.ssl is not None or ssl_object is not None,
            "port": server.transport.get_extra_info("sockname")[1],
            "auth_login": auth.login.decode("utf-8", "replace") if isinstance(auth, LoginPassword) else None,
            "auth_mechanism": getattr(session, "pelso_mechanism", None),
        }
        write_atomically(base + ".eml", envelope.original_content or b"")
        write_atomically(base + ".json", json.dumps(record).encode())
        return "250 OK saved " + os.path.basename(base)

    async def handle_QUIT(self, server, session, envelope):
        # Recorded before the 221 goes out, so a client that has its reply finds it.
        write_atomically(saved.next_base() + ".quit", json.dumps({
            "auth_login": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None}).encode())
        return "221 Bye"

    async def auth_XOAUTH2(self, server, auth_args):
        if len(auth_args) == 1:
            blob = await server.challenge_auth("")
            if blob is MISSING:
                return AuthResult(success=False, handled=True)
        else:
            try:
                blob = base64.b64decode(auth_args[1].encode(), validate=True)
            except Exception:
                await server.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        fields = dict(part.split(b"=", 1) for part in blob.split(b"\x01") if b"=" in part)
        login = fields.get(b"user", b"")
        if login == USER and fields.get(b"auth", b"") == b"Bearer " + args.oauth_token.encode():
            server.session.pelso_mechanism = "XOAUTH2"
            return AuthResult(success=True, auth_data=LoginPassword(login, b""))
        # Like the big providers: an error challenge in JSON, then 535 after the client's empty answer.
        error = json.dumps({"status": "401", "schemes": "Bearer", "scope": "https://mail.example/"})
        await server.challenge_auth(error)
        return AuthResult(success=False, handled=False)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD
    if ok:
        session.pelso_mechanism = mechanism
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(args.cert, args.key)
common = dict(handler=SinkHandler(), hostname="127.0.0.1", authenticator=authenticator,
              auth_required=True, auth_require_tls=True, server_hostname="localhost",
              enable_SMTPUTF8=not args.no_smtputf8,
              auth_exclude_mechanism=sorted({"PLAIN", "LOGIN", "XOAUTH2"} - offered))
if args.max_message_bytes > 0:
    common["data_size_limit"] = args.max_message_bytes
starttls = Controller(port=args.starttls_port, tls_context=ctx, require_starttls=True, **common)
# aiosmtpd 1.4 counts only STARTTLS as TLS for AUTH, so the implicit-TLS listener must not require it.
smtps = Controller(port=args.smtps_port, ssl_context=ctx, **{**common, "auth_require_tls": False})

stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *a: stop.set())
signal.signal(signal.SIGINT, lambda *a: stop.set())
starttls.start()
smtps.start()
if args.ready:
    write_atomically(args.ready, str(os.getpid()).encode())
stop.wait()
smtps.stop()
starttls.stop()
