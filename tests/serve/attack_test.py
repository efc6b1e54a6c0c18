#!/usr/bin/env python3
"""tolva serve under the shapes of the attacks it was measured against: an
attacker on 127.0.0.2 holds connections (a body or a head a byte at a
time, kept-alive connections that ask again and again, silent connections
that fill the descriptor table) while a client on 127.0.0.1 must still get
each answer within ANSWER_SECONDS; and a request whose memory cannot be
had is answered 500 while the server goes on.  Each case starts a server of
its own.

usage: attack_test.py TOLVA_BINARY
"""
import os
import resource
import select
import socket
import sys
import threading
import time

import serve_test  # beside this file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from run_server_tests import sanitized  # noqa: E402  (the helpers of tests/servers)

ANSWER_SECONDS = 2.0
CASE_SECONDS = 120
ATTACKER = "127.0.0.2"


class Server(serve_test.Server):
    """serve_test's server, quiet (its stderr is read only at the end), and
    the CPU time it has used."""

    def __init__(self, binary, *args, limits=None):
        super().__init__(binary, "--quiet", *args, limits=limits)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def attacker_socket(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(ATTACKER, 0))
    s.setblocking(False)
    return s


def timed_get(port, target="/parse?normal=1"):
    """A normal client's request from 127.0.0.1: (status, seconds); for no
    answer, what came instead."""
    start = time.monotonic()
    try:
        answer, _ = serve_test.raw_exchange(
            port, ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode(), timeout=30)
        status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else repr(answer[:100])
    except OSError as e:
        status = repr(e)
    return status, time.monotonic() - start


class Trickle(threading.Thread):
    """Attacker connections that each send a byte every interval seconds:
    of a head that never ends (slowloris), or of a body behind a whole head.
    Records, for each, the first bytes it was answered and when."""

    def __init__(self, port, count, interval=2.0):
        super().__init__(daemon=True)
        self.socks = []
        self.kinds = []
        self.started = time.monotonic()
        for i in range(count):
            try:
                s = attacker_socket(port)
            except OSError:
                continue
            # Bodies and heads in turn.
            body = i % 2 == 0
            head = (b"POST /parse HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: 100000\r\n\r\n" if body else b"GET /parse HTTP/1.1\r\nHost: x\r\n")
            self.kinds.append("body" if body else "head")
            try:
                s.send(head)
            except OSError:
                pass
            self.socks.append(s)
        self.interval = interval
        self.answers = {}  # socket index: (seconds after the start, first bytes)
        self.stop_flag = threading.Event()

    def run(self):
        while not self.stop_flag.is_set():
            for i, s in enumerate(self.socks):
                if i in self.answers:
                    continue
                try:
                    s.send(b"a")
                except OSError:
                    self.answers[i] = (time.monotonic() - self.started, b"<reset>")
            deadline = time.monotonic() + self.interval
            while time.monotonic() < deadline and not self.stop_flag.is_set():
                open_socks = [s for i, s in enumerate(self.socks) if i not in self.answers]
                if not open_socks:
                    time.sleep(0.05)
                    continue
                ready, _, _ = select.select(open_socks, [], [], 0.1)
                for s in ready:
                    i = self.socks.index(s)
                    try:
                        got = s.recv(200)
                    except OSError:
                        got = b"<reset>"
                    self.answers[i] = (time.monotonic() - self.started, got or b"<closed>")

    def close(self):
        self.stop_flag.set()
        self.join(10)
        for s in self.socks:
            s.close()


def normal_client_meanwhile(port, seconds, every=1.5):
    """Requests from 127.0.0.1 for seconds: the slowest answer and any that
    failed."""
    slowest, failed = 0.0, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, took = timed_get(port)
        slowest = max(slowest, took)
        if status != 200:
            failed.append(status)
        time.sleep(every)
    return slowest, failed


# ---------------------------------------------------------------------------
# The cases: each takes the binary and raises AssertionError with what went
# wrong.


