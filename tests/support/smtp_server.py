#!/usr/bin/python3
"""Loopback SMTP server for Pellora's tests, and the mail reader they use.

  smtp_server.py serve --folder DIR [options]   prints "PORT <n>" once it listens
  smtp_server.py hub --name NAME                serves "serve" requests on an abstract socket
  smtp_server.py parse FILE                     prints a JSON summary of a message file

The server records every accepted message as DIR/msg-NNNN.eml (the bytes
received) and DIR/msg-NNNN.json (its envelope and summary), every login
attempt as a line of DIR/auth.jsonl, and the numbers of connections and of
messages accepted so far in DIR/connections and DIR/accepted (kept also when
messages are discarded). With --oauth-tokens it takes XOAUTH2 and OAUTHBEARER
logins with the tokens token_endpoint.py issued. It runs until it is sent SIGTERM.

Starting Python and aiosmtpd takes longer than most tests, so the tests ask a
hub instead: one process that has loaded everything once and forks a server
per request. Each request is one line, the JSON list of "serve" arguments, or
{"parse": FILE}; the answer is one line: {"pid": ..., "port": ...}, the
summary of the file, or {"error": ...}. A forked server
ends with SIGTERM, or by itself once the test process that asked for it is
gone; the hub ends after a minute without requests, or when this file changes.
"""

import argparse
import asyncio
import base64
import email
import email.policy
import itertools
import json
import logging
import os
import signal
import socket
import ssl
import struct
import sys
import time
import warnings

from aiosmtpd.smtp import DATA_SIZE_DEFAULT, MISSING, SMTP, AuthResult, LoginPassword


def write_atomically(path, data):
    temporary = path + ".part"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def text(value):
    """Header text as UTF-8: the reader keeps 8-bit headers (SMTPUTF8) as surrogates."""
    return str(value).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def summarize(part):
    """The tree of one message as a mail client sees it: headers decoded by
    Python's mail reader, each leaf's body after its transfer encoding."""
    node = {
        "headers": [[name, text(value), text(raw)] for (name, value), (_, raw)
                    in zip(part.items(), part.raw_items())],
        "content_type": part.get_content_type(),
        "charset": part.get_param("charset"),
        "filename": part.get_filename(),
        "content_id": part.get("Content-ID"),
        "disposition": part.get_content_disposition(),
        "transfer_encoding": part.get("Content-Transfer-Encoding"),
        "parts": [],
    }
    if part.is_multipart():
        node["parts"] = [summarize(child) for child in part.iter_parts()]
    else:
        node["payload_hex"] = (part.get_payload(decode=True) or b"").hex()
    return node


def summarize_bytes(data):
    return summarize(email.message_from_bytes(data, policy=email.policy.default))


def qualified(name):
    """Whether a HELO name is what Postfix's reject_non_fqdn_helo_hostname takes."""
    name = name or ""
    return (name.startswith("[") and name.endswith("]")) or ("." in name.strip("."))


class Recorder:
    def __init__(self, folder, refused, implicit_tls, discard=False, close_after_message=False,
                 require_qualified_helo=False):
        self.folder = folder
        self.discard = discard
        self.close_after_message = close_after_message
        self.connections = 0
        self.accepted = 0
        self.refused = {address.lower() for address in refused}
        self.implicit_tls = implicit_tls
        self.require_qualified_helo = require_qualified_helo
        self.numbers = itertools.count(1)

    def connected(self):
        self.connections += 1
        write_atomically(os.path.join(self.folder, "connections"), str(self.connections).encode())

    def encrypted(self, session):
        return self.implicit_tls or session.ssl is not None

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        # As Postfix does, the HELO name is judged when the first recipient comes.
        if self.require_qualified_helo and not qualified(session.host_name):
            return "504 5.5.2 <%s>: Helo command rejected: need fully-qualified hostname" % session.host_name
        if address.lower() in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.accepted += 1
        write_atomically(os.path.join(self.folder, "accepted"), str(self.accepted).encode())
        if self.close_after_message:
            # The reply is written before the close, as a server that hangs up between messages does.
            asyncio.get_running_loop().call_soon(server.transport.close)
        if self.discard:
            return "250 2.0.0 Message accepted for delivery"
        name = os.path.join(self.folder, "msg-%04d" % next(self.numbers))
        content = envelope.original_content
        write_atomically(name + ".eml", content)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": self.encrypted(session),
            "helo": session.host_name,
            "smtputf8": "SMTPUTF8" in [option.upper() for option in envelope.mail_options],
            "login": session.auth_data.login.decode("utf-8", "replace")
            if isinstance(session.auth_data, LoginPassword) else None,
            "message": summarize_bytes(content),
        }
        write_atomically(name + ".json", json.dumps(record).encode())
        return "250 2.0.0 Message accepted for delivery"


