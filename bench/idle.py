#!/usr/bin/env python3
"""Holds idle keep-alive connections to a web server.

    idle.py HOST PORT PATH COUNT HOLD LIMIT

Opens COUNT connections at once; on each sends one HTTP/1.0 keep-alive request for PATH and
reads the whole response (Content-Length bytes of body). Prints "answered N" when every
connection has its answer or LIMIT seconds have passed (N counts 2xx responses read whole
on connections the server left open), then keeps the connections idle for HOLD seconds
(the caller reads the server's memory meanwhile), prints "open M" (those the server has not
closed by then) and closes them all. Every wait is bounded by LIMIT or HOLD.
"""
import errno
import selectors
import socket
import sys
import time

MAX_HEADER = 64 * 1024


class Client:
    def __init__(self, sock, request):
        self.sock = sock
        self.out = request
        self.data = b""
        self.need = None  # header + body length, once the header is in
        self.keep = False
        self.status_ok = False


def parse_header(client):
    """Fills need, keep and status_ok once the header is complete; False while it is not."""
    end = client.data.find(b"\r\n\r\n")
    if end < 0:
        return False
    lines = client.data[:end].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    client.status_ok = len(parts) >= 2 and parts[1].startswith("2")
    http11 = parts[0] == "HTTP/1.1"
    length = None
    connection = ""
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "connection":
            connection = value.strip().lower()
    # Without a length the body ends when the server closes: not a kept connection.
    client.keep = length is not None and (
        connection == "keep-alive" or (http11 and connection != "close"))
    client.need = end + 4 + (length or 0)
    return True


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, hold, limit = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
    request = ("GET %s HTTP/1.0\r\nHost: %s:%d\r\nConnection: Keep-Alive\r\n\r\n"
               % (path, host, port)).encode("ascii")
    sel = selectors.DefaultSelector()
    clients = []
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        rc = sock.connect_ex((host, port))
        if rc not in (0, errno.EINPROGRESS):
            sock.close()
            continue
        client = Client(sock, request)
        clients.append(client)
        sel.register(sock, selectors.EVENT_WRITE, client)

    answered = []
    deadline = time.monotonic() + limit
    pending = len(clients)
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            client = key.data
            done = False
            try:
                if client.out:
                    if client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        done = True
                    else:
                        sent = client.sock.send(client.out)
                        client.out = client.out[sent:]
                        if not client.out:
                            sel.modify(client.sock, selectors.EVENT_READ, client)
                else:
                    chunk = client.sock.recv(65536)
                    client.data += chunk
                    if client.need is None and not parse_header(client):
                        done = not chunk or len(client.data) > MAX_HEADER
                    if client.need is not None and len(client.data) >= client.need:
                        done = True
                        if client.status_ok and client.keep:
                            answered.append(client)
                    elif not chunk:
                        done = True
            except OSError:
                done = True
            if done:
                sel.unregister(client.sock)
                pending -= 1
    print("answered %d" % len(answered), flush=True)

    time.sleep(hold)
    still_open = 0
    for client in answered:
        try:
            if client.sock.recv(1, socket.MSG_PEEK) != b"":
                still_open += 1  # unexpected bytes, but the connection is open
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    print("open %d" % still_open, flush=True)
    for client in clients:
        client.sock.close()


if __name__ == "__main__":
    main()
