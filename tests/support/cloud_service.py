#!/usr/bin/env python3
"""Loopback stand-in for the cloud learning service, for the tests only.

Serves HTTPS on localhost, checks every request strictly the way the real service must (method and
path, the four-member envelope, nonce, timestamp skew, replays, the Ed25519 device proof against the
fixture identity) and answers according to the scenario named in the control folder's "mode" file.
Every connection is recorded as JSON lines in the control folder's "events.log", so that a test can
tell whether headers or body bytes reached the service.

    cloud_service.py --cert C --key K --seed HEX --control DIR [--port 8443] [--ready FILE] [--lifetime S]
                     [--untrusted-cert C --untrusted-key K] [--wrong-name-cert C --wrong-name-key K]

The modes "tls_untrusted" and "tls_wrong_name" present the second certificate (from a CA that the
client does not trust) or the third (for another host name) in the TLS handshake instead.
"""

import argparse
import base64
import binascii
import ctypes
import ctypes.util
import hashlib
import json
import os
import re
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler

from loopback_https import serve, server_context

PATH = "/wendrake-cloud/v1/learning"
SKEW_SECONDS = 300
READ_TIMEOUT = 15.0       # no connection outlives this, so the server never hangs on a client
STALL_SECONDS = 20.0      # longer than the client's receive time-out, shorter than its deadline
DRIBBLE_SECONDS = 8.0     # shorter than the client's receive time-out: no single read times out
DRIBBLE_LIMIT = 45.0      # longer than the client's 30 s deadline
MAX_BODY = 65536
HEX32 = re.compile(r"[0-9a-f]{32}")

# Paragraph separators and the blank set of the client's text rules.
SEPARATORS = re.compile("\r\n|\r|\n|\u2028|\u2029")
BLANK = set(range(0x09, 0x0E)) | set(range(0x1C, 0x21)) | {0x85, 0xA0, 0x1680} | \
    set(range(0x2000, 0x200B)) | {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}

KNOWN = {
    "你好，今天我在学习英语。": "Hello, I am studying English today.",
}


def load_sodium():
    name = ctypes.util.find_library("sodium") or "libsodium.so.23"
    lib = ctypes.CDLL(name)
    if lib.sodium_init() < 0:
        raise RuntimeError("sodium_init failed")
    lib.crypto_sign_verify_detached.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulonglong,
                                                ctypes.c_char_p]
    lib.crypto_sign_verify_detached.restype = ctypes.c_int
    return lib


def public_key(sodium, seed):
    if len(seed) != 32:
        raise ValueError("the seed must be 32 bytes")
    public, secret = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    if sodium.crypto_sign_seed_keypair(public, secret, seed) != 0:
        raise RuntimeError("crypto_sign_seed_keypair failed")
    return public.raw


def blank(text):
    return all(ord(c) in BLANK for c in text)


def canonical_b64(text):
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return raw if base64.b64encode(raw).decode("ascii") == text else None


