"""Tests of the faults a fake-backend rule can inject (faults.py). Run:
/usr/bin/python3 -m unittest discover -s testing
"""
import gzip
import http.client
import json
import os
import socket
import ssl
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import faults  # noqa: E402
import pki  # noqa: E402
import test_fake_backend  # noqa: E402

BODY = {"enabled": True, "name": "web01"}
BODY_BYTES = json.dumps(BODY, separators=(",", ":")).encode()


class FaultsTest(unittest.TestCase):
    # The fake backend's own start, stop and request helpers (not its tests).
    setUp = test_fake_backend.FakeBackendTest.setUp
    tearDown = test_fake_backend.FakeBackendTest.tearDown
    write_routes = test_fake_backend.FakeBackendTest.write_routes
    request = test_fake_backend.FakeBackendTest.request

    def ports(self):
        with open(os.path.join(self.dir, "faults", "ports.json")) as f:
            return json.load(f)

    def connections(self):
        path = os.path.join(self.dir, "faults", "connections.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def fault(self, fault, verb="GET", **extra):
        self.write_routes([dict({"path": "/f/", "body_json": BODY, "fault": fault}, **extra)])
        return self.request(verb, "/f/")

    def test_answers_broken_as_each_fault_says(self):
        cases = [
            # fault, extra, status, body check
            ("padded", {"status": 403}, 403, lambda b: b.decode() == faults.padded_body()),
            ("wrong_content_type", {}, 200, lambda b: b == BODY_BYTES),
            ("malformed_json", {}, 200, lambda b: b == BODY_BYTES[:-1]),
            ("oversized", {}, 200, lambda b: len(b) == 32 * faults.MIB + 1024 and b.startswith(BODY_BYTES)
             and not b[len(BODY_BYTES):].strip()),
            ("gzip_bomb", {"size": 3 * faults.MIB}, 200,
             lambda b: len(b) < 100_000 and gzip.decompress(b) == BODY_BYTES + b" " * (3 * faults.MIB - len(BODY_BYTES))),
            ("trickle", {"trickle_bytes": 4, "trickle_seconds": 0.2}, 200, lambda b: b == BODY_BYTES),
            ("redirect_loop", {}, 302, lambda b: b == b""),
        ]
        types = {"wrong_content_type": "text/plain", "malformed_json": "application/json",
                 "gzip_bomb": "application/json"}
        for fault, extra, status, check in cases:
            with self.subTest(fault=fault):
                got_status, headers, body = self.fault(fault, **extra)
                self.assertEqual(got_status, status)
                self.assertTrue(check(body), body[:200])
                if fault in types:
                    self.assertEqual(headers["Content-Type"], types[fault])
                if fault == "gzip_bomb":
                    self.assertEqual(headers["Content-Encoding"], "gzip")
                if fault == "redirect_loop":
                    self.assertEqual(headers["Location"], "/f/")

    def test_head_gets_the_broken_length_without_body(self):
        status, headers, body = self.fault("oversized", verb="HEAD", method=["HEAD"])
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["Content-Length"], str(32 * faults.MIB + 1024))

    def test_cut_answers_end_before_the_announced_length(self):
        for fault in ("drop_mid_body", "stall"):
            with self.subTest(fault=fault):
                with self.assertRaises(http.client.IncompleteRead) as cut:
                    self.fault(fault, stall_seconds=0.3)
                self.assertEqual(cut.exception.partial, BODY_BYTES[:len(BODY_BYTES) // 2])

    def test_redirects_point_at_the_recording_listeners(self):
        ports = self.ports()
        expected = {"redirect_plain": (302, "http", "plain"), "refused": (307, "https", "refused"),
                    "tls_untrusted": (307, "https", "untrusted"), "tls_expired": (307, "https", "expired"),
                    "tls_wrong_host": (307, "https", "wrong_host")}
        for fault, (status, scheme, listener) in expected.items():
            with self.subTest(fault=fault):
                got, headers, _ = self.fault(fault)
                self.assertEqual(got, status)
                self.assertEqual(headers["Location"], f"{scheme}://127.0.0.1:{ports[listener]}/f/")
        self.assertEqual(self.connections(), [])

    def test_refusing_port_refuses(self):
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.ports()["refused"]), timeout=5)

    def test_plain_listener_records_every_connection(self):
        with socket.create_connection(("127.0.0.1", self.ports()["plain"]), timeout=5) as s:
            s.sendall(b"GET /f/ HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(10)
        self.wait_for_connections(1)
        entry = self.connections()[0]
        self.assertEqual((entry["listener"], entry["request"]), ("plain", "GET /f/ HTTP/1.1"))

    def test_bad_certificate_listeners_fail_verification_and_record_unverified_clients(self):
        ports = self.ports()
        verifying = ssl.create_default_context(cafile=self.ready["ca"])
        for kind in faults.TLS_LISTENERS:
            with self.subTest(kind=kind):
                with self.assertRaises(ssl.SSLCertVerificationError):
                    with socket.create_connection(("127.0.0.1", ports[kind]), timeout=5) as raw:
                        verifying.wrap_socket(raw, server_hostname="127.0.0.1")
        self.wait_for_connections(3)
        self.assertFalse(any(c["handshake"] for c in self.connections()))
        # A client that does not verify completes the handshake, and that is seen.
        careless = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        careless.check_hostname = False
        careless.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", ports["expired"]), timeout=5) as raw:
            with careless.wrap_socket(raw) as tls:
                tls.sendall(b"GET /f/ HTTP/1.1\r\n\r\n")
                tls.recv(10)
        self.wait_for_connections(4)
        self.assertEqual([c["listener"] for c in self.connections() if c["handshake"]], ["expired"])

    def test_issued_certificates_are_recorded(self):
        key = os.path.join(self.dir, "machine.key")
        pki.write_file(key, pki.key_pem(pki.make_key("ec")))
        self.write_routes([{"path": "/c/", "action": "issue_cert", "key_file": key, "fault": "trickle",
                            "trickle_seconds": 0}])
        status, _, body = self.request("GET", "/c/")
        self.assertEqual(status, 200)
        with open(os.path.join(self.dir, "issued.jsonl")) as f:
            self.assertEqual([json.loads(line) for line in f], [json.loads(body)])

    def wait_for_connections(self, count):
        deadline = time.monotonic() + 10
        while len(self.connections()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(len(self.connections()), count)


if __name__ == "__main__":
    unittest.main()
