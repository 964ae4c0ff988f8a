#!/usr/bin/python3
"""Fake backend for the end-to-end tests and the demo: one HTTPS server on
127.0.0.1 standing in for the backend API, the update download endpoint and
the error-tracking service. Answers are scripted by WORKDIR/routes.json (read
again on every request); every request is appended to WORKDIR/requests.jsonl.
See README.md in this folder for the formats.

  fake_backend.py --dir WORKDIR [--client-cert none|optional|required] [--demo ...]
"""
import argparse
import base64
import datetime
import gzip
import io
import json
import os
import re
import signal
import socketserver
import ssl
import sys
import threading
import time
import traceback
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults  # noqa: E402
import pki  # noqa: E402

CLIENT_CERT_MODES = {"none": ssl.CERT_NONE, "optional": ssl.CERT_OPTIONAL, "required": ssl.CERT_REQUIRED}
# X509_V_FLAG_NO_CHECK_TIME: the ssl module has no name for it.
VERIFY_NO_CHECK_TIME = 0x200000
COPY_CHUNK = 64 * 1024


def _as_list(value):
    return [value] if isinstance(value, str) else list(value)


def rule_matches(rule, method, path):
    if "method" in rule and method not in [m.upper() for m in _as_list(rule["method"])]:
        return False
    if "path" in rule and path != rule["path"]:
        return False
    if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
        return False
    if "path_regex" in rule and not re.fullmatch(rule["path_regex"], path):
        return False
    return True


class Routes:
    """The rules of routes.json followed by built-in rules. Use counts (for "times")
    start again whenever routes.json changes."""

    def __init__(self, path, builtin=()):
        self.path = path
        self.builtin = list(builtin)
        self._lock = threading.Lock()
        self._content = b"[]"
        self._rules = []
        self._used = {}

    def _file_rules(self):
        try:
            with open(self.path, "rb") as f:
                content = f.read()
        except FileNotFoundError:
            content = b"[]"
        if content != self._content:
            rules = json.loads(content)
            if not isinstance(rules, list) or not all(isinstance(r, dict) for r in rules):
                raise ValueError("routes.json must hold a list of objects")
            self._content, self._rules, self._used = content, rules, {}
        return self._rules

    def match(self, method, path):
        """The first rule that matches and is not used up, or None; ValueError on a bad routes.json."""
        with self._lock:
            for index, rule in enumerate(self._file_rules() + self.builtin):
                if not rule_matches(rule, method, path):
                    continue
                used = self._used.get(index, 0)
                if "times" in rule and used >= int(rule["times"]):
                    continue
                self._used[index] = used + 1
                return rule
        return None


def decode_content(body, encoding):
    """The body with its Content-Encoding (gzip or deflate) undone; as sent when that fails."""
    encoding = (encoding or "").strip().lower()
    try:
        if encoding in ("gzip", "x-gzip"):
            return gzip.decompress(body)
        if encoding == "deflate":
            try:
                return zlib.decompress(body)
            except zlib.error:
                return zlib.decompress(body, -zlib.MAX_WBITS)
    except (OSError, EOFError, zlib.error):
        pass
    return body


