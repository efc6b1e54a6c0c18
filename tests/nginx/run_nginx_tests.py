#!/usr/bin/env python3
"""Debian's nginx with the tolva module, on 127.0.0.1, in front of a small
Python application (backend.py, which answers and records what it gets).

usage: run_nginx_tests.py [--preload RUNTIME] [--upload-mib N] SUITE MODULE TOLVA

forms  tolva_echo against "tolva parse" on the same requests; the
       offloader's forms, files, chunked bodies, variables, cleanup, limits,
       failed parses, a stalled client and hostile file names
load   an upload of 200 MiB (--upload-mib), 50 uploads of 10 MiB at once,
       and 10,000 requests on kept-alive connections, with the worker's
       memory and descriptors

MODULE is ngx_http_tolva_module.so, TOLVA the tolva command.  --preload
names the sanitizer runtime of a module built with sanitizers, which nginx
(built without) is started with (LD_PRELOAD).  nginx runs as the current
user with a configuration, prefix, pid file, temporary paths and logs of
its own in a temporary directory, and is stopped by its pid at the end.
Exit status: 0 when every check passed, 1 when one failed, 77 (the test's
skip code) when nginx or curl is not installed.
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import socket
import stat
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "servers"))
import run_server_tests as servers  # noqa: E402  (the helpers of tests/servers)
from run_server_tests import Failure, equal, expect, reset_peak, status_kib  # noqa: E402

MIB = 1 << 20
BODY_TIMEOUT = 1  # client_body_timeout: nginx's own answer to a client that stops
# tolva serve's defaults for a server that answers anyone, which the
# module's limits take unless configured.
DEFAULT_MAX_PARTS = 1000
DEFAULT_MAX_HEADER_BYTES = 16 * 1024
# The fixtures that tolva_echo and "tolva parse" must make the same document
# of: captures of real clients, and raw requests of the command's own tests.
ECHO_FIXTURES = ["data/%s.http" % name for name in (
    "chromium-filenames", "chromium-form", "curl-fields", "curl-filenames", "curl-files", "curl-nested",
    "node-filenames", "node-formdata")] + ["cli/%s.http" % name for name in (
        "cookies", "get-query", "post-form", "post-form-lf", "multipart-upload", "multipart-paths",
        "post-text", "invalid-utf8")]
LIMITS = ["max_parts", "max_files", "max_fields", "max_field_size", "max_file_size", "max_header_lines",
          "max_header_bytes"]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# --------------------------------------------------------------------------
# Bodies and requests
# --------------------------------------------------------------------------

BOUNDARY = "----tolvaNginxBoundary7MA4YWxk"


def part(name, value, filename=None, headers=()):
    """One part of a multipart body: a field, or a file when filename is
    given (bytes, for names that no client library would send)."""
    disposition = b'form-data; name="' + name.encode() + b'"'
    if filename is not None:
        disposition += b'; filename="' + (filename if isinstance(filename, bytes) else filename.encode()) + b'"'
    lines = [b"Content-Disposition: " + disposition] + [h.encode() for h in headers]
    return b"\r\n".join(lines) + b"\r\n\r\n" + value


def multipart(*parts):
    body = b"".join(b"--" + BOUNDARY.encode() + b"\r\n" + p + b"\r\n" for p in parts)
    return body + b"--" + BOUNDARY.encode() + b"--\r\n"


MULTIPART = "multipart/form-data; boundary=" + BOUNDARY
FORM = "application/x-www-form-urlencoded"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def doc(self):
        try:
            return json.loads(self.body)
        except ValueError:
            raise Failure("not a JSON document (status %d): %r" % (self.status, self.body[:300]))


def post(port, path, body, content_type, headers=None, chunked=False, method="POST"):
    """One request over a new connection; body may be bytes or, chunked or
    with its length in headers, an iterable of bytes."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        all_headers = {"Content-Type": content_type} if content_type else {}
        all_headers.update(headers or {})
        conn.request(method, path, body=body, headers=all_headers, encode_chunked=chunked)
        response = conn.getresponse()
        return Answer(response.status, dict((k.lower(), v) for k, v in response.getheaders()), response.read())
    finally:
        conn.close()


def form_fields(document):
    """The fields the application got: (name, value) in order, as bytes."""
    body = document["body"].encode("latin-1")
    fields = []
    for pair in body.split(b"&") if body else []:
        name, _, value = pair.partition(b"=")
        fields.append((urllib.parse.unquote_to_bytes(name.replace(b"+", b" ")),
                       urllib.parse.unquote_to_bytes(value.replace(b"+", b" "))))
    return fields


