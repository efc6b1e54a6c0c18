"""The end-to-end rows of bench/compare: the same bodies sent over loopback TCP
to tolva serve and to two servers on the peers (bench/loopback_mhd_server.cc
on libmicrohttpd, bench/loopback_httplib_server.cc on cpp-httplib), each
started once per run on 127.0.0.1 and a free port, with its temporary files
in a directory of its own.

One client for all three: each request goes over a fresh connection, is
timed from the first byte sent to the last byte of the answer received, and
its answer is checked against what was sent -- the upload's size and
SHA-256, every field -- so that a server that skips work cannot look fast.
tolva serve answers the JSON document of what the library made of the
request (every parameter, each upload with its SHA-256); the peers answer
the summary of bench/loopback_summary.h.
"""

import codecs
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse

# Servers: name of the row, program under the build directory, arguments.
SERVERS = {
    "tolva": ("tools/tolva", ["serve", "--listen", "127.0.0.1:0", "--quiet", "--post-max", "0",
                              "--max-parts", "0", "--max-fields", "0", "--max-field-size", "0", "--threads", "4"]),
    "libmicrohttpd": ("bench/loopback_mhd_server", ["--threads", "4"]),
    "cpp-httplib": ("bench/loopback_httplib_server", ["--threads", "4"]),
}
DISPLAY = {"tolva": "tolva serve"}
# The workloads of bench/workloads.h that each loopback row sends.
BODIES = {"E1": "W1", "E2": "W8"}
REQUEST_SECONDS = 120
START_SECONDS = 10


class Failure(Exception):
    pass


def _json_bytes_view(error):
    """As tolva's JSON writer does: each byte of a broken UTF-8 sequence on
    its own, as the code point of the same number."""
    return error.object[error.start:error.end].decode("latin-1"), error.end


codecs.register_error("tolva-bytes", _json_bytes_view)


def json_view(data):
    """The string a JSON reader gets from tolva's document for these bytes."""
    return data.decode("utf-8", "tolva-bytes")


class Body:
    """One body to send, and what a server must make of it."""

    def __init__(self, workload, data, content_type):
        self.workload = workload
        self.data = data
        self.content_type = content_type
        self.fields = []  # (name, value) in body order, as bytes
        self.files = []  # dicts: name, filename, size, sha256
        self._tolva_params = None
        if content_type.startswith("multipart/"):
            self._read_multipart()
        else:
            self._read_urlencoded()
        table = sorted(self.fields, key=lambda f: f[0])  # stable: body order among equal names
        sha = hashlib.sha256()
        for name, value in table:
            sha.update(name + b"\0" + value + b"\0")
        self.fields_sha256 = sha.hexdigest()

    def _read_urlencoded(self):
        for pair in self.data.split(b"&"):
            name, _, value = pair.partition(b"=")
            self.fields.append((urllib.parse.unquote_to_bytes(name.replace(b"+", b" ")),
                                urllib.parse.unquote_to_bytes(value.replace(b"+", b" "))))

    def _read_multipart(self):
        # The generated bodies hold file parts only, each with a filename.
        boundary = b"--" + self.content_type.split("boundary=", 1)[1].encode()
        for part in self.data.split(b"\r\n" + boundary)[:-1]:
            head, _, content = part.partition(b"\r\n\r\n")
            disposition = re.search(rb'name="([^"]*)"; filename="([^"]*)"', head)
            if not disposition:
                raise Failure("a generated part without a file")
            self.files.append({"name": disposition.group(1).decode(), "filename": disposition.group(2).decode(),
                               "size": len(content), "sha256": hashlib.sha256(content).hexdigest()})

    def tolva_params(self):
        """tolva's parameters as its document shows them: the fields in body
        order, or for a body of files each one's name and file name."""
        if self._tolva_params is None:
            self._tolva_params = [(json_view(n), json_view(v)) for n, v in self.fields] + [
                (f["name"], f["filename"]) for f in self.files]
        return self._tolva_params

    def request(self):
        head = (f"POST /parse HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {self.content_type}\r\n"
                f"Content-Length: {len(self.data)}\r\nConnection: close\r\n\r\n").encode()
        return head + self.data

    def check(self, server, status, answer):
        """None when the answer holds what was sent, else what differs."""
        if status != 200:
            return f"answered {status}"
        try:
            doc = json.loads(answer)
        except ValueError:
            return "the answer is no JSON"
        if server == "tolva":
            if doc.get("status") != 0:
                return f"parse status {doc.get('status')}"
            uploads = [{k: u.get(k) for k in ("name", "filename", "size", "sha256")} for u in doc["uploads"]]
            if uploads != self.files:
                return "uploads differ from those sent"
            if [tuple(p) for p in doc["params"]] != self.tolva_params():
                return "parameters differ from those sent"
            return None
        if doc.get("files") != self.files:
            return "files differ from those sent"
        if doc.get("fields") != len(self.fields) or doc.get("fields_sha256") != self.fields_sha256:
            return f"{doc.get('fields')} fields, not the {len(self.fields)} sent or not as sent"
        return None


def read_answer(sock, data=b""):
    """The status and body of an HTTP/1.1 answer, read to its last byte."""
    data = bytearray(data)
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise Failure("the connection closed before an answer")
        data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    if 100 <= status < 200:
        return read_answer(sock, body)
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    body = bytearray(body)
    if "content-length" in headers:
        want = int(headers["content-length"])
        while len(body) < want:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise Failure("the answer was cut off")
            body += chunk
        return status, bytes(body[:want])
    if headers.get("transfer-encoding", "").lower() == "chunked":
        return status, read_chunked(sock, body)
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return status, bytes(body)
        body += chunk


