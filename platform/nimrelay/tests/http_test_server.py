#!/usr/bin/python3
"""A file server for the relay's network tests, on 127.0.0.1 only.

Serves --root with ranges, ETag and Last-Modified. Leading path parts switch
faults on for one request:
  /drop-N/     close the connection after N body bytes (requests without Range)
  /stall-N/    send N body bytes, then nothing until the client gives up
  /status-N/   answer with HTTP status N
  /rate-N/     send every body at N bytes a second
  /pkgrate-N/  the same for files below packages/ only
  /noranges/   ignore Range headers
  /badrange/   answer a Range with 206 for a range one byte later
A request in proxy form ("GET http://host/path") is answered for its path, so
the server also stands in for an HTTP proxy that answers itself. Prints
"PORT <n>" once listening; every answer is logged to --log as
"<method> <path> <status> <range or ->". Stops after --lifetime seconds.
"""
import argparse
import email.utils
import http.server
import os
import re
import socket
import ssl
import sys
import threading
import time


def parse_faults(path):
    faults = {}
    while True:
        m = re.match(r"^/(drop|stall|status|rate|pkgrate)-(\d+)(/.*)$", path)
        if m:
            faults[m.group(1)] = int(m.group(2))
            path = m.group(3)
            continue
        if path.startswith("/noranges/"):
            faults["noranges"] = True
            path = path[len("/noranges"):]
            continue
        if path.startswith("/badrange/"):
            faults["badrange"] = True
            path = path[len("/badrange"):]
            continue
        return faults, path


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As web servers do: without it a small answer's body waits for the
    # client's delayed acknowledgement of its headers, 40 ms per request.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def record(self, status):
        with self.server.log_lock, open(self.server.log_path, "a") as log:
            log.write("%s %s %d %s\n" % (self.command, self.path, status, self.headers.get("Range", "-")))

    def answer_empty(self, status):
        self.record(status)
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        target = re.sub(r"^[a-zA-Z]+://[^/]*", "", self.path)
        faults, path = parse_faults(target.split("?", 1)[0])
        if "status" in faults:
            return self.answer_empty(faults["status"])
        full = os.path.realpath(os.path.join(self.server.root, path.lstrip("/")))
        if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
            return self.answer_empty(404)
        info = os.stat(full)
        etag = '"%x-%x"' % (info.st_size, info.st_mtime_ns)
        modified = email.utils.formatdate(info.st_mtime, usegmt=True)
        if self.headers.get("If-None-Match") == etag or (
                "If-None-Match" not in self.headers and self.headers.get("If-Modified-Since") == modified):
            self.record(304)
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        size = info.st_size
        first, last, status = 0, size - 1, 200
        wanted = self.headers.get("Range")
        if wanted and "noranges" not in faults:
            m = re.match(r"^bytes=(\d+)-(\d*)$", wanted)
            if m:
                first = int(m.group(1))
                if m.group(2):
                    last = min(int(m.group(2)), size - 1)
                if first >= size:
                    self.record(416)
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if "badrange" in faults and first + 1 < size:
                    first += 1
                status = 206
        self.record(status)
        self.send_response(status)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        cut = faults.get("drop") if not wanted else None
        stall = faults.get("stall")
        sent = 0
        stop = min([x for x in (cut, stall) if x is not None], default=None)
        rate = faults.get("rate")
        if rate is None and "/packages/" in path:
            rate = faults.get("pkgrate")
        with open(full, "rb") as f:
            f.seek(first)
            remaining = last - first + 1
            while remaining > 0:
                if stop is not None and sent >= stop:
                    if cut is not None and sent >= cut:
                        self.close_connection = True
                        self.wfile.flush()
                        self.connection.shutdown(socket.SHUT_RDWR)
                    else:
                        self.wfile.flush()
                        time.sleep(self.server.lifetime)
                    return
                step = min(remaining, 256 * 1024)
                if rate:
                    step = min(step, rate)
                    time.sleep(1)
                if stop is not None:
                    step = min(step, stop - sent)
                chunk = f.read(step)
                if not chunk:
                    return
                self.wfile.write(chunk)
                sent += len(chunk)
                remaining -= len(chunk)


class Quiet:
    """Mixed into the test servers: clients that hang up early are part of the tests."""
    daemon_threads = True
    request_queue_size = 128  # many clients at once in the benchmark

    def handle_error(self, request, client_address):
        pass


def serve(server, lifetime):
    """Says the port, then serves until lifetime seconds have passed."""
    print("PORT %d" % server.server_address[1], flush=True)
    timer = threading.Timer(lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    server.serve_forever()


class Server(Quiet, http.server.ThreadingHTTPServer):
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls12-only", action="store_true")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.root = os.path.realpath(args.root)
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.lifetime = args.lifetime
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls12_only:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        server.socket = context.wrap_socket(server.socket, server_side=True)
    serve(server, args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
