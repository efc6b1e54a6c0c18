#!/usr/bin/env python3
"""Runs mod_tolva_echo and the greeting example inside Debian's apache2 and
drives them with curl and raw sockets.

usage: run_httpd_tests.py TOLVA MOD_TOLVA_ECHO MOD_GREETING [--preload LIB]

TOLVA           the tolva command, whose "tolva parse" gives the documents
                that httpd must give for the real-client fixtures
MOD_TOLVA_ECHO  mod_tolva_echo.so
MOD_GREETING    the greeting example as a module
--preload LIB   a sanitizer runtime that apache2 (not built with one) loads
                first, for modules built with it; the memory check is then
                left out, since the sanitizer's quarantine grows by design

httpd runs with the event MPM and a configuration of this script's own
(ServerRoot, pid file, error log and Listen 127.0.0.1:PORT in a temporary
directory), with Debian's modules loaded by path, started in the foreground
and stopped by the pid this script started; the system's service and
/etc/apache2 play no part.  As root its children run as www-data.  Exit
status: 0 when every check passed, 1 when one failed, 77 when apache2 or
curl is not installed (scripts/setup.sh test installs them).
"""
import glob
import hashlib
import http.client
import json
import os
import pwd
import random
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
import run_server_tests as servers  # noqa: E402
from run_server_tests import Failure, equal, expect  # noqa: E402

MODULES = "/usr/lib/apache2/modules"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
BODY_TIMEOUT = servers.BODY_TIMEOUT
POST_MAX = servers.POST_MAX
THREADS = 64  # per child, two children: room for the 50 uploads at once

# Each limit's directive with a small value, and a body just over it.
LIMITS = [
    ("TolvaPostMax", 2000, [("f", "a.bin", b"x" * 2500)]),
    ("TolvaMaxParts", 3, [("a", None, b"1"), ("b", None, b"2"), ("c", None, b"3"), ("d", None, b"4")]),
    ("TolvaMaxFiles", 1, [("f", "a.txt", b"1"), ("g", "b.txt", b"2")]),
    ("TolvaMaxFields", 2, [("a", None, b"1"), ("b", None, b"2"), ("c", None, b"3")]),
    ("TolvaMaxFieldSize", 10, [("a", None, b"x" * 11)]),
    ("TolvaMaxFileSize", 100, [("f", "big.bin", b"y" * 101)]),
    ("TolvaMaxHeaderLines", 2, [("f", "a.txt", b"1", ["Content-Type: text/plain", "X-One: 1"])]),
    ("TolvaMaxHeaderBytes", 120, [("f", "a.txt", b"1", ["X-Long: " + "z" * 100])]),
]


def multipart(parts, boundary="tolvaboundary"):
    body = b""
    for part in parts:
        name, filename, data = part[:3]
        extra = part[3] if len(part) > 3 else []
        disposition = 'form-data; name="%s"' % name
        if filename is not None:
            disposition += '; filename="%s"' % filename
        head = ["Content-Disposition: " + disposition] + extra
        body += b"--" + boundary.encode() + b"\r\n" + "\r\n".join(head).encode() + b"\r\n\r\n" + data + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return body, "multipart/form-data; boundary=" + boundary


def run_user():
    """The user httpd's children run as: www-data when started as root."""
    if os.getuid() == 0:
        return "www-data", "www-data"
    entry = pwd.getpwuid(os.getuid())
    return entry.pw_name, None


