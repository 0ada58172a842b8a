#!/usr/bin/env python3
"""Checks that the loopback cloud service refuses what the real service must refuse.

    cloud_service_test.py CA_PEM CONTROL_DIR SEED_HEX
"""

import base64
import ctypes
import ctypes.util
import hashlib
import http.client
import json
import os
import ssl
import sys
import time
import unittest

CA, CONTROL, SEED = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
sys.argv[1:] = []

sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
sodium.sodium_init()


def sign(message, seed):
    public, secret = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    sodium.crypto_sign_seed_keypair(public, secret, seed)
    signature = ctypes.create_string_buffer(64)
    sodium.crypto_sign_detached(signature, None, message, ctypes.c_ulonglong(len(message)), secret)
    return signature.raw


def envelope(seed=SEED, timestamp=None, nonce=None, text="你好", task=None):
    task = task or {"kind": "translate", "text": text}
    payload = json.dumps({"request_id": os.urandom(16).hex(), "task": task},
                         ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode("utf-8")
    nonce = nonce or os.urandom(16).hex()
    timestamp = int(time.time()) if timestamp is None else timestamp
    message = f"wendrake-cloud-v1\nPOST\n/v1/learning\n{timestamp}\n{nonce}\n{hashlib.sha256(payload).hexdigest()}"
    return {"nonce": nonce, "payload": base64.b64encode(payload).decode("ascii"),
            "signature": base64.b64encode(sign(message.encode("ascii"), seed)).decode("ascii"),
            "timestamp": timestamp}


def post(body, path="/wendrake-cloud/v1/learning", method="POST", context=None):
    context = context or ssl.create_default_context(cafile=CA)
    connection = http.client.HTTPSConnection("localhost", 8443, context=context, timeout=10)
    data = body if isinstance(body, bytes) else json.dumps(body, separators=(",", ":")).encode("ascii")
    connection.request(method, path, body=data, headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    answer = json.loads(response.read())
    connection.close()
    return response.status, answer


def set_mode(mode):
    with open(os.path.join(CONTROL, "mode"), "w", encoding="ascii") as f:
        f.write(mode)


class CloudService(unittest.TestCase):
    def setUp(self):
        set_mode("normal")

    def tearDown(self):
        set_mode("normal")

    def test_refusal_modes_present_the_certificates_the_client_must_refuse(self):
        untrusted_ca = os.path.join(os.path.dirname(CA), "untrusted-ca.pem")
        any_name = ssl.create_default_context(cafile=CA)
        any_name.check_hostname = False
        cases = [
            # mode, the context that accepts its certificate
            ("tls_untrusted", ssl.create_default_context(cafile=untrusted_ca)),
            ("tls_wrong_name", any_name),
        ]
        for mode, accepting in cases:
            with self.subTest(mode):
                set_mode(mode)
                with self.assertRaises(ssl.SSLCertVerificationError):
                    post(envelope())
                self.assertEqual(post(envelope(), context=accepting)[0], 200)

    def test_answers_a_signed_request_once(self):
        request = envelope()
        status, answer = post(request)
        self.assertEqual((status, answer), (200, {"result": {"paragraphs": ["English for 2 characters"]}}))
        self.assertEqual(post(request)[1], {"error": "replayed_request"})

    def test_long_answers_one_paragraph_of_the_length_asked_for(self):
        for length in (1, 80, 81, 32000):
            with self.subTest(length):
                set_mode(f"long:{length}")
                status, answer = post(envelope())
                paragraph = answer["result"]["paragraphs"]
                self.assertEqual((status, len(paragraph), len(paragraph[0])), (200, 1, length))
                self.assertTrue(paragraph[0][0].isalpha() and paragraph[0][-1].isalpha())
                self.assertEqual(paragraph[0].strip(), paragraph[0])

    def test_uncertain_and_late_definitions(self):
        define = {"kind": "define", "english": "Hello there", "source_text": "你好", "start": 0, "word": "Hello"}
        set_mode("uncertain")
        status, answer = post(envelope(task=define))
        self.assertEqual((status, answer["result"]["uncertain"], answer["result"]["expression"]), (200, True, "Hello"))
        set_mode("delay:300")
        started = time.monotonic()
        status, answer = post(envelope(task=define))
        self.assertEqual((status, answer["result"]["uncertain"]), (200, False))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_refuses_a_foreign_key_and_a_stale_timestamp(self):
        self.assertEqual(post(envelope(seed=bytes(32)))[1], {"error": "invalid_device_proof"})
        self.assertEqual(post(envelope(timestamp=int(time.time()) - 301))[1], {"error": "invalid_device_proof"})

    def test_refuses_malformed_envelopes(self):
        good = envelope()
        cases = {
            "upper-case nonce": dict(envelope(nonce="A" * 32)),
            "short nonce": dict(envelope(nonce="a" * 31)),
            "fifth member": dict(good, extra=1),
            "missing member": {k: v for k, v in good.items() if k != "signature"},
            "timestamp as a string": dict(good, timestamp=str(good["timestamp"])),
            "payload not base64": dict(good, payload="@@@@"),
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.assertEqual(post(body)[1], {"error": "bad_request"})
        self.assertEqual(post(b'{"nonce":"a","nonce":"b"}')[1], {"error": "bad_request"})
        self.assertEqual(post(envelope(), path="/v1/learning")[0], 404)
        self.assertEqual(post(b"", method="GET")[0], 405)


if __name__ == "__main__":
    unittest.main(verbosity=2)