def unique_object(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


class Service:
    def __init__(self, seed, control):
        self.sodium = load_sodium()
        self.public_key = public_key(self.sodium, seed)
        self.control = control
        self.log_lock = threading.Lock()
        self.seen = {}
        self.seen_lock = threading.Lock()
        self.connections = 0

    def mode(self):
        try:
            with open(os.path.join(self.control, "mode"), encoding="utf-8") as f:
                return f.read().strip() or "normal"
        except FileNotFoundError:
            return "normal"

    def log(self, **event):
        event["time"] = round(time.time(), 3)
        line = json.dumps(event, ensure_ascii=True, sort_keys=True) + "\n"
        with self.log_lock, open(os.path.join(self.control, "events.log"), "a", encoding="ascii") as f:
            f.write(line)

    def verify(self, message, signature):
        return self.sodium.crypto_sign_verify_detached(signature, message, len(message), self.public_key) == 0

    def replayed(self, nonce, now):
        with self.seen_lock:
            for old in [n for n, t in self.seen.items() if now - t > 2 * SKEW_SECONDS]:
                del self.seen[old]
            if nonce in self.seen:
                return True
            self.seen[nonce] = now
            return False

    def check(self, body):
        """Returns (status, error code or None, payload)."""
        try:
            envelope = json.loads(body.decode("utf-8"), object_pairs_hook=unique_object)
        except (UnicodeDecodeError, ValueError):
            return 400, "bad_request", None
        if not isinstance(envelope, dict) or sorted(envelope) != ["nonce", "payload", "signature", "timestamp"]:
            return 400, "bad_request", None
        nonce, payload64 = envelope["nonce"], envelope["payload"]
        signature64, timestamp = envelope["signature"], envelope["timestamp"]
        if not isinstance(nonce, str) or not HEX32.fullmatch(nonce):
            return 400, "bad_request", None
        if not isinstance(timestamp, int) or isinstance(timestamp, bool) or timestamp < 0:
            return 400, "bad_request", None
        now = int(time.time())
        if abs(now - timestamp) > SKEW_SECONDS:
            return 401, "invalid_device_proof", None
        if not isinstance(payload64, str) or not isinstance(signature64, str):
            return 400, "bad_request", None
        payload = canonical_b64(payload64)
        signature = canonical_b64(signature64)
        if payload is None or signature is None or len(signature) != 64:
            return 400, "bad_request", None
        digest = hashlib.sha256(payload).hexdigest()
        message = f"wendrake-cloud-v1\nPOST\n/v1/learning\n{timestamp}\n{nonce}\n{digest}".encode("ascii")
        if not self.verify(message, signature):
            return 401, "invalid_device_proof", None
        if self.replayed(nonce, now):
            return 409, "replayed_request", None
        try:
            task = json.loads(payload.decode("utf-8"), object_pairs_hook=unique_object)
        except (UnicodeDecodeError, ValueError):
            return 400, "bad_request", None
        if json.dumps(task, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8") != payload:
            return 400, "bad_request", None
        if not isinstance(task, dict) or sorted(task) != ["request_id", "task"] or \
                not isinstance(task["request_id"], str) or not HEX32.fullmatch(task["request_id"]) or \
                not isinstance(task["task"], dict):
            return 400, "bad_request", None
        inner = task["task"]
        if inner.get("kind") == "translate" and sorted(inner) == ["kind", "text"] and isinstance(inner["text"], str):
            return 200, None, (envelope, task)
        if inner.get("kind") == "define" and sorted(inner) == ["english", "kind", "source_text", "start", "word"]:
            if all(isinstance(inner[k], str) for k in ("english", "source_text", "word")) and \
                    isinstance(inner["start"], int) and not isinstance(inner["start"], bool) and \
                    inner["english"][inner["start"]:].startswith(inner["word"]):
                return 200, None, (envelope, task)
        return 400, "bad_request", None


def translate(text):
    if text in KNOWN:
        return [KNOWN[text]]
    out = []
    for piece in SEPARATORS.split(text):
        out.append(piece if blank(piece) else f"English for {len(piece)} characters")
    return out


def answer(task):
    inner = task["task"]
    if inner["kind"] == "translate":
        return {"result": {"paragraphs": translate(inner["text"])}}
    return {"result": {"meaning": "测试释义", "part_of_speech": "noun", "expression": inner["word"],
                       "explanation": "示例解释", "uncertain": False}}


def long_paragraph(length):
    """One paragraph of exactly length characters: nine-letter words, one space between them, no
    space at either end."""
    text = ("abcdefghi " * (length // 10 + 1))[:length]
    return text[:-1] + "j" if text.endswith(" ") else text


def sized_answer(size):
    """A valid translation answer of exactly size bytes for a one-paragraph source."""
    head = '{"pad":"'
    tail = '","result":{"paragraphs":["Hello"]}}'
    return (head + "a" * (size - len(head) - len(tail)) + tail).encode("ascii")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "WendrakeTestCloud/1"
    service = None
    certificates = {}  # mode -> the SSLContext whose certificate that mode presents

    def setup(self):
        self.request.settimeout(READ_TIMEOUT)
        self.conn = None
        mode = Handler.service.mode()
        if mode in Handler.certificates:
            self.request.context = Handler.certificates[mode]
        if mode == "refuse":
            # Stands for a service that is not there: the connection ends before TLS starts.
            Handler.service.log(event="dropped")
            self.request.close()
            raise ConnectionAbortedError("refused by the test mode")
        try:
            self.request.do_handshake()
        except (OSError, ssl.SSLError) as e:
            Handler.service.log(event="tls_failed", error=str(e))
            raise
        with Handler.service.seen_lock:
            Handler.service.connections += 1
            self.conn = Handler.service.connections
        Handler.service.log(event="open", conn=self.conn, tls=self.request.version())
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            if self.conn is not None:
                Handler.service.log(event="closed", conn=self.conn)

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json", length=True, extra=()):
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        if length is True:
            self.send_header("Content-Length", str(len(body)))
        elif length is not False:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        # WinHTTP under Wine pools connections across sessions; closing keeps every request separate.
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def error(self, status, code):
        self.send(status, json.dumps({"error": code}, separators=(",", ":")).encode("ascii"))

    def do_GET(self):
        self.error(405, "bad_request")

    def do_POST(self):
        service = Handler.service
        mode = service.mode()
        length_text = self.headers.get("Content-Length")
        service.log(event="headers", conn=self.conn, path=self.path, length=length_text,
                    content_type=self.headers.get("Content-Type"), accept=self.headers.get("Accept"),
                    user_agent=self.headers.get("User-Agent"))
        if self.path != PATH:
            return self.error(404, "bad_request")
        if self.headers.get("Content-Type") != "application/json" or length_text is None or \
                not length_text.isdigit() or int(length_text) > MAX_BODY:
            return self.error(400, "bad_request")
        length = int(length_text)
        body = b""
        try:
            while len(body) < length:
                chunk = self.rfile.read1(length - len(body))
                if not chunk:
                    break
                body += chunk
        except (OSError, ssl.SSLError):
            pass
        service.log(event="body", conn=self.conn, bytes=len(body), expected=length)
        if len(body) != length:
            self.close_connection = True
            return
        status, code, checked = service.check(body)
        if code is not None:
            service.log(event="refused", conn=self.conn, status=status, error=code)
            return self.error(status, code)
        envelope, task = checked
        service.log(event="request", conn=self.conn, mode=mode, nonce=envelope["nonce"],
                    signature=envelope["signature"], timestamp=envelope["timestamp"],
                    payload=task, envelope_bytes=length)
        self.scenario(mode, task)

    def scenario(self, mode, task):
        good = json.dumps(answer(task), ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        if mode == "normal" or mode in Handler.certificates:
            return self.send(200, good)
        if mode == "redirect":
            return self.send(302, good, extra=[("Location", "https://localhost:8443" + PATH)])
        if mode.startswith("content_type:"):
            value = mode[len("content_type:"):]
            return self.send(200, good, content_type=None if value == "none" else value)
        if mode.startswith("size:"):
            # Without Content-Length: the body ends when the connection closes.
            return self.send(200, sized_answer(int(mode[len("size:"):])), length=False)
        if mode.startswith("long:"):
            # A translation of a chosen length, for a one-paragraph source.
            paragraph = long_paragraph(int(mode[len("long:"):]))
            return self.send(200, json.dumps({"result": {"paragraphs": [paragraph]}}).encode("ascii"))
        if mode == "declared_large":
            return self.send(200, good, length=32769)
        if mode == "length_4g":
            # 4294967296 + n: a client that reads the length as a 32-bit number takes n.
            return self.send(200, good, length=4294967296 + len(good))
        if mode == "short":
            return self.send(200, b" " * 99, length=100)
        if mode == "duplicate":
            return self.send(500, b'{"error":"busy","error":"busy"}')
        if mode.startswith("error:"):
            return self.error(500, mode[len("error:"):])
        if mode == "error_empty":
            return self.send(500, b"{}")
        if mode == "error_array":
            return self.send(500, b'["busy"]')
        if mode == "not_json":
            return self.send(200, b"hello")
        if mode == "uncertain":
            result = answer(task)
            if "meaning" in result["result"]:
                result["result"]["uncertain"] = True
            return self.send(200, json.dumps(result, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
        if mode.startswith("delay:"):
            # The normal answer, late: the client's predicate decides whether it is still wanted.
            time.sleep(min(int(mode[len("delay:"):]), 10000) / 1000)
            return self.send(200, good)
        if mode == "kana_meaning":
            return self.send(200, json.dumps({"result": {"meaning": "かな", "part_of_speech": "noun",
                                                         "expression": "green", "explanation": "",
                                                         "uncertain": False}}).encode("ascii"))
        if mode == "wrong_count":
            return self.send(200, b'{"result":{"paragraphs":["One","Two"]}}')
        if mode == "stall":
            time.sleep(STALL_SECONDS)
            self.close_connection = True
            return
        if mode == "dribble":
            # A body that never completes: one blank every few seconds, until the client gives up.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            started = time.monotonic()
            try:
                while time.monotonic() - started < DRIBBLE_LIMIT:
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    Handler.service.log(event="dribble", conn=self.conn)
                    time.sleep(DRIBBLE_SECONDS)
            except (OSError, ssl.SSLError):
                pass
            return
        self.send(500, b'{"error":"unknown_test_mode"}')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--seed", required=True, help="Ed25519 seed of the fixture device identity, hex")
    parser.add_argument("--control", required=True)
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--ready", help="file written once the server listens")
    parser.add_argument("--lifetime", type=float, default=1800.0,
                        help="seconds after which the server stops by itself, should nobody stop it")
    parser.add_argument("--untrusted-cert")
    parser.add_argument("--untrusted-key")
    parser.add_argument("--wrong-name-cert")
    parser.add_argument("--wrong-name-key")
    args = parser.parse_args()

    os.makedirs(args.control, exist_ok=True)
    Handler.service = Service(bytes.fromhex(args.seed), args.control)

    context = server_context(args.cert, args.key)
    if args.untrusted_cert:
        Handler.certificates["tls_untrusted"] = server_context(args.untrusted_cert, args.untrusted_key)
    if args.wrong_name_cert:
        Handler.certificates["tls_wrong_name"] = server_context(args.wrong_name_cert, args.wrong_name_key)

    serve(Handler, args.port, context, args.ready, args.lifetime)


if __name__ == "__main__":
    main()
