"""The end-to-end rows of bench/compare: the same bodies sent over loopback TCP
to tolva serve and to two servers on the peers (bench/loopback_mhd_server.cc
on libmicrohttpd, bench/loopback_httplib_server.cc on cpp-httplib), or to
Debian's apache2 with mod_tolva_echo (E4), each started once per run on
127.0.0.1 and a free port, with its temporary files in a directory of its
own.  E3 sends W1's upload to Debian's nginx, to three locations of one
nginx with one worker: the module storing it (tolva_upload_store),
client_body_in_file_only alone (nginx writing the body once: the floor), and
fastcgi_pass to "tolva fastcgi".

One client for all three: each request goes over a fresh connection, is
timed from the first byte sent to the last byte of the answer received, and
its answer is checked against what was sent -- the upload's size and
SHA-256, every field -- so that a server that skips work cannot look fast.
tolva serve and mod_tolva_echo answer the JSON document of what the library
made of the request (every parameter, each upload with its SHA-256); the
peers answer the summary of bench/loopback_summary.h; the least server that takes an
upload (bench/loopback_minimal_server.cc, E1's limit) the size and SHA-256 of
the whole body.
"""

import codecs
import grp
import hashlib
import json
import os
import pwd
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
    "minimal": ("bench/loopback_minimal_server", ["--threads", "4"]),
}
# httpd's row is apache2 with the module (HttpdServer), not a program here.
HTTPD = "httpd"
DISPLAY = {"tolva": "tolva serve", HTTPD: "httpd with mod_tolva_echo"}
# E3's rows: nginx's locations, and what each row is called in the table.
NGINX_ROWS = {"tolva": "/module", "nginx": "/floor", "tolva fastcgi": "/fastcgi"}
NGINX_DISPLAY = {"tolva": "nginx + tolva module, to its store", "nginx": "nginx, client_body_in_file_only (floor)",
                 "tolva fastcgi": "nginx + tolva fastcgi"}
# The servers that answer the document of tolva parse.
DOCUMENT_SERVERS = {"tolva", HTTPD, "tolva fastcgi"}
# The workloads of bench/workloads.h that each loopback row sends.
BODIES = {"E1": "W1", "E2": "W8", "E3": "W1", "E4": "W1"}
REQUEST_SECONDS = 120
START_SECONDS = 10


class Failure(Exception):
    pass


def status_kib(pid, field):
    """A size of /proc/PID/status (VmRSS, VmHWM) in KiB, or -1."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def reset_peak(pid, quiet=False):
    """VmHWM starts again from the present VmRSS (Linux 4.0 and later); with
    quiet, a process that has gone is left alone."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        if not quiet:
            raise


def display(workload, name):
    """A row's name in the table."""
    return (NGINX_DISPLAY if workload == "E3" else DISPLAY).get(name, name)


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
        self.sha256 = hashlib.sha256(data).hexdigest()
        self._requests = {}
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

    def request(self, path="/parse"):
        if path not in self._requests:
            head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {self.content_type}\r\n"
                    f"Content-Length: {len(self.data)}\r\nConnection: close\r\n\r\n").encode()
            self._requests[path] = head + self.data
        return self._requests[path]

    def check_stored(self, server, answer):
        """E3's module and floor answer where the body went; the files are
        read back (after the time is taken), checked and removed."""
        if server == "nginx":
            # The floor: the path of nginx's file of the body, which is the body.
            return check_file(answer.decode(errors="replace").strip(), len(self.data), self.sha256)
        fields = dict(urllib.parse.parse_qsl(answer.decode("latin-1"), keep_blank_values=True))
        for f in self.files:
            name = f["name"]
            if (fields.get(name + ".name"), fields.get(name + ".size"), fields.get(name + ".sha256")) != (
                    f["filename"], str(f["size"]), f["sha256"]):
                return f"the form differs from the upload sent for {name}"
            problem = check_file(fields.get(name + ".path", ""), f["size"], f["sha256"])
            if problem:
                return problem
        return None

    def check(self, server, status, answer, workload="E1"):
        """None when the answer holds what was sent, else what differs."""
        if status != 200:
            return f"answered {status}"
        if workload == "E3" and server != "tolva fastcgi":
            return self.check_stored(server, answer)
        try:
            doc = json.loads(answer)
        except ValueError:
            return "the answer is no JSON"
        if server == "minimal":
            if doc != {"size": len(self.data), "sha256": self.sha256}:
                return "the body's size or SHA-256 differs from what was sent"
            return None
        if server in DOCUMENT_SERVERS:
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


