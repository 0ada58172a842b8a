#!/usr/bin/env python3
"""Loopback stand-in for the release download host, for the tests only.

Serves HTTPS on localhost. GET /windows/NAME answers with the file control/files/NAME; the file
control/modes/NAME (absent: "ok") picks how:

  ok            200 with the exact Content-Length
  404, 500      that status, no body
  301           a redirect to /windows/NAME.moved (which itself would be served)
  length_large  Content-Length one above the size, the body, then close
  length_small  Content-Length one below the size, the whole body
  no_length     no Content-Length, the body ended by closing
  length_4g     Content-Length 4294967296 + the size, the body, then close
  oversize      no Content-Length, the body twice, then close
  truncated     the exact Content-Length, one byte short, then close
  dribble       the exact Content-Length, one byte every 2 s
  stall         nothing for 20 s before the headers

Every reply closes its connection (WinHTTP under Wine pools connections). Each request is recorded as
one JSON line in control/requests.log: path, User-Agent, Cache-Control, Accept-Encoding.

The file control/certificate (absent: "normal") picks the certificate of the TLS handshake for every
connection: "tls_untrusted" presents the one from a CA that the client does not trust, "tls_wrong_name"
the one for another host name. Each connection is recorded in control/connections.log with the
certificate presented and whether the handshake completed.

    download_host.py --cert C --key K --control DIR [--port 443] [--ready FILE] [--lifetime S]
                     [--untrusted-cert C --untrusted-key K] [--wrong-name-cert C --wrong-name-key K]
"""

import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_https import serve, server_context

READ_TIMEOUT = 30.0
STALL_SECONDS = 20.0
DRIBBLE_SECONDS = 2.0
DRIBBLE_LIMIT = 60.0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "WendrakeTestDownload/1"
    control = None
    certificates = {}  # control/certificate -> the SSLContext whose certificate it presents
    log_lock = threading.Lock()

    def setup(self):
        self.request.settimeout(READ_TIMEOUT)
        try:
            with open(os.path.join(Handler.control, "certificate"), encoding="utf-8") as f:
                certificate = f.read().strip() or "normal"
        except FileNotFoundError:
            certificate = "normal"
        if certificate in Handler.certificates:
            self.request.context = Handler.certificates[certificate]
        try:
            self.request.do_handshake()
        except (OSError, ssl.SSLError) as e:
            self.log("connections.log", {"certificate": certificate, "handshake": "failed", "error": str(e)})
            raise
        self.log("connections.log", {"certificate": certificate, "handshake": "done"})
        super().setup()

    def log(self, name, entry):
        entry["time"] = round(time.time(), 3)
        with Handler.log_lock, open(os.path.join(Handler.control, name), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=True, sort_keys=True) + "\n")

    def log_message(self, *args):
        pass

    def record(self):
        self.log("requests.log", {"path": self.path, "user_agent": self.headers.get("User-Agent"),
                                  "cache_control": self.headers.get("Cache-Control"),
                                  "accept_encoding": self.headers.get("Accept-Encoding")})

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def do_GET(self):
        self.record()
        name = self.path[len("/windows/"):] if self.path.startswith("/windows/") else None
        if not name or "/" in name or name.startswith("."):
            self.head(404, 0)
            return
        mode = "ok"
        try:
            with open(os.path.join(Handler.control, "modes", name), encoding="utf-8") as f:
                mode = f.read().strip() or "ok"
        except FileNotFoundError:
            pass
        try:
            with open(os.path.join(Handler.control, "files", name), "rb") as f:
                body = f.read()
        except FileNotFoundError:
            body = None
        if mode == "stall":
            time.sleep(STALL_SECONDS)
            mode = "ok"
        if mode in ("404", "500") or (body is None and mode == "ok"):
            self.head(int(mode) if mode != "ok" else 404, 0)
            return
        if mode == "301":
            self.head(301, 0, [("Location", "/windows/" + name + ".moved")])
            return
        body = body or b""
        if mode == "ok":
            self.head(200, len(body))
        elif mode == "length_large":
            self.head(200, len(body) + 1)
        elif mode == "length_small":
            self.head(200, len(body) - 1)
        elif mode == "no_length":
            self.head(200)
        elif mode == "length_4g":
            self.head(200, 4294967296 + len(body))
        elif mode == "oversize":
            self.head(200)
            body = body + body
        elif mode == "truncated":
            self.head(200, len(body))
            body = body[:-1]
        elif mode == "dribble":
            self.head(200, len(body))
            start = time.monotonic()
            for i in range(len(body)):
                if time.monotonic() - start > DRIBBLE_LIMIT:
                    break
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(DRIBBLE_SECONDS)
            return
        else:
            self.head(500, 0)
            return
        self.wfile.write(body)
        self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--ready", help="file written once the server listens")
    parser.add_argument("--lifetime", type=float, default=1800.0,
                        help="seconds after which the server stops by itself, should nobody stop it")
    parser.add_argument("--untrusted-cert")
    parser.add_argument("--untrusted-key")
    parser.add_argument("--wrong-name-cert")
    parser.add_argument("--wrong-name-key")
    args = parser.parse_args()
    if args.untrusted_cert:
        Handler.certificates["tls_untrusted"] = server_context(args.untrusted_cert, args.untrusted_key)
    if args.wrong_name_cert:
        Handler.certificates["tls_wrong_name"] = server_context(args.wrong_name_cert, args.wrong_name_key)

    os.makedirs(os.path.join(args.control, "files"), exist_ok=True)
    os.makedirs(os.path.join(args.control, "modes"), exist_ok=True)
    Handler.control = args.control
    serve(Handler, args.port, server_context(args.cert, args.key), args.ready, args.lifetime)

if __name__ == "__main__":
    main()
