#!/usr/bin/python3
"""A SOCKS5 proxy for the relay's network tests, on 127.0.0.1 only.

Asks for user name and password (RFC 1929) and connects only to 127.0.0.1 or
localhost. Prints "PORT <n>" once listening; stops after --lifetime seconds.
"""
import argparse
import socket
import socketserver
import struct
import sys
import threading

from http_test_server import Quiet, serve


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        version, count = read_exactly(client, 2)
        methods = read_exactly(client, count)
        if version != 5 or 2 not in methods:
            client.sendall(b"\x05\xff")
            return
        client.sendall(b"\x05\x02")
        read_exactly(client, 1)
        user = read_exactly(client, read_exactly(client, 1)[0]).decode()
        password = read_exactly(client, read_exactly(client, 1)[0]).decode()
        if (user, password) != self.server.credentials:
            client.sendall(b"\x01\x01")
            return
        client.sendall(b"\x01\x00")
        _, command, _, kind = read_exactly(client, 4)
        if kind == 1:
            host = socket.inet_ntoa(read_exactly(client, 4))
        elif kind == 3:
            host = read_exactly(client, read_exactly(client, 1)[0]).decode()
        else:
            host = None
        port = struct.unpack(">H", read_exactly(client, 2))[0]
        if command != 1 or host not in ("127.0.0.1", "localhost"):
            client.sendall(b"\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        try:
            target = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            client.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
            return
        target.settimeout(None)
        client.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
        back = threading.Thread(target=pump, args=(target, client), daemon=True)
        back.start()
        pump(client, target)
        back.join()
        target.close()


class Server(Quiet, socketserver.ThreadingTCPServer):
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.credentials = (args.user, args.password)
    serve(server, args.lifetime)


if __name__ == "__main__":
    sys.exit(main())
