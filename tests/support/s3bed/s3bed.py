#!/usr/bin/env python3
"""Loopback S3 for tests: moto behind a front that checks every signature.

    python3 s3bed.py [--tls] [--bucket NAME ...] [--create-buckets]
                     [--ready-file PATH] [--work-dir DIR] [--exit-on-stdin-eof]
                     [--access-key K] [--secret-key S] [--region R] [--verbose]
                     [--moto-completion]

Once moto and the front listen, the ready document
{"access_key","buckets","ca_file","endpoint","moto_endpoint","moto_version",
"multipart_completion","pid","port","region","secret_key","tls"} is written
to --ready-file (atomically) and printed as the first line on standard
output. multipart_completion says who assembles a completed multipart
upload, which decides how long a big upload takes here: "ours"
(moto_child.py's lean completion, used where moto's source is the one it
was written for) or "moto" (moto's own: another moto, or
--moto-completion). SIGTERM or SIGINT (and, with
--exit-on-stdin-eof, the end of standard input) stop the front and moto and
remove the work folder (certificates, spooled bodies) and the ready file.
Credentials default to the built-in test pair (see the ready document).

Requests: path style on 127.0.0.1 / localhost / s3.localhost, virtual-hosted
on BUCKET.localhost and BUCKET.s3.localhost (any port). Each request's AWS
Signature V4 is recomputed with botocore (header-signed or presigned); a wrong
one is answered 403 SignatureDoesNotMatch and never reaches moto. A hex
x-amz-content-sha256 is checked against the body. Bodies are spooled (to
disk beyond 8 MiB) and streamed both ways.

Control (only with Host 127.0.0.1 or localhost), JSON in and out:
    GET    /__control/health
    POST   /__control/faults       one rule or a list; answers {"ids": [...]}
    GET    /__control/faults       remaining rules
    DELETE /__control/faults       (also releases held requests)
    POST   /__control/release      lets every request held by a "hold" rule go on
    GET    /__control/log          {"requests": [{method, host, path, query, s3_path, bucket,
                                    key, auth, signature, reason, status, fault, bytes_in,
                                    content_sha256, headers}]}; signature is "ok", "bad",
                                    "missing" (unsigned) or "expired"
    DELETE /__control/log
    POST   /__control/reset        clears faults and log
    *      /__control/s3/BUCKET[/KEY]   forwarded to moto unchecked and unlogged (set-up)
    GET    /__control/objects?bucket=B[&prefix=P]   {"objects": [{key, size, etag}]}

Fault rules match "method" (optional), "path" (regex searched in the
path-style path as received, e.g. /bucket/key%20name) and "query" (regex
searched in the raw query); "times" (default 1) or "persistent": true.
Actions: respond (status, body, content_type, headers; not forwarded),
error200 (code, message), reset, stall (seconds), hold (until released, or
at most "seconds"), truncate (after_bytes, default half), chunked; reset and
stall take "after_bytes" to act in the middle of the response body, otherwise
they act (as hold always does) before the request body is read.
"""

import argparse
import contextlib
import http.client
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import xml.etree.ElementTree as ET
from urllib.parse import quote, unquote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import httpbase  # noqa: E402
from httpbase import COPY_BLOCK, HOP_BY_HOP  # noqa: E402

sigv4check = None  # imported in main(), after moto has been started

DEFAULT_ACCESS_KEY = "AKIATOLVOTESTKEY0001"
DEFAULT_SECRET_KEY = "tolvo/test+secret/0123456789abcdefghijklm"
DEFAULT_REGION = "us-east-1"
MOTO_HOST = "s3.amazonaws.com"


