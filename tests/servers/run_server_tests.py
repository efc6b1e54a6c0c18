#!/usr/bin/env python3
"""Runs the adapters behind real servers and drives them with curl.

usage: run_server_tests.py lighttpd-cgi ECHO_CGI GREETING_CGI
       run_server_tests.py nginx-fastcgi TOLVA GREETING_FASTCGI
       run_server_tests.py nginx-workers TOLVA

lighttpd-cgi   tolva-echo.cgi and the CGI example under lighttpd's mod_cgi
nginx-fastcgi  "tolva fastcgi" on TCP and the FastCGI example on a unix
               socket behind nginx
nginx-workers  nginx with an upstream of three "tolva fastcgi" workers: 300
               uploads, 30 at a time

Each server runs as the current user on 127.0.0.1, with its own config file
in a temporary directory, and is stopped (by the pid this script started) at
the end.  Exit status: 0 when every check passed, 1 when one failed, 77 (the
test's skip code) when the server or curl is not installed (scripts/setup.sh
test installs them).
"""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# What a request may take, sanitizers and all; one that takes longer is hung.
REQUEST_SECONDS = 60
POST_MAX = 1024 * 1024
BODY_TIMEOUT = 2          # the adapters' deadline for a client that stops sending
FRONT_IDLE_TIMEOUT = 5    # the front servers' own, for a body they buffer themselves


