#!/usr/bin/env python3
"""Every object under a prefix of a bucket of a running s3bed, read with boto3
(an independent client, signed and checked by the bed's front like any other):

    python3 bucket_snapshot.py --ready-file READY.json BUCKET PREFIX

prints one JSON object {KEY: {"sha256": HEX, "size": N}} with sorted keys.
Exit status 0, or 1 with the storage error on stderr.
"""

import argparse
import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support", "s3bed"))
import s3util  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("bucket")
    parser.add_argument("prefix")
    args = parser.parse_args(argv)
    with open(args.ready_file) as f:
        s3 = s3util.client(json.load(f))
    from botocore.exceptions import ClientError

    snapshot = {}
    try:
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args.bucket, Prefix=args.prefix):
            for entry in page.get("Contents", []):
                body = s3.get_object(Bucket=args.bucket, Key=entry["Key"])["Body"].read()
                snapshot[entry["Key"]] = {"sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}
    except ClientError as e:
        error = e.response.get("Error", {})
        sys.stderr.write(f"bucket_snapshot: {error.get('Code')}: {error.get('Message')}\n")
        return 1
    print(json.dumps(snapshot, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
