#!/usr/bin/env python3
"""Runs "tolva fastcgi" as operators deploy it and as an attacker meets it.

usage: run_operator_tests.py peers TOLVA
       run_operator_tests.py nginx TOLVA

peers  raw FastCGI records straight to the worker's socket: the records
       that ended libfcgi's worker (GET_VALUES naming FCGI_MAX_CONNS four
       times, a name length of 0x7ffffffe), peers that connect and say
       nothing, say one byte, or trickle their params, and a stop with a
       slow client in hand
nginx  (as root) nginx with its workers as a user of their own in front of
       "tolva fastcgi --children 3" under another, with the socket made by
       the worker (--socket-group), by systemd-socket-activate and by
       spawn-fcgi; then, under 30 concurrent uploads, SIGHUP, kill -9 of a
       worker, SIGUSR1 and SIGTERM; and eight stalled clients against
       --request-timeout 5

Every program runs with a configuration of the test's own, on unix sockets
in a temporary directory or on 127.0.0.1, and is stopped at the end.  The
nginx suite makes two system users when they are missing (tolva-test-worker
and tolva-test-front) and skips when not run as root.  Exit status: 0 when
every check passed, 1 when one failed, 77 when skipped.
"""
import grp
import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_server_tests import (FASTCGI_PARAMS, REQUEST_SECONDS, SKIP, Failure, Workplace, children, equal,  # noqa: E402
                              expect, files_below, find, parse_head, run_checks, sha256, stalled_client,
                              start_nginx, wait_until)

WORKER_USER = "tolva-test-worker"
FRONT_USER = "tolva-test-front"

# --------------------------------------------------------------------------
# FastCGI records, written by hand
# --------------------------------------------------------------------------


def record(kind, request_id, content=b""):
    padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), padding, 0) + content + b"\0" * padding


def length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pair(name, value):
    return length(len(name)) + length(len(value)) + name + value


BEGIN = record(1, 1, b"\0\1\0\0\0\0\0\0")


