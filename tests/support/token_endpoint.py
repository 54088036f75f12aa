#!/usr/bin/python3
"""Loopback OAuth 2.0 token endpoint for Pellora's tests, over HTTPS.

  token_endpoint.py --folder DIR --cert PEM --key PEM    prints "PORT <n>" once it listens

DIR/config.json says what it takes (any key may be left out):
  client_id, client_secret        the client-credentials grant with a secret
  client_certificate              a PEM certificate: client-credentials with an RS256 client assertion
  service_account_email, service_account_certificate
                                  the JWT-bearer grant of a service account; "sub" is the mailbox
  refresh_token, rotate           the refresh-token grant; with rotate, every use gives a new one
  device                          the device-authorization grant: the first poll is pending, the next approved
  expires_in                      the lifetime of the tokens it issues (3600)
  scope                           the scope every request must ask for

POST /token and POST /device. Every token issued is appended to
DIR/tokens.jsonl (token, expires_at, grant, sub), which the test SMTP server
reads; every request to DIR/requests.jsonl (path, grant_type, status), never a
secret. It runs until it is sent SIGTERM or its parent is gone.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse

import jwt
from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
DEVICE_CODE = "urn:ietf:params:oauth:grant-type:device_code"
ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Endpoint:
    def __init__(self, folder, port):
        self.folder = folder
        self.url = "https://127.0.0.1:%d/token" % port
        with open(os.path.join(folder, "config.json")) as source:
            self.config = json.load(source)
        self.refresh_token = self.config.get("refresh_token")
        self.polls = 0
        self.lock = threading.RLock()

    def append(self, name, record):
        with self.lock, open(os.path.join(self.folder, name), "a") as out:
            out.write(json.dumps(record) + "\n")

    def issue(self, grant, sub=None, refresh=False):
        token = "at-" + secrets.token_urlsafe(24)
        lifetime = self.config.get("expires_in", 3600)
        self.append("tokens.jsonl", {"token": token, "expires_at": time.time() + lifetime, "grant": grant,
                                     "sub": sub})
        answer = {"access_token": token, "token_type": "Bearer", "expires_in": lifetime}
        if refresh:
            answer["refresh_token"] = self.refresh_token
        return 200, answer

    def refuse(self, error, description, status=400):
        return status, {"error": error, "error_description": description}

    def certificate_key(self, name):
        with open(self.config[name], "rb") as source:
            return x509.load_pem_x509_certificate(source.read())

    def verify(self, assertion, certificate_name, audience):
        certificate = self.certificate_key(certificate_name)
        claims = jwt.decode(assertion, certificate.public_key(), algorithms=["RS256"], audience=audience)
        return jwt.get_unverified_header(assertion), claims, certificate

    def scope_ok(self, form):
        wanted = self.config.get("scope")
        return wanted is None or form.get("scope") == wanted

    def client_credentials(self, form):
        if form.get("client_id") != self.config.get("client_id"):
            return self.refuse("invalid_client", "AADSTS700016: Application not found in the directory.", 401)
        if not self.scope_ok(form):
            return self.refuse("invalid_scope", "The scope asked for is not the one granted.")
        if "client_secret" in form:
            if form["client_secret"] != self.config.get("client_secret"):
                return self.refuse("invalid_client", "AADSTS7000215: Invalid client secret provided.", 401)
            return self.issue("client_secret")
        if form.get("client_assertion_type") != ASSERTION_TYPE:
            return self.refuse("invalid_request", "No client authentication was given.")
        try:
            header, claims, certificate = self.verify(form.get("client_assertion", ""), "client_certificate", self.url)
        except Exception as failure:
            return self.refuse("invalid_client", "The client assertion is not valid: %s" % failure, 401)
        der = certificate.public_bytes(Encoding.DER)
        if header.get("x5t#S256") != b64url(hashlib.sha256(der).digest()):
            return self.refuse("invalid_client", "The assertion names another certificate.", 401)
        if claims.get("iss") != form["client_id"] or claims.get("sub") != form["client_id"] or "jti" not in claims:
            return self.refuse("invalid_client", "The assertion's iss, sub or jti is wrong.", 401)
        return self.issue("client_assertion")

    def service_account(self, form):
        try:
            _, claims, _ = self.verify(form.get("assertion", ""), "service_account_certificate", self.url)
        except Exception as failure:
            return self.refuse("invalid_grant", "Invalid JWT Signature: %s" % failure)
        if claims.get("iss") != self.config.get("service_account_email"):
            return self.refuse("invalid_grant", "Invalid issuer.")
        wanted = self.config.get("scope")
        if wanted is not None and claims.get("scope") != wanted:
            return self.refuse("invalid_scope", "The scope asked for is not the one granted.")
        if not claims.get("sub"):
            return self.refuse("unauthorized_client", "Client is unauthorized to retrieve access tokens.")
        return self.issue("service_account", sub=claims["sub"])

    def refresh(self, form):
        if form.get("client_id") != self.config.get("client_id"):
            return self.refuse("invalid_client", "Unknown client.", 401)
        if not self.refresh_token or form.get("refresh_token") != self.refresh_token:
            return self.refuse("invalid_grant", "AADSTS70008: The refresh token has expired or been revoked.")
        if self.config.get("rotate"):
            self.refresh_token = "rt-" + secrets.token_urlsafe(16)
        return self.issue("refresh_token", refresh=self.config.get("rotate", False))

    def device_token(self, form):
        if form.get("device_code") != "device-123" or form.get("client_id") != self.config.get("client_id"):
            return self.refuse("invalid_grant", "Unknown device code.")
        self.polls += 1
        if self.polls == 1:
            return self.refuse("authorization_pending", "The user has not yet signed in.")
        self.refresh_token = "rt-" + secrets.token_urlsafe(16)
        return self.issue("device_code", refresh=True)

    def device(self, form):
        if not self.config.get("device") or form.get("client_id") != self.config.get("client_id"):
            return self.refuse("invalid_client", "Unknown client.", 401)
        return 200, {"device_code": "device-123", "user_code": "ABCD-EFGH",
                     "verification_uri": "https://127.0.0.1/devicelogin", "expires_in": 600, "interval": 1}

    def answer(self, path, form):
        if path == "/device":
            return self.device(form)
        if path != "/token":
            return 404, {"error": "not_found"}
        grant = form.get("grant_type")
        handlers = {"client_credentials": self.client_credentials, JWT_BEARER: self.service_account,
                    "refresh_token": self.refresh, DEVICE_CODE: self.device_token}
        if grant not in handlers:
            return self.refuse("unsupported_grant_type", "Unknown grant %s." % grant)
        return handlers[grant](form)


def make_handler(endpoint):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode()
            form = {k: v[0] for k, v in urllib.parse.parse_qs(raw).items()}
            with endpoint.lock:
                status, body = endpoint.answer(self.path, form)
            endpoint.append("requests.jsonl", {"path": self.path, "grant_type": form.get("grant_type"),
                                               "status": status,
                                               "content_type": self.headers.get("Content-Type")})
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    return Handler


def watch_parent(server, parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    endpoint = Endpoint(args.folder, server.server_address[1])
    server.RequestHandlerClass = make_handler(endpoint)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=watch_parent, args=(server, os.getppid()), daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
