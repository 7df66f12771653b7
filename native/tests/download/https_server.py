#!/usr/bin/python3
"""HTTPS server on 127.0.0.1 for the download tests and benchmark.

Makes a test CA and a server certificate for 127.0.0.1/localhost in DIR with openssl, listens
on a free port and prints it as one line; with --plain it also serves the same paths over plain
HTTP on a second free port, printed as a second line. Every request line is appended to
DIR/requests.log ("<path> <User-Agent>") before it is answered. Ends when its standard input closes (the test
process is gone) or after --lifetime seconds, whichever comes first.

Paths:
  /whisper?model=NAME    200, body "weights of NAME\\n"
  /body                  200, 256 KiB of pattern bytes (i % 251)
  /gen/N                 200, N pattern bytes, streamed from one 1 MiB block
  /empty                 200 with an empty body
  /status/N              status N (3xx ones with a Location: /body)
  /redirect/C/N/TAG      status C to /redirect/C/N-1/TAG while N > 0; /redirect/C/0/TAG is /body
  /goto?to=URL           302 to URL as given
  /cut                   Content-Length 2000, 1000 bytes, then a clean TLS close
  /drop                  Content-Length 2000, 1000 bytes, then the connection closed without TLS close
  /stall-head            reads the request and never answers
  /stall-body            Content-Length 2000, 1000 bytes, then nothing
  /hold/NAME             200 "held NAME\n", sent once /release/NAME has been asked for
  /release/NAME          200, lets /hold/NAME answer
"""

import argparse
import http.server
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

BLOCK = (bytes(range(251)) * ((1 << 20) // 251 + 1))[:1 << 20]
STALL_BOUND_S = 30  # a stalled answer gives up on its own after this long


def make_certs(d):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    run("req", "-x509", *key, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
        "-subj", "/CN=Vocalith Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-x509", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key", *key,
        "-keyout", f"{d}/server.key", "-out", f"{d}/server.pem", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
        "-addext", "extendedKeyUsage=serverAuth",
        "-addext", "basicConstraints=CA:FALSE")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(f"{self.path} {self.headers.get('User-Agent', '')}\n")

    def head(self, status, length=None, location=None):
        self.send_response(status)
        if location is not None:
            self.send_header("Location", location)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def send_body(self, body, status=200):
        self.head(status, len(body))
        self.wfile.write(body)

    def stream(self, n):
        self.head(200, n)
        while n > 0:
            chunk = BLOCK if n >= len(BLOCK) else BLOCK[:n]
            self.wfile.write(chunk)
            n -= len(chunk)

    def wait_for_client(self):
        # Until the client hangs up, bounded.
        select.select([self.connection], [], [], STALL_BOUND_S)
        self.close_connection = True

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        if parts[0] == "whisper":
            self.send_body(f"weights of {query.get('model', [''])[0]}\n".encode())
        elif parts[0] == "body":
            self.send_body(BLOCK[:256 * 1024])
        elif parts[0] == "gen":
            self.stream(int(parts[1]))
        elif parts[0] == "empty":
            self.send_body(b"")
        elif parts[0] == "status":
            code = int(parts[1])
            if code in (204, 304):
                self.head(code)
            else:
                body = f"status {code}\n".encode()
                self.head(code, len(body), "/body" if 300 <= code < 400 else None)
                self.wfile.write(body)
        elif parts[0] == "redirect":
            code, n, tag = int(parts[1]), int(parts[2]), "/".join(parts[3:])
            if n == 0:
                self.send_body(BLOCK[:256 * 1024])
            else:
                self.head(code, 0, f"/redirect/{code}/{n - 1}/{tag}")
        elif parts[0] == "goto":
            self.head(302, 0, query["to"][0])
        elif parts[0] in ("cut", "drop"):
            self.head(200, 2000)
            self.wfile.write(BLOCK[:1000])
            self.wfile.flush()
            self.close_connection = True
            if parts[0] == "cut":
                self.connection.unwrap()  # close_notify: a clean end, short of the length
        elif parts[0] == "stall-head":
            self.wait_for_client()
        elif parts[0] == "stall-body":
            self.head(200, 2000)
            self.wfile.write(BLOCK[:1000])
            self.wfile.flush()
            self.wait_for_client()
        elif parts[0] == "hold":
            self.server.gate(parts[1]).wait(STALL_BOUND_S)
            self.send_body(f"held {parts[1]}\n".encode())
        elif parts[0] == "release":
            self.server.gate(parts[1]).set()
            self.send_body(b"released\n")
        else:
            self.send_body(b"no such path\n", 404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, context, log_path, log_lock):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.log_path = log_path
        self.log_lock = log_lock
        self.gates = {}
        self.gates_lock = threading.Lock()

    def gate(self, name):
        with self.gates_lock:
            return self.gates.setdefault(name, threading.Event())

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stuck client blocks no other.
        try:
            tls = self.context.wrap_socket(request, server_side=True) if self.context else request
        except OSError:
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except OSError:
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--lifetime", type=float, default=600)
    p.add_argument("--plain", action="store_true")
    args = p.parse_args()

    make_certs(args.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{args.dir}/server.pem", f"{args.dir}/server.key")
    log_lock = threading.Lock()
    server = Server(ctx, f"{args.dir}/requests.log", log_lock)
    plain = Server(None, f"{args.dir}/requests.log", log_lock) if args.plain else None

    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    if plain:
        print(plain.server_address[1], flush=True)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