def sentry_event_id(text):
    """event_id of a store body (one JSON object) or of an envelope (its header line)."""
    for candidate in (text, text.split("\n", 1)[0]):
        try:
            value = json.loads(candidate)
        except ValueError:
            continue
        if isinstance(value, dict) and isinstance(value.get("event_id"), str):
            return value["event_id"]
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 120
    # Answers leave at once, as from a production web server (nginx's
    # tcp_nodelay): otherwise the second write of an answer on a kept-alive
    # connection waits for the client's delayed acknowledgement (40 ms).
    disable_nagle_algorithm = True

    def setup(self):
        # The handshake runs here, on the connection's own thread, not in the accept loop.
        self.request.settimeout(self.timeout)
        self.tls_ok = True
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self.tls_ok = False
            self.server.note(f"TLS handshake with {self.client_address[0]} failed: {error}")
        super().setup()

    def handle(self):
        if self.tls_ok:
            super().handle()

    def log_message(self, format, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").strip().lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _client_cert(self):
        der = self.request.getpeercert(binary_form=True)
        if der is None:
            return None
        return x509.load_der_x509_certificate(der)

    def _record(self, path, query, body, cert):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        entry = {"method": self.command, "path": path, "query": query, "headers": headers}
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_b64"] = base64.b64encode(body).decode("ascii")
        entry.update({"client_cert_verified": cert is not None,
                      "client_cert_cn": pki.common_name(cert) if cert is not None else None,
                      "time": time.time(), "http_version": self.request_version,
                      "client_port": self.client_address[1]})
        self.server.record(entry)

    def serve(self):
        body = decode_content(self._read_body(), self.headers.get("Content-Encoding"))
        path, _, query = self.path.partition("?")
        cert = self._client_cert()
        self._record(path, query, body, cert)
        try:
            rule = self.server.routes.match(self.command, path)
        except ValueError as error:
            self.server.note(f"bad routes.json: {error}")
            return self._send_text(500, f"bad routes.json: {error}\n")
        if rule is None:
            if self.command == "POST" and path.startswith("/api/"):
                event_id = sentry_event_id(body.decode("utf-8", "replace")) or uuid.uuid4().hex
                return self._send_rule({"body_json": {"id": event_id}})
            return self._send_text(404, f"no route for {self.command} {path}\n")
        if "dir" in rule:
            # A static file tree, as a plain web server serves it: the path names a file under the directory.
            root = os.path.realpath(os.path.join(self.server.workdir, rule["dir"]))
            target = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not target.startswith(root + os.sep) or not os.path.isfile(target):
                return self._send_text(404, f"no file for {path}\n")
            rule = dict(rule, body_file=target)
        if rule.get("require_client_cert") and cert is None:
            return self._send_text(403, "client certificate required\n")
        action = rule.get("action", "answer")
        if action == "issue_cert":
            try:
                rule = dict(rule, body_json=self.server.certificate_answer(rule, cert))
            except (ValueError, OSError) as error:
                self.server.note(f"issue_cert: {error}")
                return self._send_text(500, f"issue_cert: {error}\n")
            action = "answer"
        if "fault" in rule:
            return self.server.faults.answer(self, rule, lambda: self._rule_bytes(rule))
        if action == "drop":
            self.close_connection = True
        elif action == "stall":
            self.server.stopping.wait(float(rule.get("stall_seconds", 30)))
            self.close_connection = True
        elif action == "answer":
            self._send_rule(rule)
        else:
            self._send_text(500, f"unknown action {action!r}\n")

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = serve

    def _send_text(self, status, text):
        self._send_rule({"status": status, "body": text})

    def _rule_content(self, rule):
        """The rule's answer headers (with the default Content-Type) and an open body with its length."""
        headers = dict(rule.get("headers") or {})
        if "body_json" in rule:
            headers.setdefault("Content-Type", "application/json")
            data = json.dumps(rule["body_json"], separators=(",", ":")).encode("utf-8")
        elif "body_file" in rule:
            headers.setdefault("Content-Type", "application/octet-stream")
            source = open(os.path.join(self.server.workdir, rule["body_file"]), "rb")
            return headers, source, os.fstat(source.fileno()).st_size
        else:
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
            data = str(rule.get("body", "")).encode("utf-8")
        return headers, io.BytesIO(data), len(data)

    def _rule_bytes(self, rule):
        headers, source, _ = self._rule_content(rule)
        with source:
            return headers, source.read()

    def _send_rule(self, rule):
        try:
            headers, source, length = self._rule_content(rule)
        except OSError as error:
            self.server.note(f"body_file: {error}")
            return self._send_text(500, f"body_file: {error}\n")
        with source:
            self._send(int(rule.get("status", 200)), rule.get("reason"), headers, source, length,
                       bool(rule.get("omit_content_length")), rule.get("short_body"))

    def _send(self, status, reason, headers, source, length, omit_length, short_body):
        own_length = any(name.lower() == "content-length" for name in headers)
        # Whenever the body may not match the length announced, the connection cannot be reused.
        if omit_length or own_length or short_body is not None:
            self.close_connection = True
        if any(name.lower() == "date" for name in headers):
            # The rule's own Date: a backend whose clock is off.
            self.log_request(status)
            self.send_response_only(status, reason)
        else:
            self.send_response(status, reason)
        for name, value in headers.items():
            if value is not None:
                self.send_header(name, str(value))
        if not omit_length and not own_length:
            self.send_header("Content-Length", str(length))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        remaining = length if short_body is None else min(int(short_body), length)
        while remaining > 0:
            chunk = source.read(min(COPY_CHUNK, remaining))
            if not chunk:
                break
            self.wfile.write(chunk)
            remaining -= len(chunk)


class FakeBackend(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, workdir, client_cert="optional", check_cert_dates=False, port=0):
        self.workdir = os.path.abspath(workdir)
        self.pki = pki.ensure_pki(os.path.join(self.workdir, "pki"))
        self.routes = Routes(os.path.join(self.workdir, "routes.json"))
        self.stopping = threading.Event()
        self._record_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.pki["server_pem"], self.pki["server_key"])
        context.set_alpn_protocols(["http/1.1"])
        context.verify_mode = CLIENT_CERT_MODES[client_cert]
        if context.verify_mode != ssl.CERT_NONE:
            context.load_verify_locations(self.pki["ca_pem"])
            if not check_cert_dates:
                context.verify_flags |= VERIFY_NO_CHECK_TIME
        self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.faults = faults.FaultListeners(self.workdir, self.pki["ca_pem"], self.pki["ca_key"])
        self.port = self.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"

    def server_close(self):
        # Also called by the base class when binding fails, before the faults exist.
        if hasattr(self, "faults"):
            self.faults.close()
        super().server_close()

    def server_bind(self):
        # Skips the reverse name lookup of HTTPServer.server_bind.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def record(self, entry, name="requests.jsonl"):
        line = json.dumps(entry) + "\n"
        with self._record_lock, open(os.path.join(self.workdir, name), "a") as f:
            f.write(line)
            f.flush()

    def note(self, text):
        """Diagnostics go to a file: a test that never reads our stderr must not block us."""
        stamp = datetime.datetime.now().isoformat(timespec="milliseconds")
        with self._record_lock, open(os.path.join(self.workdir, "backend.log"), "a") as f:
            f.write(f"{stamp} {text}\n")

    def handle_error(self, request, client_address):
        self.note("".join(traceback.format_exception(*sys.exc_info())).rstrip())

    def certificate_answer(self, rule, client_cert):
        """An agent certificate answer, for the key in rule["key_file"] or else the client's key."""
        ca_cert, ca_key = pki.load_ca(os.path.dirname(self.pki["ca_pem"]))
        if "key_file" in rule:
            public_key = pki.load_public_key(os.path.join(self.workdir, rule["key_file"]))
        elif client_cert is not None:
            public_key = client_cert.public_key()
        else:
            raise ValueError("issue_cert needs key_file or a client certificate")
        default_cn = pki.common_name(client_cert) if client_cert is not None else "12345"
        not_before = pki.parse_time(str(rule.get("not_before", -3600)))
        not_after = not_before + datetime.timedelta(seconds=int(rule.get("valid_seconds", 190 * 86400)))
        cert = pki.issue_machine_cert(ca_cert, ca_key, public_key, rule.get("cn", default_cn),
                                      not_before, not_after)
        chain = pki.cert_pem(ca_cert).decode("ascii")
        answer = {"certificate_id": format(cert.serial_number, "x"), "full_ca_chain": chain,
                  "certificate": pki.cert_pem(cert).decode("ascii"), "ca": chain, "server": ""}
        self.record(answer, "issued.jsonl")
        return answer

    def write_ready(self):
        ready = {"port": self.port, "url": self.url, "ca": self.pki["ca_pem"], "pid": os.getpid()}
        pki.write_file(os.path.join(self.workdir, "ready.json"), json.dumps(ready).encode("utf-8"))


