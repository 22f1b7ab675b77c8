#!/usr/bin/python3
"""A real SMTP server for the tests: Debian's aiosmtpd on 127.0.0.1.

    /usr/bin/python3 fake_smtp.py SCRIPT.json RECORD.jsonl

SCRIPT.json: {"mode": MODE, "cert": PEM-PATH, "key": PEM-PATH,
              "users": {LOGIN: PASSWORD}, "idle_timeout_ms": N?}
MODE is one of
  "starttls"  STARTTLS offered and required before AUTH and MAIL
  "implicit"  TLS from the first byte (the smtps port)
  "plain"     no TLS on offer at all
  "stall"     accepts connections and never says a word
Every message taken is appended to RECORD.jsonl as {"event": "message",
"login", "mail_from", "rcpt_tos", "from", "to", "subject" (decoded), "raw_subject" (as sent),
"body" (the plain-text part, decoded), "tls"}; every QUIT as {"event":
"quit"}, every NOOP as {"event": "noop", "login"}, every refused login as
{"event": "auth_refused"}. A recipient whose address starts with "nobody@" is
refused with 550 and recorded as {"event": "rcpt_refused", "address"}; a
sender whose address starts with "blocked@" with 553, recorded as
{"event": "mail_refused", "address"}; a message to a recipient starting with
"spam@" is refused after its content with 554, recorded as {"event":
"data_refused"}; a recipient starting with "noisy@" is refused with a 550
that holds control characters and runs to 4,000 characters.

It listens on a port the system picks and prints one line, {"port": N},
once it listens. It exits by itself when its standard input closes, when
its parent goes, or after `idle_timeout_ms` (default 60000) in all.
"""
import asyncio
import email
import email.policy
import json
import logging
import os
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

warnings.filterwarnings("ignore")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
script = json.load(open(sys.argv[1]))
record_path = sys.argv[2]
mode = script.get("mode", "starttls")
users = script.get("users", {})
lifetime = script.get("idle_timeout_ms", 60000) / 1000.0
record_lock = threading.Lock()


def record(entry):
    with record_lock, open(record_path, "a") as out:
        out.write(json.dumps(entry) + "\n")


def authenticate(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        login = auth_data.login.decode("utf-8", "replace")
        if users.get(login) == auth_data.password.decode("utf-8", "replace"):
            return AuthResult(success=True, auth_data=login)
    record({"event": "auth_refused"})
    return AuthResult(success=False, handled=False)


def login_of(session):
    return session.auth_data if isinstance(session.auth_data, str) else None


class Recorder:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address.startswith("blocked@"):
            record({"event": "mail_refused", "address": address})
            return "553 5.7.1 Sender address rejected: not owned by user"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("nobody@"):
            record({"event": "rcpt_refused", "address": address})
            return "550 5.1.1 Recipient address rejected: no such mailbox here"
        if address.startswith("noisy@"):
            return "550 5.1.1 \x1b[2Jno\x07 such mailbox" + " here" * 800
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if any(to.startswith("spam@") for to in envelope.rcpt_tos):
            record({"event": "data_refused"})
            return "554 5.7.1 Message refused: looks like spam"
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        part = message.get_body(preferencelist=("plain",))
        record({
            "event": "message",
            "login": login_of(session),
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "from": str(message["From"]),
            "to": str(message["To"]),
            "subject": str(message["Subject"]),
            "raw_subject": str(email.message_from_bytes(raw, policy=email.policy.compat32)["Subject"]),
            "content_type": message.get_content_type(),
            "body": part.get_content() if part is not None else None,
            "tls": mode == "implicit" or session.ssl is not None,
        })
        return "250 Message accepted for delivery"

    async def handle_NOOP(self, server, session, envelope, arg):
        record({"event": "noop", "login": login_of(session)})
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        record({"event": "quit"})
        return "221 Bye"


def tls_context():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(script["cert"], script["key"])
    return context


async def main():
    loop = asyncio.get_running_loop()
    if mode == "stall":
        async def silent(reader, writer):
            await asyncio.sleep(lifetime)
        server = await asyncio.start_server(silent, "127.0.0.1", 0)
    else:
        starttls = mode == "starttls"
        factory = lambda: SMTP(
            Recorder(),
            hostname="fake-smtp.test",
            tls_context=tls_context() if starttls else None,
            require_starttls=starttls,
            authenticator=authenticate,
            auth_required=True,
            # Implicit TLS is TLS all along, which aiosmtpd does not see.
            auth_require_tls=mode != "implicit",
            enable_SMTPUTF8=True,
        )
        server = await loop.create_server(factory, "127.0.0.1", 0,
                                          ssl=tls_context() if mode == "implicit" else None)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port}), flush=True)
    stop = asyncio.Event()

    # Standard input's end (the test let go of it, or died) ends the server.
    def watch_input():
        while sys.stdin.buffer.read(4096):
            pass
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=watch_input, daemon=True).start()
    parent = os.getppid()

    async def watch_parent():
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        stop.set()

    asyncio.ensure_future(watch_parent())
    try:
        await asyncio.wait_for(stop.wait(), timeout=lifetime)
    except asyncio.TimeoutError:
        pass
    server.close()


asyncio.run(main())
os._exit(0)
