#!/usr/bin/env python3
"""A bounded load on "tolva serve": 50 clients upload 10 MiB each at once
(one multipart file apiece, sent in pieces as it is made), and every answer
must give the SHA-256 of what its client sent.  Afterwards no temporary file
may be left, and the server's peak memory (VmHWM) is printed.  Only
127.0.0.1 is used; the run is bounded in count and time.

usage: load_test.py TOLVA_BINARY [CLIENTS [MIB]]
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from run_server_tests import status_kib  # noqa: E402  (the helpers of tests/servers)

CLIENTS = 50
MIB = 10
PIECE = 256 * 1024
# The whole run, sanitizers and all, takes far less; past this it fails.
LIMIT_SECONDS = 120


def upload(port, index, size, results):
    """One client: a multipart body of one file of size bytes, made from a
    seed of its own so that every client's content (and hash) differs."""
    try:
        seed = hashlib.sha256(b"client %d" % index).digest()
        block = (seed * (PIECE // len(seed) + 1))[:PIECE]
        boundary = "load%d" % index
        head = ('--%s\r\nContent-Disposition: form-data; name="file"; filename="client-%d.bin"\r\n'
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, index)).encode()
        tail = ("\r\n--%s--\r\n" % boundary).encode()
        length = len(head) + size + len(tail)
        sha = hashlib.sha256()
        with socket.create_connection(("127.0.0.1", port), timeout=LIMIT_SECONDS) as s:
            s.sendall(("POST /parse HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                       % (boundary, length)).encode() + head)
            sent = 0
            counter = 0
            while sent < size:
                # Each piece differs from the one before, so no two pieces
                # of a file are alike.
                piece = counter.to_bytes(8, "big") + block[8:min(PIECE, size - sent)]
                piece = piece[:size - sent]
                sha.update(piece)
                s.sendall(piece)
                sent += len(piece)
                counter += 1
            s.sendall(tail)
            response = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                response += chunk
        head_text, _, body = response.partition(b"\r\n\r\n")
        doc = json.loads(body)
        ok = (head_text.startswith(b"HTTP/1.1 200 ") and doc["status"] == 0 and len(doc["uploads"]) == 1 and
              doc["uploads"][0]["size"] == size and doc["uploads"][0]["sha256"] == sha.hexdigest())
        results[index] = "ok" if ok else "wrong answer: %r" % response[:300]
    except (OSError, ValueError, KeyError) as e:
        results[index] = "failed: %r" % e


def main():
    binary = os.path.abspath(sys.argv[1])
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else CLIENTS
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else MIB) * 1024 * 1024
    temp_dir = tempfile.mkdtemp(prefix="serve-load-")
    proc = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0", "--temp-dir", temp_dir, "--threads",
                             str(clients), "--quiet"], stdout=subprocess.PIPE)
    try:
        line = proc.stdout.readline().decode()
        port = int(re.match(r"tolva serve: listening on http://127\.0\.0\.1:(\d+)/", line).group(1))
        idle_kib = status_kib(proc.pid, "VmHWM")
        results = [None] * clients
        threads = [threading.Thread(target=upload, args=(port, i, size, results)) for i in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(LIMIT_SECONDS)
        elapsed = time.monotonic() - start
        peak_kib = status_kib(proc.pid, "VmHWM")
        left_running = os.listdir(temp_dir)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = "hung"
    left = os.listdir(temp_dir)
    shutil.rmtree(temp_dir, ignore_errors=True)

    good = results.count("ok")
    total_mib = clients * size / (1024 * 1024)
    print("%d of %d uploads of %d MiB answered correctly in %.2f s (%.0f MiB/s)"
          % (good, clients, size // (1024 * 1024), elapsed, total_mib / elapsed))
    print("server peak memory (VmHWM): %.1f MiB (%.1f MiB before the load)" % (peak_kib / 1024, idle_kib / 1024))
    print("temporary files left: %d after the load, %d after the stop; server exit %r"
          % (len(left_running), len(left), code))
    for index, result in enumerate(results):
        if result != "ok":
            print("client %d: %s" % (index, result))
    checks = [good == clients, not left_running, not left, code == 0, elapsed < LIMIT_SECONDS]
    failed = checks.count(False)
    print("%d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