def httpd_config(work, port, echo_module, greeting_module):
    user, group = run_user()
    locations = "".join("""
<Location /limit/%s>
  SetHandler tolva-echo
  TolvaTempDir %s
  %s %d
</Location>
""" % (name, work.uploads, name, value) for name, value, _ in LIMITS)
    modules = "".join("LoadModule %s_module %s/mod_%s.so\n" % (m, MODULES, m)
                      for m in ("mpm_event", "authn_core", "authz_core"))
    return work.write("httpd-%d.conf" % port, """
ServerRoot "%(dir)s"
ServerName 127.0.0.1
Listen 127.0.0.1:%(port)d
PidFile "%(dir)s/httpd.pid"
ErrorLog "%(dir)s/error.log"
LogLevel info
%(user)s
%(modules)s
LoadModule tolva_echo_module "%(echo)s"
LoadModule tolva_greeting_module "%(greeting)s"
# Two children that stay, with threads enough for every client at once.
StartServers 2
ServerLimit 2
ThreadsPerChild %(threads)d
ThreadLimit %(threads)d
MaxRequestWorkers %(workers)d
MinSpareThreads 1
MaxSpareThreads %(workers)d
MaxConnectionsPerChild 0
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 10
Timeout %(timeout)d
DocumentRoot "%(dir)s/htdocs"
<Location />
  Require all granted
</Location>
<Location /echo>
  SetHandler tolva-echo
  TolvaTempDir "%(uploads)s"
  TolvaPostMax %(post_max)d
</Location>
# The fixtures' own targets, with tolva serve's defaults.
<Location /capture>
  SetHandler tolva-echo
  TolvaTempDir "%(uploads)s"
</Location>
<Location /big>
  SetHandler tolva-echo
  TolvaTempDir "%(uploads)s"
</Location>
<Location /bounded>
  SetHandler tolva-echo
  TolvaTempDir "%(uploads)s"
  LimitRequestBody 10000
</Location>
<Location /greeting>
  SetHandler tolva-greeting
</Location>
%(locations)s
""" % {"dir": work.dir, "port": port, "user": "User %s\nGroup %s" % (user, group) if group else "",
       "modules": modules, "echo": echo_module, "greeting": greeting_module, "threads": THREADS,
       "workers": 2 * THREADS, "timeout": BODY_TIMEOUT, "uploads": work.uploads, "post_max": POST_MAX,
       "locations": locations})


def children(pid):
    return servers.children(pid)


def descriptors(pids):
    return {pid: len(os.listdir("/proc/%d/fd" % pid)) for pid in pids}


def resident_kib(pids):
    return {pid: kib for pid in pids if (kib := servers.status_kib(pid, "VmRSS")) >= 0}


def read_response(s):
    """One response, read whole from the socket: status, headers, body."""
    answer = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
        if b"\r\n\r\n" in answer:
            status, headers = servers.parse_head(answer)
            length = dict(headers).get("content-length")
            if length is not None and len(answer.split(b"\r\n\r\n", 1)[1]) >= int(length):
                break
    status, headers = servers.parse_head(answer)
    return status, headers, answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""