def header(document, name):
    values = [v for k, v in document["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


# --------------------------------------------------------------------------
# The servers
# --------------------------------------------------------------------------

class Setup:
    """The backend and nginx of one suite, in one Workplace."""

    def __init__(self, work, module, preload):
        self.work = work
        self.module = module
        self.preload = preload
        self.store = work.path("store")
        self.temp = work.path("nginx-client_body")
        self.gone_store = work.path("gone-store")
        self.access_log = work.path("access.log")
        self.error_log = work.path("nginx-error.log")
        self.backend_log = work.path("backend.jsonl")
        for directory in (self.store, self.gone_store):
            os.mkdir(directory)
        self.backend_port = self.start_backend()
        self.nginx = None
        self.port = None

    def start_fastcgi(self, tolva):
        """tolva fastcgi, as a FastCGI application behind the offloader."""
        for attempt in range(3):  # again on another port should a concurrent test take it first
            self.fastcgi_port = servers.free_port()
            try:
                servers.start_worker(self.work, tolva, "fastcgi-%d" % attempt,
                                     ["--listen", "127.0.0.1:%d" % self.fastcgi_port])
                return
            except Failure:
                if attempt == 2:
                    raise

    def start_backend(self):
        out = self.work.path("backend.out")
        proc = self.work.start("backend", [sys.executable, os.path.join(HERE, "backend.py"), self.backend_log])
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with open(out) as f:
                words = f.read().split()
            if len(words) >= 3 and words[0] == "listening":
                return int(words[2])
            expect(proc.poll() is None, "the backend exited: %s" % " ".join(words))
            time.sleep(0.05)
        raise Failure("the backend did not start")

    def config(self, port, locations):
        user = "user %s;" % servers.getpass_user() if os.getuid() == 0 else ""
        temp = "".join("  %s_temp_path %s;\n" % (kind, self.work.path("nginx-" + kind))
                       for kind in ("client_body", "fastcgi", "proxy", "uwsgi", "scgi"))
        return self.work.write("nginx-%d.conf" % port, """
load_module %(module)s;
daemon off;
master_process on;
worker_processes 1;
%(user)s
pid %(dir)s/nginx-%(port)d.pid;
error_log %(error_log)s info;
events { worker_connections 1024; }
http {
  log_format tolva '$request_uri $status $tolva_status $tolva_files $tolva_bytes';
  access_log %(access_log)s tolva;
%(temp)s
  client_max_body_size 0;
  client_body_timeout %(timeout)ds;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:%(port)d;
%(locations)s
  }
}
""" % {"module": self.module, "user": user, "dir": self.work.dir, "port": port, "error_log": self.error_log,
       "access_log": self.access_log, "temp": temp, "timeout": BODY_TIMEOUT, "locations": locations})

    def start_nginx(self, locations):
        nginx = servers.find("nginx")
        env = dict(os.environ)
        if self.preload:
            env["LD_PRELOAD"] = self.preload
            # nginx's own allocations are freed at its exit, so the leak
            # check stays on.
            env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0"
        for attempt in range(3):  # again on another port should a concurrent test take it first
            port = servers.free_port()
            config = self.config(port, locations)
            proc = self.work.start("nginx-%d" % attempt,
                                   [nginx, "-p", self.work.dir, "-e", self.error_log, "-c", config], env=env)
            try:
                servers.wait_until(servers.accepts(port), proc, "nginx")
                break
            except Failure:
                self.work.stop(proc)
                if attempt == 2:
                    raise
        self.work.logs.append(self.error_log)
        self.nginx, self.port = proc, port
        return port

    def worker(self):
        """The pid of nginx's one worker process."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            found = servers.children(self.nginx.pid)
            if len(found) == 1:
                return found[0]
            time.sleep(0.05)
        raise Failure("nginx has no single worker: %r" % servers.children(self.nginx.pid))

    def backend_requests(self):
        if not os.path.exists(self.backend_log):
            return []
        with open(self.backend_log) as f:
            return [json.loads(line) for line in f]

    def error_lines(self, text):
        with open(self.error_log, errors="replace") as f:
            return [line for line in f if text in line]

    def access_lines(self):
        with open(self.access_log) as f:
            return [line.split() for line in f]

    def access_line(self, uri):
        """The access log's line of the one request to uri, once nginx has
        written it: it logs a request after its answer is out."""
        deadline = time.monotonic() + 10
        while True:
            lines = [line for line in self.access_lines() if line[0] == uri]
            if lines or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        equal(len(lines), 1, "access log lines of %s" % uri)
        return lines[0][1:]

    def left_over(self):
        """The files in the store and in nginx's temporary directory, where
        tolva_echo's uploads go too, after a moment's grace for the log
        phase of a request that has just been answered."""
        deadline = time.monotonic() + 3
        while True:
            left = sorted(os.listdir(self.store)) + sorted(
                os.path.join(d, f) for d, _, files in os.walk(self.temp) for f in files)
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.05)

    def empty_store(self):
        for name in os.listdir(self.store):
            os.unlink(os.path.join(self.store, name))


def descriptors(pid):
    """The worker's open descriptors: all of them, and those of files."""
    names = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    return len(names), len([n for n in names if n.startswith("/")])


# --------------------------------------------------------------------------
# The forms suite
# --------------------------------------------------------------------------

def offloader(store, pass_to="/app", extra=""):
    return "tolva_upload_store %s;\n      tolva_upload_pass %s;\n      %s" % (store, pass_to, extra)


def forms_locations(s):
    limits = {"max_parts": 2, "max_files": 1, "max_fields": 1, "max_field_size": 10, "max_file_size": "1k",
              "max_header_lines": 3, "max_header_bytes": 100}
    limit_locations = "".join("""
    location /limit/%(name)s {
      %(store)s
      tolva_%(name)s %(value)s;
    }""" % {"name": name, "value": limits[name], "store": offloader(s.store)} for name in LIMITS)
    return """
    location /echo/ { tolva_echo; }
    location /echo-limited/ {
      tolva_echo;
      tolva_max_parts 2;
    }
    location /upload {
      %(store)s
      tolva_upload_cleanup 400 404 499 500-505;
    }
    location /upload-named {
      %(named)s
      tolva_max_files 300;
    }
    location /upload-kept {
      %(store)s
      tolva_upload_cleanup off;
    }
    location /upload-shared {
      %(shared)s
      tolva_upload_store_access user:rw group:r;
    }
    location /upload-mirrored {
      mirror /mirror;
      mirror_request_body on;
      %(store)s
    }
    location = /mirror {
      internal;
      proxy_pass http://127.0.0.1:%(backend)d/mirrored;
    }
    location /upload-fastcgi {
      %(to_fastcgi)s
    }
    location /fastcgi {
      internal;
%(fastcgi_params)s
      fastcgi_pass 127.0.0.1:%(fastcgi)d;
    }
    location /upload-gone {
      %(gone)s
    }
    location /upload-nowhere {
      %(nowhere)s
      tolva_upload_cleanup 404;
    }
    location /app {
      internal;
      proxy_pass http://127.0.0.1:%(backend)d;
      proxy_set_header X-Tolva-Status $tolva_status;
      proxy_set_header X-Tolva-Files $tolva_files;
      proxy_set_header X-Tolva-Bytes $tolva_bytes;
    }
    location @app {
      proxy_pass http://127.0.0.1:%(backend)d;
    }
%(limits)s
""" % {"store": offloader(s.store), "named": offloader(s.store, "@app"), "shared": offloader(s.store),
       "gone": offloader(s.gone_store), "nowhere": offloader(s.store, "/nowhere"), "backend": s.backend_port,
       "to_fastcgi": offloader(s.store, "/fastcgi"), "fastcgi_params": servers.FASTCGI_PARAMS,
       "fastcgi": s.fastcgi_port,
       "limits": limit_locations}


def forms_checks(s, tolva, curl):
    port = s.port
    rng = random.Random(20251221)
    photo = rng.randbytes(300 * 1024)
    # Lines that look like the boundary's neighbours, CR LF and a NUL.
    notes = b"first\r\n--\r\n--" + BOUNDARY.encode() + b"x\r\n\x00last line" * 50

    def stored(fields, name):
        """The file field name as the application got it: its fields, and
        the stored file's bytes, which must match them."""
        got = dict(fields)
        path = got[(name + ".path").encode()].decode()
        expect(os.path.dirname(path) == s.store, "%s stored at %r, outside the store" % (name, path))
        with open(path, "rb") as f:
            data = f.read()
        equal(int(got[(name + ".size").encode()]), len(data), "%s.size" % name)
        equal(got[(name + ".sha256").encode()].decode(), sha256(data), "%s.sha256" % name)
        return got, path, data

    def echo_same_as_tolva_parse():
        # The same request through nginx and from its file: the same document.
        limits = ["--max-parts", str(DEFAULT_MAX_PARTS), "--max-header-bytes", str(DEFAULT_MAX_HEADER_BYTES)]
        cases = [(f, f, "/echo/", limits) for f in ECHO_FIXTURES]
        # A limit of the location's against the same option.
        cases.append(("data/curl-fields.http", "data/curl-fields.http", "/echo-limited/",
                      limits[2:] + ["--max-parts", "2"]))
        for name, fixture, prefix, options in cases:
            with open(os.path.join(os.path.dirname(HERE), fixture), "rb") as f:
                raw = f.read()
            want = subprocess.run([tolva, "parse"] + options + ["-"], input=raw, capture_output=True).stdout
            head, _, body = raw.partition(b"\r\n\r\n") if b"\r\n\r\n" in raw else raw.partition(b"\n\n")
            lines = head.replace(b"\r\n", b"\n").split(b"\n")
            method, target, _ = lines[0].split(b" ", 2)
            target = prefix.encode() + target.lstrip(b"/")
            request = b"\r\n".join([method + b" " + target + b" HTTP/1.1"] +
                                   [l for l in lines[1:] if l and not l.lower().startswith(b"connection:")] +
                                   [b"Connection: close", b"", b""]) + body
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                sock.sendall(request)
                answer = b""
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    answer += data
            final = answer.split(b"\r\n\r\n", 1) if not answer.startswith(b"HTTP/1.1 100") else \
                answer.split(b"\r\n\r\n", 2)[1:]
            try:
                got = json.loads(final[1])
            except (ValueError, IndexError):
                raise Failure("%s: not a document: %r" % (name, answer[:400]))
            equal(got, json.loads(want), "document of %s" % name)

    def urlencoded_form():
        answer = post(port, "/upload?q=1&r=%20two", b"c=x+y%21&d=&e=%E2%82%AC&c=again", FORM)
        equal(answer.status, 200, "status")
        doc = answer.doc()
        equal(doc["path"], "/app", "the application's path")
        equal(doc["query"], "q=1&r=%20two", "the query string, which stays in the URI")
        equal(form_fields(doc), [(b"c", b"x y!"), (b"d", b""), (b"e", "\u20ac".encode()), (b"c", b"again")],
              "fields")
        equal(header(doc, "Content-Type"), FORM, "Content-Type")
        equal(header(doc, "X-Tolva-Status"), "0", "$tolva_status")
        equal(header(doc, "X-Tolva-Files"), "0", "$tolva_files")

    def multipart_form_with_files():
        body = multipart(part("title", b"Quarterly report"),
                         part("photo", photo, "photo.jpg", ["Content-Type: image/jpeg"]),
                         # A plain field that reads as the file after it: the same form.
                         part("notes", b"notes.txt"),
                         part("notes", notes, "notes.txt", ["Content-Type: text/plain"]),
                         part("empty", b"", ""),
                         part("title", b"second \xe2\x82\xac & = +"))
        answer = post(port, "/upload?multipart", body, MULTIPART)
        equal(answer.status, 200, "status")
        doc = answer.doc()
        fields = form_fields(doc)
        names = [name for name, _ in fields]
        equal(names, [b"title", b"photo.name", b"photo.content_type", b"photo.path", b"photo.size",
                      b"photo.sha256", b"notes.name", b"notes.content_type", b"notes.path", b"notes.size",
                      b"notes.sha256", b"notes", b"empty.name", b"empty.content_type", b"empty.path", b"empty.size",
                      b"empty.sha256", b"title"], "field names in order")
        equal(fields[0], (b"title", b"Quarterly report"), "first field")
        equal(fields[-1], (b"title", b"second \xe2\x82\xac & = +"), "last field")
        got, path, data = stored(fields, "photo")
        equal(data, photo, "the photo's bytes")
        equal(got[b"photo.name"], b"photo.jpg", "photo.name")
        equal(got[b"photo.content_type"], b"image/jpeg", "photo.content_type")
        equal(stat.S_IMODE(os.stat(path).st_mode), 0o600, "mode of a stored file")
        equal(stored(fields, "notes")[2], notes, "the notes' bytes")
        equal(stored(fields, "empty")[2], b"", "an empty file")
        equal(header(doc, "X-Tolva-Files"), "3", "$tolva_files")
        equal(header(doc, "X-Tolva-Bytes"), str(len(photo) + len(notes)), "$tolva_bytes")
        equal(header(doc, "Content-Length"), str(len(doc["body"])), "Content-Length")
        equal(s.access_line("/upload?multipart"), ["200", "0", "3", str(len(photo) + len(notes))], "access log")
        s.empty_store()

    def many_files():
        contents = [rng.randbytes(rng.randint(0, 4096)) for _ in range(300)]
        body = multipart(*[part("f%d" % i, data, "file-%d.bin" % i) for i, data in enumerate(contents)])
        answer = post(port, "/upload-named", body, MULTIPART)
        equal(answer.status, 200, "status")
        doc = answer.doc()
        equal(doc["path"], "/upload-named", "the path at a named location")
        fields = form_fields(doc)
        equal(len(fields), 5 * len(contents), "fields")
        for i, data in enumerate(contents):
            equal(stored(fields, "f%d" % i)[2], data, "file %d" % i)
        equal(len(os.listdir(s.store)), len(contents), "files in the store")
        s.empty_store()

    def chunked_upload():
        # nginx takes the chunks off; the library gets the body and its length.
        body = multipart(part("a", b"1"), part("photo", photo, "photo.jpg"))
        pieces = [body[i:i + 7000] for i in range(0, len(body), 7000)]
        answer = post(port, "/upload", iter(pieces), MULTIPART, chunked=True)
        equal(answer.status, 200, "status")
        doc = answer.doc()
        equal(header(doc, "Transfer-Encoding"), None, "Transfer-Encoding at the application")
        fields = form_fields(doc)
        equal(fields[0], (b"a", b"1"), "field")
        equal(stored(fields, "photo")[2], photo, "the photo")
        # And through curl, as the open issues of other upload modules report it.
        r = curl.get("http://127.0.0.1:%d/upload" % port, "-H", "Transfer-Encoding: chunked", "-F", "x=y",
                     "-F", "f=@%s" % s.work.write("chunked.bin", photo))
        equal(r.status, 200, "status with curl")
        equal(stored(form_fields(r.doc()), "f")[2], photo, "the file with curl")
        s.empty_store()

    def to_a_fastcgi_application():
        # The form through fastcgi_pass, as PHP-FPM gets it, to tolva
        # fastcgi: CONTENT_TYPE and CONTENT_LENGTH are the form's.
        body = multipart(part("a", b"1 2"), part("photo", photo, "photo.jpg"))
        answer = post(port, "/upload-fastcgi?q=3", body, MULTIPART)
        equal(answer.status, 200, "status")
        params = dict((k.encode(), v.encode()) for k, v in answer.doc()["params"])
        equal((params[b"q"], params[b"a"]), (b"3", b"1 2"), "fields")
        fields = [(k.encode(), v.encode()) for k, v in answer.doc()["params"] if k != "q"]
        equal(stored(fields, "photo")[2], photo, "the photo")
        s.empty_store()

    def another_module_reads_the_body():
        # mirror reads the body first and hands it to a subrequest: the
        # module reads the same body through nginx after it.
        body = multipart(part("a", b"1"), part("photo", photo, "photo.jpg"))
        answer = post(port, "/upload-mirrored", body, MULTIPART)
        equal(answer.status, 200, "status")
        fields = form_fields(answer.doc())
        equal(fields[0], (b"a", b"1"), "field")
        equal(stored(fields, "photo")[2], photo, "the photo")
        deadline = time.monotonic() + 10
        while not [r for r in s.backend_requests() if r["path"] == "/mirrored"]:
            expect(time.monotonic() < deadline, "the mirror's request did not arrive")
            time.sleep(0.05)
        mirrored = [r for r in s.backend_requests() if r["path"] == "/mirrored"][-1]
        equal(mirrored["body"].encode("latin-1"), body, "the body the mirror got")
        s.empty_store()

    def cleanup_by_status():
        body = multipart(part("f", photo, "photo.jpg"))
        # By default the files go after a 400, 404, 499 or 5xx; with off
        # they are the application's whatever it answers.
        for path, status, kept in [("/upload-named", 500, False), ("/upload-named", 422, True),
                                   ("/upload-kept", 500, True)]:
            answer = post(port, "%s?status=%d" % (path, status), body, MULTIPART)
            equal(answer.status, status, "the application's status at %s" % path)
            stored_path = dict(form_fields(answer.doc()))[b"f.path"].decode()
            if kept:
                expect(os.path.exists(stored_path), "a file kept after %d at %s" % (status, path))
            else:
                equal(s.left_over(), [], "files left after %d at %s" % (status, path))
            s.empty_store()
        kept = post(port, "/upload?status=201", body, MULTIPART)
        equal(kept.status, 201, "status")
        path = dict(form_fields(kept.doc()))[b"f.path"].decode()
        expect(os.path.exists(path), "a file that the application took is kept")
        s.empty_store()
        for why in ("500", "404"):
            failed = post(port, "/upload?status=%s" % why, body, MULTIPART)
            equal(failed.status, int(why), "the application's status")
            path = dict(form_fields(failed.doc()))[b"f.path"].decode()
            equal(s.left_over(), [], "files left after the application's %s" % why)
        # nginx's own 404, from a pass to no location, is one of the statuses too.
        equal(post(port, "/upload-nowhere", body, MULTIPART).status, 404, "status of a pass to nowhere")
        equal(s.left_over(), [], "files left after nginx's 404")
        # A client gone before the application answers: 499.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"POST /upload?sleep=1.5 HTTP/1.1\r\nHost: x\r\nContent-Type: " + MULTIPART.encode() +
                         b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            deadline = time.monotonic() + 10
            while len(s.backend_requests()) == 0 or s.backend_requests()[-1]["query"] != "sleep=1.5":
                expect(time.monotonic() < deadline, "the request did not reach the application")
                time.sleep(0.05)
        equal(s.access_line("/upload?sleep=1.5")[0], "499", "status of a client gone")
        equal(s.left_over(), [], "files left after a 499")

    def bad_configurations():
        cases = [
            ("tolva_upload_pass /app;", '"tolva_upload_pass" needs "tolva_upload_store"'),
            ("tolva_echo; tolva_upload_store %s; tolva_upload_pass /app;" % s.store, "in one location"),
            ("tolva_upload_store %s; tolva_upload_pass app;" % s.store, "is neither a URI nor a named location"),
            ("tolva_upload_store %s/none; tolva_upload_pass /app;" % s.store, "is no directory to open"),
            ("tolva_upload_cleanup 500-404;", "invalid status or range"),
            ("tolva_upload_cleanup 99;", "invalid status or range"),
            ("tolva_max_parts 3000000000;", "invalid value"),
            ("tolva_max_file_size 1x;", "invalid value"),
            ("tolva_max_parts 1; tolva_max_parts 2;", "is duplicate"),
        ]
        env = dict(os.environ, LD_PRELOAD=s.preload) if s.preload else None
        for snippet, message in cases:
            config = s.work.write("bad.conf", "load_module %s;\nerror_log %s;\npid %s;\nevents {}\n"
                                  "http { server { listen 127.0.0.1:1; location / { %s } } }\n" % (
                                      s.module, s.work.path("bad.log"), s.work.path("bad.pid"), snippet))
            done = subprocess.run([servers.find("nginx"), "-t", "-q", "-p", s.work.dir, "-e",
                                   s.work.path("bad.log"), "-c", config], capture_output=True, text=True, env=env)
            expect(done.returncode != 0, "nginx -t took %r" % snippet)
            expect(message in done.stderr, "%r: no %r in %r" % (snippet, message, done.stderr.strip()))

    def each_limit_413():
        cases = {
            "max_parts": multipart(part("a", b"1"), part("b", b"2"), part("c", b"3")),
            "max_files": multipart(part("f", b"1", "1.txt"), part("g", b"2", "2.txt")),
            "max_fields": multipart(part("a", b"1"), part("b", b"2")),
            "max_field_size": multipart(part("a", b"x" * 11)),
            "max_file_size": multipart(part("f", b"y" * 1025, "big.bin")),
            "max_header_lines": multipart(part("a", b"1", None, ["X-1: 1", "X-2: 2", "X-3: 3"])),
            "max_header_bytes": multipart(part("a", b"1", None, ["X-Long: " + "z" * 100])),
        }
        # The defaults of a location that sets none: tolva serve's.
        defaults = [("default max_parts", "/upload",
                     multipart(*[part("p%d" % i, b"") for i in range(DEFAULT_MAX_PARTS + 1)]), "max_parts"),
                    ("default max_header_bytes", "/upload",
                     multipart(part("a", b"1", None, ["X-Long: " + "z" * DEFAULT_MAX_HEADER_BYTES])),
                     "max_header_bytes")]
        before = len(s.backend_requests())
        for what, path, body, limit in [(n, "/limit/" + n, cases[n], n) for n in LIMITS] + defaults:
            logged = len(s.error_lines("request over %s" % limit))
            path += "?%s" % what.replace(" ", "-")
            answer = post(port, path, body, MULTIPART)
            equal(answer.status, 413, "status over %s" % what)
            expect(b"<center>nginx" in answer.body, "not nginx's error page over %s: %r" % (what, answer.body[:200]))
            equal(len(s.error_lines("request over %s" % limit)) - logged, 1, "log lines naming %s" % limit)
            equal(s.access_line(path)[:2], ["413", "413"], "access log over %s" % what)
            equal(s.left_over(), [], "files left over %s" % what)
        equal(len(s.backend_requests()), before, "requests that reached the application")

    def failed_parses():
        # The store of /upload-gone is removed under nginx: no file can be made in it.
        os.rmdir(s.gone_store)
        before = len(s.backend_requests())
        no_end = multipart(part("f", photo, "photo.jpg"))[:-60]
        for what, path, body, want, log in [
                ("no close delimiter", "/upload", no_end, 400, "without its close delimiter"),
                ("no boundary", "/upload", no_end, 400, "boundary"),
                ("a store that is gone", "/upload-gone", multipart(part("f", photo, "photo.jpg")), 500,
                 "cannot make a file in")]:
            logged = len(s.error_lines(log))
            content_type = MULTIPART if what != "no boundary" else "multipart/form-data"
            answer = post(port, path, body, content_type)
            equal(answer.status, want, "status for %s" % what)
            expect(b"<center>nginx" in answer.body, "not nginx's error page for %s" % what)
            equal(len(s.error_lines(log)) - logged, 1, "log lines for %s" % what)
            equal(s.left_over(), [], "files left for %s" % what)
        for what, method, content_type, want in [("a GET", "GET", None, 405), ("a PUT", "PUT", FORM, 405),
                                                  ("JSON", "POST", "application/json", 415)]:
            answer = post(port, "/upload", b"{}" if content_type else None, content_type, method=method)
            equal(answer.status, want, "status for %s" % what)
        equal(len(s.backend_requests()), before, "requests that reached the application")

    def stalled_client():
        # nginx's own client_body_timeout answers (it closes the connection
        # and logs 408); the module never sees the body, and no file is left.
        elapsed, answer = servers.stalled_client(port, "/upload?stalled", 30)
        expect(answer == b"" or servers.parse_head(answer)[0] == 408, "answer %r" % answer[:200])
        expect(BODY_TIMEOUT - 0.5 < elapsed < BODY_TIMEOUT + 10, "answered after %.1f s" % elapsed)
        equal(s.access_line("/upload?stalled"), ["408", "-", "-", "-"], "access log of the stalled client")
        equal(s.left_over(), [], "files left after the stalled client")

    def hostile_file_names():
        names = [b"../../escaped.txt", b"/etc/passwd", b"..", b"a\x00b.txt", b"..\\..\\win.txt", b"%2e%2e%2fx",
                 b"\xff\xfe.bin", b"x" * 400]
        body = multipart(*[part("f%d" % i, b"content %d" % i, name) for i, name in enumerate(names)])
        answer = post(port, "/upload-shared", body, MULTIPART)
        equal(answer.status, 200, "status")
        fields = form_fields(answer.doc())
        for i, name in enumerate(names):
            got, path, data = stored(fields, "f%d" % i)
            equal(data, b"content %d" % i, "content of %r" % name)
            # The name the client sent is handed on as it came, up to a NUL.
            equal(got[b"f%d.name" % i], name.split(b"\x00")[0], "f%d.name" % i)
            equal(stat.S_IMODE(os.stat(path).st_mode), 0o640, "mode under tolva_upload_store_access")
        equal(len(os.listdir(s.store)), len(names), "files in the store")
        for outside in ("escaped.txt", "win.txt", "x"):
            for where in (s.work.dir, os.path.dirname(s.work.dir)):
                expect(not os.path.exists(os.path.join(where, outside)), "%s made outside the store" % outside)
        s.empty_store()

    return [
        ("tolva_echo gives tolva parse's document for %d requests" % (len(ECHO_FIXTURES) + 1),
         echo_same_as_tolva_parse),
        ("a url-encoded form reaches the application, with the query string in the URI", urlencoded_form),
        ("a multipart form: fields, files stored whole with their SHA-256, variables", multipart_form_with_files),
        ("300 files through a named location", many_files),
        ("a chunked upload", chunked_upload),
        ("after another module that reads the body (mirror)", another_module_reads_the_body),
        ("the form through fastcgi_pass to tolva fastcgi", to_a_fastcgi_application),
        ("tolva_upload_cleanup: its default and off; after the application's 500 and 404, nginx's 404 and a 499",
         cleanup_by_status),
        ("configurations that nginx -t refuses", bad_configurations),
        ("each limit, and the defaults, give nginx's 413 with the library's line once", each_limit_413),
        ("failed parses answer nginx's error pages and leave no file; other methods and types", failed_parses),
        ("a stalled client gets nginx's 408", stalled_client),
        ("file names with ../, / and NUL stay inside the store", hostile_file_names),
    ]


# --------------------------------------------------------------------------
# The load suite
# --------------------------------------------------------------------------

def load_locations(s):
    return """
    location /echo { tolva_echo; }
    location /upload {
      %(store)s
    }
    location /upload-checked {
      %(store)s
      tolva_upload_cleanup 200;
    }
    location /upload-quick {
      %(quick)s
      tolva_upload_cleanup 204;
    }
    location /app {
      internal;
      proxy_pass http://127.0.0.1:%(backend)d;
    }
    location /done {
      internal;
      return 204;
    }
""" % {"store": offloader(s.store), "quick": offloader(s.store, "/done"), "backend": s.backend_port}


def load_checks(s, curl_binary, sanitized, upload_mib):
    port = s.port
    worker = s.worker()

    def check_stored(doc, name, want_sha, want_size):
        got = dict(form_fields(doc))
        path = got[(name + ".path").encode()].decode()
        equal(got[(name + ".sha256").encode()].decode(), want_sha, "%s.sha256" % name)
        equal(int(got[(name + ".size").encode()]), want_size, "%s.size" % name)
        digest = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(MIB), b""):
                digest.update(block)
        equal(digest.hexdigest(), want_sha, "SHA-256 of the stored %s" % name)
        os.unlink(path)  # the application's part

    def upload_big():
        size, block = upload_mib * MIB, random.Random(200).randbytes(MIB)
        head = b"--" + BOUNDARY.encode() + b'\r\nContent-Disposition: form-data; name="big"; filename="big.bin"' + \
            b"\r\n\r\n"
        tail = b"\r\n--" + BOUNDARY.encode() + b"--\r\n"
        digest = hashlib.sha256()

        def body():
            yield head
            for i in range(size // MIB):
                piece = i.to_bytes(8, "little") + block[8:]
                digest.update(piece)
                yield piece
            yield tail

        reset_peak(worker)
        before = status_kib(worker, "VmRSS")
        start = time.monotonic()
        answer = post(port, "/upload", body(), MULTIPART,
                      headers={"Content-Length": str(len(head) + size + len(tail))})
        elapsed = time.monotonic() - start
        added = (status_kib(worker, "VmHWM") - before) / 1024
        equal(answer.status, 200, "status")
        check_stored(answer.doc(), "big", digest.hexdigest(), size)
        print("     %d MiB in %.2f s; the worker's peak memory grew by %.1f MiB" % (upload_mib, elapsed, added))
        # The body is read from nginx's temporary file in blocks: a few MiB
        # at the most, whatever its size (the sanitizers keep freed memory).
        expect(sanitized or added < 16, "the worker grew by %.1f MiB for a %d MiB upload" % (added, upload_mib))
        equal(s.left_over(), [], "files left")

    def fifty_at_once():
        # Five files, each sent ten times; the application checks each one
        # it is handed, and tolva_upload_cleanup removes it after its 200.
        count, distinct, size = 50, 5, 10 * MIB
        rng = random.Random(50)
        os.mkdir(s.work.path("out"))
        sent = []
        for n in range(distinct):
            data = rng.randbytes(size)
            sent.append((s.work.write("upload-%d.bin" % n, data), sha256(data)))
        config = []
        for n in range(count):
            config += ['url = "http://127.0.0.1:%d/upload-checked?check=1&n=%d"' % (port, n),
                       'form = "f=@%s"' % sent[n % distinct][0], 'output = "%s"' % s.work.path("out", "%d.json" % n),
                       'write-out = "%{http_code}\\n"', 'header = "Expect:"', "next"]
        curl_config = s.work.write("fifty.curl", "\n".join(config[:-1]) + "\n")
        reset_peak(worker)
        before = status_kib(worker, "VmRSS")
        start = time.monotonic()
        done = subprocess.run([curl_binary, "-sS", "--max-time", "300", "--parallel", "--parallel-max", str(count),
                               "-K", curl_config], capture_output=True, text=True, timeout=400)
        elapsed = time.monotonic() - start
        peak = status_kib(worker, "VmHWM")
        expect(done.returncode == 0, "curl failed (%d): %s" % (done.returncode, done.stderr[:500]))
        equal(sorted(done.stdout.split()), ["200"] * count, "statuses")
        for n in range(count):
            with open(s.work.path("out", "%d.json" % n)) as f:
                doc = json.load(f)
            got = dict(form_fields(doc))
            path, want = got[b"f.path"].decode(), sent[n % distinct][1]
            equal((got[b"f.sha256"].decode(), int(got[b"f.size"])), (want, size), "upload %d" % n)
            equal(doc["checked"], {path: want}, "the application's check of upload %d" % n)
        print("     %d uploads of 10 MiB at once in %.2f s; the worker's peak memory %.1f MiB (VmHWM), "
              "%.1f MiB over its size before" % (count, elapsed, peak / 1024, (peak - before) / 1024))
        equal(s.left_over(), [], "files of nginx or of the module left")

    def kept_alive_requests():
        total, clients, warm = 10000, 4, 1000
        small = s.work.write("small.txt", b"a small file\r\n" * 10)

        def run(count, tag):
            configs = []
            for c in range(clients):
                lines = []
                for n in range(count // clients):
                    if n % 2:
                        lines += ['url = "http://127.0.0.1:%d/upload-quick?%s=%d"' % (port, tag, n)]
                    else:
                        lines += ['url = "http://127.0.0.1:%d/echo?%s=%d"' % (port, tag, n)]
                    lines += ['form = "f=@%s"' % small, 'form = "x=%d"' % n, 'output = "/dev/null"',
                              'write-out = "%{http_code} %{num_connects}\\n"', 'header = "Expect:"', "next"]
                configs.append(s.work.write("keep-%s-%d.curl" % (tag, c), "\n".join(lines[:-1]) + "\n"))
            procs = [subprocess.Popen([curl_binary, "-sS", "--max-time", "300", "-K", config],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for config in configs]
            results = [p.communicate(timeout=600) for p in procs]
            for p, (out, err) in zip(procs, results):
                expect(p.returncode == 0, "curl failed (%d): %s" % (p.returncode, err[:300]))
            answers = [line.split() for out, _ in results for line in out.splitlines()]
            equal(sorted(set(a[0] for a in answers)), ["200", "204"], "statuses")
            equal(sum(int(a[1]) for a in answers), clients, "connections made")
            return len(answers)

        start = time.monotonic()
        run(warm, "warm")
        fds_before, files_before = descriptors(worker)
        rss_before = status_kib(worker, "VmRSS")
        done = run(total, "n")
        elapsed = time.monotonic() - start
        fds_after, files_after = descriptors(worker)
        rss_after = status_kib(worker, "VmRSS")
        print("     %d requests on %d kept-alive connections in %.1f s, after %d to warm up: descriptors %d -> %d, "
              "of files %d -> %d, resident memory %.1f -> %.1f MiB" % (
                  done, clients, elapsed, warm, fds_before, fds_after, files_before, files_after,
                  rss_before / 1024, rss_after / 1024))
        # The connections are closed between the two counts.
        equal(fds_after, fds_before, "the worker's descriptors")
        equal(files_after, files_before, "the worker's open files")
        expect(sanitized or rss_after - rss_before < 2048, "the worker's resident memory grew by %d KiB" % (
            rss_after - rss_before))
        equal(s.left_over(), [], "files left")

    return [
        ("an upload of %d MiB, stored whole with the worker's memory bounded" % upload_mib, upload_big),
        ("50 uploads of 10 MiB at once", fifty_at_once),
        ("10,000 requests on kept-alive connections: descriptors, files and memory flat", kept_alive_requests),
    ]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--preload", default="")
    ap.add_argument("--upload-mib", type=int, default=200, help="the size of the load suite's one big upload")
    ap.add_argument("suite", choices=["forms", "load"])
    ap.add_argument("module")
    ap.add_argument("tolva")
    args = ap.parse_args(argv[1:])
    curl_binary = servers.find("curl")
    if not servers.find("nginx") or not curl_binary:
        print("nginx or curl not installed: skipped (scripts/setup.sh test installs them)")
        return servers.SKIP
    work = servers.Workplace()
    try:
        s = Setup(work, os.path.abspath(args.module), args.preload)
        if args.suite == "forms":
            s.start_fastcgi(os.path.abspath(args.tolva))
            s.start_nginx(forms_locations(s))
            checks = forms_checks(s, os.path.abspath(args.tolva), servers.Curl(work, curl_binary))
        else:
            s.start_nginx(load_locations(s))
            checks = load_checks(s, curl_binary, bool(args.preload), args.upload_mib)

        def stops_cleanly():
            # A graceful stop: the sanitizers' leak check runs at each exit.
            work.stop(s.nginx, servers.signal.SIGQUIT)
            equal(s.nginx.returncode, 0, "nginx's exit status")
            died = [line for line in s.error_lines("exited ") if "exited on signal" in line or
                    ("exited with code" in line and "exited with code 0" not in line)]
            equal(died, [], "workers that died")

        checks.append(("nginx stops gracefully, no worker died", stops_cleanly))
        return servers.run_checks(work, checks)
    except Failure as e:
        print("FAIL %s: %s" % (args.suite, e))
        work.show_logs()
        print("0 passed, 1 failed")
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
