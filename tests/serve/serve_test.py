#!/usr/bin/env python3
"""Drives "tolva serve" with curl (and, where curl cannot misbehave enough,
a raw socket): queries, url-encoded and multipart bodies with files checked
by SHA-256, Expect: 100-continue, bodies over --post-max, chunked bodies, a
client that stops sending, cookies, the pages' escaping and a clean stop.

usage: serve_test.py TOLVA_BINARY
Exits 77 (skipped) when curl is missing.
"""
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# Every case answers in well under this, sanitizers and all.
CASE_SECONDS = 60
POST_MAX = 512 * 1024
TIMEOUT = 2  # --timeout of the server: a silent client is cut off after it


class Server:
    """One "tolva serve" on a free port of 127.0.0.1, with its own temporary
    directory for uploads and, when given, resource limits
    (resource.RLIMIT_*: (soft, hard)); stopped with SIGTERM."""

    def __init__(self, binary, *args, limits=None):
        self.temp_dir = tempfile.mkdtemp(prefix="serve-test-")

        def apply_limits():
            for which, value in (limits or {}).items():
                resource.setrlimit(which, value)

        self.proc = subprocess.Popen(
            [binary, "serve", "--listen", "127.0.0.1:0", "--temp-dir", self.temp_dir] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=apply_limits)
        line = self.proc.stdout.readline().decode()
        match = re.match(r"tolva serve: listening on (http://127\.0\.0\.1:(\d+))/\n$", line)
        if not match:
            self.proc.kill()
            raise AssertionError("no address line: %r %r" % (line, self.proc.stderr.read()))
        self.url = match.group(1)
        self.port = int(match.group(2))

    def stop(self, how=signal.SIGTERM):
        """Stops the server with a signal: its exit status and what is left in
        the temporary directory."""
        self.proc.send_signal(how)
        try:
            code = self.proc.wait(timeout=CASE_SECONDS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = "hung"
        left = os.listdir(self.temp_dir)
        shutil.rmtree(self.temp_dir, ignore_errors=True)
        return code, left


def curl(*args, timeout=CASE_SECONDS):
    """curl -sS -v with args: (exit status, body bytes, the verbose lines of
    stderr)."""
    proc = subprocess.run(["curl", "-sS", "-v", "--max-time", str(timeout)] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 10)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


def statuses(verbose):
    """The status codes of the responses curl received, in order."""
    return [int(m) for m in re.findall(r"^< HTTP/1\.1 (\d{3})", verbose, re.M)]


def documents(body):
    """The JSON documents of a body that holds one per line."""
    return [json.loads(line) for line in body.decode("utf-8").splitlines() if line.strip()]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def raw_exchange(port, data, wait_for_close=True, timeout=CASE_SECONDS):
    """Sends data on a new connection and reads until the server closes it:
    (the response bytes, seconds from the send to the close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        start = time.monotonic()
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
            if not wait_for_close and b"\r\n\r\n" in b"".join(chunks):
                break
        return b"".join(chunks), time.monotonic() - start


def multipart_head(boundary, length, target="/parse"):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
            "Content-Length: %d\r\n\r\n" % (target, boundary, length)).encode()


# ---------------------------------------------------------------------------
# The cases: each takes the server and a scratch directory and raises
# AssertionError with what went wrong.


def case_query(server, scratch):
    code, body, _ = curl(server.url + "/parse?a=1&a=2&name=Ada%20L.&empty=&z=%FF")
    assert code == 0, code
    doc = documents(body)[0]
    assert doc["status"] == 0, doc
    assert doc["params"] == [["a", "1"], ["a", "2"], ["name", "Ada L."], ["empty", ""], ["z", "\u00ff"]], doc


def case_urlencoded(server, scratch):
    code, body, verbose = curl("--data-urlencode", "text=x & y = z\r\nline", "-d", "n=1&n=2",
                               server.url + "/parse/any/path?q=first")
    assert code == 0 and statuses(verbose) == [200], verbose
    doc = documents(body)[0]
    assert doc["params"] == [["q", "first"], ["text", "x & y = z\r\nline"], ["n", "1"], ["n", "2"]], doc


def case_multipart_files(server, scratch):
    files = {
        "binary.bin": os.urandom(300 * 1024),
        "empty.txt": b"",
        "r\u00e9sum\u00e9 2024.txt": "caf\u00e9\r\n--not a boundary\r\n".encode() * 50,
    }
    args = ["-F", "title=Quarterly report"]
    for name, content in files.items():
        path = os.path.join(scratch, name)
        with open(path, "wb") as f:
            f.write(content)
        args += ["-F", "file=@%s;type=application/x-test" % path]
    code, body, _ = curl(*args, server.url + "/parse")
    assert code == 0, code
    doc = documents(body)[0]
    assert doc["status"] == 0, doc
    got = [(u["filename"], u["size"], u["sha256"], dict(u["headers"]).get("Content-Type")) for u in doc["uploads"]]
    want = [(name, len(content), sha(content), "application/x-test") for name, content in files.items()]
    assert got == want, (got, want)
    assert doc["params"][0] == ["title", "Quarterly report"], doc["params"]


def case_expect_continue(binary, scratch):
    """A body above 1 MiB: curl asks for 100 Continue and waits up to a
    second for it; the server sends it at once, and only once."""
    server = Server(binary, "--quiet")
    try:
        expect_continue(server, scratch)
    finally:
        code, left = server.stop()
    assert code == 0 and left == [], (code, left)


def expect_continue(server, scratch):
    content = os.urandom(3 * 1024 * 1024 // 2)
    path = os.path.join(scratch, "big.bin")
    with open(path, "wb") as f:
        f.write(content)
    start = time.monotonic()
    code, body, verbose = curl("-F", "f=@" + path, "-w", "\n%{time_total}\n", server.url + "/parse")
    elapsed = time.monotonic() - start
    assert code == 0, code
    assert "Expect: 100-continue" in verbose, "curl sent no Expect"
    assert statuses(verbose) == [100, 200], statuses(verbose)
    doc, total = body.decode().rsplit("\n", 2)[:2]
    doc = json.loads(doc)
    assert doc["uploads"][0]["sha256"] == sha(content), doc
    print("     100-continue: %.3f s for 1.5 MiB (curl's time_total %s s; a missing 100 costs 1 s)"
          % (elapsed, total))
    assert float(total) < 1.0, "curl waited for 100 Continue: %s s" % total
    # A url-encoded body is held in memory by the library: the default
    # server takes 8 MiB of it, for all its 64 MiB --post-max.
    path = os.path.join(scratch, "form.txt")
    with open(path, "wb") as f:
        f.write(b"a=" + b"x" * (9 * 1024 * 1024))
    code, body, verbose = curl("--data-binary", "@" + path, server.url + "/parse")
    assert statuses(verbose) == [413], verbose
    assert documents(body)[0]["log"] == ["[libtolva] entity too large (%d, max=%d)" % (9 * 1024 * 1024 + 2, 8 << 20)]


def case_over_post_max(server, scratch):
    big = os.path.join(scratch, "over.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024))
    # With Expect: refused before the body comes, and the connection closed.
    code, body, verbose = curl("-F", "f=@" + big, "-w", "%{size_upload}", server.url + "/parse")
    assert code == 0 and statuses(verbose) == [413], (code, verbose)
    assert re.search(r"^< Connection: close", verbose, re.M), verbose
    doc_text, uploaded = body.decode().rsplit("\n", 1)
    assert json.loads(doc_text)["status"] == 413
    assert int(uploaded) < 1024 * 1024, "the body was sent: %s bytes" % uploaded
    # Without Expect and well above what is drained: the 413 arrives and the
    # connection ends cleanly (curl's exit status 0).
    code, body, verbose = curl("-H", "Expect:", "-F", "f=@" + big, server.url + "/parse")
    assert code == 0 and statuses(verbose) == [413], (code, verbose)
    assert documents(body)[0]["status"] == 413
    # A little over the limit, without Expect: the rest is drained and the
    # connection carries the next request.
    small = os.path.join(scratch, "small.bin")
    with open(small, "wb") as f:
        f.write(os.urandom(POST_MAX + 1000))
    code, body, verbose = curl("-H", "Expect:", "--data-binary", "@" + small,
                               server.url + "/parse", "--next", server.url + "/parse?second=1")
    assert code == 0 and statuses(verbose) == [413, 200], (code, statuses(verbose))
    assert "Re-using existing connection" in verbose or "Reusing existing" in verbose, verbose
    docs = documents(body)
    assert docs[0]["log"] == ["[libtolva] entity too large (%d, max=%d)" % (POST_MAX + 1000, POST_MAX)], docs[0]
    assert docs[1]["params"] == [["second", "1"]], docs[1]


def case_default_limits(server, scratch):
    """The server's safe limits stand unless given: 1000 parts, 16 KiB of
    headers in a part; the document names the limit that was hit."""
    part = b'--B\r\nContent-Disposition: form-data; name="p"\r\n\r\nv\r\n'
    for body, says in ((part * 1001 + b"--B--\r\n", "[libtolva] request over max_parts (1000)"),
                       (b'--B\r\nContent-Disposition: form-data; name="h"\r\nX-Big: ' + b"x" * 17000 +
                        b"\r\n\r\nv\r\n--B--\r\n", "[libtolva] request over max_header_bytes (16384)")):
        path = os.path.join(scratch, "body")
        with open(path, "wb") as f:
            f.write(body)
        code, out, verbose = curl("-H", "Content-Type: multipart/form-data; boundary=B", "--data-binary", "@" + path,
                                  server.url + "/parse")
        assert code == 0 and statuses(verbose) == [413], verbose
        doc = documents(out)[0]
        assert doc["status"] == 413 and doc["log"] == [says], doc["log"]


def case_chunked(server, scratch):
    """A chunked body is refused with the library's 411, and the connection
    closed, since its body is not read; the next request gets its answer."""
    code, body, verbose = curl("-H", "Transfer-Encoding: chunked", "-d", "a=1&b=2", server.url + "/parse",
                               "--next", server.url + "/parse?after=chunked")
    assert code == 0 and statuses(verbose) == [411, 200], (code, verbose)
    docs = documents(body)
    assert docs[0]["status"] == 411 and docs[0]["log"] == ["chunked Transfer-Encoding forbidden: /parse"], docs[0]
    assert docs[1]["params"] == [["after", "chunked"]]


def case_no_length(server, scratch):
    response, _ = raw_exchange(server.port, b"POST /parse HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            b"Content-Type: application/x-www-form-urlencoded\r\n\r\na=1")
    assert response.startswith(b"HTTP/1.1 411 "), response


def case_stalled_client(server, scratch):
    """A client that stops in the middle of a file: 408 after the timeout,
    and its temporary file is gone once the answer is out."""
    # More than the server reads ahead (64 KiB), so the file has begun.
    part = (b'--XX\r\nContent-Disposition: form-data; name="f"; filename="a.bin"\r\n\r\n' + b"x" * 150000)
    with socket.create_connection(("127.0.0.1", server.port), timeout=CASE_SECONDS) as s:
        start = time.monotonic()
        s.sendall(multipart_head("XX", 300000) + part)
        time.sleep(0.5)
        during = os.listdir(server.temp_dir)
        response = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            response += chunk
        elapsed = time.monotonic() - start
    assert len(during) == 1, "no temporary file while the upload runs: %r" % during
    assert response.startswith(b"HTTP/1.1 408 "), response
    assert b"Connection: close\r\n" in response, response
    doc = json.loads(response.split(b"\r\n\r\n", 1)[1])
    assert doc["status"] == 400 and "timed out" in doc["log"][0], doc
    assert TIMEOUT <= elapsed < TIMEOUT + 2, "cut off after %.2f s" % elapsed
    assert os.listdir(server.temp_dir) == [], os.listdir(server.temp_dir)


def case_cookies(server, scratch):
    code, body, _ = curl("-H", "Cookie: a=1; list=x&y", "-H", "Cookie: b=2", server.url + "/parse")
    assert code == 0
    assert documents(body)[0]["cookies"] == [
        {"name": "a", "values": ["1"]}, {"name": "list", "values": ["x", "y"]}, {"name": "b", "values": ["2"]}]
    code, body, verbose = curl(server.url + "/cookie?name=sid&value=a%20b&max-age=60&httponly=on&samesite=lax"
                               "&path=/app&expires=%2B1d")
    assert code == 0 and statuses(verbose) == [200], verbose
    set_cookie = re.findall(r"^< Set-Cookie: (.*)\r$", verbose, re.M)
    assert len(set_cookie) == 1, verbose
    assert re.fullmatch(r"sid=a%20b; path=/app; expires=\w{3}, \d\d-\w{3}-\d{4} \d\d:\d\d:\d\d GMT; "
                        r"max-age=60; httponly; samesite=Lax", set_cookie[0]), set_cookie[0]
    assert b"Set-Cookie: sid=a%20b; path=/app;" in body
    # A value the library refuses is logged on the page, and the cookie is
    # sent without it.
    code, body, verbose = curl(server.url + "/cookie?name=x&value=1&samesite=Loose")
    assert re.search(r"^< Set-Cookie: x=1; path=/\r$", verbose, re.M), verbose
    assert b"Loose" in body
    code, body, verbose = curl(server.url + "/cookie?value=1")
    assert statuses(verbose) == [400] and "Set-Cookie" not in verbose, verbose


def case_pages_escape(server, scratch):
    """Client bytes on the results page are text, never markup."""
    code, body, verbose = curl("-H", "Cookie: <i>c</i>=\"'", server.url +
                               "/results?%3Cscript%3Ealert(1)%3C/script%3E=%22%3E%3Cimg%20src=x%3E&bad=%FF%01")
    assert code == 0 and statuses(verbose) == [200], verbose
    page = body.decode("utf-8")
    assert "<script" not in page and "<img" not in page and "<i>" not in page, page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "&quot;&gt;&lt;img src=x&gt;" in page
    assert '<span class="esc">\\xff</span><span class="esc">\\x01</span>' in page
    assert re.search(r"^< Content-Security-Policy: default-src 'none'", verbose, re.M), verbose
    code, body, verbose = curl(server.url + "/")
    assert statuses(verbose) == [200] and b'enctype="multipart/form-data"' in body


def case_methods_and_paths(server, scratch):
    code, body, verbose = curl("-I", server.url + "/")
    assert statuses(verbose) == [200] and body.startswith(b"HTTP/1.1 200 ") and b"<html" not in body, body
    length = int(re.search(rb"Content-Length: (\d+)", body).group(1))
    code, page, _ = curl(server.url + "/")
    assert length == len(page), (length, len(page))
    code, body, verbose = curl(server.url + "/nowhere")
    assert statuses(verbose) == [404], verbose
    code, body, verbose = curl("-d", "a=1", server.url + "/")
    assert statuses(verbose) == [405] and re.search(r"^< Allow: GET, HEAD", verbose, re.M), verbose
    response, _ = raw_exchange(server.port, b"GET /parse HTTP/1.1\r\nHost: x\r\nExpect: something\r\n"
                                            b"Connection: close\r\n\r\n")
    assert response.startswith(b"HTTP/1.1 417 "), response
    # An HTTP/1.0 client's 100-continue is ignored, as it knows no 100.
    response, _ = raw_exchange(server.port, b"POST /parse HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"
                                            b"Content-Type: application/x-www-form-urlencoded\r\n\r\na=1")
    assert response.startswith(b"HTTP/1.1 200 ") and b"100 Continue" not in response, response


def case_stop_during_upload(binary, scratch):
    """Ctrl-C (SIGINT) while an upload is under way: the server stops at
    once, and leaves no temporary file."""
    server = Server(binary, "--timeout", "60", "--quiet")
    with socket.create_connection(("127.0.0.1", server.port), timeout=CASE_SECONDS) as s:
        s.sendall(multipart_head("XX", 1000000) +
                  b'--XX\r\nContent-Disposition: form-data; name="f"; filename="a"\r\n\r\n' + b"y" * 150000)
        deadline = time.monotonic() + 10
        while not os.listdir(server.temp_dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert os.listdir(server.temp_dir), "no temporary file"
        start = time.monotonic()
        code, left = server.stop(signal.SIGINT)
        elapsed = time.monotonic() - start
    assert code == 0, code
    assert left == [], left
    assert elapsed < 5, "stopping took %.1f s" % elapsed


def case_usage(binary, scratch):
    for args, piece in [
        (["--listen", "127.0.0.1:8080s"], "is no HOST:PORT address"),
        (["--listen", "localhost:80,127.0.0.1:81"], "is no HOST:PORT address"),
        (["--threads", "0"], "--threads wants"),
        (["--post-max", "1x"], "--post-max wants"),
        (["--temp-dir", os.path.join(scratch, "missing")], "--temp-dir wants"),
        (["extra"], "takes no operands"),
    ]:
        proc = subprocess.run([binary, "serve"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=CASE_SECONDS)
        assert proc.returncode == 2 and piece in proc.stderr.decode() and not proc.stdout, (args, proc)
    # A port that is taken.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        proc = subprocess.run([binary, "serve", "--listen", "127.0.0.1:%d" % port], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=CASE_SECONDS)
        assert proc.returncode == 2 and b"cannot listen on" in proc.stderr, proc
    proc = subprocess.run([binary, "serve", "--help"], stdout=subprocess.PIPE, timeout=CASE_SECONDS)
    assert proc.returncode == 0 and b"64 MiB" in proc.stdout


def case_strict_heads(server, scratch):
    """What RFC 9112 has a server refuse is refused before any module runs,
    each with its status and one answer; an absolute-form target is
    answered; a request hidden in a body is no request."""
    host = b"Host: x\r\nConnection: close\r\n"
    post = b"POST /parse HTTP/1.1\r\n" + host + b"Content-Type: application/x-www-form-urlencoded\r\n"
    hidden = b"GET /parse?hidden=1 HTTP/1.1\r\nHost: x\r\n\r\n"
    rows = [
        ("obs-fold", b"GET /parse HTTP/1.1\r\n" + host + b"X-A: a\r\n b\r\n\r\n", b"400"),
        ("a blank before the colon", post + b"Content-Length : 3\r\n\r\na=1", b"400"),
        ("more header lines than kept", b"GET / HTTP/1.1\r\n" + host + b"X-A: a\r\n" * 300 + b"\r\n", b"431"),
        ("a head over 64 KiB", b"GET / HTTP/1.1\r\n" + host + b"X-A: " + b"a" * 70000 + b"\r\n\r\n", b"431"),
        ("HTTP/1.1 without Host", b"GET /parse HTTP/1.1\r\nConnection: close\r\n\r\n", b"400"),
        ("two Content-Lengths", post + b"Content-Length: 3\r\nContent-Length: 3\r\n\r\na=1", b"400"),
        ("Content-Length and chunked", post + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\na=1",
         b"400"),
        ("a version that is no HTTP/1.x", b"GET /parse http/1.1\r\n" + host + b"\r\n", b"400"),
        ("an absolute-form target", b"GET http://x/parse?a=1 HTTP/1.1\r\n" + host + b"\r\n", b"200"),
        # Past the 64 header lines that were all another server kept, the
        # length (and the close) are still read, and the body is a body.
        ("a request in a body", b"POST /parse HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
         b"\r\n" + b"X-A: a\r\n" * 70 + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(hidden) + hidden,
         b"200"),
    ]
    for name, request, status in rows:
        response, _ = raw_exchange(server.port, request)
        head = response.split(b"\r\n", 1)[0]
        assert head.startswith(b"HTTP/1.1 " + status + b" "), (name, response[:300])
        # One answer: a status line of ours nowhere but at the start.
        assert response.count(b"HTTP/1.1 2") + response.count(b"HTTP/1.1 4") == 1, (name, response[:600])
        if name == "an absolute-form target":
            assert json.loads(response.split(b"\r\n\r\n", 1)[1])["params"] == [["a", "1"]], response
        if name == "a request in a body":
            assert json.loads(response.split(b"\r\n\r\n", 1)[1])["params"][0][0].startswith("GET /parse"), response
    # An expectation other than 100-continue is refused at once, without
    # waiting for a body that the client holds back.
    with socket.create_connection(("127.0.0.1", server.port), timeout=CASE_SECONDS) as s:
        start = time.monotonic()
        s.sendall(post + b"Expect: foo\r\nContent-Length: 3\r\n\r\n")
        got = s.recv(65536)
        took = time.monotonic() - start
    assert got.startswith(b"HTTP/1.1 417 ") and took < 1, (got, took)


def case_file_limit(server, scratch):
    """A server takes 100 files at the most by default (each holds a
    descriptor while its request runs): more get 413, and the log says why."""
    body = b'--B\r\nContent-Disposition: form-data; name="f"; filename="x"\r\n\r\n\r\n' * 101 + b"--B--\r\n"
    path = os.path.join(scratch, "body")
    with open(path, "wb") as f:
        f.write(body)
    code, out, verbose = curl("-H", "Content-Type: multipart/form-data; boundary=B", "--data-binary", "@" + path,
                              server.url + "/parse")
    assert statuses(verbose) == [413], verbose
    assert documents(out)[0]["log"] == ["[libtolva] request over max_files (100)"], out


def case_cookie_attributes(server, scratch):
    """/cookie takes no attribute that would end in another (';'), no
    control byte and no domain but the request's own host; the pages may
    sit in no frame."""
    for query, status in [
        ("path=/%3B%20Domain=evil.example", 400),
        ("domain=evil.example", 400),
        ("expires=%2B1d%0d%0aX-A:%20b", 400),
        ("domain=127.0.0.1&path=/app", 200),
    ]:
        code, body, verbose = curl(server.url + "/cookie?name=sid&value=1&" + query)
        set_cookie = re.findall(r"^< Set-Cookie: (.*)\r$", verbose, re.M)
        assert statuses(verbose) == [status], (query, verbose)
        assert (set_cookie == ["sid=1; domain=127.0.0.1; path=/app"]) if status == 200 else not set_cookie, \
            (query, set_cookie)
        assert re.search(r"^< Content-Security-Policy: .*frame-ancestors 'none'", verbose, re.M), verbose


def case_results_bounded(server, scratch):
    """The results page shows a few KiB of a long value, how much more there
    is and the SHA-256 of all of it, so that its size does not grow with
    the value's (an escaped control byte takes 28 bytes of HTML)."""
    value = b"\x01" * (400 * 1024)
    path = os.path.join(scratch, "value")
    with open(path, "wb") as f:
        f.write(value)
    code, page, verbose = curl("-F", "v=<" + path, server.url + "/results")
    assert statuses(verbose) == [200], verbose
    assert len(page) < 64 * 1024, len(page)
    assert sha(value).encode() in page and b" more bytes, %d in all" % len(value) in page, page[-3000:]


SERVER_CASES = [case_query, case_urlencoded, case_multipart_files, case_over_post_max, case_default_limits,
                case_chunked, case_no_length, case_stalled_client, case_cookies, case_pages_escape,
                case_methods_and_paths, case_strict_heads, case_file_limit, case_cookie_attributes,
                case_results_bounded]


def case_temp_dir_hidden(binary, scratch):
    """The log lines that a client sees name no directory of the server's."""
    temp_dir = os.path.join(scratch, "uploads-of-the-server")
    os.mkdir(temp_dir)
    server = Server(binary, "--quiet", "--temp-dir", temp_dir)
    try:
        os.rmdir(temp_dir)
        path = os.path.join(scratch, "f.txt")
        with open(path, "wb") as f:
            f.write(b"hello")
        code, body, _ = curl("-F", "f=@" + path, server.url + "/parse")
    finally:
        server.stop()
    log = documents(body)[0]["log"]
    assert log == ["[libtolva] could not create/open temp file in '<temp-dir>': No such file or directory"], log


def case_results_limits(binary, scratch):
    """The results page's headline names the limit that refused a body; a
    file input left empty (empty file name, no content) is "no file chosen"
    and takes none of --max-files."""
    def file_part(name, filename, content):
        return (b'--B\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
                b'Content-Type: application/octet-stream\r\n\r\n%s\r\n' % (name, filename, content))

    two_and_empty = file_part(b"a", b"a.txt", b"1") + file_part(b"b", b"b.txt", b"2") + file_part(b"c", b"", b"")
    three = two_and_empty.replace(b'filename=""', b'filename="c.txt"')
    server = Server(binary, "--max-files", "2", "--post-max", "4096")
    try:
        for body, status, says in [
            (two_and_empty, 200, b"the whole request was parsed"),
            (three, 413, b"the body is over --max-files (2)"),
            (file_part(b"a", b"a.txt", b"x" * 5000), 413, b"the body is over --post-max (4096 bytes; it has 5"),
        ]:
            path = os.path.join(scratch, "body")
            with open(path, "wb") as f:
                f.write(body + b"--B--\r\n")
            code, page, verbose = curl("-H", "Content-Type: multipart/form-data; boundary=B", "--data-binary",
                                       "@" + path, server.url + "/results")
            assert statuses(verbose) == [status], verbose
            headline = re.search(rb'<p id="status">(.*?)</p>', page, re.S).group(1)
            assert says in headline, headline
            if status == 200:
                assert page.count(b"no file chosen") == 1 and b"<h2>Uploads (3)</h2>" in page, page
    finally:
        server.stop()


OWN_CASES = [case_expect_continue, case_stop_during_upload, case_usage, case_temp_dir_hidden, case_results_limits]


def run_case(case, arg, results):
    scratch = tempfile.mkdtemp(prefix="serve-case-")
    start = time.monotonic()
    try:
        case(arg, scratch)
        print("PASS %s (%.2f s)" % (case.__name__, time.monotonic() - start))
        results.append(True)
    except (AssertionError, subprocess.TimeoutExpired, OSError, ValueError, KeyError, IndexError) as e:
        print("FAIL %s: %r" % (case.__name__, e))
        results.append(False)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if not shutil.which("curl"):
        print("curl not found: skipped (scripts/setup.sh test installs it)")
        return SKIP
    binary = os.path.abspath(sys.argv[1])
    results = []
    server = Server(binary, "--post-max", str(POST_MAX), "--timeout", str(TIMEOUT), "--threads", "8")
    try:
        for case in SERVER_CASES:
            run_case(case, server, results)
    finally:
        code, left = server.stop()
        log = server.proc.stderr.read().decode("utf-8", "replace")
    ok = code == 0 and left == []
    print("%s stop: exit %r, left in the temporary directory %r" % ("PASS" if ok else "FAIL", code, left))
    if not ok:
        print(log)
    results.append(ok)
    for case in OWN_CASES:
        run_case(case, binary, results)
    failed = results.count(False)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