class OAuthRecorder(Recorder):
    """Takes logins by XOAUTH2 and OAUTHBEARER: the bearer token must be one
    the test token endpoint issued (its tokens.jsonl), unexpired, and the user
    the one this server serves. A refusal is the base64 JSON challenge of
    Google and Microsoft, then 535."""

    def __init__(self, *args, tokens_file, user, refuse_first_token=False, **kwargs):
        super().__init__(*args, **kwargs)
        self.tokens_file = tokens_file
        self.user = user
        self.refuse_first_token = refuse_first_token

    def token_valid(self, token):
        try:
            with open(self.tokens_file) as issued:
                records = [json.loads(line) for line in issued if line.strip()]
        except FileNotFoundError:
            return False
        now = time.time()
        return any(r["token"] == token and r["expires_at"] > now and r.get("sub") in (None, self.user)
                   for r in records)

    def check(self, session, mechanism, user, token):
        ok = user == self.user and token is not None and self.token_valid(token)
        if ok and self.refuse_first_token:
            self.refuse_first_token = False
            ok = False
        attempt = {"mechanism": mechanism, "tls": self.encrypted(session), "success": ok, "login": user}
        with open(os.path.join(self.folder, "auth.jsonl"), "a") as log:
            log.write(json.dumps(attempt) + "\n")
        return ok

    async def oauth(self, server, args, mechanism, parse):
        if len(args) == 3:
            response = base64.b64decode(args[2])
        else:
            response = await server.challenge_auth("", encode_to_b64=False)
            if response is MISSING:
                return AuthResult(success=False, handled=True)
        user, token = parse(response.decode("utf-8", "replace"))
        if self.check(server.session, mechanism, user, token):
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        challenge = json.dumps({"status": "401", "schemes": "bearer", "scope": "https://mail.example/"})
        await server.challenge_auth(challenge)
        return AuthResult(success=False, handled=False)

    async def auth_XOAUTH2(self, server, args):
        def parse(text):
            fields = dict(f.split("=", 1) for f in text.split("\x01") if "=" in f)
            auth = fields.get("auth", "")
            return fields.get("user"), auth[7:] if auth.startswith("Bearer ") else None
        return await self.oauth(server, args, "XOAUTH2", parse)

    async def auth_OAUTHBEARER(self, server, args):
        def parse(text):
            head, _, rest = text.partition("\x01")
            user = next((p[2:] for p in head.split(",") if p.startswith("a=")), None)
            fields = dict(f.split("=", 1) for f in rest.split("\x01") if "=" in f)
            auth = fields.get("auth", "")
            return user, auth[7:] if auth.startswith("Bearer ") else None
        return await self.oauth(server, args, "OAUTHBEARER", parse)


def make_authenticator(folder, user, password, recorder):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode("utf-8", "replace") == user
              and auth_data.password.decode("utf-8", "replace") == password)
        attempt = {"mechanism": mechanism, "tls": recorder.encrypted(session), "success": ok,
                   "login": auth_data.login.decode("utf-8", "replace")
                   if isinstance(auth_data, LoginPassword) else None}
        with open(os.path.join(folder, "auth.jsonl"), "a") as log:
            log.write(json.dumps(attempt) + "\n")
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return authenticate