class Bed:
    """State shared by all request threads."""

    def __init__(self, args, verifier, moto_port, work_dir):
        self.args = args
        self.verifier = verifier
        self.moto_port = moto_port
        self.work_dir = work_dir
        self.faults = httpbase.FaultBook()
        self.log = httpbase.RequestLog()
        # moto skips its ACL check for requests that look signed; its own
        # signature check stays off, so any well-formed value does.
        self.moto_auth = (f"AWS4-HMAC-SHA256 Credential={args.access_key}/20200101/"
                          f"{args.region}/s3/aws4_request, SignedHeaders=host, Signature=0")

    def moto_request(self, method, target, headers, body=None, length=0):
        """Sends one request to moto; returns the open response (caller reads it)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.moto_port, timeout=900,
                                          blocksize=COPY_BLOCK)
        conn.connect()
        conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", MOTO_HOST)
        for name, value in headers:
            if name.lower() not in HOP_BY_HOP and name.lower() != "authorization":
                conn.putheader(name, value)
        conn.putheader("Authorization", self.moto_auth)
        if length or method in ("PUT", "POST"):
            conn.putheader("Content-Length", str(length))
        conn.endheaders()
        if body is not None:
            while True:
                block = body.read(COPY_BLOCK)
                if not block:
                    break
                conn.send(block)
        response = conn.getresponse()
        response._tolvo_conn = conn
        return response


def map_request(host_name, raw_path):
    """(bucket or None, path-style path) for a request's host and path."""
    bucket = None
    for suffix in (".s3.localhost", ".localhost"):
        if host_name.endswith(suffix) and host_name != "s3.localhost":
            bucket = host_name[: -len(suffix)]
            break
    if bucket:
        return bucket, "/" + quote(bucket, safe="") + raw_path
    first = raw_path.lstrip("/").split("/", 1)[0]
    return (unquote(first) or None), raw_path


def without_query_auth(raw_query):
    keep = []
    for part in raw_query.split("&"):
        name = unquote(part.partition("=")[0])
        if part and name not in sigv4check.QUERY_AUTH:
            keep.append(part)
    return "&".join(keep)


def response_body(response):
    def blocks():
        try:
            while True:
                block = response.read(COPY_BLOCK)
                if not block:
                    break
                yield block
        finally:
            response.close()
            response._tolvo_conn.close()
    return blocks()


