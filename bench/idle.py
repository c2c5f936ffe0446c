#!/usr/bin/env python3
"""Holds idle keep-alive connections to a web server.

    idle.py HOST PORT PATH COUNT HOLD LIMIT [PROBES PROBE_LIMIT]

Opens COUNT connections at once; on each sends one HTTP/1.0 keep-alive request for PATH and
reads the whole response (Content-Length bytes of body). Prints "answered N" when every
connection has its answer or LIMIT seconds have passed (N counts 2xx responses read whole
on connections the server left open) and "unanswered connect=A closed=B other=C syn_sent=D waiting=E"
(connections that failed to connect, were closed or reset before their whole answer, had
another answer, were still waiting for the server to take the connection, or waited for
their answer when time ran out), then keeps the connections idle for HOLD seconds
(the caller reads the server's memory meanwhile), prints "open M" (those the server has not
closed by then) and closes them all.

With PROBES, while the connections are still held, a new client then asks for PATH (plain
HTTP/1.0, no keep-alive) up to PROBES times, one after the other: each try prints
"probe MS" (milliseconds from the connect to the whole answer) or "probe none" (no whole 2xx
answer within PROBE_LIMIT seconds). The tries stop early once more than half have had no
answer (the median is then "none"). "still_open M" follows: the held connections the server
has not closed by the end of the tries.

The soft limit on open files is raised to the hard limit when COUNT needs it. Every wait is
bounded by LIMIT, HOLD or PROBE_LIMIT.
"""
import errno
import resource
import selectors
import socket
import sys
import time

MAX_HEADER = 64 * 1024
SPARE_FILES = 64  # descriptors besides the held connections (probes, Python itself)
PROBE_PAUSE = 0.1  # seconds between two tries of the new client
TCP_SYN_SENT = 2  # tcpi_state (the first byte of struct tcp_info) of a connect not yet taken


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


def raise_file_limit(count):
    """Raises the soft limit on open files to what COUNT connections need, up to the hard
    limit; False when even the hard limit is too low."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + SPARE_FILES
    if soft != resource.RLIM_INFINITY and soft < need:
        soft = need if hard == resource.RLIM_INFINITY else min(need, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return soft == resource.RLIM_INFINITY or soft >= need


def probe(host, port, path, limit):
    """One new client: connect, ask for PATH, read the answer until the server closes.
    Milliseconds to the whole 2xx answer, or None when it did not come within LIMIT s."""
    request = ("GET %s HTTP/1.0\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode("ascii")
    start = time.monotonic()
    deadline = start + limit
    client = Client(None, b"")
    try:
        with socket.create_connection((host, port), timeout=limit) as sock:
            sock.sendall(request)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                sock.settimeout(left)
                chunk = sock.recv(65536)
                if not chunk:
                    break
                client.data += chunk
                if client.need is None and not parse_header(client):
                    if len(client.data) > MAX_HEADER:
                        return None
                    continue
                if len(client.data) >= client.need:
                    break
    except OSError:
        return None
    if client.need is None or len(client.data) < client.need or not client.status_ok:
        return None
    return (time.monotonic() - start) * 1000.0


def still_connecting(sock):
    """True while the connect has not been taken up by the server's side (SYN sent)."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except (OSError, AttributeError):
        return False
    return len(info) > 0 and info[0] == TCP_SYN_SENT


def count_open(clients):
    """How many of CLIENTS the server has not closed (unexpected bytes count as open)."""
    still_open = 0
    for client in clients:
        try:
            if client.sock.recv(1, socket.MSG_PEEK) != b"":
                still_open += 1
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    return still_open


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    count, hold, limit = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
    probes = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    probe_limit = float(sys.argv[8]) if len(sys.argv) > 8 else 0.0
    if not raise_file_limit(count + probes):
        print("too few open files allowed for %d connections: %s"
              % (count, resource.getrlimit(resource.RLIMIT_NOFILE)), flush=True)
        return 1
    request = ("GET %s HTTP/1.0\r\nHost: %s:%d\r\nConnection: Keep-Alive\r\n\r\n"
               % (path, host, port)).encode("ascii")
    sel = selectors.DefaultSelector()
    clients = []
    for _ in range(count):
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            break  # out of descriptors or buffers: the count answered shows it
        sock.setblocking(False)
        rc = sock.connect_ex((host, port))
        if rc not in (0, errno.EINPROGRESS):
            sock.close()
            continue  # counted with those that failed to connect
        client = Client(sock, request)
        clients.append(client)
        sel.register(sock, selectors.EVENT_WRITE, client)

    answered = []
    failed = {"connect": 0, "closed": 0, "other": 0}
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
                        failed["connect"] += 1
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
                        else:
                            failed["other"] += 1
                    elif not chunk:
                        done = True
                        failed["closed"] += 1
            except OSError:
                done = True
                failed["connect" if client.out else "closed"] += 1
            if done:
                sel.unregister(client.sock)
                pending -= 1
    print("answered %d" % len(answered), flush=True)
    syn_sent = sum(1 for key in sel.get_map().values() if still_connecting(key.fileobj))
    print("unanswered connect=%d closed=%d other=%d syn_sent=%d waiting=%d"
          % (failed["connect"] + count - len(clients), failed["closed"], failed["other"],
             syn_sent, pending - syn_sent), flush=True)

    time.sleep(hold)
    print("open %d" % count_open(answered), flush=True)
    if probes:
        unanswered = 0
        for _ in range(probes):
            ms = probe(host, port, path, probe_limit)
            print("probe none" if ms is None else "probe %.3f" % ms, flush=True)
            unanswered += ms is None
            if unanswered * 2 > probes:
                break
            time.sleep(PROBE_PAUSE)
        print("still_open %d" % count_open(answered), flush=True)
    for client in clients:
        client.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