def check_file(path, size, sha256):
    """None when the file at path holds size bytes with this SHA-256; it is
    removed either way, as the application would take it."""
    digest, length = hashlib.sha256(), 0
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
                length += len(block)
        os.unlink(path)
    except OSError as e:
        return f"no stored file: {e.strerror}"
    if (length, digest.hexdigest()) != (size, sha256):
        return f"the stored file holds {length} other bytes"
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

    def pid(self):
        """The process that answers the requests."""
        return self.proc.pid

    def status_kib(self, field):
        pid = self.pid()
        return -1 if pid is None else status_kib(pid, field)

    def reset_peak(self):
        reset_peak(self.pid(), quiet=True)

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


class HttpdServer(Server):
    """Debian's apache2 with the event MPM and mod_tolva_echo at /parse, with a
    configuration of its own: one child of four threads, as tolva serve runs
    four, and tolva serve's --post-max 0 --max-parts 0."""

    def __init__(self, name, build, work):
        self.name = name
        self.temp_dir = os.path.join(work, "loopback-" + name)
        os.makedirs(self.temp_dir, exist_ok=True)
        root = os.path.join(work, "httpd-root")
        os.makedirs(os.path.join(root, "htdocs"), exist_ok=True)
        # httpd's child (www-data when started as root) reaches and writes them.
        for path in (work, root, os.path.join(root, "htdocs")):
            os.chmod(path, 0o755)
        os.chmod(self.temp_dir, 0o1777)
        module = os.path.join(build, "httpd", "mod_tolva_echo.so")
        apache2 = shutil.which("apache2", path=os.environ.get("PATH", "") + ":/usr/sbin")
        if not apache2 or not os.path.exists(module):
            raise Failure("no apache2 or no mod_tolva_echo (scripts/setup.sh bench installs apache2-dev)")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        modules = "".join(f"LoadModule {m}_module /usr/lib/apache2/modules/mod_{m}.so\n"
                          for m in ("mpm_event", "authn_core", "authz_core"))
        config = os.path.join(root, "httpd.conf")
        with open(config, "w") as f:
            f.write(f"""ServerRoot "{root}"
ServerName 127.0.0.1
Listen 127.0.0.1:{self.port}
PidFile "{root}/httpd.pid"
ErrorLog "{root}/error.log"
{"User www-data" + chr(10) + "Group www-data" if os.getuid() == 0 else ""}
{modules}LoadModule tolva_echo_module "{module}"
StartServers 1
ServerLimit 1
ThreadsPerChild 4
ThreadLimit 4
MaxRequestWorkers 4
MinSpareThreads 1
MaxSpareThreads 4
DocumentRoot "{root}/htdocs"
<Location />
  Require all granted
</Location>
<Location /parse>
  SetHandler tolva-echo
  TolvaPostMax 0
  TolvaMaxParts 0
  TolvaTempDir "{self.temp_dir}"
</Location>
""")
        self.log_path = os.path.join(root, "error.log")
        self.log = open(os.path.join(work, "loopback-httpd.out"), "wb")
        self.argv = [apache2, "-d", root, "-f", config, "-DFOREGROUND"]
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.proc.stdout = self.log
        self.peak_kib = 0
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                if self.pid() is not None:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.stop()
        raise Failure(f"did not start: {self.last_log_line() or 'no word'}")

    def pid(self):
        """The one child process, which answers the requests."""
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.proc.pid and fields[0] != "Z":
                    return int(entry)
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(proc, port, what):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failure(f"{what} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise Failure(f"{what} did not start")


class NginxServers:
    """E3: one nginx with one worker and the module loaded, and the "tolva
    fastcgi" worker behind it; each row is one of its locations."""

    def __init__(self, build, work):
        self.nginx = self.fastcgi = self.log = None
        try:
            self._start(build, work)
        except (Failure, OSError):
            self.stop()
            raise

    def _start(self, build, work):
        self.work = os.path.join(work, "nginx")
        self.store = os.path.join(self.work, "store")
        self.fastcgi_temp = os.path.join(self.work, "fastcgi-temp")
        self.body_temp = os.path.join(self.work, "client_body")
        for directory in (self.work, self.store, self.fastcgi_temp, self.body_temp):
            os.makedirs(directory, exist_ok=True)
        module = os.path.join(build, "nginx", "ngx_http_tolva_module.so")
        nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
        if not os.path.exists(module) or not nginx:
            raise Failure("no nginx or no module (scripts/setup.sh bench installs nginx and nginx-dev)")
        self.log_path = os.path.join(self.work, "error.log")
        self.log = open(os.path.join(self.work, "out.log"), "wb")
        self.fastcgi_port = free_port()
        self.fastcgi = subprocess.Popen(
            [os.path.join(build, "tools", "tolva"), "fastcgi", "--listen", f"127.0.0.1:{self.fastcgi_port}",
             "--post-max", "0", "--max-parts", "0", "--temp-dir", self.fastcgi_temp]
            + (["--allow-root"] if os.getuid() == 0 else []),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_for_port(self.fastcgi, self.fastcgi_port, "tolva fastcgi")
        self.port = free_port()
        user = pwd.getpwuid(os.getuid())
        config = os.path.join(self.work, "nginx.conf")
        with open(config, "w") as f:
            f.write(f"""
load_module {module};
daemon off;
worker_processes 1;
{"user %s %s;" % (user.pw_name, grp.getgrgid(user.pw_gid).gr_name) if os.getuid() == 0 else ""}
pid {self.work}/nginx.pid;
error_log {self.log_path} warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {self.body_temp};
  proxy_temp_path {self.work}/proxy;
  fastcgi_temp_path {self.work}/fastcgi;
  client_max_body_size 0;
  server {{
    listen 127.0.0.1:{self.port};
    location = /module {{
      tolva_upload_store {self.store};
      tolva_upload_pass /stored;
      tolva_max_parts 0;
    }}
    location = /stored {{
      internal;
      return 200 $request_body;
    }}
    location = /floor {{
      client_body_in_file_only on;
      proxy_pass http://127.0.0.1:{self.port}/body-file;
      proxy_pass_request_body off;
      proxy_set_header Content-Length "";
      proxy_set_header X-Body-File $request_body_file;
    }}
    location = /body-file {{
      return 200 $http_x_body_file;
    }}
    location = /fastcgi {{
      fastcgi_param REQUEST_METHOD $request_method;
      fastcgi_param CONTENT_TYPE $content_type;
      fastcgi_param CONTENT_LENGTH $content_length;
      fastcgi_param REQUEST_URI $request_uri;
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
      fastcgi_param SERVER_PROTOCOL $server_protocol;
      fastcgi_pass 127.0.0.1:{self.fastcgi_port};
    }}
  }}
}}
""")
        self.nginx = subprocess.Popen([nginx, "-p", self.work, "-e", self.log_path, "-c", config],
                                      stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_for_port(self.nginx, self.port, "nginx")
        self.rows = {name: NginxRow(self, name) for name in NGINX_ROWS}

    def worker(self):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        if int(stat.read().rsplit(")", 1)[1].split()[1]) == self.nginx.pid:
                            return int(entry)
                except (OSError, IndexError, ValueError):
                    pass
        raise Failure("nginx has no worker")

    def leftover_files(self, wait=1.0):
        deadline = time.monotonic() + wait
        while True:
            left = [os.path.join(d, f) for top in (self.store, self.body_temp, self.fastcgi_temp)
                    for d, _, files in os.walk(top) for f in files]
            if not left or time.monotonic() > deadline:
                return left
            time.sleep(0.01)

    def stop(self):
        for proc in (self.nginx, self.fastcgi):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGQUIT if proc is self.nginx else signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.log is not None:
            self.log.close()


class NginxRow:
    """One location of NginxServers, as Loopback measures a server: the
    worker's memory (and the FastCGI worker's, for its row)."""

    def __init__(self, servers, name):
        self.servers = servers
        self.name = name
        self.path = NGINX_ROWS[name]
        self.port = servers.port
        self.proc = servers.nginx
        self.peak_kib = 0

    def pids(self):
        pids = [self.servers.worker()]
        return pids + [self.servers.fastcgi.pid] if self.name == "tolva fastcgi" else pids

    def status_kib(self, field):
        return sum(max(status_kib(pid, field), 0) for pid in self.pids())

    def reset_peak(self):
        for pid in self.pids():
            reset_peak(pid, quiet=True)

    def leftover_files(self):
        return self.servers.leftover_files()

    def last_log_line(self):
        try:
            with open(self.servers.log_path, errors="replace") as log:
                lines = log.read().strip().splitlines()
        except OSError:
            return ""
        return lines[-1][:80] if lines else ""


class Loopback:
    """The servers of a run and the bodies they are sent."""

    def __init__(self, build, work, driver, workloads, names=None):
        self.build = build
        self.work = work
        self.driver = driver
        self.bodies = {}
        self.servers = {}
        self.failed = {}  # server: why it could not start
        self.nginx = None  # E3's
        self.nginx_failed = None
        for workload, scale in workloads:
            path = os.path.join(work, f"{workload}.body")
            source = BODIES[workload]
            meta = json.loads(subprocess.run([driver, "--write", source, str(scale), path], check=True,
                                             capture_output=True, text=True).stdout)
            with open(path, "rb") as f:
                data = f.read()
            os.unlink(path)
            body = Body(workload, data, meta["content_type"])
            self.bodies[workload] = body
        # E3's rows are locations of one nginx; the other rows' servers are
        # the ones named.
        for name in names if names is not None else list(SERVERS) + [HTTPD]:
            try:
                self.servers[name] = (HttpdServer if name == HTTPD else Server)(name, build, work)
            except (Failure, OSError) as e:
                self.failed[name] = str(e)
        if any(w == "E3" for w, _ in workloads):
            try:
                self.nginx = NginxServers(build, work)
            except (Failure, OSError) as e:
                self.nginx_failed = str(e)

    def measure(self, workload, name, seconds):
        """One repetition of a row: requests for at least seconds (one at the
        least), each checked; MB/s of the request bodies and the resident
        memory the requests added to the server at their highest."""
        if workload == "E3":
            if self.nginx is None:
                return {"ok": False, "note": self.nginx_failed}
            server = self.nginx.rows[name]
        elif name in self.failed:
            return {"ok": False, "note": self.failed[name]}
        else:
            server = self.servers[name]
        body = self.bodies[workload]
        request = body.request(getattr(server, "path", "/parse"))
        server.reset_peak()
        baseline = server.status_kib("VmRSS")
        elapsed, runs = 0.0, 0
        try:
            while runs == 0 or elapsed < seconds:
                status, answer, took = exchange(server.port, request)
                problem = body.check(name, status, answer, workload)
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
        peaks = {DISPLAY.get(name, name): s.peak_kib / 1024 for name, s in self.servers.items() if s.peak_kib > 0}
        if self.nginx is not None:
            peaks.update({NGINX_DISPLAY[name]: row.peak_kib / 1024 for name, row in self.nginx.rows.items()
                          if row.peak_kib > 0})
        return peaks

    def stop(self):
        """Stops the servers; the names of those that left files behind."""
        left = []
        for name, server in self.servers.items():
            server.stop()
            if os.listdir(server.temp_dir):
                left.append(name)
            shutil.rmtree(server.temp_dir, ignore_errors=True)
        if self.nginx is not None:
            self.nginx.stop()
            if self.nginx.leftover_files(wait=0):
                left += list(NGINX_ROWS)
        return left