def request_records(query="a=1"):
    params = b"".join(pair(n, v) for n, v in [(b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/raw"),
                                               (b"QUERY_STRING", query.encode()), (b"REQUEST_URI", b"/raw")])
    return BEGIN + record(4, 1, params) + record(4, 1) + record(5, 1)


def read_records(sock, seconds):
    """The records the worker sends until it closes the connection:
    [(type, content)]."""
    sock.settimeout(seconds)
    data = b""
    try:
        while True:
            got = sock.recv(65536)
            if not got:
                break
            data += got
    except socket.timeout:
        raise Failure("the worker did not close the connection within %d s" % seconds)
    except ConnectionResetError:
        pass
    found = []
    while len(data) >= 8:
        _, kind, _, size, padding, _ = struct.unpack(">BBHHBB", data[:8])
        found.append((kind, data[8:8 + size]))
        data = data[8 + size + padding:]
    return found


def unix_connect(path, timeout=10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def raw_request(path, query="a=1", seconds=30):
    """A whole request straight to the worker: the time it took and the
    response's status."""
    start = time.monotonic()
    with unix_connect(path, seconds) as s:
        s.sendall(request_records(query))
        records = read_records(s, seconds)
    stdout = b"".join(content for kind, content in records if kind == 6)
    expect(any(kind == 3 for kind, _ in records), "no END_REQUEST in %r" % records[:3])
    status = int(stdout.split(b"\r\n", 1)[0].split()[1]) if stdout.startswith(b"Status:") else 0
    return time.monotonic() - start, status


# --------------------------------------------------------------------------
# peers: the worker against what no front server sends
# --------------------------------------------------------------------------

def peers(tolva):
    work = Workplace()
    try:
        sock = work.path("worker.sock")
        # The options a worker from before them lacks are left out, so that
        # the same checks run against it.
        helped = subprocess.run([tolva, "fastcgi", "--help"], capture_output=True, text=True).stdout
        root = ["--allow-root"] if os.getuid() == 0 and "--allow-root" in helped else []
        log = ["--error-log", work.path("worker.log")] if "--error-log" in helped else []
        timeout = 2
        work.logs.append(work.path("worker.log"))
        worker = None

        def fresh(check):
            # Each check has a worker of its own, so that one that ended
            # cannot fail the next.
            def run():
                nonlocal worker
                if worker is not None:
                    work.stop(worker)
                if os.path.exists(sock):
                    os.unlink(sock)  # left by a worker that died
                worker = work.start("worker", [tolva, "fastcgi", "--socket", sock, "--timeout", str(timeout),
                                               "--temp-dir", work.uploads] + log + root)
                wait_until(lambda: os.path.exists(sock), worker, "the worker")
                check()
            return run

        def still_serves(what):
            elapsed, status = raw_request(sock, "after=" + what)
            equal(status, 200, "status after %s" % what)
            expect(worker.poll() is None, "the worker ended after %s" % what)
            return elapsed

        def get_values_named_four_times():
            # libfcgi 2.4.2: "*** stack smashing detected ***".
            with unix_connect(sock) as s:
                s.sendall(record(9, 0, pair(b"FCGI_MAX_CONNS", b"") * 4) + request_records())
                records = read_records(s, REQUEST_SECONDS)
            equal(records[0], (10, pair(b"FCGI_MAX_CONNS", b"1")), "the GET_VALUES_RESULT")
            expect(any(kind == 6 and content.startswith(b"Status: 200") for kind, content in records),
                   "no response after GET_VALUES: %r" % records[:4])
            still_serves("GET_VALUES")

        def name_length_past_the_params():
            # libfcgi 2.4.2: an allocation of 0x7ffffffe bytes, and its assertion.
            with unix_connect(sock) as s:
                s.sendall(BEGIN + record(4, 1, length(0x7ffffffe) + length(1) + b"abc") + record(4, 1))
                equal(read_records(s, REQUEST_SECONDS), [], "records for the huge name length")
            still_serves("a huge name length")
            if log:
                with open(work.path("worker.log")) as f:
                    expect("a param's length runs past the params" in f.read(), "the fault is not in the log")

        def silent_peer():
            # Connected, and not a word: it never takes the worker.
            with unix_connect(sock):
                elapsed = still_serves("a silent peer")
            expect(elapsed < 1.5, "a request beside a silent peer took %.1f s" % elapsed)

        def one_byte_then_silence():
            # The old worker held on for 320 s at --timeout 5.
            with unix_connect(sock) as s:
                s.sendall(b"\x01")
                time.sleep(0.2)
                elapsed = still_serves("one byte")
            expect(elapsed < timeout + 2, "a request behind one byte took %.1f s" % elapsed)

        def params_trickled():
            # A byte every second keeps each wait short, but the params as a
            # whole get the timeout.
            stop = threading.Event()

            def trickle():
                try:
                    with unix_connect(sock) as s:
                        for byte in request_records():
                            if stop.is_set():
                                break
                            s.sendall(bytes([byte]))
                            time.sleep(1)
                except OSError:
                    pass
            sender = threading.Thread(target=trickle)
            sender.start()
            time.sleep(0.5)
            try:
                elapsed = still_serves("trickled params")
            finally:
                stop.set()
                sender.join()
            expect(elapsed < timeout + 2, "a request behind trickled params took %.1f s" % elapsed)

        def stop_with_a_slow_client():
            # SIGTERM with a body in hand that stops coming: the worker takes
            # no more connections, answers the one in hand by the timeout,
            # and is gone with its socket and files.
            with unix_connect(sock) as slow:
                slow.sendall(BEGIN + record(4, 1, pair(b"REQUEST_METHOD", b"POST") + pair(b"CONTENT_LENGTH", b"99")
                                            + pair(b"CONTENT_TYPE", b"application/x-www-form-urlencoded"))
                             + record(4, 1) + record(5, 1, b"a=1"))
                time.sleep(0.3)
                start = time.monotonic()
                worker.send_signal(signal.SIGTERM)
                time.sleep(0.3)
                try:
                    unix_connect(sock, 2).close()
                    raise Failure("a new connection was taken after SIGTERM")
                except OSError:
                    pass
                worker.wait(timeout + 10)
                elapsed = time.monotonic() - start
                records = read_records(slow, 5)
            expect(any(kind == 6 and content.startswith(b"Status: 408") for kind, content in records),
                   "the slow client got %r" % records[:2])
            expect(elapsed < timeout + 3, "stopped after %.1f s" % elapsed)
            equal(worker.returncode, 0, "exit status")
            expect(not os.path.exists(sock), "the socket is left")
            equal(os.listdir(work.uploads), [], "files left")

        return run_checks(work, [
            ("peers: GET_VALUES naming FCGI_MAX_CONNS four times", fresh(get_values_named_four_times)),
            ("peers: a name length of 0x7ffffffe", fresh(name_length_past_the_params)),
            ("peers: a silent peer does not take the worker", fresh(silent_peer)),
            ("peers: one byte, then silence", fresh(one_byte_then_silence)),
            ("peers: params trickled a byte a second", fresh(params_trickled)),
            ("peers: SIGTERM with a slow client in hand", fresh(stop_with_a_slow_client)),
        ])
    except Failure:
        work.show_logs()
        raise
    finally:
        work.close()


# --------------------------------------------------------------------------
# nginx: the deployment, and the signals under load
# --------------------------------------------------------------------------

def ensure_user(name):
    """A system user and group of the name, made when missing."""
    try:
        pwd.getpwnam(name)
    except KeyError:
        subprocess.run([find("useradd"), "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", name], check=True, capture_output=True)
    return pwd.getpwnam(name)


def process_user(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return pwd.getpwuid(int(line.split()[1])).pw_name
    return None


class Uploads:
    """Uploads of random files through nginx, at_once at a time, by curl."""

    def __init__(self, work, curl, name, count, at_once, size, rate=None):
        self.work, self.curl, self.count, self.at_once, self.rate = work, curl, count, at_once, rate
        self.dir = work.path(name)
        os.mkdir(self.dir)
        seed = os.urandom
        self.contents = [seed(size + i * 1021) for i in range(at_once)]
        self.paths = []
        for i, data in enumerate(self.contents):
            self.paths.append(os.path.join(self.dir, "file-%d.bin" % i))
            with open(self.paths[-1], "wb") as f:
                f.write(data)

    def run(self, url):
        """Sends them all; [(status, worker pid or None, right content)]."""
        out = os.path.join(self.dir, "out-%d" % time.monotonic_ns())
        os.mkdir(out)
        config = []
        for n in range(self.count):
            config += ['url = "%s?n=%d"' % (url, n), 'form = "file=@%s"' % self.paths[n % self.at_once],
                       'output = "%s/%d.json"' % (out, n), 'dump-header = "%s/%d.head"' % (out, n),
                       'header = "Expect:"'] + (['limit-rate = "%s"' % self.rate] if self.rate else []) + ["next"]
        with open(os.path.join(out, "curl.conf"), "w") as f:
            f.write("\n".join(config[:-1]) + "\n")
        subprocess.run([self.curl, "-sS", "--max-time", str(REQUEST_SECONDS), "--parallel", "--parallel-immediate",
                        "--parallel-max",
                        str(self.at_once), "-K", os.path.join(out, "curl.conf")], capture_output=True, timeout=600)
        results = []
        for n in range(self.count):
            try:
                with open("%s/%d.head" % (out, n), "rb") as f:
                    status, headers = parse_head(f.read())
                with open("%s/%d.json" % (out, n), "rb") as f:
                    body = f.read()
            except OSError:
                results.append((0, None, False))
                continue
            data = self.contents[n % self.at_once]
            right = status == 200 and ('"sha256": "%s"' % sha256(data)).encode() in body and (
                '"size": %d' % len(data)).encode() in body
            pid = dict(headers).get("tolva-worker")
            if status == 200 and not right:
                print("     upload %d: 200 without its content: %r" % (n, body[:300]))
            results.append((status, int(pid) if pid else None, right))
        shutil.rmtree(out, ignore_errors=True)
        return results

    def in_background(self, url):
        box = {}
        thread = threading.Thread(target=lambda: box.setdefault("results", self.run(url)))
        thread.start()
        return thread, box


def all_right(results, what):
    wrong = [(n, status) for n, (status, _, right) in enumerate(results) if not right]
    expect(not wrong, "%s: %d of %d uploads not answered 200 with their content: %r" % (
        what, len(wrong), len(results), wrong[:5]))


def nginx(tolva):
    nginx_binary, curl_binary = find("nginx"), find("curl")
    activate, spawn = find("systemd-socket-activate"), find("spawn-fcgi")
    if os.getuid() != 0:
        print("not root: skipped (the suite makes users for nginx's workers and for tolva's)")
        return SKIP
    missing = [n for n, b in (("nginx", nginx_binary), ("curl", curl_binary), ("systemd", activate),
                              ("spawn-fcgi", spawn), ("useradd", find("useradd"))) if not b]
    if missing:
        print("%s not installed: skipped (scripts/setup.sh test installs them)" % ", ".join(missing))
        return SKIP
    worker_user, front_user = ensure_user(WORKER_USER), ensure_user(FRONT_USER)
    work = Workplace()
    try:
        # nginx's workers reach the sockets, tolva's workers the upload folder.
        os.chmod(work.dir, 0o711)
        os.chown(work.uploads, worker_user.pw_uid, worker_user.pw_gid)
        run = work.path("run")
        os.mkdir(run)
        os.chmod(run, 0o755)
        sockets = {name: os.path.join(run, name + ".sock") for name in ("worker", "activate", "spawn", "stall")}
        common = ["--temp-dir", work.uploads, "--children", "3", "--timeout", "10"]

        def socket_ready(path, proc, what):
            wait_until(lambda: os.path.exists(path), proc, what)

        # 1. The socket made by tolva itself, for nginx's group.
        error_log, pid_file = work.path("tolva-error.log"), work.path("tolva.pid")
        work.logs.append(error_log)
        made = work.start("tolva-worker", [tolva, "fastcgi", "--socket", sockets["worker"], "--user", WORKER_USER,
                                           "--socket-group", FRONT_USER, "--error-log", error_log,
                                           "--pid-file", pid_file] + common)
        socket_ready(sockets["worker"], made, "tolva fastcgi")
        # 2. The socket made by systemd-socket-activate, given nginx's group
        #    and the mode as a .socket unit's SocketGroup and SocketMode would.
        activated = work.start("tolva-activate", [activate, "-l", sockets["activate"], tolva, "fastcgi", "--user",
                                                  WORKER_USER] + common)
        socket_ready(sockets["activate"], activated, "systemd-socket-activate")
        os.chown(sockets["activate"], 0, front_user.pw_gid)
        os.chmod(sockets["activate"], 0o660)
        # 3. The socket made by spawn-fcgi, on standard input.
        spawned = work.start("tolva-spawn", [spawn, "-n", "-s", sockets["spawn"], "-M", "0660", "-G", FRONT_USER,
                                             "--", tolva, "fastcgi", "--user", WORKER_USER] + common)
        socket_ready(sockets["spawn"], spawned, "spawn-fcgi")
        # 4. For the stalled clients: a whole request may take 5 s.
        stall = work.start("tolva-stall", [tolva, "fastcgi", "--socket", sockets["stall"], "--user", WORKER_USER,
                                           "--socket-group", FRONT_USER, "--request-timeout", "5"] + common)
        socket_ready(sockets["stall"], stall, "tolva fastcgi for the stalled clients")

        def location(name, path, extra=""):
            return """
    location /%s {
%s
      fastcgi_param SCRIPT_NAME $fastcgi_script_name;
%s
      fastcgi_pass unix:%s;
    }
""" % (path, FASTCGI_PARAMS, extra, sockets[name])
        # Streamed, the uploads are in the workers' hands while they come.
        locations = (location("worker", "worker") + location("worker", "stream", "      fastcgi_request_buffering off;")
                     + location("activate", "activate") + location("spawn", "spawn")
                     + location("stall", "stall-stream", "      fastcgi_request_buffering off;")
                     + location("stall", "stall"))
        # nginx waits for a stalled client longer than the workers' 5 s.
        server, port = start_nginx(work, nginx_binary, locations, user="%s %s" % (FRONT_USER, FRONT_USER), idle=30)
        base = "http://127.0.0.1:%d" % port
        uploads = Uploads(work, curl_binary, "send", 30, 30, 300 * 1024)
        # Sent at 2 MB/s each, so that the signals come while they are on the way.
        big = Uploads(work, curl_binary, "send-big", 90, 30, 1536 * 1024, "2M")

        def served_as_users(path, proc):
            results = uploads.run(base + "/" + path)
            all_right(results, path)
            pids = {pid for _, pid, _ in results}
            for pid in pids:
                equal(process_user(pid), WORKER_USER, "user of worker %d" % pid)
            nginx_workers = children(server.pid)
            expect(nginx_workers and all(process_user(p) == FRONT_USER for p in nginx_workers),
                   "nginx's workers run as %r" % [process_user(p) for p in nginx_workers])
            print("     %s: %d uploads, 30 at a time, answered by workers %s as %s" % (
                path, len(results), sorted(pids), WORKER_USER))

        def socket_of_its_own():
            seen = os.stat(sockets["worker"])
            equal(oct(seen.st_mode & 0o777), oct(0o660), "the socket's mode")
            equal(grp.getgrgid(seen.st_gid).gr_name, FRONT_USER, "the socket's group")
            served_as_users("worker", made)
            supervisor = int(open(pid_file).read())
            equal(supervisor, made.pid, "the pid file")
            equal(len(children(made.pid)), 3, "workers")

        def workers_of(proc):
            return sorted(children(proc.pid))

        def hup_under_load():
            before = workers_of(made)
            thread, box = big.in_background(base + "/stream")
            time.sleep(0.5)
            os.kill(made.pid, signal.SIGHUP)
            thread.join()
            all_right(box["results"], "uploads across SIGHUP")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and (len(workers_of(made)) != 3 or set(workers_of(made)) & set(before)):
                time.sleep(0.1)
            after = workers_of(made)
            expect(len(after) == 3 and not set(after) & set(before), "workers %r before, %r after" % (before, after))
            served = sorted({pid for _, pid, _ in box["results"]})
            print("     %d uploads across SIGHUP, all 200 with their SHA-256; answered by %s" % (
                len(box["results"]), served))

        def kill_9_under_load():
            thread, box = big.in_background(base + "/stream")
            time.sleep(0.5)
            victim = workers_of(made)[0]
            start = time.monotonic()
            os.kill(victim, signal.SIGKILL)
            while time.monotonic() - start < 5 and (victim in workers_of(made) or len(workers_of(made)) != 3):
                time.sleep(0.01)
            elapsed = time.monotonic() - start
            thread.join()
            expect(victim not in workers_of(made) and len(workers_of(made)) == 3, "workers %r" % workers_of(made))
            expect(elapsed < 1, "a new worker after %.2f s" % elapsed)
            wrong = [status for status, _, right in box["results"] if not right]
            # The upload in the killed worker's hands, if it had one, is lost.
            expect(len(wrong) <= 1, "uploads not answered whole: %r" % wrong)
            print("     kill -9 of worker %d: a new one after %.3f s; %d of %d uploads lost" % (
                victim, elapsed, len(wrong), len(box["results"])))

        def usr1_reopens_the_log():
            os.rename(error_log, error_log + ".1")
            os.kill(made.pid, signal.SIGUSR1)
            deadline = time.monotonic() + 5
            while not os.path.exists(error_log) and time.monotonic() < deadline:
                time.sleep(0.05)
            all_right(uploads.run(base + "/worker"), "uploads after SIGUSR1")
            # A body of a type the library does not read: a line of the
            # library's, from a worker, with the request's target.
            r = subprocess.run([curl_binary, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                "Content-Type: text/plain", "--data-binary", "x", base + "/worker?after=usr1"],
                               capture_output=True, text=True, timeout=REQUEST_SECONDS)
            equal(r.stdout, "500", "status of a text/plain body")
            with open(error_log) as f:
                text = f.read()
            expect("log reopened" in text, "the new log lacks the reopen line: %r" % text[-500:])
            expect("/worker?after=usr1: [libtolva] unknown content-type: `text/plain'" in text,
                   "the worker's line is not in the new log: %r" % text[-800:])

        def term_under_load():
            thread, box = big.in_background(base + "/stream")
            time.sleep(0.5)
            os.kill(made.pid, signal.SIGTERM)
            made.wait(REQUEST_SECONDS)
            thread.join()
            equal(made.returncode, 0, "exit status after SIGTERM")
            statuses = [status for status, _, _ in box["results"]]
            answered = [right for status, _, right in box["results"] if status == 200]
            expect(answered and all(answered), "uploads in hand not answered whole")
            # Those that came after the stop find no worker: nginx says 502.
            expect(all(status in (200, 502) for status in statuses), "statuses %r" % sorted(set(statuses)))
            equal(files_below(work.uploads), [], "files left")
            expect(not os.path.exists(sockets["worker"]), "the socket is left")
            expect(not os.path.exists(pid_file), "the pid file is left")
            with open(error_log) as f:
                expect("tolva fastcgi stops" in f.read(), "no stop line")
            print("     SIGTERM: %d of %d uploads answered 200 whole, the rest 502 after the stop" % (
                len(answered), len(statuses)))

        def stalled_clients():
            # Eight clients that stop sending, streamed by nginx, against
            # three workers that give a request 5 s in all.
            results = []
            threads = [threading.Thread(target=lambda: results.append(stalled_client(port, "/stall-stream", 60)))
                       for _ in range(8)]
            for t in threads:
                t.start()
            time.sleep(0.5)
            start = time.monotonic()
            r = subprocess.run([curl_binary, "-sS", "-o", "/dev/null", "-w", "%{http_code}", base + "/stall?normal=1"],
                               capture_output=True, text=True, timeout=REQUEST_SECONDS)
            elapsed = time.monotonic() - start
            for t in threads:
                t.join()
            equal(r.stdout, "200", "status of the normal request")
            expect(elapsed < 6, "the normal request waited %.1f s" % elapsed)
            stalled = sorted(parse_head(answer)[0] for _, answer in results)
            equal(stalled, [408] * 8, "statuses of the stalled clients")
            print("     a normal request behind 8 stalled clients: %.2f s" % elapsed)

        return run_checks(work, [
            ("nginx: tolva's own socket with --socket-group", socket_of_its_own),
            ("nginx: the socket from systemd-socket-activate", lambda: served_as_users("activate", activated)),
            ("nginx: the socket from spawn-fcgi", lambda: served_as_users("spawn", spawned)),
            ("nginx: SIGHUP under 30 concurrent uploads", hup_under_load),
            ("nginx: kill -9 of a worker under 30 concurrent uploads", kill_9_under_load),
            ("nginx: SIGUSR1 reopens the log", usr1_reopens_the_log),
            ("nginx: SIGTERM under 30 concurrent uploads", term_under_load),
            ("nginx: eight stalled clients, --children 3 --request-timeout 5", stalled_clients),
        ])
    except Failure:
        work.show_logs()
        raise
    finally:
        work.close()


if __name__ == "__main__":
    suites = {"peers": peers, "nginx": nginx}
    if len(sys.argv) != 3 or sys.argv[1] not in suites:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(suites[sys.argv[1]](os.path.abspath(sys.argv[2])))
    except Failure as e:
        print("FAIL %s: %s" % (sys.argv[1], e))
        print("0 passed, 1 failed")
        sys.exit(1)