def case_slow_bodies_and_heads(binary):
    """4x --threads connections from one address, half trickling a body and
    half a head: a client elsewhere is answered at once throughout, and the
    trickles are cut off (408) by the least body rate and the head's
    deadline instead of holding their threads."""
    threads = 8
    server = Server(binary, "--threads", str(threads))
    try:
        trickles = Trickle(server.port, 4 * threads)
        trickles.start()
        time.sleep(1)
        slowest, failed = normal_client_meanwhile(server.port, 14)
        trickles.close()
        cut = sorted((t, trickles.kinds[i]) for i, (t, got) in trickles.answers.items()
                     if got.startswith(b"HTTP/1.1 408 "))
    finally:
        code, left = server.stop()
    print("     slowest of the normal answers %.2f s; trickles cut off with 408: %s"
          % (slowest, ", ".join("%s after %.1f s" % (kind, t) for t, kind in cut[:4])))
    assert slowest < ANSWER_SECONDS and not failed, (slowest, failed)
    # The first of each kind is cut after the body's grace or the head's time.
    first = {kind: t for t, kind in reversed(cut)}
    assert set(first) == {"body", "head"} and all(9 <= t <= 13 for t in first.values()), cut
    assert code == 0 and left == [], (code, left)


def case_kept_alive_askers(binary):
    """4x --threads kept-alive connections from one address, each asking
    again every 0.9 s: they hold no thread between their requests, and a
    client elsewhere is answered at once."""
    threads = 4
    server = Server(binary, "--threads", str(threads))
    stop = threading.Event()

    def ask_again():
        try:
            s = socket.create_connection(("127.0.0.1", server.port), timeout=30, source_address=(ATTACKER, 0))
            while not stop.is_set():
                s.sendall(b"GET /parse?again=1 HTTP/1.1\r\nHost: x\r\n\r\n")
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(65536)
                    if not chunk:
                        # Closed, as an idle connection may be: ask anew.
                        s.close()
                        s = socket.create_connection(("127.0.0.1", server.port), timeout=30,
                                                     source_address=(ATTACKER, 0))
                        break
                    got += chunk
                time.sleep(0.9)
            s.close()
        except OSError:
            pass

    askers = [threading.Thread(target=ask_again, daemon=True) for _ in range(4 * threads)]
    try:
        for t in askers:
            t.start()
        time.sleep(1)
        slowest, failed = normal_client_meanwhile(server.port, 6, every=0.5)
    finally:
        stop.set()
        for t in askers:
            t.join(10)
        code, left = server.stop()
    print("     slowest of the normal answers %.2f s" % slowest)
    assert slowest < ANSWER_SECONDS and not failed, (slowest, failed)
    assert code == 0 and left == [], (code, left)


def rests_and_answers(server, hold, what):
    """With the connections that hold() opens held: the server's CPU time
    over 2 s must be small (no spinning on a failing accept), and a client
    elsewhere must be answered."""
    held = []
    try:
        hold(held)
        time.sleep(1.5)
        before = server.cpu_seconds()
        time.sleep(2)
        busy = server.cpu_seconds() - before
        status, took = timed_get(server.port)
    finally:
        for s in held:
            s.close()
        code, left = server.stop()
    print("     %.2f s of CPU in 2 s with %s; a normal answer %r in %.2f s" % (busy, what, status, took))
    assert busy < 0.5, "the server spins: %.2f s of CPU in 2 s" % busy
    assert status == 200 and took < ANSWER_SECONDS, (status, took)
    assert code == 0 and left == [], (code, left)


def open_silent(server, held, count):
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", server.port), timeout=2,
                                                 source_address=(ATTACKER, 0)))
        except OSError:
            return


