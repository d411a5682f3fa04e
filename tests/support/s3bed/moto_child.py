"""Runs moto's S3 on 127.0.0.1 with a free port for the test bed's front.

    python3 moto_child.py [--moto-completion]

Once moto has answered a first request, prints one JSON line
{"moto_version", "multipart_completion", "port"}: multipart_completion is
"ours" where the lean completion below stands in for moto's, "moto" where
moto keeps its own (asked for with --moto-completion, or a moto whose source
is not the one ours was written for). Then serves until its standard input
closes (the front owns the other end, so a front that dies for any reason
takes moto with it).
"""

import argparse
import codecs
import ctypes
import gc
import hashlib
import http.client
import inspect
import json
import logging
import os
import socket
import sys
import threading


# The moto methods the lean completion below stands in for, as read when it
# was written. Any other moto keeps its own completion.
KNOWN_COMPLETE = "a5cd01f2f2f28c9b2173f99751e579d94e23cb6646b609f036aa3564b286f961"
KNOWN_CHECKSUM_BUILDER = "cc821d54f56479890472f8f73a5bfcbaead249e770d7a56c8dc042e6b2aad401"


def source_digest(owner, name) -> str:
    """The digest of owner.name's source; "" where moto has no such thing or no source."""
    try:
        return hashlib.sha256(inspect.getsource(getattr(owner, name)).encode()).hexdigest()
    except (AttributeError, OSError, TypeError):
        return ""


def lean_multipart_completion(models) -> bool:
    """Has moto assemble a completed object once, in a buffer of its final size.

    moto's own completion grows one copy of the object part by part, grows a
    second one for the whole-object checksum, and copies each again before
    use: five passes over fresh memory whose cost (page faults, and a copy
    at each growth that depends on the client's part size) came to most of a
    big upload's time on the bed. This one checks the parts in the same order
    with the same errors and gives the same object, ETag and checksum.
    """
    if (source_digest(getattr(models, "FakeMultipart", None), "complete") != KNOWN_COMPLETE
            or source_digest(models, "MultipartChecksumBuilder") != KNOWN_CHECKSUM_BUILDER):
        return False
    decode_hex = codecs.getdecoder("hex_codec")

    def complete(self, body):
        checksum = models.MultipartChecksumBuilder(
            self.metadata.get("x-amz-checksum-algorithm"),
            self.metadata.get("x-amz-checksum-type"))
        values = []
        md5s = bytearray()
        last = None
        for pn, etag in body:
            part = self.parts.get(pn)
            part_etag = None
            if part is not None:
                part_etag = part.etag.replace('"', "")
                etag = etag.replace('"', "")
            if part is None or part_etag != etag:
                raise models.InvalidPart()
            if last is not None and last.contentsize < models.S3_UPLOAD_PART_MIN_SIZE:
                raise models.EntityTooSmall()
            md5s.extend(decode_hex(part_etag)[0])
            value = part.value
            if checksum.checksum_type == "COMPOSITE":
                checksum.addPart(value)
            values.append(value)
            last = part
        if not values:
            raise models.MalformedXML
        count = len(values)
        total = b"".join(values)
        del values
        if checksum.checksum_type == "COMPOSITE":
            details = checksum.build()
        else:
            details = (checksum.checksum_type,
                       models.compute_checksum(total, checksum.checksum_algorithm).decode(), 1)
        full_etag = models.md5_hash()
        full_etag.update(bytes(md5s))
        return total, f"{full_etag.hexdigest()}-{count}", details

    models.FakeMultipart.complete = complete
    return True


# Deleting an object or aborting an upload this big hands memory back at once.
RECLAIM_FROM = 32 << 20


def memory_back_after_big_deletes(models) -> None:
    """Has moto hand a big deleted object's memory back to the system.

    Deleting frees an object's buffers, but the process keeps the memory: the
    malloc settings s3bed.py gives moto keep much of what is freed in each
    arena for the next buffers (and request threads spread over many
    arenas), and buffers caught in reference cycles wait for a full
    collection. In the bridge transfer bench's rounds of three 384 MiB
    uploads, each deleted once measured, the bed held 1167 to 1350 MiB after
    each round with its bucket empty; with a collection and a trim after
    each big delete, 382 to 450 MiB. Small deletes (most of the tests')
    skip the pass.
    """
    trim = getattr(ctypes.CDLL(None), "malloc_trim", None)

    def reclaim():
        gc.collect()
        if trim is not None:
            trim(0)

    backend = models.S3Backend
    delete_object = backend.delete_object
    abort_multipart_upload = backend.abort_multipart_upload

    def stored(self, bucket_name, key_name):
        try:
            return getattr(self.get_bucket(bucket_name).keys.get(key_name), "size", 0) or 0
        except Exception:  # no such bucket: moto's own call answers for it
            return 0

    def uploaded(self, bucket_name, multipart_id):
        try:
            upload = self.get_bucket(bucket_name).multiparts.get(multipart_id)
            return sum(part.size for part in upload.parts.values()) if upload is not None else 0
        except Exception:
            return 0

    def delete_and_reclaim(self, bucket_name, key_name, *args, **kwargs):
        big = stored(self, bucket_name, key_name) >= RECLAIM_FROM
        answer = delete_object(self, bucket_name, key_name, *args, **kwargs)
        if big:
            reclaim()
        return answer

    def abort_and_reclaim(self, bucket_name, multipart_id, *args, **kwargs):
        big = uploaded(self, bucket_name, multipart_id) >= RECLAIM_FROM
        answer = abort_multipart_upload(self, bucket_name, multipart_id, *args, **kwargs)
        if big:
            reclaim()
        return answer

    backend.delete_object = delete_and_reclaim
    backend.abort_multipart_upload = abort_and_reclaim


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--moto-completion", action="store_true",
                        help="keep moto's own multipart completion (to compare ours with it)")
    args = parser.parse_args(argv)

    from werkzeug.serving import make_server
    import moto
    from moto import backends
    from moto.moto_server.werkzeug_app import (
        DomainDispatcherApplication,
        create_backend_app,
    )

    # moto's dispatcher asks the file system for its list of services twice
    # per request (about 180 stats each time) while holding the lock every
    # request goes through. That list cannot change while moto runs; asking
    # once takes about a third off moto's time per request.
    if callable(getattr(backends, "list_of_moto_modules", None)):
        services = tuple(backends.list_of_moto_modules())
        backends.list_of_moto_modules = lambda: services

    from moto.s3 import models as s3_models
    ours = not args.moto_completion and lean_multipart_completion(s3_models)
    memory_back_after_big_deletes(s3_models)

    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    app = DomainDispatcherApplication(create_backend_app)
    server = make_server("127.0.0.1", 0, app, threaded=True)
    # Accepted sockets inherit this: no Nagle delay between headers and body.
    server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    port = server.server_port
    threading.Thread(target=server.serve_forever, daemon=True).start()

    # moto builds its S3 application on the first request; doing it here keeps
    # that cost out of the first test's request.
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/", headers={"Host": "s3.amazonaws.com"})
    conn.getresponse().read()
    conn.close()

    sys.stdout.write(json.dumps({"moto_version": getattr(moto, "__version__", ""),
                                 "multipart_completion": "ours" if ours else "moto",
                                 "port": port}, sort_keys=True) + "\n")
    sys.stdout.flush()
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
