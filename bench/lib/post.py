#!/usr/bin/env python3
"""POSTs a file as one request body with sendfile(2) and reads the reply.

Usage: post.py URL FILE REPLY_FILE
Prints "bytes_sent seconds http_code" like curl's -w of the upload benchmark; the reply's body
goes to REPLY_FILE. The body leaves the page cache without a copy through user space, so a
server that reads faster than curl can write is not hidden behind curl's own copying.
"""
import os
import socket
import sys
import time
from urllib.parse import urlsplit


def main():
    url, path, reply_path = sys.argv[1:4]
    u = urlsplit(url)
    size = os.path.getsize(path)
    with socket.create_connection((u.hostname, u.port or 80)) as s:
        head = (f"POST {u.path or '/'} HTTP/1.1\r\nHost: {u.netloc}\r\n"
                "Content-Type: application/octet-stream\r\n"
                f"Content-Length: {size}\r\n\r\n")
        start = time.monotonic()
        s.sendall(head.encode())
        with open(path, "rb") as f:
            sent = s.sendfile(f)
        # The reply: its head, then Content-Length bytes (a server may answer before the body
        # is all read; the time counts until both are done).
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            print(sent, f"{time.monotonic() - start:.6f}", "000")
            return
        lines = data[:head_end].decode("latin-1").split("\r\n")
        code = lines[0].split(" ")[1]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        body = data[head_end + 4:]
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        seconds = time.monotonic() - start
    with open(reply_path, "wb") as out:
        out.write(body)
    print(sent, f"{seconds:.6f}", code)


if __name__ == "__main__":
    main()
