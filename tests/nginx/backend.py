#!/usr/bin/env python3
"""The application behind nginx in tests/nginx: an HTTP server on 127.0.0.1
that answers each request with the JSON of what it received -- its method,
path and query, its headers in order and its body -- and appends the same
document to LOG, one line per request.

The query says how to answer: status=N answers N (the body is the same
document), sleep=S waits S seconds first, and check=1 adds "checked": the
SHA-256 of each file that a field F.path of the form names, read as an
application would before nginx's tolva_upload_cleanup removes it.

usage: backend.py LOG
Prints "listening on PORT" once it accepts connections; ends on SIGTERM.
"""
import hashlib
import json
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def file_sha256(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    except OSError as e:
        return "unreadable: %s" % e.strerror
    return digest.hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()
    log_path = None

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        asked = dict(urllib.parse.parse_qsl(query))
        document = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            # The bytes as code points 0-255, so that JSON carries any body.
            "body": body.decode("latin-1"),
        }
        if "check" in asked:
            document["checked"] = {}
            for name, value in urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True):
                if name.endswith(".path"):
                    document["checked"][value] = file_sha256(value)
        line = json.dumps(document)
        with self.log_lock:
            with open(self.log_path, "a") as log:
                log.write(line + "\n")
        if "sleep" in asked:
            time.sleep(float(asked["sleep"]))
        data = (line + "\n").encode()
        try:
            self.send_response(int(asked.get("status", "200")))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # nginx gave up on the answer: the client went away

    do_GET = do_POST = do_PUT = answer

    def log_message(self, *args):
        pass


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    Handler.log_path = argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
