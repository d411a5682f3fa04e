"""Runs moto's S3 on 127.0.0.1 with a free port for the test bed's front.

Prints the port on one line once moto has answered a first request, then
serves until its standard input closes (the front owns the other end, so a
front that dies for any reason takes moto with it).
"""

import http.client
import logging
import os
import socket
import sys
import threading


def main() -> int:
    from werkzeug.serving import make_server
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

    sys.stdout.write(f"{port}\n")
    sys.stdout.flush()
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())
