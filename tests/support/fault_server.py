#!/usr/bin/env python3
"""A scripted HTTP(S) server on 127.0.0.1 for the failure cases of S3 clients.

    python3 fault_server.py [--tls] [--host NAME ...] [--script FILE]
                            [--ready-file PATH] [--work-dir DIR] [--exit-on-stdin-eof]

Ready document (file and one line on standard output):
{"ca_file","endpoint","pid","port","tls"}.

Script (JSON): {"rules": [RULE...], "sequence": [RESPONSE...], "default": RESPONSE}.
A request is answered by the first live rule that matches it (method, "path"
regex searched in the raw path, "query" regex searched in the raw query;
"times", default 1, or "persistent": true); otherwise by the next entry of
"sequence" (each used once, in order); otherwise by "default" (200, empty).

RESPONSE / the answer part of a RULE:
    action      respond (default) | error200 | redirect | reset | stall | truncate | chunked
    status      status code (respond: 200, redirect: 302)
    body        text, or body_size: N bytes of the pattern 00 01 .. ff 00 01 ..
    content_type, headers {name: value}
    code, message           error200: the <Error> document's Code and Message
    location                redirect target
    seconds                 stall: sleep before the status line (or after after_bytes)
    after_bytes             truncate: bytes sent of the declared length (default half);
                            reset / stall: act after that many body bytes
"truncate" declares Content-Length for the whole body and closes early;
"chunked" sends the body chunked with no Content-Length; "reset" ends the
connection with a TCP RST. The request body is read before answering, except
for reset without after_bytes.

Control (Host 127.0.0.1 or localhost): GET /__control/health,
POST|GET|DELETE /__control/faults (rules, like the script's), POST
/__control/script (replaces rules, sequence and default), POST
/__control/sequence (replaces sequence and default, keeps the rules), GET|DELETE
/__control/log ({"requests": [{method, path, query, headers, body_bytes,
body_sha256, action, status}]}), POST /__control/reset.
"""

import argparse
import contextlib
import json
import os
import shutil
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "s3bed"))

import httpbase  # noqa: E402


class Script:
    def __init__(self):
        self.lock = threading.Lock()
        self.sequence = []
        self.default = {"action": "respond", "status": 200}

    def replace(self, document, faults, keep_rules=False):
        if not isinstance(document, dict):
            raise httpbase.RuleError("a script is a JSON object")
        allowed = {"sequence", "default"} if keep_rules else {"rules", "sequence", "default"}
        unknown = set(document) - allowed
        if unknown:
            raise httpbase.RuleError(f"unknown script keys: {sorted(unknown)}")
        sequence = [httpbase.validate_rule(r, match_fields=False)
                    for r in document.get("sequence") or []]
        default = httpbase.validate_rule(document.get("default") or {"status": 200},
                                         match_fields=False)
        if not keep_rules:
            for rule in document.get("rules") or []:
                httpbase.validate_rule(rule)
            faults.clear()
            faults.add(document.get("rules") or [])
        with self.lock:
            self.sequence = sequence
            self.default = default

    def next_response(self):
        with self.lock:
            if self.sequence:
                return self.sequence.pop(0)
            return self.default


def make_handler(script, faults, request_log):
    class FaultHandler(httpbase.Handler):
        def dispatch(self):
            raw_path, raw_query = self.raw_path, self.raw_query
            if raw_path.startswith("/__control/") and self.is_own_host():
                return self.control(raw_path)
            if self.reject_bad_framing():
                return
            rule = faults.take(self.command, raw_path, raw_query) or script.next_response()
            action = rule.get("action", "respond")
            entry = request_log.add({
                "method": self.command, "path": raw_path, "query": raw_query,
                "headers": {k.lower(): v for k, v in self.header_items()},
                "body_bytes": 0, "body_sha256": "", "action": action, "status": 0,
            })
            self.early_fault(rule)
            length, digest = self.drain_body()
            request_log.update(entry, body_bytes=length, body_sha256=digest)
            self.answer(rule, entry)

        def answer(self, rule, entry):
            action = rule.get("action", "respond")
            headers = list((rule.get("headers") or {}).items())
            if action == "error200":
                status = 200
                body = httpbase.error_xml(rule.get("code") or "InternalError",
                                          rule.get("message") or "We encountered an internal "
                                          "error. Please try again.", "FAULTSERVER")
                content_type = rule.get("content_type") or "application/xml"
            elif action == "redirect":
                status = rule.get("status") or 302
                body = (rule.get("body") or "").encode("utf-8")
                headers.append(("Location", rule["location"]))
                content_type = rule.get("content_type") or "text/plain"
            else:
                status = rule.get("status") or 200
                if rule.get("body_size") is not None:
                    body = httpbase.pattern_bytes(rule["body_size"])
                    length = rule["body_size"]
                else:
                    body = (rule.get("body") or "").encode("utf-8")
                content_type = rule.get("content_type") or (
                    "application/octet-stream" if rule.get("body_size") is not None else
                    "application/xml" if body[:1] == b"<" else "text/plain; charset=utf-8")
            if isinstance(body, bytes):
                length = len(body)
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.insert(0, ("Content-Type", content_type))
            self.deliver(status, headers, body, length, rule,
                         on_status=lambda s: request_log.update(entry, status=s))

        def control(self, path):
            if self.control_common(path, faults, request_log):
                return
            if path in ("/__control/script", "/__control/sequence") and self.command == "POST":
                try:
                    script.replace(self.read_json_body() or {}, faults,
                                   keep_rules=path.endswith("sequence"))
                except (httpbase.RuleError, ValueError) as e:
                    return self.send_json(400, {"error": str(e)})
                return self.send_json(200, {"ok": True})
            self.send_json(404, {"error": f"no control endpoint {self.command} {path}"})

    return FaultHandler


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--host", action="append", default=[], help="extra certificate name")
    parser.add_argument("--script")
    parser.add_argument("--ready-file")
    parser.add_argument("--work-dir", help="private folder for the certificates (removed at exit)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    httpbase.VERBOSE = args.verbose

    work_dir = args.work_dir or tempfile.mkdtemp(prefix="faultsrv-")

    def cleanup():
        # The certificates are only good while running; a stale ready file
        # would tell the next reader we are still up.
        shutil.rmtree(work_dir, ignore_errors=True)
        if args.ready_file:
            with contextlib.suppress(OSError):
                os.remove(args.ready_file)

    try:
        faults = httpbase.FaultBook()
        request_log = httpbase.RequestLog()
        script = Script()
        if args.script:
            with open(args.script) as f:
                script.replace(json.load(f), faults)
        ssl_context, ca_file = None, ""
        if args.tls:
            import certs
            ca_file, cert_file, key_file = certs.make_certificates(
                work_dir, ["localhost", "127.0.0.1", "::1", *args.host])
            ssl_context = certs.server_context(cert_file, key_file)
        server = httpbase.Server(make_handler(script, faults, request_log), ssl_context)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
        scheme = "https" if args.tls else "http"
        httpbase.write_ready_file(args.ready_file, {
            "endpoint": f"{scheme}://127.0.0.1:{server.port}", "port": server.port,
            "tls": bool(args.tls), "ca_file": ca_file, "pid": os.getpid(),
        })
    except BaseException as e:
        httpbase.log(f"start-up failed: {e}")
        cleanup()
        return 1
    httpbase.wait_for_stop(args.exit_on_stdin_eof, cleanup)
    return 0


if __name__ == "__main__":
    sys.exit(main())