def case_descriptor_table_full(binary):
    """A table of 256 descriptors, --threads 300 and 300 silent connections
    from one address: the server does not spin, and a client elsewhere is
    answered, since the connections that sent nothing go first."""
    server = Server(binary, "--threads", "300", limits={resource.RLIMIT_NOFILE: (256, 256)})
    rests_and_answers(server, lambda held: open_silent(server, held, 300), "the table full")


def case_accept_fails(binary):
    """A request holding files open and silent connections from one address
    leave no descriptor for accept (EMFILE): the server rests between tries
    instead of spinning, and a client elsewhere is answered as the silent
    connections give way."""
    server = Server(binary, "--threads", "2", "--max-files", "0", "--max-per-client", "100",
                    limits={resource.RLIMIT_NOFILE: (64, 64)})

    def hold(held):
        # Then more than the library reads at once, so that every part is in.
        files = b'--B\r\nContent-Disposition: form-data; name="f"; filename="x"\r\n\r\n\r\n' * 40 + \
            b'--B\r\nContent-Disposition: form-data; name="g"\r\n\r\n' + b"y" * 16384
        request = socket.create_connection(("127.0.0.1", server.port), timeout=CASE_SECONDS,
                                           source_address=(ATTACKER, 0))
        held.append(request)
        request.sendall(b"POST /parse HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                        b"Content-Length: 100000\r\n\r\n" + files)
        deadline = time.monotonic() + 10
        while len(os.listdir(server.temp_dir)) < 40 and time.monotonic() < deadline:
            time.sleep(0.05)
        open_silent(server, held, 40)

    rests_and_answers(server, hold, "40 files open")


def case_descriptor_limit_raised(binary):
    """The soft descriptor limit is raised to the hard one."""
    server = Server(binary, limits={resource.RLIMIT_NOFILE: (256, 4096)})
    try:
        with open("/proc/%d/limits" % server.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
    finally:
        server.stop()
    assert line.split()[3:5] == ["4096", "4096"], line


def case_memory_runs_out(binary):
    """A request whose memory the system refuses (an address-space limit a
    little above what the server holds) is answered 500, and the next
    request is answered as any other."""
    if sanitized(binary):
        print("     skipped: a sanitizer's allocator takes no address-space limit")
        return
    server = Server(binary, "--threads", "1", "--max-field-size", "0")
    try:
        timed_get(server.port)  # the worker's allocator arena is made
        with open("/proc/%d/status" % server.proc.pid) as f:
            size_kib = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
        limit = (size_kib + 96 * 1024) * 1024
        resource.prlimit(server.proc.pid, resource.RLIMIT_AS, (limit, limit))
        field = b"\x01" * (60 << 20)
        body = b'--B\r\nContent-Disposition: form-data; name="f"\r\n\r\n' + field + b"\r\n--B--\r\n"
        answer, _ = serve_test.raw_exchange(
            server.port, ("POST /parse HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: multipart/form-data; "
                          "boundary=B\r\nContent-Length: %d\r\n\r\n" % len(body)).encode() + body)
        after = timed_get(server.port)
        alive = server.proc.poll() is None
    finally:
        code, left = server.stop()
    print("     under %d MiB of address space: %r, then %r" % (limit >> 20, answer[:34], after))
    assert answer.startswith(b"HTTP/1.1 500 "), answer[:200]
    assert after[0] == 200 and alive, (after, alive)
    assert code == 0 and left == [], (code, left)


CASES = [case_slow_bodies_and_heads, case_kept_alive_askers, case_descriptor_table_full, case_accept_fails,
         case_descriptor_limit_raised, case_memory_runs_out]


def main():
    binary = os.path.abspath(sys.argv[1])
    failed = 0
    for case in CASES:
        start = time.monotonic()
        try:
            case(binary)
            print("PASS %s (%.1f s)" % (case.__name__, time.monotonic() - start))
        except (AssertionError, OSError, ValueError, StopIteration) as e:
            print("FAIL %s: %r" % (case.__name__, e))
            failed += 1
        sys.stdout.flush()
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
