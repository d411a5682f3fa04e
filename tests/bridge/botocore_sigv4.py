"""Signs request descriptions with botocore's S3 signer, as an independent
check of the bridge's own signer.

Reads a JSON array of cases from the file named on the command line; each
case holds the raw object key (botocore encodes it itself), the query pairs,
the headers, the payload hash, the instant and the credentials. Writes a JSON
array of {"path", "canonical_request", "authorization"} to standard output.
"""

import json
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


class FixedPayloadAuth(S3SigV4Auth):
    def __init__(self, credentials, region, payload_hash):
        super().__init__(credentials, "s3", region)
        self._payload_hash = payload_hash

    def payload(self, request):
        return self._payload_hash


def sign(case):
    path = "/" + percent_encode(case["key"], safe="/~")
    request = AWSRequest(method=case["method"], url=f"https://{case['host']}{path}",
                         params=dict(case["query"]), headers=dict(case["headers"]))
    # add_auth would read the clock; run its stages with the case's instant.
    request.context["timestamp"] = case["amz_date"]
    auth = FixedPayloadAuth(Credentials(case["access_key"], case["secret_key"]),
                            case["region"], case["payload_hash"])
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    auth._inject_signature_to_request(request, signature)
    return {"path": path, "canonical_request": canonical,
            "authorization": request.headers["Authorization"]}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([sign(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
