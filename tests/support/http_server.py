#!/usr/bin/python3
"""Loopback HTTP server for Pellora's tests: serves the files of a folder.

  http_server.py --folder DIR      prints "PORT <n>" once it listens

/redirect?to=URL answers 302 to URL; /secret needs the Basic login
"reader:s3cret" and then serves DIR/secret.html. Every request path is
appended to DIR/requests.log. It runs until it is sent SIGTERM or its parent
is gone.
"""

import argparse
import base64
import http.server
import os
import sys
import threading
import time
import urllib.parse


def make_handler(folder):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, format, *args):
            pass

        def do_GET(self):
            with open(os.path.join(folder, "requests.log"), "a") as log:
                log.write(self.path + "\n")
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/redirect":
                target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if url.path == "/secret":
                expected = "Basic " + base64.b64encode(b"reader:s3cret").decode()
                if self.headers.get("Authorization") != expected:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="test"')
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.path = "/secret.html"
            super().do_GET()

    return Handler


def watch_parent(server, parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.folder))
    threading.Thread(target=watch_parent, args=(server, os.getppid()), daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
