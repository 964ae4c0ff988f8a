"""Faults that a rule of the fake backend can inject, for the fault-injection suite.

A rule with "fault" answers like the same rule without it, but broken in one way:

  drop_mid_body       Content-Length announces the whole body; half of it is sent, then the
                      connection is closed
  stall               headers and half of the body, then nothing for stall_seconds (default 30)
  trickle             the whole answer, in pieces of trickle_bytes (default 16) spread over
                      trickle_seconds (default 2)
  endless_trickle     headers without a length, then the body followed by white space for ever,
                      trickle_bytes (default 1) every trickle_seconds (default 0.5): never
                      stalls, never ends
  redirect_endless_body  302 to the same path with "redirected=1" added to the query, its body
                      white space for ever as fast as it is read; the redirected request is
                      answered as the rule says
  padded              status "status" (default 503), body: white space, "busy-", 300 "x", white space
  wrong_content_type  the body as it is, Content-Type text/plain
  malformed_json      the body without its last byte, Content-Type application/json
  oversized           the body followed by white space up to size bytes (default 32 MiB + 1 KiB)
  gzip_bomb           the same, size default 40 MiB, sent gzip-compressed (Content-Encoding gzip)
  redirect_plain      302 to the same path on the plain-HTTP listener
  redirect_loop       302 to the same path, for ever
  refused             307 to the same path on a port that refuses connections
  tls_untrusted       307 to the same path on an HTTPS listener whose certificate no trusted CA
                      signed; tls_expired: signed by the test CA but expired; tls_wrong_host:
                      signed by the test CA for another host name

The listeners these point to are started with the backend; FaultListeners writes their ports to
WORKDIR/faults/ports.json and one line per accepted connection to WORKDIR/faults/connections.jsonl:
{"listener": "plain" | "untrusted" | "expired" | "wrong_host", "handshake": bool, "request": text}.
A client that verifies its server never completes a handshake with the three TLS listeners, and
one that keeps to HTTPS never connects to the plain one.
"""
import datetime
import gzip
import json
import os
import socket
import ssl
import threading
import time

import pki

PADDED_WORD = "busy-" + "x" * 300
PADDING = "\r\n \t  "
MIB = 1024 * 1024
TLS_LISTENERS = ("untrusted", "expired", "wrong_host")


def padded_body():
    return PADDING + PADDED_WORD + PADDING


def _whitespace_padded(body, size):
    return body + b" " * max(0, size - len(body))