def make_handler(bed):
    class S3Front(httpbase.Handler):
        def request_ids(self):
            rid = secrets.token_hex(8).upper()
            return rid, [("x-amz-request-id", rid), ("x-amz-id-2", secrets.token_urlsafe(24))]

        def dispatch(self):
            raw_path, raw_query = self.raw_path, self.raw_query
            if raw_path.startswith("/__control/") and self.is_own_host():
                return self.control(raw_path, raw_query)
            if self.reject_bad_framing():
                return
            host_name = self.host_name()
            bucket, s3_path = map_request(host_name, raw_path)
            key = None
            rest = s3_path.lstrip("/").split("/", 1)
            if len(rest) == 2 and rest[1]:
                key = unquote(rest[1], errors="replace")
            headers = self.header_items()
            verdict = bed.verifier.check(self.command, raw_path, raw_query, headers)
            entry = bed.log.add({
                "method": self.command, "host": self.headers.get("Host", ""), "path": raw_path,
                "query": raw_query, "bucket": bucket, "key": key, "s3_path": s3_path,
                "auth": verdict.auth, "signature": verdict.signature, "reason": verdict.reason,
                "content_sha256": verdict.content_sha256, "status": 0, "fault": None,
                "bytes_in": 0,
                "headers": {k.lower(): ("<redacted>" if k.lower() == "authorization" else v)
                            for k, v in headers},
            })
            if bed.args.verbose:
                httpbase.log(f"{self.command} {host_name} {self.path} auth={verdict.auth} "
                             f"sig={verdict.signature} {verdict.reason}")
            fault = bed.faults.take(self.command, s3_path, raw_query)
            if fault:
                bed.log.update(entry, fault=fault["action"])

            def on_status(status):
                bed.log.update(entry, status=status)

            request_id, id_headers = self.request_ids()
            self.early_fault(fault)
            if fault and fault["action"] in ("respond", "error200"):
                return self.scripted(fault, id_headers, request_id, on_status)
            if not verdict.ok:
                body = httpbase.error_xml(verdict.code, verdict.message, request_id, verdict.extra)
                return self.deliver(verdict.status, [("Content-Type", "application/xml"), *id_headers],
                                    body, None, fault, on_status=on_status)

            spool, length, digest = self.spool_body(bed.work_dir)
            with spool:
                bed.log.update(entry, bytes_in=length)
                if sigv4check.HEX64.fullmatch(verdict.content_sha256) and digest != verdict.content_sha256:
                    bed.log.update(entry, reason="body does not match x-amz-content-sha256")
                    body = httpbase.error_xml(
                        "XAmzContentSHA256Mismatch",
                        "The provided 'x-amz-content-sha256' header does not match what was computed.",
                        request_id, {"ClientComputedContentSHA256": verdict.content_sha256,
                                     "S3ComputedContentSHA256": digest})
                    return self.deliver(400, [("Content-Type", "application/xml"), *id_headers],
                                        body, None, fault, on_status=on_status)
                query = without_query_auth(raw_query)
                target = s3_path + ("?" + query if query else "")
                try:
                    response = bed.moto_request(self.command, target, self.headers.items(),
                                                spool, length)
                except OSError as e:
                    body = httpbase.error_xml("InternalError", f"moto unreachable: {e}", request_id)
                    return self.deliver(502, [("Content-Type", "application/xml"), *id_headers],
                                        body, None, fault, on_status=on_status)
            self.relay(response, id_headers, fault, on_status)

        def relay(self, response, id_headers, fault, on_status):
            names = set()
            headers = []
            for name, value in response.getheaders():
                lname = name.lower()
                if lname in HOP_BY_HOP or lname in ("server", "access-control-allow-origin"):
                    continue
                # moto names a "null" version on unversioned buckets, where S3
                # sends none; clients that echo it (rclone's HEAD ?versionId=null
                # after a multipart upload) are then refused.
                if lname == "x-amz-version-id" and value.strip() == "null":
                    continue
                names.add(lname)
                headers.append((name, value))
            headers += [(k, v) for k, v in id_headers if k not in names]
            length = response.getheader("Content-Length")
            length = int(length) if length is not None and length.isdigit() else None
            try:
                self.deliver(response.status, headers, response_body(response), length, fault,
                             reason=response.reason, on_status=on_status)
            finally:
                response.close()
                response._tolvo_conn.close()

        def scripted(self, fault, id_headers, request_id, on_status):
            if fault["action"] == "error200":
                status = 200
                body = httpbase.error_xml(fault.get("code") or "InternalError",
                                          fault.get("message") or "We encountered an internal error. "
                                          "Please try again.", request_id)
                content_type = fault.get("content_type") or "application/xml"
            else:
                status = fault.get("status") or 500
                if fault.get("body_size") is not None:
                    body = b"".join(httpbase.pattern_bytes(fault["body_size"]))
                else:
                    body = (fault.get("body") or "").encode("utf-8")
                content_type = fault.get("content_type") or "application/xml"
            headers = [("Content-Type", content_type), *id_headers,
                       *(fault.get("headers") or {}).items()]
            self.deliver(status, headers, body, None, on_status=on_status)

        def control(self, path, query):
            if self.control_common(path, bed.faults, bed.log):
                return
            if path.startswith("/__control/s3/"):
                return self.passthrough(path[len("/__control/s3"):], query)
            if path == "/__control/objects" and self.command == "GET":
                return self.list_objects(query)
            self.send_json(404, {"error": f"no control endpoint {self.command} {path}"})

        def passthrough(self, s3_path, query):
            spool, length, _ = self.spool_body(bed.work_dir)
            with spool:
                response = bed.moto_request(self.command, s3_path + ("?" + query if query else ""),
                                            self.headers.items(), spool, length)
            self.relay(response, [], None, None)

        def list_objects(self, query):
            params = dict(p.partition("=")[::2] for p in query.split("&") if p)
            bucket = unquote(params.get("bucket", ""))
            prefix = unquote(params.get("prefix", ""))
            objects, token = [], None
            while True:
                q = "list-type=2&prefix=" + quote(prefix, safe="")
                if token:
                    q += "&continuation-token=" + quote(token, safe="")
                response = bed.moto_request("GET", "/" + quote(bucket, safe="") + "?" + q, [])
                data = response.read()
                response._tolvo_conn.close()
                if response.status != 200:
                    return self.send_json(response.status, {"error": data.decode("utf-8", "replace")})
                root = ET.fromstring(data)
                ns = root.tag[: root.tag.index("}") + 1] if root.tag.startswith("{") else ""
                for item in root.findall(f"{ns}Contents"):
                    objects.append({"key": item.findtext(f"{ns}Key"),
                                    "size": int(item.findtext(f"{ns}Size") or 0),
                                    "etag": item.findtext(f"{ns}ETag")})
                token = root.findtext(f"{ns}NextContinuationToken")
                if root.findtext(f"{ns}IsTruncated") != "true" or not token:
                    break
            self.send_json(200, {"objects": objects})

    return S3Front


# A multipart completion puts the whole object in fresh memory at least once
# (moto_child.py has moto do it only once where it can). Faulting that in
# 4 KiB pages made a 256 MiB completion take seconds, far more than any
# client's own work. Huge pages make the faults few. Buffers of 32 MiB and
# more stay mappings of their own, so a moto that still grows the object
# part by part has it moved by the kernel instead of copied at each part
# (kept in the heap, it was copied almost every time for 16 MiB parts and
# seldom for 5 MiB ones, which made the completion's time depend on the
# client's part size). Smaller freed buffers are kept for the next parts.
MOTO_MALLOC = ("glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
               "glibc.malloc.trim_threshold=536870912")


