"""A loopback HTTP server that records every request it gets, byte for byte.

POST /capture/NAME writes the request line, the header block and the body,
exactly as they arrived, to OUT/NAME.http.  GET /form/NAME serves
FORMS/NAME.html, the page of a browser case.  Everything else gets 404.
Each answer closes its connection, so that a request is one connection.
"""
import os
import re
import socket
import socketserver
import threading

NAME = re.compile(rb"^[a-z0-9][a-z0-9-]*$")


class Recorder(socketserver.BaseRequestHandler):
    def read_head(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return None, data
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        return data[:end], data[end:]

    def read_body(self, head, rest):
        lines = head.split(b"\r\n")
        fields = {}
        for line in lines[1:]:
            if b":" in line:
                k, v = line.split(b":", 1)
                fields[k.strip().lower()] = v.strip()
        if b"content-length" in fields:
            want = int(fields[b"content-length"])
            while len(rest) < want:
                chunk = self.request.recv(65536)
                if not chunk:
                    break
                rest += chunk
            return rest
        if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            # Keep the chunked framing as it came; stop after the last chunk.
            while not (rest.endswith(b"\r\n0\r\n\r\n") or rest == b"0\r\n\r\n"):
                chunk = self.request.recv(65536)
                if not chunk:
                    break
                rest += chunk
            return rest
        return rest

    def answer(self, status, body=b"", ctype=b"text/plain"):
        self.request.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Type: " + ctype
                             + b"\r\nContent-Length: " + str(len(body)).encode()
                             + b"\r\nConnection: close\r\n\r\n" + body)

    def handle(self):
        head, rest = self.read_head()
        if head is None:
            return
        method, target = head.split(b" ", 2)[:2]
        body = self.read_body(head, rest)
        server = self.server
        if method == b"POST" and target.startswith(b"/capture/"):
            name = target[len(b"/capture/"):]
            if NAME.match(name):
                path = os.path.join(server.out, name.decode() + ".http")
                with open(path, "wb") as f:
                    f.write(head + body)
                with server.lock:
                    server.captured.append(name.decode())
                    server.arrived.notify_all()
                self.answer(b"200 OK", b"captured " + name + b"\n")
                return
        if method == b"GET" and target.startswith(b"/form/"):
            name = target[len(b"/form/"):]
            page = os.path.join(server.forms, name.decode() + ".html") if NAME.match(name) else ""
            if page and os.path.exists(page):
                with open(page, "rb") as f:
                    self.answer(b"200 OK", f.read(), b"text/html; charset=utf-8")
                return
        self.answer(b"404 Not Found", b"not here\n")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, out, forms):
        super().__init__(("127.0.0.1", 0), Recorder)
        self.out = out
        self.forms = forms
        self.captured = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)

    @property
    def port(self):
        return self.server_address[1]

    def wait_for(self, name, seconds):
        with self.lock:
            return self.arrived.wait_for(lambda: name in self.captured, seconds)


def start(out, forms):
    server = Server(out, forms)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
