#!/usr/bin/env python3
"""A control server some distance away: answers every POST with 200 after DELAY_MS milliseconds,
keeping the connection, and appends one line per request received to LOG.

    slow_receiver.py PORT DELAY_MS LOG
"""
import socket
import sys
import threading
import time

port, delay, log_path = int(sys.argv[1]), float(sys.argv[2]) / 1000, sys.argv[3]
log = open(log_path, "a", buffering=1)
lock = threading.Lock()


def serve(conn):
    buf = b""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        buf += data
        while b"\r\n\r\n" in buf:
            head, rest = buf.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) < length:
                break
            buf = rest[length:]
            time.sleep(delay)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            with lock:
                log.write(head.split(b" ", 2)[1].decode() + "\n")


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(64)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
