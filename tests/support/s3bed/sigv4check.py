"""Independent check of AWS Signature V4 on incoming S3 requests.

The signature is recomputed with botocore's own S3 signers, with the time
frozen at the request's X-Amz-Date, so that a request signed by any other
implementation is judged by botocore's reading of the algorithm. S3 rules:
the canonical URI is the path exactly as received (no second encoding, no
normalisation); the query is decoded, re-encoded and sorted.
"""

import calendar
import hmac
import re
import time
from dataclasses import dataclass, field
from urllib.parse import quote, unquote_to_bytes

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest, HTTPHeaders
from botocore.credentials import Credentials

ALGORITHM = "AWS4-HMAC-SHA256"
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
QUERY_AUTH = ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires",
              "X-Amz-SignedHeaders", "X-Amz-Signature", "X-Amz-Security-Token")
HEX64 = re.compile(r"[0-9a-f]{64}")
AMZ_DATE = re.compile(r"\d{8}T\d{6}Z")
MAX_EXPIRES = 7 * 24 * 3600


@dataclass
class Verdict:
    auth: str                 # "header", "presigned" or "none"
    signature: str            # "ok", "bad", "missing" or "expired"
    status: int = 200         # answer to give when not ok
    code: str = ""
    message: str = ""
    reason: str = ""          # why it failed, for the request log
    content_sha256: str = ""  # the header's value; hex digests are checked on the body
    extra: dict = field(default_factory=dict)

    @property
    def ok(self):
        return self.signature == "ok"


def split_query(raw_query):
    """(decoded name bytes, canonical name, canonical value) for each pair."""
    pairs = []
    for part in raw_query.split("&"):
        if not part:
            continue
        name, _, value = part.partition("=")
        name_bytes = unquote_to_bytes(name)
        pairs.append((name_bytes, quote(name_bytes, safe="-_.~"),
                      quote(unquote_to_bytes(value), safe="-_.~")))
    return pairs


def canonical_query(raw_query, drop=()):
    drop_bytes = {d.encode() for d in drop}
    return "&".join(f"{n}={v}" for n, v in
                    sorted((n, v) for raw, n, v in split_query(raw_query) if raw not in drop_bytes))


def query_params(raw_query):
    out = {}
    for part in raw_query.split("&"):
        if part:
            name, _, value = part.partition("=")
            out.setdefault(unquote_to_bytes(name).decode("utf-8", "replace"),
                           unquote_to_bytes(value).decode("utf-8", "replace"))
    return out


class _ExactHeaders:
    """Signs exactly the headers given (botocore would drop e.g. user-agent)."""

    def headers_to_sign(self, request):
        header_map = HTTPHeaders()
        for name, value in request.headers.items():
            header_map[name.lower()] = value
        return header_map


class _HeaderAuth(_ExactHeaders, S3SigV4Auth):
    def __init__(self, credentials, region, payload_hash):
        super().__init__(credentials, "s3", region)
        self._payload_hash = payload_hash

    def payload(self, request):
        # S3 puts the x-amz-content-sha256 value into the canonical request
        # whether or not that header is itself signed.
        return self._payload_hash


class _QueryAuth(_ExactHeaders, S3SigV4QueryAuth):
    def __init__(self, credentials, region):
        super().__init__(credentials, "s3", region)


def _amz_epoch(amz_date):
    return calendar.timegm(time.strptime(amz_date, "%Y%m%dT%H%M%SZ"))


