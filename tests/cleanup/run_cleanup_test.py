#!/usr/bin/env python3
"""A temporary file whose removal fails when its request's pool goes: the
library logs it, and each of the three programs that answer clients --
tolva serve, tolva fastcgi and tolva-echo.cgi -- must put that line in its
own log and go on, never write it where the request's echo once kept its
lines (that frame is gone by then: the programs crashed there).  remove()
fails through a preloaded shim (fail_remove.c).

usage: run_cleanup_test.py TOLVA TOLVA_ECHO_CGI FAIL_REMOVE_SO
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

SECONDS = 60
BODY = (b'--B\r\nContent-Disposition: form-data; name="f"; filename="x.txt"\r\n\r\nhello\r\n--B--\r\n')
TYPE = "multipart/form-data; boundary=B"
SAYS = re.compile(rb"remove error on '[^']*/tolva\w{6}': Input/output error")


def environment(shim, temp_dir):
    env = dict(os.environ)
    env["LD_PRELOAD"] = shim
    env["TOLVA_FAIL_REMOVE_IN"] = temp_dir
    # A sanitizer's runtime wants to come first; the shim has none.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    return env


def exchange(port, data):
    """Sends data on a new connection to port and reads until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=SECONDS) as s:
        s.sendall(data)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def stop(proc):
    """Stops a server as an operator would (SIGTERM, then SIGKILL once it is
    late), and returns what it wrote on stderr."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.communicate(timeout=SECONDS)[1]
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.communicate()[1]


def check_serve(tolva, shim, temp_dir):
    proc = subprocess.Popen([tolva, "serve", "--listen", "127.0.0.1:0", "--quiet", "--temp-dir", temp_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(shim, temp_dir))
    try:
        port = int(re.search(rb":(\d+)/", proc.stdout.readline()).group(1))
        answers = []
        for _ in range(2):
            answer = exchange(port, ("POST /parse HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: %s\r\n"
                                     "Content-Length: %d\r\n\r\n" % (TYPE, len(BODY))).encode() + BODY)
            answers.append(answer.split(b"\r\n", 1)[0])
        time.sleep(0.2)
        alive = proc.poll() is None
    finally:
        err = stop(proc)
    problems = []
    if answers != [b"HTTP/1.1 200 OK"] * 2 or not alive:
        problems.append("answers %r, alive %r" % (answers, alive))
    if len(SAYS.findall(err)) != 2:
        problems.append("its log does not say it twice: %r" % err[-2000:])
    return problems


def check_cgi(echo_cgi, shim, temp_dir):
    env = environment(shim, temp_dir)
    env.update({"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST", "SCRIPT_NAME": "/echo.cgi",
                "SERVER_PROTOCOL": "HTTP/1.1", "CONTENT_TYPE": TYPE, "CONTENT_LENGTH": str(len(BODY)),
                "TOLVA_TEMP_DIR": temp_dir})
    proc = subprocess.run([echo_cgi], input=BODY, capture_output=True, env=env, timeout=SECONDS)
    problems = []
    if proc.returncode != 0 or not proc.stdout.startswith(b"Status: 200 OK\r\n"):
        problems.append("exit %d, answer %r" % (proc.returncode, proc.stdout[:200]))
    if not SAYS.search(proc.stderr):
        problems.append("its log does not say it: %r" % proc.stderr[-2000:])
    return problems


def fastcgi_record(kind, content):
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), 0, 0) + content


def fastcgi_pairs(pairs):
    """FastCGI name-value pairs, each name and value under 128 bytes."""
    return b"".join(bytes([len(n), len(v)]) + n.encode() + v.encode() for n, v in pairs.items())


def fastcgi_request(port):
    """One FastCGI request: its STDOUT and STDERR streams."""
    params = {"REQUEST_METHOD": "POST", "SCRIPT_NAME": "/echo", "SERVER_PROTOCOL": "HTTP/1.1",
              "CONTENT_TYPE": TYPE, "CONTENT_LENGTH": str(len(BODY))}
    data = (fastcgi_record(1, struct.pack(">HB5x", 1, 0)) + fastcgi_record(4, fastcgi_pairs(params)) +
            fastcgi_record(4, b"") + fastcgi_record(5, BODY) + fastcgi_record(5, b""))
    streams = {6: b"", 7: b""}
    got = exchange(port, data)
    while len(got) >= 8:
        _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", got[:8])
        if kind in streams:
            streams[kind] += got[8:8 + length]
        got = got[8 + length + padding:]
    return streams[6], streams[7]


def check_fastcgi(tolva, shim, temp_dir):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Tests may run as root, which the worker refuses unless told.
    root = ["--allow-root"] if os.getuid() == 0 else []
    proc = subprocess.Popen([tolva, "fastcgi", "--listen", "127.0.0.1:%d" % port, "--temp-dir", temp_dir] + root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment(shim, temp_dir))
    problems = []
    try:
        deadline = time.monotonic() + SECONDS
        answers = []
        while len(answers) < 2 and time.monotonic() < deadline:
            try:
                answers.append(fastcgi_request(port))
            except ConnectionRefusedError:
                time.sleep(0.05)
        if [out.startswith(b"Status: 200 OK\r\n") for out, _ in answers] != [True, True]:
            problems.append("answers %r" % [out[:100] for out, _ in answers])
    finally:
        err = stop(proc)
    if proc.returncode != 0:
        problems.append("exit %r" % proc.returncode)
    # The worker writes its error log (stderr here), not FCGI_STDERR.
    if len(SAYS.findall(err)) != 2:
        problems.append("its error log does not say it twice: %r" % err[-2000:])
    return problems


def main():
    tolva, echo_cgi, shim = (os.path.abspath(a) for a in sys.argv[1:4])
    failed = 0
    checks = [("tolva serve", lambda d: check_serve(tolva, shim, d)),
              ("tolva-echo.cgi", lambda d: check_cgi(echo_cgi, shim, d))]
    if b"fastcgi" in subprocess.run([tolva, "--help"], capture_output=True).stdout:
        checks.append(("tolva fastcgi", lambda d: check_fastcgi(tolva, shim, d)))
    for name, check in checks:
        temp_dir = tempfile.mkdtemp(prefix="tolva-cleanup-")
        try:
            problems = check(temp_dir)
        except (OSError, ValueError, AttributeError, subprocess.TimeoutExpired) as e:
            problems = ["%r (the program ended?)" % e]
        finally:
            shutil.rmtree(temp_dir, ignore_errors=True)
        print("%s %s%s" % ("FAIL" if problems else "PASS", name, ": " + "; ".join(problems) if problems else ""))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
