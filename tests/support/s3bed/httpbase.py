"""HTTP/1.1 machinery shared by the S3 test bed and the fault server.

Both servers are threaded, keep connections alive, read request bodies with a
Content-Length or chunked framing, and can misbehave on purpose: reset the
connection, stall, close before the declared length, or switch a response to
chunked framing. Misbehaviour is described by fault rules (plain JSON objects)
kept in a FaultBook; every request is recorded in a RequestLog so that tests can
assert on what reached the server.
"""

import contextlib
import hashlib
import json
import os
import re
import signal
import socket
import socketserver
import struct
import sys
import tempfile
import threading
import time
import traceback
from email.utils import formatdate
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler

COPY_BLOCK = 1 << 20
SPOOL_IN_MEMORY = 8 << 20
# Bodies up to this size are read before an early answer, so a client still
# sending (a multipart part, say) gets the answer rather than a reset.
DRAIN_BEFORE_ANSWER = 64 << 20
LOG_LIMIT = 100_000
OWN_HOSTS = ("127.0.0.1", "localhost", "[::1]", "::1")

VERBOSE = False

# Fault actions. "respond" answers a fixed status and body; "error200" answers
# 200 with an S3 <Error> document; "redirect" (fault server) answers a 3xx with
# a Location. The others change how the response that would otherwise be sent
# reaches the client: "reset" (RST, at once or after `after_bytes` body bytes),
# "stall" (sleep `seconds` before the status line, or after `after_bytes`),
# "hold" (keep the request waiting before anything is read or answered until
# the test releases the held requests, or for at most `seconds` when given),
# "truncate" (declare the whole length, send `after_bytes`, default half, and
# close) and "chunked" (drop Content-Length, send chunked).
ACTIONS = ("respond", "error200", "redirect", "reset", "stall", "hold", "truncate", "chunked")
_RULE_KEYS = {
    "method", "path", "query", "action", "status", "body", "body_size", "content_type",
    "headers", "code", "message", "seconds", "after_bytes", "location", "times", "persistent",
}

HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
    "trailer", "trailers", "transfer-encoding", "upgrade", "expect", "content-length", "host",
}


def log(message):
    sys.stderr.write(f"[{os.path.basename(sys.argv[0])}] {message}\n")
    sys.stderr.flush()


class RuleError(ValueError):
    pass