class Verifier:
    def __init__(self, access_key, secret_key, region, clock=time.time):
        self.access_key = access_key
        self.credentials = Credentials(access_key, secret_key)
        self.region = region
        self.clock = clock

    def check(self, method, raw_path, raw_query, headers):
        """headers: (name, value) pairs as received. Returns a Verdict."""
        lower = {}
        for name, value in headers:
            lower.setdefault(name.lower(), []).append(value)
        params = query_params(raw_query)
        has_header = "authorization" in lower
        has_query = "X-Amz-Signature" in params or "X-Amz-Credential" in params
        content_sha = (lower.get("x-amz-content-sha256") or [""])[0].strip()
        if has_header and has_query:
            return Verdict("header", "bad", 400, "InvalidArgument",
                           "Only one auth mechanism allowed; only the X-Amz-Algorithm query "
                           "parameter, Signature query string parameter or the Authorization "
                           "header should be specified", "both header and query auth")
        if content_sha and not (content_sha == UNSIGNED_PAYLOAD or HEX64.fullmatch(content_sha)
                                or content_sha.startswith("STREAMING-")):
            return Verdict("header" if has_header else "presigned", "bad", 400, "InvalidArgument",
                           "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-..., or a "
                           "valid sha256 value.", "bad x-amz-content-sha256")
        if has_header:
            verdict = self._check_header(method, raw_path, raw_query, lower, content_sha)
        elif has_query:
            verdict = self._check_query(method, raw_path, raw_query, lower, params)
        else:
            verdict = Verdict("none", "missing", 403, "AccessDenied", "Access Denied",
                              "unsigned request")
        verdict.content_sha256 = content_sha
        return verdict

    # -- the two forms -----------------------------------------------------

    def _check_scope(self, auth, credential, amz_date):
        parts = credential.split("/")
        if len(parts) != 5:
            return Verdict(auth, "bad", 400, "AuthorizationHeaderMalformed",
                           "The authorization header is malformed; the Credential is mal-formed; "
                           "expecting \"<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request\".",
                           "malformed credential")
        key, date, region, service, terminal = parts
        if key != self.access_key:
            return Verdict(auth, "bad", 403, "InvalidAccessKeyId",
                           "The AWS Access Key Id you provided does not exist in our records.",
                           "unknown access key", extra={"AWSAccessKeyId": key})
        if not AMZ_DATE.fullmatch(amz_date or ""):
            return Verdict(auth, "bad", 403, "AccessDenied",
                           "AWS authentication requires a valid Date or x-amz-date header",
                           "missing or malformed x-amz-date")
        problems = []
        if date != amz_date[:8]:
            problems.append("credential date differs from x-amz-date")
        if region != self.region:
            problems.append(f"region {region!r}, expected {self.region!r}")
        if service != "s3" or terminal != "aws4_request":
            problems.append("scope is not s3/aws4_request")
        if problems:
            return Verdict(auth, "bad", 403, "SignatureDoesNotMatch", _MISMATCH, "; ".join(problems))
        return None

    def _signed_request(self, method, raw_path, canonical_q, lower, signed_names):
        request = AWSRequest(method=method.upper(),
                             url="http://front" + raw_path + ("?" + canonical_q if canonical_q else ""))
        request.headers = HTTPHeaders()
        for name in signed_names:
            for value in lower.get(name, []):
                request.headers[name] = value
        return request

    def _compare(self, signer, request, amz_date, provided, auth):
        request.context["timestamp"] = amz_date
        canonical = signer.canonical_request(request)
        string_to_sign = signer.string_to_sign(request, canonical)
        expected = signer.signature(string_to_sign, request)
        if hmac.compare_digest(expected, provided):
            return None
        return Verdict(auth, "bad", 403, "SignatureDoesNotMatch", _MISMATCH, "signature differs",
                       extra={"AWSAccessKeyId": self.access_key, "StringToSign": string_to_sign,
                              "SignatureProvided": provided, "CanonicalRequest": canonical})

    def _check_header(self, method, raw_path, raw_query, lower, content_sha):
        value = lower["authorization"][0].strip()
        if not value.startswith(ALGORITHM + " "):
            return Verdict("header", "bad", 400, "InvalidArgument",
                           "Unsupported Authorization Type", "not AWS4-HMAC-SHA256")
        fields = {}
        for item in value[len(ALGORITHM):].split(","):
            name, _, val = item.strip().partition("=")
            fields[name] = val
        if not all(fields.get(k) for k in ("Credential", "SignedHeaders", "Signature")):
            return Verdict("header", "bad", 400, "AuthorizationHeaderMalformed",
                           "The authorization header is malformed.", "missing field")
        amz_date = (lower.get("x-amz-date") or [""])[0].strip()
        failed = self._check_scope("header", fields["Credential"], amz_date)
        if failed:
            return failed
        if not content_sha:
            return Verdict("header", "bad", 400, "InvalidRequest",
                           "Missing required header for this request: x-amz-content-sha256",
                           "no x-amz-content-sha256")
        signed = [n.strip().lower() for n in fields["SignedHeaders"].split(";")]
        missing = [n for n in signed if n not in lower]
        if missing or "host" not in signed:
            return Verdict("header", "bad", 403, "SignatureDoesNotMatch", _MISMATCH,
                           f"signed headers missing from the request: {missing or ['host']}")
        request = self._signed_request(method, raw_path, canonical_query(raw_query), lower, signed)
        signer = _HeaderAuth(self.credentials, self.region, content_sha)
        failed = self._compare(signer, request, amz_date, fields["Signature"], "header")
        return failed or Verdict("header", "ok")

    def _check_query(self, method, raw_path, raw_query, lower, params):
        missing = [k for k in QUERY_AUTH[:-1] if not params.get(k)]
        if missing:
            return Verdict("presigned", "bad", 400, "AuthorizationQueryParametersError",
                           f"Query-string authentication version 4 requires the {', '.join(missing)} "
                           "parameters", "missing query auth parameters")
        if params["X-Amz-Algorithm"] != ALGORITHM:
            return Verdict("presigned", "bad", 400, "AuthorizationQueryParametersError",
                           "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"", "bad algorithm")
        expires = params["X-Amz-Expires"]
        if not expires.isdigit() or int(expires) > MAX_EXPIRES:
            return Verdict("presigned", "bad", 400, "AuthorizationQueryParametersError",
                           "X-Amz-Expires must be a number of seconds up to 604800", "bad expires")
        amz_date = params["X-Amz-Date"]
        failed = self._check_scope("presigned", params["X-Amz-Credential"], amz_date)
        if failed:
            return failed
        signed = [n.strip().lower() for n in params["X-Amz-SignedHeaders"].split(";")]
        missing = [n for n in signed if n not in lower]
        if missing or "host" not in signed:
            return Verdict("presigned", "bad", 403, "SignatureDoesNotMatch", _MISMATCH,
                           f"signed headers missing from the request: {missing or ['host']}")
        request = self._signed_request(method, raw_path,
                                       canonical_query(raw_query, drop=("X-Amz-Signature",)),
                                       lower, signed)
        failed = self._compare(_QueryAuth(self.credentials, self.region), request, amz_date,
                               params["X-Amz-Signature"], "presigned")
        if failed:
            return failed
        if self.clock() > _amz_epoch(amz_date) + int(expires):
            return Verdict("presigned", "expired", 403, "AccessDenied", "Request has expired",
                           "presigned URL expired", extra={"X-Amz-Expires": expires})
        return Verdict("presigned", "ok")


_MISMATCH = ("The request signature we calculated does not match the signature you provided. "
             "Check your key and signing method.")