def find(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/local/sbin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def status_kib(pid, field):
    """A size of /proc/PID/status (VmRSS, VmHWM) in KiB, or -1."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def reset_peak(pid):
    """VmHWM starts again from the present VmRSS (Linux 4.0 and later)."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def sanitized(binary):
    """A sanitizer's allocator holds freed memory back, so a program's
    resident size says nothing of its own use."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def equal(got, want, what):
    expect(got == want, "%s: got %r, want %r" % (what, got, want))


class Workplace:
    """A temporary directory, and the processes started for one suite."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tolva-servers-")
        self.procs = []
        self.logs = []
        self.uploads = self.path("uploads")
        os.mkdir(self.uploads)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(self.path(name), mode) as f:
            f.write(data)
        return self.path(name)

    def start(self, name, argv, env=None):
        log = self.path(name + ".out")
        self.logs.append(log)
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    cwd=self.dir, env=env)
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.procs:
            self.procs.remove(proc)

    def close(self):
        for proc in reversed(list(self.procs)):
            self.stop(proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    def sanitizer_reports(self):
        """Lines in which a sanitizer of a program under test spoke."""
        found = []
        for log in self.logs:
            if os.path.exists(log):
                with open(log, "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines():
                        if "Sanitizer" in line or "runtime error:" in line:
                            found.append("%s: %s" % (os.path.basename(log), line))
        return found

    def show_logs(self):
        for log in self.logs:
            if os.path.exists(log):
                with open(log, "rb") as f:
                    tail = f.read()[-3000:].decode("utf-8", "replace")
                print("--- %s\n%s" % (os.path.basename(log), tail))


def wait_until(ready, proc, what, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure("%s exited with %d before it was ready" % (what, proc.returncode))
        if ready():
            return
        time.sleep(0.05)
    raise Failure("%s not ready after %d s" % (what, seconds))


def accepts(port):
    def ready():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    return ready


def start_server(work, name, make_argv):
    """Starts a server on a free port, again on another one should a
    concurrent test have taken it first; returns the process and the port."""
    for attempt in range(3):
        port = free_port()
        proc = work.start("%s-%d" % (name, attempt), make_argv(port))
        try:
            wait_until(accepts(port), proc, name)
            return proc, port
        except Failure:
            work.stop(proc)
            if attempt == 2:
                raise


# --------------------------------------------------------------------------
# curl
# --------------------------------------------------------------------------

class Response:
    def __init__(self, status, headers, body, connects):
        self.status = status
        self.headers = headers   # [(lower-case name, value)]
        self.body = body
        self.connects = connects  # new connections curl made for it

    def header(self, name):
        values = [v for k, v in self.headers if k == name.lower()]
        return values[0] if values else None

    def header_all(self, name):
        return [v for k, v in self.headers if k == name.lower()]

    def doc(self):
        try:
            return json.loads(self.body)
        except ValueError:
            raise Failure("not a JSON document (status %d): %r" % (self.status, self.body[:300]))


def parse_head(dump):
    """The status and headers of the last response head in a header dump
    (a 100 Continue comes before it)."""
    blocks = [b for b in dump.decode("latin-1").split("\r\n\r\n") if b.startswith("HTTP/")]
    if not blocks:
        return 0, []
    lines = blocks[-1].split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    return status, headers


class Curl:
    def __init__(self, work, binary):
        self.work = work
        self.binary = binary
        self.count = 0

    def run(self, transfers):
        """Runs the transfers (each a URL and its options) in one curl, one
        after the other, so that curl reuses the connection where the server
        keeps it open; a Response for each."""
        argv = [self.binary, "-sS", "--max-time", str(REQUEST_SECONDS)]
        files = []
        for i, (url, options) in enumerate(transfers):
            self.count += 1
            head = self.work.path("curl-%d.head" % self.count)
            body = self.work.path("curl-%d.body" % self.count)
            files.append((head, body))
            if i > 0:
                argv.append("--next")
            argv += ["-H", "Expect:", "-D", head, "-o", body, "-w", "%{num_connects}\\n"] + list(options) + [url]
        done = subprocess.run(argv, capture_output=True, timeout=REQUEST_SECONDS * len(transfers) + 30)
        expect(done.returncode == 0, "curl failed (%d): %s" % (done.returncode, done.stderr.decode().strip()))
        connects = [int(n) for n in done.stdout.split()]
        responses = []
        for (head, body), n in zip(files, connects):
            with open(head, "rb") as f:
                status, headers = parse_head(f.read())
            with open(body, "rb") as f:
                responses.append(Response(status, headers, f.read(), n))
            os.unlink(head)
            os.unlink(body)
        return responses

    def get(self, url, *options):
        return self.run([(url, options)])[0]


def stalled_client(port, path, seconds):
    """A client that sends the head and a part of a multipart body, then
    nothing: the time to the answer, and the answer (b"" when the front
    server only closed the connection)."""
    part = (b'--b\r\nContent-Disposition: form-data; name="f"; filename="stalled.bin"\r\n\r\n' + b"x" * 5000)
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            "Content-Length: 100000\r\n\r\n" % path).encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(head + part)
        answer = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                answer += data
                if b"\r\n\r\n" in answer:
                    status, headers = parse_head(answer)
                    length = int(dict(headers).get("content-length", "0"))
                    if len(answer.split(b"\r\n\r\n", 1)[1]) >= length:
                        break
        except ConnectionResetError:
            pass
    return time.monotonic() - start, answer


# --------------------------------------------------------------------------
# What is sent
# --------------------------------------------------------------------------

class Files:
    """The files the uploads send, and what the document must say of them."""

    def __init__(self, work):
        rng = random.Random(20240601)
        os.mkdir(work.path("send"))
        self.dir = work.path("send")
        self.photo = self.make("photo.jpg", rng.randbytes(300 * 1024))
        # Lines that look like the boundary's neighbours, CR LF and a NUL.
        self.notes = self.make("notes.txt", b"first\r\n--\r\n------WebKitFormBoundary\r\n\x00last line" * 50)
        self.empty = self.make("empty.bin", b"")
        self.big = self.make("big.bin", rng.randbytes(2 * POST_MAX))

    def make(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @staticmethod
    def content(path):
        with open(path, "rb") as f:
            return f.read()


def check_upload(upload, name, path):
    data = Files.content(path)
    equal(upload["name"], name, "upload name")
    equal(upload["filename"], os.path.basename(path), "upload filename")
    equal(upload["size"], len(data), "size of %s" % name)
    equal(upload["sha256"], sha256(data), "SHA-256 of %s" % name)


def files_below(directory):
    return sorted(os.path.relpath(os.path.join(at, name), directory)
                  for at, _, names in os.walk(directory) for name in names)


def no_temp_files(work):
    # The pool's cleanup removes each upload's file when the answer is out;
    # a moment's grace for a process still on its way out.  The workers of
    # "tolva fastcgi" each keep a folder of their own there while they run.
    deadline = time.monotonic() + 5
    while files_below(work.uploads) and time.monotonic() < deadline:
        time.sleep(0.1)
    equal(files_below(work.uploads), [], "files left in the upload directory")


# --------------------------------------------------------------------------
# The checks every echo server passes, whatever adapter it runs
# --------------------------------------------------------------------------

def echo_checks(work, curl, files, front, port, script_name, buffered_path, stream_path, chunked_paths):
    """(name, check) pairs for the echo program behind a front server: at
    buffered_path the front server reads the body before it starts the
    program, at stream_path it hands the body over as it comes; a chunked
    body goes to each of chunked_paths."""
    base = "http://127.0.0.1:%d" % port
    echo_url, stream_url = base + buffered_path, base + stream_path

    def get_with_query_and_path_info():
        r = curl.get(echo_url + "/extra/x%2541%20y?a=1&b=%20two&a=3")
        equal(r.status, 200, "status")
        equal(r.header("content-type"), "application/json", "Content-Type")
        doc = r.doc()
        equal(doc["status"], 0, "parse status")
        equal(doc["params"], [["a", "1"], ["b", " two"], ["a", "3"]], "params")
        equal(r.header("tolva-script-name"), script_name, "script name")
        # Decoded once, by the server: a %2541 arrives as %41 and stays so.
        equal(r.header("tolva-path-info"), "/extra/x%41 y", "path info")

    def urlencoded_post():
        r = curl.get(echo_url + "?q=1", "--data-binary", "c=x+y%21&d=&e=%E2%82%AC")
        equal(r.status, 200, "status")
        equal(r.doc()["params"], [["q", "1"], ["c", "x y!"], ["d", ""], ["e", "\u20ac"]], "params")

    def multipart_with_files():
        r = curl.get(echo_url, "-F", "title=Quarterly report", "-F", "photo=@" + files.photo,
                     "-F", "notes=@%s;type=text/plain" % files.notes, "-F", "empty=@" + files.empty)
        equal(r.status, 200, "status")
        doc = r.doc()
        equal(doc["params"][0], ["title", "Quarterly report"], "first param")
        equal(len(doc["uploads"]), 3, "uploads")
        check_upload(doc["uploads"][0], "photo", files.photo)
        check_upload(doc["uploads"][1], "notes", files.notes)
        check_upload(doc["uploads"][2], "empty", files.empty)
        equal(doc["uploads"][1]["headers"][1], ["Content-Type", "text/plain"], "part header")
        no_temp_files(work)

    def chunked_upload():
        # The front server takes the chunks off and hands over the length.
        for path in chunked_paths:
            r = curl.get(base + path, "-H", "Transfer-Encoding: chunked", "-F", "photo=@" + files.photo)
            equal(r.status, 200, "status of %s" % path)
            doc = r.doc()
            equal(len(doc["uploads"]), 1, "uploads")
            check_upload(doc["uploads"][0], "photo", files.photo)

    def chunked_streamed():
        # A chunked body that the front server hands over as it comes has no
        # length: 411 (from lighttpd itself, from the library behind nginx),
        # never a request taken for one without a body.
        r = curl.get(stream_url, "-H", "Transfer-Encoding: chunked", "-F", "photo=@" + files.photo)
        equal(r.status, 411, "status")
        if r.header("content-type") == "application/json":
            equal(r.doc()["status"], 411, "parse status")
        no_temp_files(work)

    def cookies():
        r = curl.get(echo_url, "-b", "session=abc123; prefs=lang%3Den&tz")
        equal(r.doc()["cookies"], [{"name": "session", "values": ["abc123"]},
                                   {"name": "prefs", "values": ["lang=en", "tz"]}], "cookies")

    def over_post_max():
        # 413 before the library reads a byte; the adapter takes the body off
        # the channel, so the front server answers and keeps the connection.
        for url in (echo_url, stream_url):
            first, second = curl.run([(url, ["-F", "big=@" + files.big]), (url + "?after=413", [])])
            equal(first.status, 413, "status over post_max at %s" % url)
            doc = first.doc()
            equal(doc["status"], 413, "parse status")
            equal(doc["uploads"], [], "uploads")
            expect(any("entity too large" in line for line in doc["log"]), "no 'entity too large' in %r" % doc["log"])
            equal(second.status, 200, "status of the next request")
            equal(second.doc()["params"], [["after", "413"]], "params of the next request")
            equal(second.connects, 0, "new connections for the next request")
        no_temp_files(work)

    def stalled_client_streamed():
        elapsed, answer = stalled_client(port, stream_path, REQUEST_SECONDS)
        status, headers = parse_head(answer)
        equal(status, 408, "status for a client that stopped sending")
        doc = json.loads(answer.split(b"\r\n\r\n", 1)[1])
        equal(doc["status"], 400, "parse status")
        expect(any("timed out" in line for line in doc["log"]), "no timeout in %r" % doc["log"])
        expect(BODY_TIMEOUT - 0.5 < elapsed < BODY_TIMEOUT + 10, "answered after %.1f s" % elapsed)
        no_temp_files(work)

    def stalled_client_buffered():
        # The front server reads the body before it starts the module: its
        # own timeout answers (nginx and lighttpd close the connection).
        elapsed, answer = stalled_client(port, buffered_path, REQUEST_SECONDS)
        status, _ = parse_head(answer)
        expect(answer == b"" or status == 408, "answer %r" % answer[:200])
        expect(elapsed < FRONT_IDLE_TIMEOUT + 15, "answered after %.1f s" % elapsed)
        no_temp_files(work)

    def client_gone_mid_upload():
        # Half a body, then the connection closes: the program's read fails
        # (lighttpd ends a CGI program with SIGTERM), and no file is left.
        part = (b'--b\r\nContent-Disposition: form-data; name="f"; filename="gone.bin"\r\n\r\n' + b"y" * 50000)
        head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                "Content-Length: 1000000\r\n\r\n" % stream_path).encode()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(head + part)
            time.sleep(0.5)
        no_temp_files(work)
        equal(curl.get(echo_url + "?after=gone").status, 200, "status of the next request")

    return [
        ("%s: GET with a query string and path info" % front, get_with_query_and_path_info),
        ("%s: url-encoded POST" % front, urlencoded_post),
        ("%s: multipart POST with files" % front, multipart_with_files),
        ("%s: chunked upload" % front, chunked_upload),
        ("%s: a chunked upload streamed without a length" % front, chunked_streamed),
        ("%s: cookies" % front, cookies),
        ("%s: a body over post_max, then the same connection" % front, over_post_max),
        ("%s: a client that stalls, body streamed" % front, stalled_client_streamed),
        ("%s: a client that stalls, body buffered" % front, stalled_client_buffered),
        ("%s: a client that goes away mid-upload" % front, client_gone_mid_upload),
    ]


def greeting_checks(curl, files, url, cookie_path, front):
    """The C example: a greeting, its cookie, and the list of uploads."""

    def greeting_and_set_cookie():
        r = curl.get(url + "?name=Ada")
        equal(r.status, 200, "status")
        equal(r.body, b"Hello, Ada!\n", "body")
        equal(r.header_all("set-cookie"), ["name=Ada; path=%s; max-age=86400" % cookie_path], "Set-Cookie")
        again = curl.get(url, "-b", "name=Ada")
        equal(again.body, b"Hello again, Ada!\n", "body with the cookie")

    def uploads_listed():
        r = curl.get(url, "-F", "name=Grace", "-F", "photo=@" + files.photo, "-F", "notes=@" + files.notes)
        equal(r.status, 200, "status")
        want = "Hello, Grace!\nfile photo: photo.jpg, %d bytes\nfile notes: notes.txt, %d bytes\n" % (
            len(Files.content(files.photo)), len(Files.content(files.notes)))
        equal(r.body.decode(), want, "body")
        over = curl.get(url, "-F", "big=@" + files.big, "-F", "big2=@" + files.big, "-F", "big3=@" + files.big,
                        "-F", "big4=@" + files.big, "-F", "big5=@" + files.big, "-F", "big6=@" + files.big)
        equal(over.status, 413, "status over the example's 10 MiB")

    return [
        ("%s: the example greets and sets a cookie" % front, greeting_and_set_cookie),
        ("%s: the example lists the uploads" % front, uploads_listed),
    ]


def run_checks(work, checks):
    passed, failed = 0, []
    for name, check in checks:
        try:
            check()
            print("ok   %s" % name)
            passed += 1
        except (Failure, OSError, subprocess.SubprocessError, ValueError, KeyError, IndexError) as e:
            print("FAIL %s: %s" % (name, e))
            failed.append(name)
    for line in work.sanitizer_reports():
        print("FAIL sanitizer: %s" % line)
        failed.append(line)
    if failed:
        work.show_logs()
    print("%d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


# --------------------------------------------------------------------------
# The suites
# --------------------------------------------------------------------------

def lighttpd_cgi(echo_cgi, greeting_cgi):
    lighttpd, curl_binary = find("lighttpd"), find("curl")
    if not lighttpd or not curl_binary:
        print("lighttpd or curl not installed: skipped (scripts/setup.sh test installs them)")
        return SKIP
    work = Workplace()
    try:
        root = work.path("htdocs")
        for folder in ("cgi-bin", "stream"):
            os.makedirs(os.path.join(root, folder))
            os.symlink(os.path.abspath(echo_cgi), os.path.join(root, folder, "echo.cgi"))
        os.symlink(os.path.abspath(greeting_cgi), os.path.join(root, "cgi-bin", "greeting.cgi"))

        def argv(port):
            config = work.write("lighttpd-%d.conf" % port, """
server.document-root = "%(root)s"
server.bind = "127.0.0.1"
server.port = %(port)d
server.errorlog = "%(dir)s/lighttpd-error.log"
# Where the CGI programs' standard error goes.
server.breakagelog = "%(dir)s/lighttpd-cgi-stderr.log"
server.modules = ("mod_cgi", "mod_setenv")
# A client that stops sending a body lighttpd reads itself is dropped soon.
server.max-read-idle = %(idle)d
cgi.assign = (".cgi" => "")
setenv.add-environment = ("TOLVA_POST_MAX" => "%(post_max)d", "TOLVA_TEMP_DIR" => "%(uploads)s",
                          "TOLVA_TIMEOUT" => "%(timeout)d")
# Under /stream/ the program starts at once and reads the body as it comes.
$HTTP["url"] =~ "^/stream/" {
  server.stream-request-body = 2
}
""" % {"root": root, "port": port, "dir": work.dir, "idle": FRONT_IDLE_TIMEOUT, "post_max": POST_MAX,
                "uploads": work.uploads, "timeout": BODY_TIMEOUT})
            return [lighttpd, "-D", "-f", config]

        server, port = start_server(work, "lighttpd", argv)
        work.logs += [work.path("lighttpd-error.log"), work.path("lighttpd-cgi-stderr.log")]
        base = "http://127.0.0.1:%d" % port
        curl = Curl(work, curl_binary)
        files = Files(work)

        def no_program_left():
            # Every CGI program lighttpd started has ended.
            deadline = time.monotonic() + 5
            while children(server.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            equal(children(server.pid), [], "CGI programs still running")

        # lighttpd de-chunks a body it buffers; one it streams to a CGI
        # program must have a Content-Length (it answers 411 itself).
        checks = echo_checks(work, curl, files, "lighttpd", port, "/cgi-bin/echo.cgi", "/cgi-bin/echo.cgi",
                             "/stream/echo.cgi", ["/cgi-bin/echo.cgi"])
        checks += greeting_checks(curl, files, base + "/cgi-bin/greeting.cgi", "/cgi-bin/", "lighttpd")
        def library_lines_in_the_error_log():
            # tolva-echo.cgi writes the library's lines to standard error,
            # which lighttpd writes to its log of the programs' errors.
            r = curl.get(base + "/cgi-bin/echo.cgi?to=log", "-H", "Content-Type: text/plain", "--data-binary", "x")
            equal(r.status, 500, "status of a text/plain body")
            deadline = time.monotonic() + 5
            text = ""
            while "unknown content-type" not in text and time.monotonic() < deadline:
                with open(work.path("lighttpd-cgi-stderr.log"), errors="replace") as f:
                    text = f.read()
                time.sleep(0.1)
            expect("tolva-echo.cgi: [libtolva] unknown content-type: `text/plain'" in text,
                   "the library's line is not in lighttpd's error log: %r" % text[-500:])

        checks.append(("lighttpd: the library's lines reach the error log", library_lines_in_the_error_log))
        checks.append(("lighttpd: no CGI program left running", no_program_left))
        return run_checks(work, checks)
    except Failure:
        work.show_logs()
        raise
    finally:
        work.close()


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid and fields[0] != "Z":
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


FASTCGI_PARAMS = """
      fastcgi_param QUERY_STRING $query_string;
      fastcgi_param REQUEST_METHOD $request_method;
      fastcgi_param CONTENT_TYPE $content_type;
      fastcgi_param CONTENT_LENGTH $content_length;
      fastcgi_param REQUEST_URI $request_uri;
      fastcgi_param SERVER_PROTOCOL $server_protocol;
      fastcgi_param REMOTE_ADDR $remote_addr;
      fastcgi_param SERVER_NAME $server_name;
"""


def nginx_config(work, port, servers_block, upstream="", user=None, idle=FRONT_IDLE_TIMEOUT):
    """nginx's configuration; its workers run as user ("NAME GROUP"), by
    default the current one's (as root: nginx wants one named)."""
    user = "user %s;" % (user or getpass_user()) if os.getuid() == 0 else ""
    temp = "".join("  %s_temp_path %s;\n" % (kind, work.path("nginx-" + kind))
                   for kind in ("client_body", "fastcgi", "proxy", "uwsgi", "scgi"))
    return work.write("nginx-%d.conf" % port, """
daemon off;
master_process on;
worker_processes 1;
%(user)s
pid %(dir)s/nginx-%(port)d.pid;
error_log %(dir)s/nginx-error.log info;
events { worker_connections 512; }
http {
  access_log %(dir)s/nginx-access.log;
%(temp)s
  client_max_body_size 0;
  # A client that stops sending a body nginx reads itself is dropped soon.
  client_body_timeout %(idle)ds;
%(upstream)s
  server {
    listen 127.0.0.1:%(port)d;
%(servers)s
  }
}
""" % {"user": user, "dir": work.dir, "port": port, "temp": temp, "idle": idle,
       "upstream": upstream, "servers": servers_block})


def getpass_user():
    import pwd
    import grp
    entry = pwd.getpwuid(os.getuid())
    return "%s %s" % (entry.pw_name, grp.getgrgid(entry.pw_gid).gr_name)


def start_nginx(work, nginx, servers_block, upstream="", user=None, idle=FRONT_IDLE_TIMEOUT):
    def argv(port):
        config = nginx_config(work, port, servers_block, upstream, user, idle)
        return [nginx, "-p", work.dir, "-e", work.path("nginx-error.log"), "-c", config]
    proc, port = start_server(work, "nginx", argv)
    work.logs.append(work.path("nginx-error.log"))
    return proc, port


def start_worker(work, tolva, name, where, *options):
    """A "tolva fastcgi" worker; where is ["--socket", PATH] or ["--listen", ADDR].
    It refuses to serve as root but when allowed."""
    root = ["--allow-root"] if os.getuid() == 0 else []
    proc = work.start(name, [tolva, "fastcgi"] + where + ["--temp-dir", work.uploads] + root + list(options))
    if where[0] == "--socket":
        wait_until(lambda: os.path.exists(where[1]), proc, name)
    else:
        wait_until(accepts(int(where[1].rsplit(":", 1)[1])), proc, name)
    return proc


def nginx_fastcgi(tolva, greeting_fastcgi):
    nginx, curl_binary = find("nginx"), find("curl")
    if not nginx or not curl_binary:
        print("nginx or curl not installed: skipped (scripts/setup.sh test installs them)")
        return SKIP
    work = Workplace()
    try:
        for attempt in range(3):  # again on another port should a concurrent test take it first
            worker_port = free_port()
            try:
                worker = start_worker(work, tolva, "worker-%d" % attempt, ["--listen", "127.0.0.1:%d" % worker_port],
                                      "--post-max", str(POST_MAX), "--timeout", str(BODY_TIMEOUT))
                break
            except Failure:
                if attempt == 2:
                    raise
        greeting_socket = work.path("greeting.sock")
        greeting = work.start("greeting", [greeting_fastcgi, greeting_socket])
        wait_until(lambda: os.path.exists(greeting_socket), greeting, "the FastCGI example")
        locations = """
    location /fcgi/echo {
%(params)s
      fastcgi_split_path_info ^(/fcgi/echo)(.*)$;
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
      fastcgi_param PATH_INFO $fastcgi_path_info;
      fastcgi_pass 127.0.0.1:%(worker)d;
    }
    location /stream/echo {
%(params)s
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
      # The worker starts at once and reads the body as it comes.
      fastcgi_request_buffering off;
      fastcgi_pass 127.0.0.1:%(worker)d;
    }
    location /fcgi/greeting {
%(params)s
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
      fastcgi_pass unix:%(greeting)s;
    }
""" % {"params": FASTCGI_PARAMS, "worker": worker_port, "greeting": greeting_socket}
        server, port = start_nginx(work, nginx, locations)
        base = "http://127.0.0.1:%d" % port
        curl = Curl(work, curl_binary)
        files = Files(work)

        def worker_still_serves():
            # After the stalled clients: the same worker answers at once.
            start = time.monotonic()
            r = curl.get(base + "/fcgi/echo?still=1")
            equal(r.status, 200, "status")
            expect(int(r.header("tolva-worker")) in children(worker.pid), "answered by %r" % r.header("tolva-worker"))
            expect(time.monotonic() - start < 5, "answered after %.1f s" % (time.monotonic() - start))
            expect(worker.poll() is None, "the worker ended")

        def silent_and_garbled_peers():
            # A peer that connects straight to the worker and sends nothing
            # is dropped after the timeout; one that sends no FastCGI at all
            # at once.  Neither holds the worker.
            with socket.create_connection(("127.0.0.1", worker_port), timeout=10) as garbled:
                garbled.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                with socket.create_connection(("127.0.0.1", worker_port), timeout=10):
                    start = time.monotonic()
                    r = curl.get(base + "/fcgi/echo?after=silent")
                    elapsed = time.monotonic() - start
            equal(r.status, 200, "status")
            expect(elapsed < BODY_TIMEOUT + 5, "answered after %.1f s" % elapsed)

        def stops_on_sigterm():
            work.stop(worker)
            equal(worker.returncode, 0, "exit status after SIGTERM")
            no_temp_files(work)

        # nginx de-chunks a body it buffers; one it streams has no length.
        checks = echo_checks(work, curl, files, "nginx", port, "/fcgi/echo", "/fcgi/echo", "/stream/echo",
                             ["/fcgi/echo"])
        checks += greeting_checks(curl, files, base + "/fcgi/greeting", "/fcgi/", "nginx")
        checks.append(("nginx: the worker still serves at once", worker_still_serves))
        checks.append(("nginx: peers that send no request do not hold the worker", silent_and_garbled_peers))
        checks.append(("nginx: the worker stops on SIGTERM", stops_on_sigterm))
        return run_checks(work, checks)
    except Failure:
        work.show_logs()
        raise
    finally:
        work.close()


def nginx_workers(tolva):
    nginx, curl_binary = find("nginx"), find("curl")
    if not nginx or not curl_binary:
        print("nginx or curl not installed: skipped (scripts/setup.sh test installs them)")
        return SKIP
    count, at_once, worker_count = 300, 30, 3
    work = Workplace()
    try:
        sockets = [work.path("worker-%d.sock" % i) for i in range(1, worker_count + 1)]
        workers = [start_worker(work, tolva, "worker-%d" % i, ["--socket", path])
                   for i, path in enumerate(sockets, 1)]
        upstream = "  upstream workers {\n%s  }\n" % "".join("    server unix:%s;\n" % s for s in sockets)
        location = """
    location /upload {
%s
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
      fastcgi_pass workers;
    }
""" % FASTCGI_PARAMS
        server, port = start_nginx(work, nginx, location, upstream)

        rng = random.Random(300)
        os.mkdir(work.path("send"))
        os.mkdir(work.path("out"))
        contents = [rng.randbytes(rng.randint(1, 256 * 1024)) for _ in range(at_once)]
        paths = []
        for i, data in enumerate(contents):
            paths.append(work.write(os.path.join("send", "file-%d.bin" % i), data))
        config = []
        for n in range(count):
            config += ['url = "http://127.0.0.1:%d/upload?n=%d"' % (port, n),
                       'form = "file=@%s"' % paths[n % at_once],
                       'output = "%s"' % work.path("out", "%d.json" % n),
                       'dump-header = "%s"' % work.path("out", "%d.head" % n),
                       'header = "Expect:"', "next"]
        curl_config = work.write("uploads.curl", "\n".join(config[:-1]) + "\n")

        def all_answered():
            start = time.monotonic()
            done = subprocess.run([curl_binary, "-sS", "--max-time", str(REQUEST_SECONDS), "--parallel",
                                   "--parallel-max", str(at_once), "-K", curl_config],
                                  capture_output=True, timeout=600)
            elapsed = time.monotonic() - start
            expect(done.returncode == 0, "curl failed (%d): %s" % (done.returncode, done.stderr.decode()[:500]))
            # Each "tolva fastcgi" is a supervisor with one worker process.
            served = {str(child): 0 for w in workers for child in children(w.pid)}
            for n in range(count):
                with open(work.path("out", "%d.head" % n), "rb") as f:
                    status, headers = parse_head(f.read())
                equal(status, 200, "status of upload %d" % n)
                with open(work.path("out", "%d.json" % n), "rb") as f:
                    doc = json.loads(f.read())
                data = contents[n % at_once]
                equal(doc["params"], [["n", str(n)], ["file", "file-%d.bin" % (n % at_once)]], "params of %d" % n)
                equal([(u["size"], u["sha256"]) for u in doc["uploads"]], [(len(data), sha256(data))],
                      "upload %d" % n)
                pid = dict(headers).get("tolva-worker")
                expect(pid in served, "upload %d answered by %r" % (n, pid))
                served[pid] += 1
            megabytes = sum(len(contents[n % at_once]) for n in range(count)) / 1e6
            print("     %d uploads (%.1f MB) in %.2f s, %d at a time; per worker: %s" % (
                count, megabytes, elapsed, at_once, ", ".join("pid %s: %d" % kv for kv in served.items())))
            expect(all(n > 0 for n in served.values()), "a worker served none: %r" % served)
            no_temp_files(work)

        def workers_stop():
            for w in workers:
                work.stop(w)
                equal(w.returncode, 0, "exit status of worker %d" % w.pid)
            equal([s for s in sockets if os.path.exists(s)], [], "sockets left")

        return run_checks(work, [
            ("nginx, three workers: %d uploads, %d at a time" % (count, at_once), all_answered),
            ("nginx, three workers: each stops on SIGTERM and takes its socket along", workers_stop),
        ])
    except Failure:
        work.show_logs()
        raise
    finally:
        work.close()


def main(argv):
    suites = {"lighttpd-cgi": (lighttpd_cgi, 2), "nginx-fastcgi": (nginx_fastcgi, 2), "nginx-workers": (nginx_workers, 1)}
    if len(argv) < 2 or argv[1] not in suites or len(argv) - 2 != suites[argv[1]][1]:
        print(__doc__, file=sys.stderr)
        return 2
    suite, _ = suites[argv[1]]
    try:
        return suite(*[os.path.abspath(path) for path in argv[2:]])
    except Failure as e:
        print("FAIL %s: %s" % (argv[1], e))
        print("0 passed, 1 failed")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