def demo_rules(url, machine_key=None, cn="12345", update_dir=None):
    """Answers for a whole enrolment and enabled pass, so the demo needs no routes.json."""
    agent = r"/agent/agent/[^/]+"
    conf = {"machine_id": "demo-machine", "corvanta_id": int(cn) if cn.isdigit() else 0, "enabled": True,
            "agent_channel": "beta", "submit_startup_minute": 60,
            "active_modules": [{"name": "hello-world", "description": "sample module",
                                "config_url": f"{url}/modules/hello-world/"}]}
    rules = [{"method": "GET", "path_regex": agent + "/enabled/", "body_json": {"enabled": True}}]
    if machine_key:
        rules.append({"method": "GET", "path_regex": agent + "/certs/latest/", "action": "issue_cert",
                      "key_file": os.path.abspath(machine_key), "cn": cn})
    rules += [
        {"method": "GET", "path": "/agent/agent/cert_renew/", "action": "issue_cert", "require_client_cert": True},
        {"method": "GET", "path": "/agent/agent/conf/", "require_client_cert": True, "body_json": conf},
        {"method": "GET", "path": "/modules/hello-world/", "require_client_cert": True,
         "body_json": {"data": {"message": "Hello from the fake backend"}}},
        {"method": "POST", "path_regex": agent + "/log/", "body_json": {}},
        {"method": "PUT", "path_regex": agent + "/startupinfo/linux/", "body_json": {}},
    ]
    if update_dir:
        # Releases published with scripts/release.sh: TARGET_DIR/linux/tovakagent/<channel>/...
        rules.append({"method": ["GET", "HEAD"], "path_prefix": "/linux/tovakagent/",
                      "dir": os.path.abspath(update_dir)})
    return rules