def raw_request(port, data, seconds=60):
    """Sends data as it is and reads one response whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(data)
        return read_response(s)


def main(argv):
    args = argv[1:]
    preload = None
    if "--preload" in args:
        i = args.index("--preload")
        preload = args[i + 1]
        del args[i:i + 2]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tolva, echo_module, greeting_module = [os.path.abspath(a) for a in args]
    apache2, curl_binary = servers.find("apache2"), servers.find("curl")
    if not apache2 or not curl_binary or not os.path.exists(os.path.join(MODULES, "mod_mpm_event.so")):
        print("apache2 or curl not installed: skipped (scripts/setup.sh test installs them)")
        return servers.SKIP

    work = servers.Workplace()
    try:
        # httpd's children must reach the directory, and write the uploads'.
        os.chmod(work.dir, 0o755)
        os.chmod(work.uploads, 0o1777)
        os.mkdir(work.path("htdocs"))
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
            # The children write their reports where httpd's user may.
            reports = work.path("sanitizer")
            os.mkdir(reports)
            os.chmod(reports, 0o1777)
            # httpd itself is not instrumented: only the modules' faults count.
            env["ASAN_OPTIONS"] = "detect_leaks=0:log_path=%s/report" % reports
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:log_path=%s/report" % reports

        def argv(port):
            config = httpd_config(work, port, echo_module, greeting_module)
            return [apache2, "-d", work.dir, "-f", config, "-DFOREGROUND"]

        # servers.start_server, with the environment of the sanitizer.
        for attempt in range(3):
            port = servers.free_port()
            server = work.start("apache2-%d" % attempt, argv(port), env=env)
            try:
                servers.wait_until(servers.accepts(port), server, "apache2")
                break
            except Failure:
                work.stop(server)
                if attempt == 2:
                    raise
        work.logs.append(work.path("error.log"))
        base = "http://127.0.0.1:%d" % port
        curl = servers.Curl(work, curl_binary)
        files = servers.Files(work)
        user = run_user()[0]
        child_uid = pwd.getpwnam(user).pw_uid

        def sanitizer_logs():
            return glob.glob(work.path("sanitizer", "report*"))

        # The checks every echo server passes; httpd hands over a chunked
        # body too, and keeps no body of its own to buffer.
        skipped = ("streamed without a length", "body buffered", "over post_max")
        checks = [(name, check) for name, check in
                  servers.echo_checks(work, curl, files, "httpd", port, "/echo", "/echo", "/echo", ["/echo"])
                  if not any(s in name for s in skipped)]

        def over_post_max():
            # 413 before the library reads a byte; httpd closes a connection
            # after a 413, so the next request comes on a new one.
            first, second = curl.run([(base + "/echo", ["-F", "big=@" + files.big]), (base + "/echo?after=413", [])])
            equal(first.status, 413, "status over post_max")
            equal(first.doc()["status"], 413, "parse status")
            expect(any("entity too large" in line for line in first.doc()["log"]), "log %r" % first.doc()["log"])
            equal(second.status, 200, "status of the next request")
            equal(second.doc()["params"], [["after", "413"]], "params of the next request")
            # A chunked body is taken in no further than post_max.
            chunked = curl.get(base + "/echo", "-H", "Transfer-Encoding: chunked", "-F", "big=@" + files.big)
            equal(chunked.status, 413, "status of a chunked body over post_max")
            servers.no_temp_files(work)

        def bad_directive():
            # A value that is no number in the field's range stops httpd at
            # its configuration test, naming the directive.
            for line in ("TolvaMaxParts many", "TolvaMaxHeaderBytes 99999999999", "TolvaPostMax 1.5"):
                with open(work.path("httpd-%d.conf" % port)) as f:
                    good = f.read()
                config = work.write("bad.conf", good.replace("Listen 127.0.0.1:%d" % port,
                                                             "Listen 127.0.0.1:%d\n%s" % (port, line)))
                done = subprocess.run([apache2, "-t", "-d", work.dir, "-f", config], capture_output=True, env=env)
                expect(done.returncode != 0, "httpd took '%s'" % line)
                expect(b"wants a whole number" in done.stderr, "message for '%s': %r" % (line, done.stderr[-300:]))

        def many_files():
            rng = random.Random(7)
            contents = [rng.randbytes(rng.choice([0, 1, 100, 5000, 70000, 300000])) for _ in range(40)]
            paths = [work.write(os.path.join("send", "many-%d.bin" % i), data) for i, data in enumerate(contents)]
            options = []
            for i, path in enumerate(paths):
                options += ["-F", "file%d=@%s" % (i, path)]
            r = curl.get(base + "/big", *options)
            equal(r.status, 200, "status")
            uploads = r.doc()["uploads"]
            equal([(u["name"], u["size"], u["sha256"]) for u in uploads],
                  [("file%d" % i, len(d), hashlib.sha256(d).hexdigest()) for i, d in enumerate(contents)], "uploads")
            servers.no_temp_files(work)

        def each_limit():
            for name, value, parts in LIMITS:
                body, content_type = multipart(parts)
                status, headers, answer = raw_request(port, (
                    "POST /limit/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                    "Connection: close\r\n\r\n" % (name, content_type, len(body))).encode() + body)
                equal(status, 413, "status over %s %d" % (name, value))
                doc = json.loads(answer)
                equal(doc["status"], 413, "parse status over %s" % name)
                expect(doc["log"], "no log line over %s" % name)
            # Just under each limit the same location answers 200.
            body, content_type = multipart([("a", None, b"1")])
            r = curl.get(base + "/limit/TolvaMaxParts", "-H", "Content-Type: " + content_type, "--data-binary", body)
            equal(r.status, 200, "status under the limits")
            servers.no_temp_files(work)

        def limit_request_body():
            # A length over httpd's LimitRequestBody is refused before the
            # module; a chunked body over it is cut off by httpd's filter.
            small = curl.get(base + "/bounded", "-F", "f=@" + files.notes)
            equal(small.status, 200, "status under LimitRequestBody")
            r = curl.get(base + "/bounded", "-F", "f=@" + files.photo)
            equal(r.status, 413, "status over LimitRequestBody")
            chunked = curl.get(base + "/bounded", "-H", "Transfer-Encoding: chunked", "-F", "f=@" + files.photo)
            equal(chunked.status, 413, "status of a chunked body over LimitRequestBody")
            servers.no_temp_files(work)

        def stalled_upload_file_owner():
            # While a client stalls mid-file the upload's temporary file is
            # there, made by the child under httpd's user; after httpd's
            # Timeout the client has a 408 and the file is gone.
            part = (b'--b\r\nContent-Disposition: form-data; name="f"; filename="stalled.bin"\r\n\r\n'
                    + b"s" * 200000)
            head = (b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                    b"Content-Length: 1000000\r\n\r\n")
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(head + part)
                deadline = time.monotonic() + BODY_TIMEOUT
                owners = []
                while not owners and time.monotonic() < deadline:
                    owners = [os.stat(os.path.join(work.uploads, n)).st_uid for n in os.listdir(work.uploads)]
                    time.sleep(0.02)
                equal(owners, [child_uid], "owners of the temporary files (%s is %d)" % (user, child_uid))
                status, _, _ = read_response(s)
            equal(status, 408, "status after the stall")
            servers.no_temp_files(work)

        def fixtures_as_tolva_parse():
            for fixture in sorted(glob.glob(os.path.join(DATA, "*.http"))):
                with open(fixture, "rb") as f:
                    raw = f.read()
                want = subprocess.run([tolva, "parse", fixture], capture_output=True, check=True).stdout
                # The captures keep the connection open; httpd is to close it.
                head, body = raw.split(b"\r\n\r\n", 1)
                status, headers, got = raw_request(port, head + b"\r\nConnection: close\r\n\r\n" + body)
                equal(status, 200, "status of %s" % os.path.basename(fixture))
                equal(json.loads(got), json.loads(want), "document of %s" % os.path.basename(fixture))

        def greeting_logs_with_the_request():
            # The greeting sets no log sink: its lines go to httpd's error
            # log, with the client that sent the request.
            with open(work.path("error.log"), errors="replace") as f:
                log = f.read()
            lines = [line for line in log.splitlines() if "entity too large" in line]
            expect(lines, "no 'entity too large' in the error log")
            expect(all("[client 127.0.0.1:" in line for line in lines), "lines without the request: %r" % lines)

        def concurrent_uploads():
            count = 50
            rng = random.Random(50)
            contents = [rng.randbytes(10 * 1024 * 1024) for _ in range(5)]
            paths = [work.write(os.path.join("send", "ten-%d.bin" % i), d) for i, d in enumerate(contents)]
            os.makedirs(work.path("out"), exist_ok=True)
            config = []
            for n in range(count):
                config += ['url = "%s/big?n=%d"' % (base, n), 'form = "file=@%s"' % paths[n % len(paths)],
                           'output = "%s"' % work.path("out", "%d.json" % n), 'header = "Expect:"', "next"]
            curl_config = work.write("uploads.curl", "\n".join(config[:-1]) + "\n")
            start = time.monotonic()
            done = subprocess.run([curl_binary, "-sS", "--max-time", "120", "--parallel", "--parallel-max",
                                   str(count), "-K", curl_config], capture_output=True, timeout=300)
            elapsed = time.monotonic() - start
            expect(done.returncode == 0, "curl failed (%d): %s" % (done.returncode, done.stderr.decode()[:500]))
            for n in range(count):
                with open(work.path("out", "%d.json" % n), "rb") as f:
                    doc = json.loads(f.read())
                data = contents[n % len(contents)]
                equal([(u["size"], u["sha256"]) for u in doc["uploads"]],
                      [(len(data), hashlib.sha256(data).hexdigest())], "upload %d" % n)
            print("     %d uploads of 10 MiB at once in %.2f s" % (count, elapsed))
            servers.no_temp_files(work)

        def kept_alive_requests_flat():
            pids = children(server.pid)
            equal(len(pids), 2, "children")
            connections, per_connection = 10, 1000
            body, content_type = multipart([("name", None, b"Ada"), ("f", "a.txt", b"content" * 100)])
            failures = []

            def client(n, rounds):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                try:
                    for i in range(rounds):
                        if i % 2:
                            conn.request("POST", "/echo?i=%d" % i, body, {"Content-Type": content_type})
                        else:
                            conn.request("GET", "/echo?i=%d" % i, headers={"Cookie": "a=%d" % i})
                        response = conn.getresponse()
                        doc = json.loads(response.read())
                        if response.status != 200 or doc["params"][0] != ["i", str(i)]:
                            failures.append((n, i, response.status))
                            return
                        if response.getheader("Connection", "").lower() == "close":
                            failures.append((n, i, "closed"))
                            return
                finally:
                    conn.close()

            def round_of(rounds):
                threads = [threading.Thread(target=client, args=(n, rounds)) for n in range(connections)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                expect(not failures, "failed requests: %r" % failures[:5])

            def settled():
                # The connections are closed and the children idle again.
                time.sleep(0.5)
                return descriptors(pids), resident_kib(pids)

            # A warm-up that reaches the threads and malloc arenas that the
            # measured round will use; after it, 2 MiB over 5,000 requests a
            # child lets no more than 400 bytes a request go astray.
            round_of(300)
            fds_before, rss_before = settled()
            start = time.monotonic()
            round_of(per_connection)
            elapsed = time.monotonic() - start
            fds_after, rss_after = settled()
            equal(children(server.pid), pids, "children after the requests")
            growth = {pid: rss_after[pid] - rss_before[pid] for pid in pids}
            print("     %d requests on %d kept-alive connections in %.2f s; descriptors %s -> %s; "
                  "resident KiB %s -> %s" % (connections * per_connection, connections, elapsed, fds_before,
                                             fds_after, rss_before, rss_after))
            equal(fds_after, fds_before, "the children's descriptors")
            if not preload:
                expect(all(g < 2048 for g in growth.values()), "resident memory grew: %r KiB" % growth)
            servers.no_temp_files(work)

        def no_sanitizer_report():
            if preload:
                # The children run with the runtime, so a fault would be seen.
                for pid in children(server.pid):
                    with open("/proc/%d/maps" % pid) as f:
                        expect(os.path.basename(preload) in f.read(), "child %d runs without %s" % (pid, preload))
            equal(sanitizer_logs(), [], "sanitizer reports")
            # A child that died (a fault, an abort) is logged by its parent.
            with open(work.path("error.log"), errors="replace") as f:
                died = [line for line in f if "exit signal" in line]
            equal(died, [], "children that died")

        checks += servers.greeting_checks(curl, files, base + "/greeting", "/", "httpd")
        checks += [
            ("httpd: a body over post_max, then a new connection", over_post_max),
            ("httpd: a directive's bad value stops httpd's configuration test", bad_directive),
            ("httpd: 40 files, every SHA-256 right", many_files),
            ("httpd: each limit directive gives 413", each_limit),
            ("httpd: LimitRequestBody", limit_request_body),
            ("httpd: a stalled upload's file is httpd's user's, and gone after the 408", stalled_upload_file_owner),
            ("httpd: the fixtures give the documents of tolva parse", fixtures_as_tolva_parse),
            ("httpd: the greeting logs through ap_log_rerror", greeting_logs_with_the_request),
            ("httpd: 50 uploads of 10 MiB at once", concurrent_uploads),
            ("httpd: 10,000 kept-alive requests, descriptors and memory flat", kept_alive_requests_flat),
        ]
        checks.append(("httpd: no sanitizer report", no_sanitizer_report))
        status = servers.run_checks(work, checks)
        for log in sanitizer_logs():
            with open(log, errors="replace") as f:
                print("--- %s\n%s" % (os.path.basename(log), f.read()[-5000:]))
        return status
    except Failure as e:
        print("FAIL httpd: %s" % e)
        work.show_logs()
        print("0 passed, 1 failed")
        return 1
    finally:
        work.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
