#!/usr/bin/env python3
"""Bucket and object chores against a running s3bed, through its front, with boto3.

    python3 s3util.py --ready-file READY.json mb BUCKET
    python3 s3util.py --ready-file READY.json put BUCKET KEY FILE [--content-type T]
    python3 s3util.py --ready-file READY.json get BUCKET KEY FILE      (FILE "-": stdout)
    python3 s3util.py --ready-file READY.json head BUCKET KEY          (JSON on stdout)
    python3 s3util.py --ready-file READY.json ls BUCKET [PREFIX]       (JSON list on stdout)
    python3 s3util.py --ready-file READY.json rm BUCKET KEY

Requests go to the front in path style and are signed by boto3, so they pass
the front's signature check like any client's. Exit status 0 on success, 1 on
a storage error (its code and message on stderr), 2 on bad usage.
"""

import argparse
import json
import os
import sys


def client(ready):
    # Loopback only: no proxy may see these requests.
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ.pop(name, None)
    import boto3
    from botocore.config import Config

    config = Config(signature_version="s3v4", region_name=ready["region"],
                    s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                    request_checksum_calculation="when_required",
                    response_checksum_validation="when_required")
    return boto3.client("s3", endpoint_url=ready["endpoint"],
                        aws_access_key_id=ready["access_key"],
                        aws_secret_access_key=ready["secret_key"],
                        verify=ready["ca_file"] or None, config=config)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ready-file", required=True)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("mb").add_argument("bucket")
    put = sub.add_parser("put")
    put.add_argument("bucket")
    put.add_argument("key")
    put.add_argument("file")
    put.add_argument("--content-type")
    get = sub.add_parser("get")
    get.add_argument("bucket")
    get.add_argument("key")
    get.add_argument("file")
    head = sub.add_parser("head")
    head.add_argument("bucket")
    head.add_argument("key")
    ls = sub.add_parser("ls")
    ls.add_argument("bucket")
    ls.add_argument("prefix", nargs="?", default="")
    rm = sub.add_parser("rm")
    rm.add_argument("bucket")
    rm.add_argument("key")
    args = parser.parse_args(argv)

    with open(args.ready_file) as f:
        ready = json.load(f)
    s3 = client(ready)
    from botocore.exceptions import ClientError

    try:
        if args.command == "mb":
            s3.create_bucket(Bucket=args.bucket)
        elif args.command == "put":
            extra = {"ContentType": args.content_type} if args.content_type else {}
            with open(args.file, "rb") as body:
                s3.put_object(Bucket=args.bucket, Key=args.key, Body=body, **extra)
        elif args.command == "get":
            response = s3.get_object(Bucket=args.bucket, Key=args.key)
            out = sys.stdout.buffer if args.file == "-" else open(args.file, "wb")
            try:
                for block in response["Body"].iter_chunks(1 << 20):
                    out.write(block)
            finally:
                if out is not sys.stdout.buffer:
                    out.close()
        elif args.command == "head":
            response = s3.head_object(Bucket=args.bucket, Key=args.key)
            print(json.dumps({"size": response["ContentLength"], "etag": response["ETag"],
                              "content_type": response.get("ContentType", ""),
                              "metadata": response.get("Metadata", {})}, sort_keys=True))
        elif args.command == "ls":
            objects = []
            for page in s3.get_paginator("list_objects_v2").paginate(Bucket=args.bucket,
                                                                     Prefix=args.prefix):
                for item in page.get("Contents", []):
                    objects.append({"key": item["Key"], "size": item["Size"], "etag": item["ETag"]})
            print(json.dumps(objects, sort_keys=True))
        elif args.command == "rm":
            s3.delete_object(Bucket=args.bucket, Key=args.key)
    except ClientError as e:
        error = e.response.get("Error", {})
        sys.stderr.write(f"s3util: {error.get('Code')}: {error.get('Message')}\n")
        return 1
    except OSError as e:
        sys.stderr.write(f"s3util: {e}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