def validate_rule(raw, match_fields=True):
    """Checks one rule object and returns a normalised copy (regexes compiled)."""
    if not isinstance(raw, dict):
        raise RuleError("a rule must be a JSON object")
    unknown = set(raw) - _RULE_KEYS
    if unknown:
        raise RuleError(f"unknown rule keys: {sorted(unknown)}")
    rule = dict(raw)
    action = rule.setdefault("action", "respond")
    if action not in ACTIONS:
        raise RuleError(f"unknown action {action!r}")

    def want(key, types, check=None):
        value = rule.get(key)
        if value is None:
            return
        if isinstance(value, bool) and types is not bool or not isinstance(value, types):
            raise RuleError(f"{key} has the wrong type")
        if check and not check(value):
            raise RuleError(f"{key} is out of range")

    want("method", str)
    want("path", str)
    want("query", str)
    want("status", int, lambda v: 100 <= v <= 599)
    want("body", str)
    want("body_size", int, lambda v: v >= 0)
    want("content_type", str)
    want("headers", dict)
    want("code", str)
    want("message", str)
    want("seconds", (int, float), lambda v: 0 <= v <= 3600)
    want("after_bytes", int, lambda v: v >= 0)
    want("location", str)
    want("times", int, lambda v: v >= 1)
    want("persistent", bool)
    for name, value in (rule.get("headers") or {}).items():
        if not isinstance(value, str) or not re.fullmatch(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+", name):
            raise RuleError(f"bad header {name!r}")
        if "\r" in value or "\n" in value:
            raise RuleError(f"bad header value for {name!r}")
    if action == "redirect" and not rule.get("location"):
        raise RuleError("redirect needs a location")
    if action == "hold" and not match_fields:
        raise RuleError("hold needs a rule to be released through")
    try:
        rule["_path_re"] = re.compile(rule.get("path") or "")
        rule["_query_re"] = re.compile(rule.get("query") or "")
    except re.error as e:
        raise RuleError(f"bad regular expression: {e}") from None
    if not match_fields:
        for key in ("method", "path", "query", "times", "persistent"):
            rule.pop(key, None)
    return rule


def public_rule(rule):
    return {k: v for k, v in rule.items() if not k.startswith("_")}


class FaultBook:
    """Rules matched against each request; the first live match wins."""

    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._next_id = 1
        # Requests held now wait on this event; a release sets it and puts a
        # new one in its place for the requests held later.
        self._release = threading.Event()

    def add(self, raw_rules):
        rules = [validate_rule(r) for r in raw_rules]
        with self._lock:
            ids = []
            for rule in rules:
                rule["id"] = self._next_id
                self._next_id += 1
                rule["_left"] = None if rule.get("persistent") else rule.get("times", 1)
                self._rules.append(rule)
                ids.append(rule["id"])
            return ids

    def clear(self):
        with self._lock:
            self._rules = []
        # No request stays held once its rule is gone.
        self.release()

    def hold(self, seconds=None):
        """Blocks the calling request until release() (or `seconds`)."""
        with self._lock:
            released = self._release
        released.wait(seconds)

    def release(self):
        with self._lock:
            released, self._release = self._release, threading.Event()
        released.set()

    def list(self):
        with self._lock:
            out = []
            for rule in self._rules:
                item = public_rule(rule)
                item["remaining"] = rule["_left"]
                out.append(item)
            return out

    def take(self, method, path, query):
        with self._lock:
            for rule in self._rules:
                if rule.get("method") and rule["method"].upper() != method.upper():
                    continue
                if not rule["_path_re"].search(path) or not rule["_query_re"].search(query):
                    continue
                if rule["_left"] is not None:
                    rule["_left"] -= 1
                    if rule["_left"] <= 0:
                        self._rules.remove(rule)
                if rule["action"] == "hold":
                    rule = dict(rule, _hold=self.hold)
                return rule
        return None


class RequestLog:
    """Entries are dicts filled in while the request runs; readers get copies."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def add(self, entry):
        with self._lock:
            if len(self._entries) >= LOG_LIMIT:
                del self._entries[: LOG_LIMIT // 10]
            self._entries.append(entry)
        return entry

    def update(self, entry, **values):
        with self._lock:
            entry.update(values)

    def snapshot(self):
        with self._lock:
            return [dict(e) for e in self._entries]

    def clear(self):
        with self._lock:
            self._entries = []


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, handler_class, ssl_context=None, host="127.0.0.1", port=0):
        self.ssl_context = ssl_context
        super().__init__((host, port), handler_class)
        # Accepted sockets inherit this: no Nagle delay between head and body.
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    @property
    def port(self):
        return self.server_address[1]

    def handle_error(self, request, client_address):
        if VERBOSE:
            traceback.print_exc()


class ConnectionAborted(Exception):
    """Raised after a deliberate reset or close; the connection is gone."""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tolvo-test"
    sys_version = ""
    timeout = 900

    # -- connection set-up -------------------------------------------------

    def setup(self):
        context = self.server.ssl_context
        self._wrapped = False
        if context is not None:
            self.request.settimeout(30)
            self.request = context.wrap_socket(self.request, server_side=True)
            self._wrapped = True
        super().setup()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        if self._wrapped:
            try:
                self.request.close()
            except OSError:
                pass

    def log_message(self, format, *args):  # noqa: A002 - signature of the base class
        if VERBOSE:
            log(format % args)

    def parse_request(self):
        self.expect_continue = False
        self.body_state = "unread"
        return super().parse_request()

    def handle_expect_100(self):
        # The interim answer is sent only when the body is actually wanted, so
        # a request refused on its headers is answered without the body.
        self.expect_continue = True
        return True

    def handle_one_request(self):
        self.head_sent = False
        try:
            super().handle_one_request()
        except ConnectionAborted:
            self.close_connection = True
        except (ConnectionError, socket.timeout, OSError):
            self.close_connection = True
        except Exception as e:  # a fault of ours: say so loudly, answer 500 if still possible
            self.close_connection = True
            log(f"{self.command} {self.path}: {traceback.format_exc()}")
            if not self.head_sent:
                with contextlib.suppress(Exception):
                    body = error_xml("InternalError", f"test server fault: {e!r}", "TESTSERVER")
                    self.write_head(500, [("Content-Type", "application/xml"),
                                          ("Content-Length", str(len(body)))])
                    self.wfile.write(body)

    def reject_bad_framing(self):
        """Answers 400 to a body whose length cannot be known; True when it did."""
        if self.body_framing()[0] != "bad":
            return False
        self.close_connection = True
        body = error_xml("IncompleteBody", "Content-Length or Transfer-Encoding not understood",
                         "TESTSERVER")
        self.deliver(400, [("Content-Type", "application/xml")], body, None)
        return True

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def dispatch(self):
        raise NotImplementedError

    # -- request pieces ----------------------------------------------------

    @property
    def raw_path(self):
        return self.path.partition("?")[0]

    @property
    def raw_query(self):
        return self.path.partition("?")[2]

    def host_name(self):
        host = (self.headers.get("Host") or "").strip().lower()
        if host.startswith("["):
            return host[: host.find("]") + 1] if "]" in host else host
        return host.rsplit(":", 1)[0] if ":" in host else host

    def is_own_host(self):
        return self.host_name() in OWN_HOSTS

    def header_items(self):
        """(name, value) pairs as received, values decoded as UTF-8."""
        return [(k, v.encode("latin-1", "replace").decode("utf-8", "replace"))
                for k, v in self.headers.items()]

    def body_framing(self):
        te = self.headers.get("Transfer-Encoding")
        if te is not None:
            if te.strip().lower() != "chunked":
                return "bad", None
            return "chunked", None
        cl = self.headers.get("Content-Length")
        if cl is None:
            return "none", 0
        cl = cl.strip()
        if not cl.isdigit():
            return "bad", None
        return "length", int(cl)

    def has_body(self):
        framing, length = self.body_framing()
        return framing == "chunked" or (framing == "length" and length > 0)

    def iter_body(self):
        """Yields the request body as it arrives (de-chunked)."""
        framing, length = self.body_framing()
        if framing == "bad":
            raise ConnectionAborted("bad framing")
        self.body_state = "reading"
        if self.expect_continue and (framing == "chunked" or length):
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            self.expect_continue = False
        if framing == "length":
            left = length
            while left:
                chunk = self.rfile.read(min(left, COPY_BLOCK))
                if not chunk:
                    raise ConnectionAborted("client closed during the body")
                left -= len(chunk)
                yield chunk
        elif framing == "chunked":
            while True:
                line = self.rfile.readline(1024)
                if not line.endswith(b"\n"):
                    raise ConnectionAborted("bad chunk header")
                size_text = line.split(b";", 1)[0].strip()
                try:
                    size = int(size_text, 16)
                except ValueError:
                    raise ConnectionAborted("bad chunk size") from None
                if size == 0:
                    while True:
                        trailer = self.rfile.readline(8192)
                        if trailer in (b"\r\n", b"\n", b""):
                            break
                    break
                left = size
                while left:
                    chunk = self.rfile.read(min(left, COPY_BLOCK))
                    if not chunk:
                        raise ConnectionAborted("client closed during a chunk")
                    left -= len(chunk)
                    yield chunk
                if self.rfile.readline(16).strip():
                    raise ConnectionAborted("missing chunk terminator")
        self.body_state = "read"

    def spool_body(self, directory=None):
        """Reads the whole body into a spooled file; returns (file, length, sha256 hex)."""
        spool = tempfile.SpooledTemporaryFile(max_size=SPOOL_IN_MEMORY, dir=directory)
        digest = hashlib.sha256()
        length = 0
        try:
            for chunk in self.iter_body():
                digest.update(chunk)
                spool.write(chunk)
                length += len(chunk)
        except BaseException:
            spool.close()
            raise
        spool.seek(0)
        return spool, length, digest.hexdigest()

    def drain_body(self):
        """Reads and drops the body; returns (length, sha256 hex)."""
        digest = hashlib.sha256()
        length = 0
        for chunk in self.iter_body():
            digest.update(chunk)
            length += len(chunk)
        return length, digest.hexdigest()

    def settle_unread_body(self):
        """Before answering without the body: keep the connection only if safe."""
        if self.body_framing()[0] == "bad":
            self.close_connection = True
            return
        if self.body_state == "read" or not self.has_body():
            return
        if self.expect_continue:
            # The client waits for 100 Continue and will not send the body.
            self.close_connection = True
            return
        framing, length = self.body_framing()
        if framing == "length" and length <= DRAIN_BEFORE_ANSWER:
            try:
                self.drain_body()
                return
            except ConnectionAborted:
                pass
        self.close_connection = True

    # -- responses ---------------------------------------------------------

    def abort_connection(self):
        """Resets the connection (RST): SO_LINGER 0, then close every reference."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        for stream in (self.rfile, self.wfile):
            try:
                stream.close()
            except OSError:
                pass
        try:
            self.connection.close()
        except OSError:
            pass
        raise ConnectionAborted("reset")

    def early_fault(self, fault):
        """Faults that act before anything is answered or read: reset, stall, hold."""
        if not fault or fault.get("after_bytes") is not None:
            return
        if fault["action"] == "reset":
            self.abort_connection()
        if fault["action"] == "stall":
            time.sleep(float(fault.get("seconds", 0)))
        if fault["action"] == "hold":
            fault["_hold"](fault.get("seconds"))

    def write_head(self, status, headers, reason=None):
        if reason is None:
            try:
                reason = HTTPStatus(status).phrase
            except ValueError:
                reason = "Status"
        names = {k.lower() for k, _ in headers}
        lines = [f"HTTP/1.1 {status} {reason}\r\n"]
        if "date" not in names:
            lines.append(f"Date: {formatdate(usegmt=True)}\r\n")
        for k, v in headers:
            lines.append(f"{k}: {v}\r\n")
        if self.close_connection and "connection" not in names:
            lines.append("Connection: close\r\n")
        lines.append("\r\n")
        self.head_sent = True
        self.wfile.write("".join(lines).encode("latin-1", "replace"))

    def deliver(self, status, headers, body, length, fault=None, reason=None, on_status=None):
        """Sends one response, bending it as the fault says.

        body: bytes or an iterable of bytes; length: the body's length or None
        (unknown: chunked). Hop-by-hop and framing headers in `headers` are
        replaced.
        """
        if isinstance(body, (bytes, bytearray)):
            length = len(body)
            body = [bytes(body)]
        headers = [(k, v) for k, v in headers
                   if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        action = fault.get("action") if fault else None
        after = fault.get("after_bytes") if fault else None
        no_body = self.command == "HEAD" or status in (204, 304) or 100 <= status < 200

        if self.body_state != "read" and self.has_body():
            self.settle_unread_body()

        chunked = length is None or action == "chunked"
        if action in ("truncate", "reset", "chunked"):
            self.close_connection = self.close_connection or action != "chunked"
        if chunked and not no_body:
            headers.append(("Transfer-Encoding", "chunked"))
        elif length is not None:
            headers.append(("Content-Length", str(length)))

        if on_status:
            on_status(status)
        self.write_head(status, headers, reason)
        if no_body:
            return

        stops = []
        if action == "stall" and after is not None:
            stops.append((after, "stall"))
        if action == "truncate":
            stops.append((after if after is not None else (length or 0) // 2, "close"))
        if action == "reset" and after is not None:
            stops.append((after, "reset"))
        stops.sort(key=lambda s: s[0])

        sent = 0

        def emit(data):
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            else:
                self.wfile.write(data)

        def fire(kind):
            if kind == "stall":
                time.sleep(float(fault.get("seconds", 0)))
            elif kind == "close":
                self.close_connection = True
                raise ConnectionAborted("truncated")
            else:
                # A RST makes the client's kernel drop data it has not read
                # yet; give it a moment to take the bytes already sent.
                time.sleep(0.2)
                self.abort_connection()

        while stops and stops[0][0] <= sent:
            fire(stops.pop(0)[1])
        for chunk in body:
            while chunk:
                piece = chunk
                if stops:
                    piece = chunk[: max(0, stops[0][0] - sent)]
                if piece:
                    emit(piece)
                    sent += len(piece)
                    chunk = chunk[len(piece):]
                while stops and stops[0][0] <= sent:
                    fire(stops.pop(0)[1])
        while stops:
            fire(stops.pop(0)[1])
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def send_json(self, status, document):
        self.settle_unread_body()
        self.deliver(status, [("Content-Type", "application/json")],
                     json.dumps(document).encode(), None)

    # -- control endpoints shared by both servers -------------------------

    def read_json_body(self):
        data = b"".join(self.iter_body())
        if not data:
            return None
        return json.loads(data.decode("utf-8"))

    def control_common(self, path, faults, request_log):
        """Handles /__control/{health,faults,release,log,reset}; False when not one of them."""
        method = self.command
        try:
            if path == "/__control/health" and method == "GET":
                self.send_json(200, {"ok": True})
            elif path == "/__control/faults" and method == "POST":
                document = self.read_json_body()
                rules = document if isinstance(document, list) else [document]
                self.send_json(200, {"ids": faults.add(rules)})
            elif path == "/__control/faults" and method == "GET":
                self.send_json(200, {"faults": faults.list()})
            elif path == "/__control/faults" and method == "DELETE":
                faults.clear()
                self.send_json(200, {"ok": True})
            elif path == "/__control/release" and method == "POST":
                faults.release()
                self.send_json(200, {"ok": True})
            elif path == "/__control/log" and method == "GET":
                self.send_json(200, {"requests": request_log.snapshot()})
            elif path == "/__control/log" and method == "DELETE":
                request_log.clear()
                self.send_json(200, {"ok": True})
            elif path == "/__control/reset" and method == "POST":
                faults.clear()
                request_log.clear()
                self.send_json(200, {"ok": True})
            else:
                return False
        except (RuleError, ValueError) as e:
            self.send_json(400, {"error": str(e)})
        return True


def error_xml(code, message, request_id, extra=None):
    def esc(text):
        return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                .replace('"', "&quot;"))

    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Error>',
             f"<Code>{esc(code)}</Code><Message>{esc(message)}</Message>"]
    for key, value in (extra or {}).items():
        parts.append(f"<{key}>{esc(value)}</{key}>")
    parts.append(f"<RequestId>{request_id}</RequestId><HostId>{request_id}</HostId></Error>")
    return "".join(parts).encode("utf-8")


def pattern_bytes(size):
    """Deterministic filler for scripted bodies (tests can recompute it)."""
    block = bytes(range(256)) * (COPY_BLOCK // 256)
    full, rest = divmod(size, len(block))
    for _ in range(full):
        yield block
    if rest:
        yield block[:rest]


def write_ready_file(path, document):
    text = json.dumps(document, sort_keys=True)
    if path:
        directory = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(prefix=".ready-", dir=directory)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(tmp, path)
    # The launcher may read this single line instead of polling the file.
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def wait_for_stop(exit_on_stdin_eof, cleanup):
    """Blocks until SIGTERM/SIGINT (or stdin EOF when asked), runs cleanup, exits."""
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    if exit_on_stdin_eof:
        def watch_stdin():
            try:
                while os.read(0, 65536):
                    pass
            except OSError:
                pass
            stop.set()

        threading.Thread(target=watch_stdin, daemon=True).start()
    while not stop.wait(1.0):
        pass
    try:
        cleanup()
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(0)
