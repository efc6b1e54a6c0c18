#!/usr/bin/env python3
"""No growth over time in "tolva serve": many requests with uploads, one
after another on kept-alive connections, and the server's open descriptors,
its temporary files and its resident memory are the same after the last
thousand as after the first thousand.

usage: growth_test.py TOLVA_BINARY [REQUESTS]
"""
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from run_server_tests import sanitized, status_kib  # noqa: E402  (the helpers of tests/servers)

REQUESTS = 10000
# The resident memory may move by what the allocator keeps, not with the count.
RSS_SLACK_KIB = 2048


def sample(pid, temp_dir):
    """The figures once the last request is over: the server destroys a
    request's pool, with its files, after it has sent the answer."""
    deadline = time.monotonic() + 5
    while os.listdir(temp_dir) and time.monotonic() < deadline:
        time.sleep(0.01)
    return {"descriptors": len(os.listdir("/proc/%d/fd" % pid)), "files": len(os.listdir(temp_dir)),
            "rss_kib": status_kib(pid, "VmRSS")}


def body(index):
    """A field, a small file and an empty one, different for each request."""
    content = hashlib.sha256(b"%d" % index).digest() * (1 + index % 40)
    parts = [b'Content-Disposition: form-data; name="n"\r\n\r\n%d' % index,
             b'Content-Disposition: form-data; name="f"; filename="f.bin"\r\n\r\n' + content,
             b'Content-Disposition: form-data; name="e"; filename=""\r\n\r\n']
    return b"".join(b"--G\r\n" + p + b"\r\n" for p in parts) + b"--G--\r\n", content


def main():
    binary = os.path.abspath(sys.argv[1])
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else REQUESTS
    temp_dir = tempfile.mkdtemp(prefix="serve-growth-")
    proc = subprocess.Popen([binary, "serve", "--listen", "127.0.0.1:0", "--temp-dir", temp_dir, "--threads", "4",
                             "--quiet"], stdout=subprocess.PIPE)
    problems = []
    samples = []
    try:
        line = proc.stdout.readline().decode()
        port = int(re.match(r"tolva serve: listening on http://127\.0\.0\.1:(\d+)/", line).group(1))
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        start = time.monotonic()
        for index in range(requests):
            data, content = body(index)
            connection.request("POST", "/parse", data, {"Content-Type": "multipart/form-data; boundary=G"})
            response = connection.getresponse()
            doc = json.loads(response.read())
            if response.status != 200 or doc["uploads"][0]["sha256"] != hashlib.sha256(content).hexdigest():
                problems.append("request %d: %d %r" % (index, response.status, doc))
                break
            if (index + 1) % (requests // 10) == 0:
                samples.append(sample(proc.pid, temp_dir))
        elapsed = time.monotonic() - start
        connection.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
    left = os.listdir(temp_dir)
    shutil.rmtree(temp_dir, ignore_errors=True)
    if samples:
        first, last = samples[0], samples[-1]
        print("%d requests in %.1f s; after the first tenth: %r; after the last: %r"
              % (requests, elapsed, first, last))
        if last["descriptors"] != first["descriptors"]:
            problems.append("descriptors grew from %d to %d" % (first["descriptors"], last["descriptors"]))
        if first["files"] or last["files"] or left:
            problems.append("temporary files left: %r" % left)
        if not sanitized(binary) and last["rss_kib"] - first["rss_kib"] > RSS_SLACK_KIB:
            problems.append("resident memory grew from %d to %d KiB" % (first["rss_kib"], last["rss_kib"]))
    for p in problems:
        print("FAIL " + p)
    return 1 if problems or not samples else 0


if __name__ == "__main__":
    sys.exit(main())