def start_moto(work_dir, verbose, moto_completion):
    env = dict(os.environ, TMPDIR=work_dir, GLIBC_TUNABLES=MOTO_MALLOC)
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "moto_child.py"),
                              *(["--moto-completion"] if moto_completion else [])],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=None if verbose else subprocess.DEVNULL, env=env)
    return child


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--bucket", action="append", default=[],
                        help="bucket name for the certificate (repeatable)")
    parser.add_argument("--create-buckets", action="store_true",
                        help="create every --bucket in moto before reporting ready")
    parser.add_argument("--ready-file")
    parser.add_argument("--work-dir", help="private folder for certificates and spooled bodies "
                        "(removed at exit, like the ready file)")
    parser.add_argument("--exit-on-stdin-eof", action="store_true")
    parser.add_argument("--access-key", default=DEFAULT_ACCESS_KEY)
    parser.add_argument("--secret-key", default=DEFAULT_SECRET_KEY)
    parser.add_argument("--region", default=DEFAULT_REGION)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--moto-completion", action="store_true",
                        help="keep moto's own multipart completion (to compare ours with it)")
    args = parser.parse_args(argv)
    httpbase.VERBOSE = args.verbose

    work_dir = args.work_dir or tempfile.mkdtemp(prefix="s3bed-")
    moto = start_moto(work_dir, args.verbose, args.moto_completion)

    stopping = threading.Event()

    def cleanup():
        stopping.set()
        if moto.poll() is None:
            moto.terminate()
            try:
                moto.wait(3)
            except subprocess.TimeoutExpired:
                moto.kill()
                moto.wait()
        # Certificates and spooled bodies are only good while running; a
        # stale ready file would tell the next reader we are still up.
        shutil.rmtree(work_dir, ignore_errors=True)
        if args.ready_file:
            with contextlib.suppress(OSError):
                os.remove(args.ready_file)

    try:
        ssl_context, ca_file = None, None
        if args.tls:
            import certs
            names = ["localhost", "127.0.0.1", "::1", "s3.localhost"]
            for bucket in args.bucket:
                names += [f"{bucket}.localhost", f"{bucket}.s3.localhost"]
            ca_file, cert_file, key_file = certs.make_certificates(work_dir, names)
            ssl_context = certs.server_context(cert_file, key_file)

        # botocore loads while moto starts in its own process.
        global sigv4check
        import sigv4check
        verifier = sigv4check.Verifier(args.access_key, args.secret_key, args.region)

        try:
            started = json.loads(moto.stdout.readline())
            moto_port = int(started["port"])
        except (ValueError, KeyError, TypeError):
            raise RuntimeError("moto did not start (run with --verbose to see why)") from None
        bed = Bed(args, verifier, moto_port, work_dir)
        for bucket in args.bucket if args.create_buckets else []:
            response = bed.moto_request("PUT", "/" + quote(bucket, safe=""), [])
            body = response.read()
            response._tolvo_conn.close()
            if response.status != 200:
                raise RuntimeError(f"creating bucket {bucket} failed: {response.status} {body!r}")

        server = httpbase.Server(make_handler(bed), ssl_context)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()

        def watch_moto():
            moto.wait()
            if not stopping.is_set():
                httpbase.log(f"moto exited with {moto.returncode}; stopping")
                os.kill(os.getpid(), signal.SIGTERM)

        threading.Thread(target=watch_moto, daemon=True).start()
        scheme = "https" if args.tls else "http"
        httpbase.write_ready_file(args.ready_file, {
            "endpoint": f"{scheme}://127.0.0.1:{server.port}",
            "port": server.port,
            "tls": bool(args.tls),
            "ca_file": ca_file or "",
            "access_key": args.access_key,
            "secret_key": args.secret_key,
            "region": args.region,
            "moto_endpoint": f"http://127.0.0.1:{moto_port}",
            "moto_version": started.get("moto_version", ""),
            "multipart_completion": started.get("multipart_completion", ""),
            "buckets": args.bucket,
            "pid": os.getpid(),
        })
    except BaseException as e:
        httpbase.log(f"start-up failed: {e}")
        cleanup()
        return 1
    httpbase.wait_for_stop(args.exit_on_stdin_eof, cleanup)
    return 0


if __name__ == "__main__":
    sys.exit(main())
