#!/usr/bin/env python3
"""Signs an S3 request the way the FileMaker plug-in prepares them, with botocore.

One request from the command line:
    python3 sign.py --method PUT --url 'https://bkt.s3.localhost:PORT/a%20b.txt'
        [--mode presigned|headers] [--header 'Content-Type: text/plain' ...]
        [--payload-hash UNSIGNED-PAYLOAD|HEX | --payload-file PATH]
        [--expires SECONDS] [--amz-date YYYYMMDDTHHMMSSZ]
        [--ready-file READY.json | --access-key K --secret-key S --region R]
prints {"headers": {...}, "url": "..."}.

Many requests: --batch reads a JSON list of objects on standard input with the
keys method, url, mode, headers, payload_hash, payload_file, expires, amz_date,
access_key, secret_key, region (the last three override the defaults) and
prints a JSON list of results in the same order; --batch-file PATH reads the
list from a file instead.

The URL's path must already be percent-encoded as it will be sent; its query
is re-encoded canonically (the output URL carries that form). Presigned: the
signature goes into the query and "headers" holds the extra headers, which
were signed and must be sent as given. Header-signed: "headers" holds the
extra headers plus X-Amz-Date, X-Amz-Content-SHA256 and Authorization.
"""

import argparse
import datetime
import hashlib
import json
import sys
from urllib.parse import quote, unquote_to_bytes, urlsplit, urlunsplit

import botocore.auth
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

DEFAULT_ACCESS_KEY = "AKIATOLVOTESTKEY0001"
DEFAULT_SECRET_KEY = "tolvo/test+secret/0123456789abcdefghijklm"
DEFAULT_REGION = "us-east-1"
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"


class SignError(ValueError):
    pass


class _HeaderSigner(S3SigV4Auth):
    def __init__(self, credentials, region, payload_hash):
        super().__init__(credentials, "s3", region)
        self._payload_hash = payload_hash

    def payload(self, request):
        return self._payload_hash


def canonical_url(url):
    parts = urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise SignError(f"not an http(s) URL: {url!r}")
    pairs = []
    for part in parts.query.split("&"):
        if part:
            name, _, value = part.partition("=")
            pairs.append(quote(unquote_to_bytes(name), safe="-_.~") + "="
                         + quote(unquote_to_bytes(value), safe="-_.~"))
    return urlunsplit((parts.scheme, parts.netloc, parts.path or "/", "&".join(pairs), ""))


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def sign_one(params, defaults):
    unknown = set(params) - {"method", "url", "mode", "headers", "payload_hash", "payload_file",
                           "expires", "amz_date", "access_key", "secret_key", "region"}
    if unknown:
        raise SignError(f"unknown keys: {sorted(unknown)}")
    method = str(params.get("method") or "GET").upper()
    url = canonical_url(str(params.get("url") or ""))
    mode = params.get("mode") or "presigned"
    if mode not in ("presigned", "headers"):
        raise SignError(f"mode must be presigned or headers, not {mode!r}")
    headers = dict(params.get("headers") or {})
    credentials = Credentials(params.get("access_key") or defaults["access_key"],
                              params.get("secret_key") or defaults["secret_key"])
    region = params.get("region") or defaults["region"]
    amz_date = params.get("amz_date")
    if amz_date:
        now = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
    else:
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)

    request = AWSRequest(method=method, url=url, headers=headers)
    original = botocore.auth.get_current_datetime
    botocore.auth.get_current_datetime = lambda *a, **k: now
    try:
        if mode == "presigned":
            expires = int(params.get("expires") or 3600)
            S3SigV4QueryAuth(credentials, "s3", region, expires=expires).add_auth(request)
            out_headers = {k: v for k, v in request.headers.items()}
        else:
            if params.get("payload_file"):
                payload = file_sha256(params["payload_file"])
            else:
                payload = params.get("payload_hash") or UNSIGNED_PAYLOAD
            _HeaderSigner(credentials, region, payload).add_auth(request)
            out_headers = {k: v for k, v in request.headers.items()}
    finally:
        botocore.auth.get_current_datetime = original
    return {"url": request.url, "headers": out_headers}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--batch", action="store_true")
    parser.add_argument("--batch-file", help="read the --batch list from this file, not stdin")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--url")
    parser.add_argument("--mode", default="presigned", choices=("presigned", "headers"))
    parser.add_argument("--header", action="append", default=[], metavar="'Name: value'")
    parser.add_argument("--payload-hash")
    parser.add_argument("--payload-file")
    parser.add_argument("--expires", type=int, default=3600)
    parser.add_argument("--amz-date")
    parser.add_argument("--ready-file", help="take the credentials from an s3bed ready file")
    parser.add_argument("--access-key")
    parser.add_argument("--secret-key")
    parser.add_argument("--region")
    args = parser.parse_args(argv)

    defaults = {"access_key": DEFAULT_ACCESS_KEY, "secret_key": DEFAULT_SECRET_KEY,
                "region": DEFAULT_REGION}
    if args.ready_file:
        with open(args.ready_file) as f:
            ready = json.load(f)
        defaults.update({k: ready[k] for k in defaults})
    for key in defaults:
        if getattr(args, key):
            defaults[key] = getattr(args, key)
    try:
        if args.batch:
            if args.batch_file:
                with open(args.batch_file) as f:
                    batch = json.load(f)
            else:
                batch = json.load(sys.stdin)
            if not isinstance(batch, list):
                raise SignError("--batch wants a JSON list")
            result = [sign_one(params, defaults) for params in batch]
        else:
            if not args.url:
                raise SignError("--url is required")
            headers = {}
            for item in args.header:
                name, sep, value = item.partition(":")
                if not sep:
                    raise SignError(f"header without a colon: {item!r}")
                headers[name.strip()] = value.strip()
            result = sign_one({"method": args.method, "url": args.url, "mode": args.mode,
                               "headers": headers, "payload_hash": args.payload_hash,
                               "payload_file": args.payload_file, "expires": args.expires,
                               "amz_date": args.amz_date}, defaults)
    except (SignError, ValueError, OSError, TypeError) as e:
        sys.stderr.write(f"sign.py: {e}\n")
        return 2
    sys.stdout.write(json.dumps(result, sort_keys=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