def tls_context(certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    return context


async def serve(args, listening=None, client_pid=None):
    loop = asyncio.get_running_loop()
    implicit = args.tls == "implicit"
    common = (args.folder, args.refuse, implicit, args.discard, args.close_after_message, args.require_qualified_helo)
    if args.oauth_tokens:
        recorder = OAuthRecorder(*common, tokens_file=args.oauth_tokens, user=args.user,
                                 refuse_first_token=args.refuse_first_token)
    else:
        recorder = Recorder(*common)
    context = tls_context(args.cert, args.key) if args.tls != "none" else None
    options = {
        "hostname": "pellora-test-smtp",
        "tls_context": context if args.tls == "starttls" else None,
        "require_starttls": args.require_starttls,
        "auth_require_tls": not args.auth_without_tls,
        "timeout": 30,
        "enable_SMTPUTF8": args.smtputf8,
        # A discarding server measures large messages; a recording one keeps aiosmtpd's limit.
        "data_size_limit": None if args.discard else DATA_SIZE_DEFAULT,
    }
    if args.oauth_tokens:
        offered = args.oauth_mechanism or ["XOAUTH2", "OAUTHBEARER"]
        options["auth_required"] = True
        options["auth_exclude_mechanism"] = [m for m in ("LOGIN", "PLAIN", "XOAUTH2", "OAUTHBEARER")
                                             if m not in offered]
    elif args.user is not None:
        options["authenticator"] = make_authenticator(args.folder, args.user, args.password or "", recorder)
        options["auth_required"] = True
        if args.mechanism:
            options["auth_exclude_mechanism"] = [m for m in ("LOGIN", "PLAIN") if m != args.mechanism]
    else:
        # aiosmtpd offers AUTH only with an authenticator; without one it refuses it.
        options["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
    where = {"sock": listening} if listening else {"host": "127.0.0.1", "port": 0}
    class CountingSMTP(SMTP):
        def connection_made(self, transport):
            recorder.connected()
            super().connection_made(transport)

    server = await loop.create_server(lambda: CountingSMTP(recorder, loop=loop, **options),
                                      ssl=context if implicit else None, **where)
    if not listening:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    if client_pid:
        loop.create_task(stop_without(client_pid, stop))
    await stop
    server.close()


async def stop_without(pid, stop):
    """Ends the server once the test process that asked for it is gone."""
    while not stop.done():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            stop.set_result(None)
            return
        await asyncio.sleep(1)


def peer_pid(connection):
    credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", credentials)[0]


def fork_server(parser, request, listener, connection):
    args = parser.parse_args(["serve"] + request)
    # With the protocol named, asyncio sets TCP_NODELAY on accepted connections.
    listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    listening.bind(("127.0.0.1", 0))
    listening.listen(64)
    port = listening.getsockname()[1]
    client = peer_pid(connection)
    pid = os.fork()
    if pid == 0:
        listener.close()
        connection.close()
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)
        try:
            asyncio.run(serve(args, listening, client))
        finally:
            os._exit(0)
    listening.close()
    return {"pid": pid, "port": port}


def hub(parser, name):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind("\0" + name)
    except OSError:
        return  # another hub already serves this name
    if os.fork():
        os._exit(0)  # the caller waits for this; the hub lives on in its own session
    os.setsid()
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # forked servers are reaped by the kernel
    listener.listen(64)
    listener.settimeout(60)
    version = os.stat(__file__).st_mtime
    while True:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            return
        with connection:
            if os.stat(__file__).st_mtime != version:
                return
            connection.settimeout(10)
            reader = connection.makefile("rb")
            try:
                request = json.loads(reader.readline())
                if isinstance(request, dict):
                    with open(request["parse"], "rb") as source:
                        answer = summarize_bytes(source.read())
                else:
                    answer = fork_server(parser, request, listener, connection)
            except (Exception, SystemExit) as failure:
                answer = {"error": repr(failure)}
            connection.sendall((json.dumps(answer) + "\n").encode())


def main():
    # Logins without TLS are offered on purpose, to show that Pellora refuses them.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("serve")
    run.add_argument("--folder", required=True)
    run.add_argument("--user")
    run.add_argument("--password")
    run.add_argument("--auth-without-tls", action="store_true")
    run.add_argument("--mechanism", choices=["PLAIN", "LOGIN"])
    run.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    run.add_argument("--cert")
    run.add_argument("--key")
    run.add_argument("--require-starttls", action="store_true")
    run.add_argument("--refuse", action="append", default=[])
    run.add_argument("--require-qualified-helo", action="store_true")
    run.add_argument("--smtputf8", action="store_true", help="offer SMTPUTF8")
    run.add_argument("--oauth-tokens", help="take XOAUTH2/OAUTHBEARER logins with the tokens listed there")
    run.add_argument("--oauth-mechanism", action="append", choices=["XOAUTH2", "OAUTHBEARER"])
    run.add_argument("--refuse-first-token", action="store_true",
                     help="refuse the first token offered, as a server does with one it deems expired")
    run.add_argument("--discard", action="store_true", help="accept messages without recording them")
    run.add_argument("--close-after-message", action="store_true",
                     help="close the connection after each accepted message")
    forking = commands.add_parser("hub")
    forking.add_argument("--name", required=True)
    read = commands.add_parser("parse")
    read.add_argument("file")
    args = parser.parse_args()
    if args.command == "hub":
        hub(parser, args.name)
        return
    if args.command == "parse":
        with open(args.file, "rb") as source:
            json.dump(summarize_bytes(source.read()), sys.stdout)
        return
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
