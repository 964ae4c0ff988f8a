"""Tests of the fake backend and the test PKI. Run:
/usr/bin/python3 -m unittest discover -s testing
"""
import base64
import datetime
import gzip
import http.client
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_backend  # noqa: E402
import pki  # noqa: E402

PYTHON = "/usr/bin/python3"


def public_der(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


class FakeBackendTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-backend-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.process = subprocess.Popen([PYTHON, os.path.join(HERE, "fake_backend.py"), "--dir", self.dir],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = os.path.join(self.dir, "ready.json")
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(self.process.poll(), "fake backend exited early")
            self.assertLess(time.monotonic(), deadline, "fake backend did not get ready")
            time.sleep(0.05)
        with open(ready) as f:
            self.ready = json.load(f)

    def tearDown(self):
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=30), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ready.json")))

    def write_routes(self, rules):
        with open(os.path.join(self.dir, "routes.json"), "w") as f:
            json.dump(rules, f)

    def requests(self):
        with open(os.path.join(self.dir, "requests.jsonl")) as f:
            return [json.loads(line) for line in f]

    def machine_cert(self, key_type="ec", cn="12345", not_before="-3600", valid_seconds=86400):
        cert, key = (os.path.join(self.dir, f"{key_type}-{cn}.{ext}") for ext in ("pem", "key"))
        subprocess.run([PYTHON, os.path.join(HERE, "pki.py"), "machine", os.path.join(self.dir, "pki"),
                        "--cn", cn, "--key-type", key_type, f"--not-before={not_before}",
                        "--valid-seconds", str(valid_seconds), "--with-chain", "--out-cert", cert, "--out-key", key],
                       check=True)
        return cert, key

    def request(self, method, path, body=None, headers=None, cert=None):
        context = ssl.create_default_context(cafile=self.ready["ca"])
        if cert:
            context.load_cert_chain(*cert)
        connection = http.client.HTTPSConnection("127.0.0.1", self.ready["port"], context=context, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            connection.close()

    def test_busy_port_is_reported_not_hidden(self):
        other = tempfile.mkdtemp(prefix="fake-backend-")
        self.addCleanup(shutil.rmtree, other, True)
        second = subprocess.run([PYTHON, os.path.join(HERE, "fake_backend.py"), "--dir", other,
                                 "--port", str(self.ready["port"])], capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertIn(f"fake_backend: cannot listen on 127.0.0.1:{self.ready['port']}: ", second.stderr)
        self.assertNotIn("Traceback", second.stderr)
        self.assertFalse(os.path.exists(os.path.join(other, "ready.json")))

    def test_a_directory_it_cannot_make_is_reported_not_hidden(self):
        blocker = os.path.join(self.dir, "a-file")
        open(blocker, "w").close()
        second = subprocess.run([PYTHON, os.path.join(HERE, "fake_backend.py"), "--dir", os.path.join(blocker, "sub")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 1)
        self.assertIn(f"fake_backend: cannot start in {blocker}/sub: ", second.stderr)
        self.assertNotIn("Traceback", second.stderr)

    def test_scripted_answer_and_request_record(self):
        self.write_routes([{"method": "POST", "path_prefix": "/agent/agent/", "status": 201,
                            "headers": {"X-Extra": "yes"}, "body_json": {"ok": True}}])
        status, headers, body = self.request("POST", "/agent/agent/m%2F1/log/?a=1", body=b'{"UUID":"u"}',
                                             headers={"TovakAgent-MachineID": "m/1"})
        self.assertEqual((status, headers["Content-Type"], headers["X-Extra"], body),
                         (201, "application/json", "yes", b'{"ok":true}'))
        self.assertEqual(self.request("GET", "/agent/agent/m%2F1/log/")[0], 404)

        first, second = self.requests()
        self.assertEqual({k: first[k] for k in ("method", "path", "query", "body", "http_version",
                                                 "client_cert_verified", "client_cert_cn")},
                         {"method": "POST", "path": "/agent/agent/m%2F1/log/", "query": "a=1", "body": '{"UUID":"u"}',
                          "http_version": "HTTP/1.1", "client_cert_verified": False, "client_cert_cn": None})
        self.assertEqual(first["headers"]["TovakAgent-MachineID"], "m/1")
        self.assertIsInstance(first["time"], float)
        self.assertEqual(second["method"], "GET")

    def test_times_limits_a_rule_until_routes_change(self):
        rules = [{"path": "/x", "times": 2, "status": 503, "body": "busy"}, {"path": "/x", "body": "fine"}]
        self.write_routes(rules)
        self.assertEqual([self.request("GET", "/x")[0] for _ in range(3)], [503, 503, 200])
        rules[1]["body"] = "changed"
        self.write_routes(rules)
        self.assertEqual([self.request("GET", "/x")[2] for _ in range(3)], [b"busy", b"busy", b"changed"])

    def test_drop_closes_without_answer(self):
        self.write_routes([{"path": "/gone", "action": "drop"}])
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            self.request("GET", "/gone")
        self.assertEqual(self.requests()[0]["path"], "/gone")

    def test_route_requiring_client_certificate(self):
        self.write_routes([{"path": "/agent/agent/conf/", "require_client_cert": True, "body": "conf"}])
        cases = [
            (None, 403, False, None),
            (self.machine_cert("ec", "12345"), 200, True, "12345"),
            (self.machine_cert("ed25519", "ed"), 200, True, "ed"),
            # Validity dates are not checked unless --check-cert-dates is given.
            (self.machine_cert("rsa", "old", not_before="-864000", valid_seconds=3600), 200, True, "old"),
        ]
        for cert, status, verified, cn in cases:
            self.assertEqual(self.request("GET", "/agent/agent/conf/", cert=cert)[0], status)
        self.assertEqual([(r["client_cert_verified"], r["client_cert_cn"]) for r in self.requests()],
                         [(verified, cn) for _, _, verified, cn in cases])

    def test_update_file_head_get_and_broken_lengths(self):
        program = os.urandom(100_000)
        with open(os.path.join(self.dir, "program.bin"), "wb") as f:
            f.write(program)
        self.write_routes([
            {"method": ["HEAD", "GET"], "path": "/prog", "body_file": "program.bin"},
            {"method": "HEAD", "path": "/nolength", "omit_content_length": True, "body": "abc"},
            {"method": "GET", "path": "/short", "body_file": "program.bin", "short_body": 10},
        ])
        status, headers, body = self.request("HEAD", "/prog")
        self.assertEqual((status, headers["Content-Length"], body), (200, "100000", b""))
        self.assertEqual(self.request("GET", "/prog")[2], program)
        self.assertNotIn("Content-Length", self.request("HEAD", "/nolength")[1])
        with self.assertRaises(http.client.IncompleteRead) as cut:
            self.request("GET", "/short")
        self.assertEqual((cut.exception.partial, cut.exception.expected), (program[:10], 100_000 - 10))

    def test_dir_serves_a_file_tree_and_nothing_outside_it(self):
        channel = os.path.join(self.dir, "releases", "linux", "tovakagent", "beta")
        os.makedirs(channel)
        with open(os.path.join(channel, "tovakagent-updater.bin.md5"), "wb") as f:
            f.write(b'{"MD5":"x"}')
        with open(os.path.join(self.dir, "secret.txt"), "wb") as f:
            f.write(b"not published")
        self.write_routes([{"method": ["HEAD", "GET"], "path_prefix": "/linux/tovakagent/", "dir": "releases"}])
        status, headers, body = self.request("HEAD", "/linux/tovakagent/beta/tovakagent-updater.bin.md5")
        self.assertEqual((status, headers["Content-Length"], body), (200, "11", b""))
        self.assertEqual(self.request("GET", "/linux/tovakagent/beta/tovakagent-updater.bin.md5")[2], b'{"MD5":"x"}')
        for path in ("/linux/tovakagent/beta/tovakagent-updater.bin", "/linux/tovakagent/beta/",
                     "/linux/tovakagent/../../secret.txt", "/linux/tovakagent/beta/../../../../secret.txt"):
            self.assertEqual(self.request("GET", path)[0], 404, path)

    def test_error_tracking_sink_decodes_gzip(self):
        envelope = '{"event_id":"0123456789abcdef0123456789abcdef"}\n{"type":"event"}\n{"message":"boom"}\n'
        status, _, body = self.request("POST", "/api/1/envelope/", body=gzip.compress(envelope.encode()),
                                       headers={"Content-Encoding": "gzip"})
        self.assertEqual((status, json.loads(body)), (200, {"id": "0123456789abcdef0123456789abcdef"}))
        binary = b"\xff\xfe\x00"
        self.request("POST", "/api/1/store/", body=binary)
        first, second = self.requests()
        self.assertEqual(first["body"], envelope)
        self.assertEqual((base64.b64decode(second["body_b64"]), "body" in second), (binary, False))

    def test_issue_cert_for_key_file_and_for_client_key(self):
        cert_path, key_path = self.machine_cert("ec", "12345")
        self.write_routes([{"path": "/latest", "action": "issue_cert", "key_file": key_path, "cn": "777",
                            "valid_seconds": 7200},
                           {"path": "/renew", "action": "issue_cert"}])
        ca = pki.load_cert(self.ready["ca"])
        with open(key_path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
        for path, cert, cn in (("/latest", None, "777"), ("/renew", (cert_path, key_path), "12345")):
            status, _, body = self.request("GET", path, cert=cert)
            answer = json.loads(body)
            issued = x509.load_pem_x509_certificate(answer["certificate"].encode())
            self.assertEqual(status, 200)
            self.assertEqual(public_der(issued.public_key()), public_der(key.public_key()))
            self.assertEqual((pki.common_name(issued), issued.issuer), (cn, ca.subject))
            self.assertEqual(answer["full_ca_chain"].encode(), pki.cert_pem(ca))
        self.assertEqual(self.request("GET", "/renew")[0], 500)


class PkiTest(unittest.TestCase):
    def test_machine_cert_for_existing_key_with_exact_dates(self):
        directory = tempfile.mkdtemp(prefix="pki-")
        self.addCleanup(shutil.rmtree, directory, True)
        pki.main(["ca", directory])
        pki.main(["machine", directory, "--cn", "", "--key-type", "rsa"])
        key_path = os.path.join(directory, "machine.key")
        out = os.path.join(directory, "renewed.pem")
        pki.main(["machine", directory, "--key", key_path, "--not-before", "2024-01-02T03:04:05",
                  "--valid-seconds", "16416000", "--out-cert", out])
        first = pki.load_cert(os.path.join(directory, "machine.pem"))
        renewed = pki.load_cert(out)
        self.assertIsNone(pki.common_name(first))
        self.assertEqual(public_der(renewed.public_key()), public_der(first.public_key()))
        start = datetime.datetime(2024, 1, 2, 3, 4, 5)
        self.assertEqual((renewed.not_valid_before, renewed.not_valid_after),
                         (start, start + datetime.timedelta(seconds=16416000)))

    def test_server_cert_names_given_names_or_loopback(self):
        directory = tempfile.mkdtemp(prefix="pki-")
        self.addCleanup(shutil.rmtree, directory, True)
        pki.main(["ca", directory])
        for args, names in (([], ["localhost", "127.0.0.1"]),
                            (["--name", "updates.gate.test", "--name", "127.0.0.1"], ["updates.gate.test", "127.0.0.1"])):
            pki.main(["server", directory] + args)
            cert = pki.load_cert(os.path.join(directory, "server.pem"))
            alt = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            self.assertEqual(alt.get_values_for_type(x509.DNSName) + [str(ip) for ip in alt.get_values_for_type(x509.IPAddress)],
                             names)


class DemoStoryTest(unittest.TestCase):
    def test_story_lists_every_module_with_packed_texts(self):
        import zlib
        rules = fake_backend.demo_story_rules("https://127.0.0.1:1", "777")
        conf = rules[0]["body_json"]
        self.assertEqual([m["name"] for m in conf["active_modules"]], list(fake_backend.DEMO_MODULES))
        self.assertEqual(conf["corvanta_id"], 777)
        by_path = {r["path"]: r["body_json"]["data"] for r in rules[1:]}
        packed = by_path["/modules/marvolin-agent/"]["tdagentconf"]
        self.assertEqual(zlib.decompress(base64.b64decode(packed)).decode(), fake_backend.DEMO_TD_AGENT_CONF)
        self.assertIn("systemmonitorconf", by_path["/modules/system-monitor/"])
        self.assertTrue(all(r.get("require_client_cert") for r in rules))


if __name__ == "__main__":
    unittest.main()