def read_chunked(sock, body):
    out = bytearray()
    while True:
        while b"\r\n" not in body:
            chunk = sock.recv(1 << 16)
            if not chunk:
                raise Failure("the chunked answer was cut off")
            body += chunk
        size_line, _, rest = bytes(body).partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        body = bytearray(rest)
        while len(body) < size + 2:
            chunk = sock.recv(1 << 20)
            if not chunk:
                raise Failure("the chunked answer was cut off")
            body += chunk
        if size == 0:
            return bytes(out)
        out += body[:size]
        body = body[size + 2:]


def exchange(port, request):
    """One request over a fresh connection: (status, answer, seconds from the
    first byte sent to the last byte received)."""
    with socket.create_connection(("127.0.0.1", port), timeout=REQUEST_SECONDS) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.perf_counter()
        try:
            sock.sendall(request)
        except OSError as e:
            raise Failure(f"the server stopped reading: {e.strerror}")
        status, answer = read_answer(sock)
        return status, answer, time.perf_counter() - start


class Server:
    """One server process, listening on 127.0.0.1 and the port it chose."""

    def __init__(self, name, build, work):
        program, args = SERVERS[name]
        self.name = name
        self.temp_dir = os.path.join(work, "loopback-" + name.replace("/", "-"))
        os.makedirs(self.temp_dir, exist_ok=True)
        self.log_path = os.path.join(work, f"loopback-{name}.log")
        self.log = open(self.log_path, "wb")
        self.argv = [os.path.join(build, program)] + args + ["--temp-dir", self.temp_dir]
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log)
        self.port = self._wait_for_port()
        self.peak_kib = 0

    def _wait_for_port(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], START_SECONDS)
        line = self.proc.stdout.readline().decode(errors="replace") if ready else ""
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            self.stop()
            raise Failure(f"did not start: {self.last_log_line() or line.strip() or 'no word'}")
        return int(found.group(1))

    def last_log_line(self):
        try:
            with open(self.log_path, errors="replace") as log:
                lines = log.read().strip().splitlines()
        except OSError:
            return ""
        return lines[-1][:80] if lines else ""

    def status_kib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def reset_peak(self):
        """VmHWM starts again from the present VmRSS (Linux 4.0 and later)."""
        try:
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as clear:
                clear.write("5")
        except OSError:
            pass

    def leftover_files(self, wait=1.0):
        """The files in its temporary directory, after waiting a little for
        the removal that follows an answer."""
        deadline = time.monotonic() + wait
        while True:
            left = os.listdir(self.temp_dir)
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.01)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class Loopback:
    """The servers of a run and the bodies they are sent."""

    def __init__(self, build, work, driver, workloads):
        self.build = build
        self.work = work
        self.driver = driver
        self.bodies = {}
        self.servers = {}
        self.failed = {}  # server: why it could not start
        for workload, scale in workloads:
            path = os.path.join(work, f"{workload}.body")
            source = BODIES[workload]
            meta = json.loads(subprocess.run([driver, "--write", source, str(scale), path], check=True,
                                             capture_output=True, text=True).stdout)
            with open(path, "rb") as f:
                data = f.read()
            os.unlink(path)
            body = Body(workload, data, meta["content_type"])
            self.bodies[workload] = (body, body.request())
        for name in SERVERS:
            try:
                self.servers[name] = Server(name, build, work)
            except (Failure, OSError) as e:
                self.failed[name] = str(e)

    def measure(self, workload, name, seconds):
        """One repetition of a row: requests for at least seconds (one at the
        least), each checked; MB/s of the request bodies and the resident
        memory the requests added to the server at their highest."""
        if name in self.failed:
            return {"ok": False, "note": self.failed[name]}
        server = self.servers[name]
        body, request = self.bodies[workload]
        server.reset_peak()
        baseline = server.status_kib("VmRSS")
        elapsed, runs = 0.0, 0
        try:
            while runs == 0 or elapsed < seconds:
                status, answer, took = exchange(server.port, request)
                problem = body.check(name, status, answer)
                if problem:
                    return {"ok": False, "note": problem}
                elapsed += took
                runs += 1
        except (Failure, OSError) as e:
            return {"ok": False, "note": str(e)[:80]}
        if server.proc.poll() is not None:
            return {"ok": False, "note": f"the server exited: {server.last_log_line()}"}
        peak = server.status_kib("VmHWM")
        server.peak_kib = max(server.peak_kib, peak)
        if server.leftover_files():
            return {"ok": False, "note": "left files behind"}
        return {"ok": True, "mbps": len(body.data) * runs / elapsed / 1e6, "peak_mib": (peak - baseline) / 1024,
                "runs": runs}

    def peaks(self):
        """Each server's highest VmHWM seen, in MiB."""
        return {name: s.peak_kib / 1024 for name, s in self.servers.items() if s.peak_kib > 0}

    def stop(self):
        """Stops the servers; the names of those that left files behind."""
        left = []
        for name, server in self.servers.items():
            server.stop()
            if os.listdir(server.temp_dir):
                left.append(name)
            shutil.rmtree(server.temp_dir, ignore_errors=True)
        return left
