#!/usr/bin/env python3
"""Loopback HTTPS server for the tools-installation tests.

Makes a throwaway certificate authority and a server certificate for
127.0.0.1 / localhost with the openssl program (ca.pem lands in --dir), then
serves the files of --root on 127.0.0.1 at a free port:

  /files/<name>           the file, with Content-Length
  /chunked/<name>         the same bytes in chunked transfer encoding
  /redirect-https/<name>  302 to https://127.0.0.1:<port>/files/<name>
  /redirect-http/<name>   302 to http://127.0.0.1:<plain port>/files/<name>: the same
                          files over plain HTTP on a second port, so a client that
                          follows the redirect gets the file
  /slow/<name>            headers and the first bytes, then nothing while the server runs
                          (cancellation, stalls)
  /silent/<anything>      takes the request and never answers
  /trickle/<name>         with Content-Length, in 20 pieces 30 ms apart (progress cadence)
  /held/<name>            with Content-Length, half the bytes, the rest once <name>.go
                          exists in --root (a download held under way for as long as a
                          test needs)
  /error/<name>           500 with a short text body
  /short/<name>           the whole file's Content-Length, half its bytes, then the connection closes
  anything else           404

Prints "PORT <n>" once ready. Ends when its standard input closes (its
starter went away) or after --lifetime seconds, a guard only, whichever
comes first.
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Tolvo test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    plain_port = 0

    def log_message(self, *args):
        pass

    def _file(self, name):
        path = os.path.join(self.root, os.path.basename(name))
        if not name or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def _not_found(self):
        body = b"not found\n"
        self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("/", 2)
        route, name = (parts[1], parts[2]) if len(parts) == 3 else ("", "")
        port = self.server.server_address[1]
        if route in ("redirect-https", "redirect-http"):
            target = (f"https://127.0.0.1:{port}" if route == "redirect-https"
                      else f"http://127.0.0.1:{self.plain_port}")
            self.send_response(302)
            self.send_header("Location", f"{target}/files/{name}")
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if route == "silent":
            while True:
                time.sleep(1)
        if route == "error":
            body = b"internal error\n"
            self.send_response(500)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            return
        data = self._file(name) if route in ("files", "chunked", "slow", "trickle", "short", "held") else None
        if data is None:
            self._not_found()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        if route == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                piece = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if route == "trickle":
            step = max(1, (len(data) + 19) // 20)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(0.03)
            return
        if route == "held":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            while not os.path.exists(os.path.join(self.root, os.path.basename(name) + ".go")):
                time.sleep(0.01)
            self.wfile.write(data[len(data) // 2:])
            return
        if route == "short":
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if route == "slow":
            self.wfile.write(data[:16])
            self.wfile.flush()
            while True:
                time.sleep(1)
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True, help="where the certificates go")
    parser.add_argument("--root", required=True, help="the files to serve")
    parser.add_argument("--lifetime", type=float, default=120.0)
    args = parser.parse_args()

    make_certificates(args.dir)
    Handler.root = args.root
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    Handler.plain_port = plain.server_address[1]
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    time.sleep(args.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
