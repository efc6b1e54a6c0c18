#!/usr/bin/env python3
"""What one request of the costliest shapes adds to "tolva serve": the
server's peak resident memory over what it held before, and the size of the
answer, for each shape sent to /results and to /parse over loopback.

Two servers run, each with four threads: one with its defaults, and one with
its field limits lifted (--max-field-size 0 --max-fields 0 --max-parts 0
--max-files 0), so that the largest bodies within --post-max (64 MiB) reach
the pages and the JSON document whole.  Before each request the server's
peak (VmHWM) is set back to its present resident size through
/proc/PID/clear_refs; after the answer, the peak less the resident size
before is what the request added.  The bounds: the added memory within four
times the body and 16 MiB with the defaults, and with the limits lifted
within the library's own bound for a parse, eight times the body and 16 MiB
(its costliest shape, millions of tiny url-encoded fields, takes seven);
the answer within six times the body (JSON's \\u00NN for a control byte)
and 8 KiB for each part.

usage: bench/serve_memory.py [--tolva BINARY] [--mib N] [--check]
--check exits 1 when a bound does not hold, and 77 (skipped) for a
sanitizer build, whose allocator says nothing of the server's memory.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import loopback  # beside this file

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
LIFTED = ["--max-field-size", "0", "--max-fields", "0", "--max-parts", "0", "--max-files", "0"]


def multipart(parts):
    """A multipart body of (disposition, content) parts, boundary B."""
    body = b"".join(b'--B\r\nContent-Disposition: form-data; ' + d + b'\r\n\r\n' + c + b"\r\n" for d, c in parts)
    return "multipart/form-data; boundary=B", body + b"--B--\r\n"


def shapes(mib):
    """(name, content type, body, parts) of each shape."""
    size = mib * MIB
    out = []
    kind, body = multipart([(b'name="f"', b"\x01" * size)])
    out.append(("one field of 0x01 bytes", kind, body, 1))
    kind, body = multipart([(b'name="f"', b"a" * size)])
    out.append(("one field of 'a'", kind, body, 1))
    pairs = (8 * MIB - 1024) // 2
    out.append(("url-encoded a& (7.9 MiB)", "application/x-www-form-urlencoded", b"a&" * pairs, pairs))
    kind, body = multipart([(b'name="f"; filename="x"', b"")] * 1000)
    out.append(("1000 empty file parts", kind, body, 1000))
    kind, body = multipart([(b'name="' + b"\x01" * 4000 + b'"', b"\x01" * 4000)] * 1000)
    out.append(("1000 fields with names and values of 4000 0x01", kind, body, 1000))
    return out


def sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class Server:
    def __init__(self, binary, args):
        self.temp_dir = tempfile.mkdtemp(prefix="serve-memory-")
        self.proc = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0", "--quiet", "--threads", "4",
                                      "--temp-dir", self.temp_dir] + args, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(re.match(r"tolva serve: listening on http://127\.0\.0\.1:(\d+)/", line).group(1))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.temp_dir, ignore_errors=True)


def read_body(s, head_rest, chunked):
    """The length of an answer's body, read to the connection's end and
    counted, not kept; a chunked one without its chunks' framing."""
    data = bytearray(head_rest)
    total = 0
    while True:
        chunk = s.recv(1 << 20)
        if chunk:
            data += chunk
        if not chunked:
            total += len(data)
            data.clear()
        else:
            while True:
                line_end = data.find(b"\r\n")
                if line_end < 0:
                    break
                size = int(bytes(data[:line_end]).split(b";")[0], 16)
                if len(data) < line_end + 2 + size + 2:
                    break
                total += size
                del data[:line_end + 2 + size + 2]
                if size == 0:
                    return total
        if not chunk:
            return total


def request(server, target, kind, body):
    """Sends one request and reads its answer to the end: (status, body
    bytes of the answer, added peak KiB)."""
    loopback.reset_peak(server.proc.pid)
    before = loopback.status_kib(server.proc.pid, "VmRSS")
    with socket.create_connection(("127.0.0.1", server.port), timeout=120) as s:
        s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                   "Connection: close\r\n\r\n" % (target, kind, len(body))).encode() + body)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(65536)
            if not chunk:
                break
            head += chunk
        head, _, rest = head.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        answered = read_body(s, rest, b"\r\ntransfer-encoding: chunked" in head.lower())
    peak = loopback.status_kib(server.proc.pid, "VmHWM")
    return status, answered, peak - before


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tolva", default=os.path.join(ROOT, "build", "release", "tools", "tolva"))
    parser.add_argument("--mib", type=int, default=63)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if sanitized(args.tolva):
        print("a sanitizer build: its allocator's memory says nothing of the server's; skipped")
        return 77
    failed = 0
    print("| server | shape | route | status | body MiB | added MiB | bound MiB | answer MiB | bound MiB |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    # A server of its own for each request: the allocator keeps what an
    # earlier one freed, and a peak over that would look smaller.
    for label, extra, factor in (("defaults", [], 4), ("limits lifted", LIFTED, 8)):
        for name, kind, body, parts in shapes(args.mib):
            for target in ("/results", "/parse"):
                server = Server(args.tolva, extra)
                try:
                    status, answered, added_kib = request(server, target, kind, body)
                    alive = server.proc.poll() is None
                finally:
                    server.stop()
                memory_bound = factor * len(body) + 16 * MIB
                answer_bound = 6 * len(body) + 8192 * parts
                ok = alive and added_kib * 1024 <= memory_bound and answered <= answer_bound
                failed += not ok
                print("| %s | %s | %s | %d | %.1f | %.1f | %.0f | %.1f | %.0f |%s" % (
                    label, name, target, status, len(body) / MIB, added_kib / 1024, memory_bound / MIB,
                    answered / MIB, answer_bound / MIB, "" if ok else " OVER" if alive else " EXITED"))
                sys.stdout.flush()
    print("%d over a bound" % failed)
    return 1 if failed and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