class FaultListeners:
    """The plain-HTTP listener, the three bad-certificate HTTPS listeners and the refusing port."""

    def __init__(self, workdir, ca_pem, ca_key):
        self.dir = os.path.join(workdir, "faults")
        os.makedirs(self.dir, exist_ok=True)
        self._lock = threading.Lock()
        self._gzip_cache = {}
        self.ports = {"plain": self._listen("plain", None)}
        for kind in TLS_LISTENERS:
            self.ports[kind] = self._listen(kind, self._tls_context(kind, ca_pem, ca_key))
        # Bound but never listening: every connection attempt is refused.
        self._refusing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._refusing.bind(("127.0.0.1", 0))
        self.ports["refused"] = self._refusing.getsockname()[1]
        pki.write_file(os.path.join(self.dir, "ports.json"), json.dumps(self.ports).encode("utf-8"))

    def _tls_context(self, kind, ca_pem, ca_key):
        now = pki.utc_now()
        if kind == "untrusted":
            cert, key = pki.create_server_cert(*pki.create_ca("Untrusted Test CA"))
        elif kind == "expired":
            cert, key = pki.create_server_cert(*pki.load_ca(os.path.dirname(ca_pem)),
                                               not_before=now - datetime.timedelta(days=30),
                                               not_after=now - datetime.timedelta(days=1))
        else:
            cert, key = pki.create_server_cert(*pki.load_ca(os.path.dirname(ca_pem)), names=("other.invalid",))
        pki.write_file(os.path.join(self.dir, kind + ".pem"), pki.cert_pem(cert))
        pki.write_file(os.path.join(self.dir, kind + ".key"), pki.key_pem(key), 0o600)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.dir, kind + ".pem"), os.path.join(self.dir, kind + ".key"))
        context.set_alpn_protocols(["http/1.1"])
        return context

    def _listen(self, name, context):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(16)
        threading.Thread(target=self._accept_loop, args=(name, sock, context), daemon=True).start()
        return sock.getsockname()[1]

    def _accept_loop(self, name, sock, context):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_one, args=(name, conn, context), daemon=True).start()

    def _serve_one(self, name, conn, context):
        """Record the connection and what it sent first; answer nothing."""
        entry = {"listener": name, "handshake": context is None, "request": ""}
        conn.settimeout(5)
        try:
            if context is not None:
                conn = context.wrap_socket(conn, server_side=True)
                entry["handshake"] = True
            entry["request"] = conn.recv(4096).decode("latin-1").split("\r\n", 1)[0]
        except (OSError, ssl.SSLError) as error:
            entry["error"] = str(error)
        finally:
            conn.close()
        self._record(entry)

    def _record(self, entry):
        entry["time"] = time.time()
        with self._lock, open(os.path.join(self.dir, "connections.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _gzip(self, body, size):
        key = (body, size)
        with self._lock:
            if key not in self._gzip_cache:
                self._gzip_cache[key] = gzip.compress(_whitespace_padded(body, size), compresslevel=9)
            return self._gzip_cache[key]

    def _location(self, handler, scheme, port):
        return f"{scheme}://127.0.0.1:{port}{handler.path}"

    def answer(self, handler, rule, content):
        """Answers handler's request as rule["fault"] says; content() gives the rule's normal
        (headers, body bytes)."""
        fault = rule["fault"]
        redirects = {"redirect_plain": (302, "http", "plain"), "refused": (307, "https", "refused"),
                     "tls_untrusted": (307, "https", "untrusted"), "tls_expired": (307, "https", "expired"),
                     "tls_wrong_host": (307, "https", "wrong_host")}
        if fault in redirects:
            status, scheme, listener = redirects[fault]
            return self._send(handler, status, {"Location": self._location(handler, scheme, self.ports[listener])}, b"")
        if fault == "redirect_loop":
            return self._send(handler, 302, {"Location": handler.path}, b"")
        if fault == "redirect_endless_body" and "redirected=1" not in handler.path.partition("?")[2]:
            sep = "&" if "?" in handler.path else "?"
            return self._send_endless(handler, 302, {"Location": handler.path + sep + "redirected=1"}, b"",
                                      piece=64 * 1024, pause=0.0)
        if fault == "padded":
            return self._send(handler, int(rule.get("status", 503)),
                              {"Content-Type": "text/plain; charset=utf-8"}, padded_body().encode("utf-8"))
        headers, body = content()
        status = int(rule.get("status", 200))
        if fault == "drop_mid_body":
            return self._send(handler, status, headers, body, sent=len(body) // 2)
        if fault == "stall":
            return self._send(handler, status, headers, body, sent=len(body) // 2,
                              stall=float(rule.get("stall_seconds", 30)))
        if fault == "trickle":
            return self._send(handler, status, headers, body, piece=int(rule.get("trickle_bytes", 16)),
                              spread=float(rule.get("trickle_seconds", 2)))
        if fault == "endless_trickle":
            return self._send_endless(handler, status, headers, body, piece=int(rule.get("trickle_bytes", 1)),
                                      pause=float(rule.get("trickle_seconds", 0.5)))
        if fault == "redirect_endless_body":
            return self._send(handler, status, headers, body)
        if fault == "wrong_content_type":
            return self._send(handler, status, dict(headers, **{"Content-Type": "text/plain"}), body)
        if fault == "malformed_json":
            return self._send(handler, status, dict(headers, **{"Content-Type": "application/json"}), body[:-1])
        if fault == "oversized":
            size = int(rule.get("size", 32 * MIB + 1024))
            return self._send(handler, status, headers, _whitespace_padded(body, size))
        if fault == "gzip_bomb":
            compressed = self._gzip(body, int(rule.get("size", 40 * MIB)))
            return self._send(handler, status, dict(headers, **{"Content-Encoding": "gzip"}), compressed)
        return self._send(handler, 500, {"Content-Type": "text/plain"}, f"unknown fault {fault!r}\n".encode())

    def _send(self, handler, status, headers, body, sent=None, stall=0.0, piece=0, spread=0.0):
        handler.close_connection = True
        handler.send_response(status)
        for name, value in headers.items():
            if value is not None and name.lower() != "content-length":
                handler.send_header(name, str(value))
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        if handler.command == "HEAD":
            return
        data = body if sent is None else body[:sent]
        if piece > 0:
            pieces = [data[i:i + piece] for i in range(0, len(data), piece)] or [b""]
            pause = spread / len(pieces)
            for part in pieces:
                handler.wfile.write(part)
                handler.wfile.flush()
                if handler.server.stopping.wait(pause):
                    return
            return
        handler.wfile.write(data)
        handler.wfile.flush()
        if stall > 0:
            handler.server.stopping.wait(stall)

    def _send_endless(self, handler, status, headers, body, piece, pause):
        """Headers without a length, the body, then white space until the client goes or the
        server stops."""
        handler.close_connection = True
        handler.send_response(status)
        for name, value in headers.items():
            if value is not None and name.lower() != "content-length":
                handler.send_header(name, str(value))
        handler.send_header("Connection", "close")
        handler.end_headers()
        if handler.command == "HEAD":
            return
        data = body
        try:
            while not handler.server.stopping.is_set():
                if len(data) < piece:
                    data += b" " * piece
                handler.wfile.write(data[:piece])
                handler.wfile.flush()
                data = data[piece:]
                if pause > 0 and handler.server.stopping.wait(pause):
                    return
        except OSError:
            return  # the client gave up: what is wanted

    def close(self):
        self._refusing.close()