# ---- Demo story: every module active, a real td-agent configuration ----------
# Used by scripts/demo.sh (--demo-story): answers placed before those of
# demo_rules, so the configuration lists all six modules and the log
# forwarder and system monitor get real base64+zlib texts.

DEMO_TD_AGENT_CONF = """<source>
  @type tail
  path /var/log/syslog
  pos_file /var/log/td-agent/syslog.pos
  tag host.syslog
  <parse>
    @type syslog
  </parse>
</source>
<match host.**>
  @type forward
  <server>
    host logs.tovakagent.invalid
    port 24224
  </server>
</match>
"""
DEMO_SYSTEM_MONITOR_CONF = "checks:\n  - disk: / 90%\n  - load: 4.0\n"
DEMO_MODULES = ("hello-world", "marvolin-agent", "system-monitor", "nsclient", "pmd", "winrm")


def packed_text(text):
    """A configuration text as the backend stores it: zlib, then base64."""
    return base64.b64encode(zlib.compress(text.encode("utf-8"))).decode("ascii")


def demo_story_rules(url, cn="12345"):
    conf = {"machine_id": "demo-machine", "corvanta_id": int(cn) if cn.isdigit() else 0, "enabled": True,
            "agent_channel": "beta", "submit_startup_minute": 60,
            "active_modules": [{"name": name, "description": f"{name} module",
                                "config_url": f"{url}/modules/{name}/"} for name in DEMO_MODULES]}
    settings = {"hello-world": {"message": "Hello from the fake backend"},
                "marvolin-agent": {"tdagentconf": packed_text(DEMO_TD_AGENT_CONF)},
                "system-monitor": {"systemmonitorconf": packed_text(DEMO_SYSTEM_MONITOR_CONF)}}
    rules = [{"method": "GET", "path": "/agent/agent/conf/", "require_client_cert": True, "body_json": conf}]
    rules += [{"method": "GET", "path": f"/modules/{name}/", "require_client_cert": True,
               "body_json": {"data": settings.get(name, {})}} for name in DEMO_MODULES]
    return rules

# ---- End of the demo story ----------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description="Fake HTTPS backend for tests and the demo.")
    parser.add_argument("--dir", required=True, help="working directory (pki/, routes.json, requests.jsonl, ready.json)")
    parser.add_argument("--client-cert", choices=sorted(CLIENT_CERT_MODES), default="optional",
                        help="ask for a client certificate signed by the test CA (default optional)")
    parser.add_argument("--check-cert-dates", action="store_true",
                        help="refuse client certificates outside their validity (default: dates ignored)")
    parser.add_argument("--port", type=int, default=0, help="default: an ephemeral port")
    parser.add_argument("--demo", action="store_true", help="answer a whole agent pass without routes.json")
    parser.add_argument("--machine-key", help="demo: key file the enrolment certificate is issued for")
    parser.add_argument("--demo-cn", default="12345", help="demo: common name of issued certificates")
    parser.add_argument("--update-dir", help="demo: serve the releases published into this directory "
                        "with scripts/release.sh under /linux/tovakagent/")
    parser.add_argument("--demo-story", action="store_true",
                        help="demo: all six modules active, with real td-agent and system-monitor texts")
    args = parser.parse_args(argv)

    ready_path = os.path.join(args.dir, "ready.json")
    try:
        os.makedirs(args.dir, exist_ok=True)
        if os.path.exists(ready_path):
            os.remove(ready_path)
        server = FakeBackend(args.dir, args.client_cert, args.check_cert_dates, args.port)
    except OSError as err:
        # A file names what could not be made or read (the directory, the PKI); none: the port.
        if err.filename:
            print(f"fake_backend: cannot start in {args.dir}: {err.filename}: {err.strerror or err}", file=sys.stderr)
        else:
            print(f"fake_backend: cannot listen on 127.0.0.1:{args.port}: {err.strerror or err}", file=sys.stderr)
        return 1
    if args.demo:
        server.routes.builtin = demo_rules(server.url, args.machine_key, args.demo_cn, args.update_dir)
        if args.demo_story:
            server.routes.builtin = demo_story_rules(server.url, args.demo_cn) + server.routes.builtin

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.write_ready()
    while not stop.wait(0.5):
        pass
    server.stopping.set()
    server.shutdown()
    server.server_close()
    os.remove(ready_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
