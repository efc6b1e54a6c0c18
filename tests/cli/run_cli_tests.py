#!/usr/bin/env python3
"""Runs the tolva command on the raw requests beside this script and checks
its exit status, its JSON document and its one-line error messages.

usage: run_cli_tests.py TOLVA_BINARY
"""
import hashlib
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Each run of the command answers in well under a second, sanitizers and all;
# one that takes this long is hung, and fails as its own case.
CASE_SECONDS = 30


def doc(status, params, log=(), cookies=(), uploads=()):
    """The document tolva parse prints, written as the command writes it;
    each upload is a dict in the command's order of keys."""
    def s(text):
        return json.dumps(text, ensure_ascii=False)
    pairs = ", ".join("[%s, %s]" % (s(k), s(v)) for k, v in params)
    files = ", ".join(s(u) for u in uploads)
    jar = ", ".join('{"name": %s, "values": [%s]}' % (s(name), ", ".join(s(v) for v in values))
                    for name, values in cookies)
    lines = ", ".join(s(line) for line in log)
    return '{"status": %d, "params": [%s], "uploads": [%s], "cookies": [%s], "log": [%s]}\n' % (
        status, pairs, files, jar, lines)


def upload(name, filename, content, headers, **extra):
    u = {"name": name, "filename": filename, "size": len(content),
         "sha256": hashlib.sha256(content).hexdigest(), "headers": headers}
    u.update(extra)
    return u


def multipart(parts, boundary="XyZzY"):
    """A POST of a multipart body; parts are (header lines, content)."""
    body = b""
    for headers, content in parts:
        body += b"--" + boundary.encode() + b"\r\n" + header_block(headers) + content + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return header_block(["POST /upload HTTP/1.1", "Host: example.test",
                         "Content-Type: multipart/form-data; boundary=" + boundary,
                         "Content-Length: %d" % len(body)]) + body


def multipart_raw(body, boundary="XyZzY"):
    """A POST of a multipart body given whole, framing and all."""
    return header_block(["POST /upload HTTP/1.1", "Host: example.test",
                         "Content-Type: multipart/form-data; boundary=" + boundary,
                         "Content-Length: %d" % len(body)]) + body


def header_block(lines):
    return "".join(line + "\r\n" for line in lines).encode() + b"\r\n"


F_HEADERS = [["Content-Disposition", 'form-data; name="f"; filename="x.txt"'], ["Content-Type", "text/plain"]]
LONG = bytes((i * 7 + 3) % 256 for i in range(12000)).replace(b"-", b"+")
LONG_HEADER_PARTS = [(['Content-Disposition: form-data; name="a"'], b"1"),
                     (['Content-Disposition: form-data; name="f"; filename="%s"' % ("n" * 8192)], b"abc")]
LONG_BODY = multipart([(['Content-Disposition: form-data; name="big"; filename="long.bin"'], LONG)])
# What the six files of multipart-paths.http, named with Windows and UNC paths,
# climbing and dot names, non-ASCII letters and no name at all, are saved as.
SAVED = ["1-a.txt", "2-a.doc", "3-passwd", "4-_htaccess", "5-__mlaut_____v2.txt", "6-upload"]
PATH_CONTENT = [b"windows path\n", b"unc path\n", b"climbing\n", b"dot file\n", b"non-ascii\n", b""]


# Each case: a name, the arguments after "tolva", bytes for standard input
# (or None), the exit status, and the whole of stdout (a str) or, where
# stdout must stay empty, a piece of the one line on stderr (an "err:" str).
CASES = [
    # Query strings and url-encoded bodies.
    ("get with query", ["parse", "get-query.http"], None, 0,
     doc(0, [("a", "1"), ("b", "2"), ("a", "3")])),
    ("post: query first, then body", ["parse", "post-form.http"], None, 0,
     doc(0, [("a", "1"), ("b", "2"), ("c", "x y!"), ("d", "")])),
    ("post with bare LF line ends", ["parse", "post-form-lf.http"], None, 0,
     doc(0, [("a", "1"), ("b", "2"), ("c", "x y!"), ("d", "")])),
    ("request from standard input", ["parse", "-"],
     open(os.path.join(HERE, "post-form.http"), "rb").read(), 0,
     doc(0, [("a", "1"), ("b", "2"), ("c", "x y!"), ("d", "")])),
    ("absolute-form target", ["parse", "absolute-target.http"], None, 0, doc(0, [("a", "1")])),
    # A body cut off by the client fails, and nothing of it is split; the
    # announced 100 GB is never allocated.
    ("body shorter than its length", ["parse", "post-short-body.http"], None, 1,
     doc(400, [], ["request body ended after 7 of 100000000000 bytes", "[libtolva] request body incomplete"])),
    ("body the size of post-max", ["parse", "--post-max", "12", "post-twelve.http"], None, 0,
     doc(0, [("q", "kept"), ("big", "12345678")])),
    ("body over post-max: 413, query kept", ["parse", "--post-max=5", "post-twelve.http"], None, 1,
     doc(413, [("q", "kept")], ["[libtolva] entity too large (12, max=5)"])),
    ("post-max 0 is no limit", ["parse", "--post-max", "0", "post-twelve.http"], None, 0,
     doc(0, [("q", "kept"), ("big", "12345678")])),
    ("unknown content-type: 500 and a log line", ["parse", "post-text.http"], None, 1,
     doc(500, [("a", "1")], ["[libtolva] unknown content-type: `text/plain'"])),
    ("post without a content-type", ["parse", "post-no-type.http"], None, 1,
     doc(500, [("a", "1")], ["[libtolva] unknown content-type: `'"])),
    # Statuses of the host's body setup reach the document unchanged.
    ("chunked body refused", ["parse", "post-chunked.http"], None, 1, "status:411"),
    ("invalid content-length", ["parse", "post-bad-length.http"], None, 1, "status:400"),
    # Bytes that are not UTF-8 come out as \u00NN, none lost; valid UTF-8 as is.
    ("bytes that are not UTF-8", ["parse", "invalid-utf8.http"], None, 0,
     '{"status": 0, "params": [["esc", "\\u00ff\u00e9\\u0001\\n\\"\\\\"], '
     '["raw", "\\u00ff\u00e9\\u00c0\\u0080\\u00ed\\u00a0\\u0080\\u00e2\\u0082\U0001F600'
     '\\u00f4\\u0090\\u0080\\u0080\x7f\\t"]], "uploads": [], "cookies": [], "log": []}\n'),
    # Cookies: every "Cookie" header, split and decoded, in order.
    ("cookies of the request", ["parse", "cookies.http"], None, 0,
     doc(0, [("q", "1")], cookies=[("a", ["1", "2"]), ("b", ["A"]), ("$Path", ["/"]), ("c", [""]),
                                   ("ignored", ["1"])])),
    # The script name.
    ("script name that the path begins with", ["parse", "--script-name", "/cgi/app", "script.http"], None, 0,
     doc(0, [("a", "1")])),
    ("script name ending in '/'", ["parse", "--script-name", "/cgi/", "script.http"], None, 0,
     doc(0, [("a", "1")])),
    ("script name cut inside a segment", ["parse", "--script-name", "/cgi/ap", "script.http"], None, 2,
     "err:does not begin with the script name '/cgi/ap'"),
    ("script name of another path", ["parse", "--script-name", "/other", "script.http"], None, 2,
     "err:does not begin with the script name"),
    # The example requests stay requests that parse.
    ("example form post", ["parse", "../../examples/requests/form-post.http"], None, 0, "status:0"),
    ("example query", ["parse", "../../examples/requests/get-query.http"], None, 0, "status:0"),
    ("example upload", ["parse", "../../examples/requests/upload.http"], None, 0, "status:0"),
    # Input that is not an HTTP/1.x request.
    ("plain text", ["parse", "not-http.txt"], None, 2, "err:not an HTTP request"),
    ("binary", ["parse", "binary.bin"], None, 2, "err:not an HTTP request"),
    ("HTTP/2 preface", ["parse", "http2.http"], None, 2, "err:only HTTP/1.x"),
    ("empty input", ["parse", "empty.http"], None, 2, "err:empty input"),
    ("header block without its empty line", ["parse", "no-end.http"], None, 2, "err:no empty line after the headers"),
    ("obsolete line folding", ["parse", "folded.http"], None, 2, "err:line 4: obsolete line folding"),
    ("blank before the colon", ["parse", "blank-before-colon.http"], None, 2, "err:line 2: blank between"),
    ("carriage return inside a line", ["parse", "bare-cr.http"], None, 2, "err:line 2: a carriage return"),
    ("header block over 64 KiB", ["parse", "-"],
     header_block(["GET / HTTP/1.1"] + ["X-Filler-%d: %s" % (i, "v" * 1000) for i in range(70)]), 2,
     "err:header block is longer than 65536 bytes"),
    ("too many header fields", ["parse", "-"],
     header_block(["GET / HTTP/1.1"] + ["X-%d: v" % i for i in range(257)]), 2, "err:more than 256 header fields"),
    ("as many header fields as allowed", ["parse", "-"],
     header_block(["GET /?a=1 HTTP/1.1"] + ["X-%d: v" % i for i in range(256)]), 0, doc(0, [("a", "1")])),
    # Multipart bodies: uploads in chain order after params.
    ("multipart: a field and a file", ["parse", "multipart-upload.http"], None, 0,
     doc(0, [("a", "1"), ("f", "x.txt")], uploads=[upload("f", "x.txt", b"hello", F_HEADERS)])),
    ("--hook: chunks and max_chunk", ["parse", "--hook", "multipart-upload.http"], None, 0,
     doc(0, [("a", "1"), ("f", "x.txt")],
         uploads=[upload("f", "x.txt", b"hello", F_HEADERS, chunks=1, max_chunk=5)])),
    ("--disable-uploads: 403, the field before the file kept", ["parse", "--disable-uploads",
     "multipart-upload.http"], None, 1, doc(403, [("a", "1")], ["[libtolva] file upload forbidden"])),
    # A usage error, as for tolva serve and tolva fastcgi, not a 500 for each upload.
    ("--temp-dir that does not exist", ["parse", "--temp-dir", "no-such-dir/sub", "multipart-upload.http"], None, 2,
     "err:--temp-dir wants a directory it can write to, not 'no-such-dir/sub'"),
    # The module's limits: 413, a log line that names the limit, what came before kept.
    ("--max-parts: 413, the part over it adds nothing", ["parse", "--max-parts", "1", "multipart-upload.http"],
     None, 1, doc(413, [("a", "1")], ["[libtolva] request over max_parts (1)"])),
    ("--max-file-size: the file is not written past it", ["parse", "--max-file-size", "3", "multipart-upload.http"],
     None, 1, doc(413, [("a", "1"), ("f", "x.txt")], ["[libtolva] request over max_file_size (3)"],
                  uploads=[upload("f", "x.txt", b"hel", F_HEADERS)])),
    ("--max-header-lines at the limit", ["parse", "--max-header-lines=2", "multipart-upload.http"], None, 0,
     doc(0, [("a", "1"), ("f", "x.txt")], uploads=[upload("f", "x.txt", b"hello", F_HEADERS)])),
    ("--max-fields not a number", ["parse", "--max-fields", "many", "multipart-upload.http"], None, 2,
     "err:--max-fields wants a whole number, not 'many'"),
    ("--temp-dir without a value", ["parse", "multipart-upload.http", "--temp-dir"], None, 2,
     "err:'--temp-dir' needs a value"),
    ("--save-uploads into a missing directory", ["parse", "--save-uploads", "no-such-dir",
     "multipart-upload.http"], None, 2, "err:--save-uploads wants a directory"),
    # Framed right, so nothing is lost: an empty field right before the next
    # delimiter, content that begins with the boundary text; a header line
    # longer than the reader's storage cannot be read right and fails.
    ("multipart: an empty field right before the next delimiter", ["parse", "-"],
     multipart_raw(b'--XyZzY\r\nContent-Disposition: form-data; name="e"\r\n\r\n--XyZzY\r\n'
                   b'Content-Disposition: form-data; name="x"\r\n\r\n1\r\n--XyZzY--\r\n'), 0,
     doc(0, [("e", ""), ("x", "1")])),
    ("multipart: a file that begins with the boundary text", ["parse", "-"],
     multipart_raw(b'--XyZzY\r\nContent-Disposition: form-data; name="f"; filename="x"\r\n\r\n'
                   b'--XyZzYX\r\n--XyZzY--\r\n'), 0,
     doc(0, [("f", "x")], uploads=[upload("f", "x", b"--XyZzYX",
                                          [["Content-Disposition", 'form-data; name="f"; filename="x"']])])),
    ("multipart: a header line longer than the storage", ["parse", "-"],
     multipart(LONG_HEADER_PARTS), 1,
     doc(400, [("a", "1")], ["[libtolva] multipart header line longer than 5120 bytes"])),
    # Usage errors: one line on stderr, nothing on stdout.
    ("no FILE", ["parse"], None, 2, "err:no FILE given"),
    ("two FILEs", ["parse", "get-query.http", "post-form.http"], None, 2, "err:one FILE only"),
    ("missing file", ["parse", "no-such-file.http"], None, 2, "err:cannot open 'no-such-file.http'"),
    ("post-max not a number", ["parse", "--post-max", "12k", "get-query.http"], None, 2, "err:--post-max wants"),
    ("post-max beyond an int", ["parse", "--post-max", "99999999999", "get-query.http"], None, 2, "err:--post-max wants"),
    ("post-max without a value", ["parse", "get-query.http", "--post-max"], None, 2, "err:'--post-max' needs a value"),
    ("unknown long option", ["parse", "--bogus", "get-query.http"], None, 2, "err:unknown option '--bogus'"),
    ("unknown short option", ["parse", "-x", "get-query.http"], None, 2, "err:unknown option '-x'"),
]

# tolva cookie and tolva expires, with no clock: arguments, exit status, the
# whole of stdout, and a piece of the one line on stderr (None: stderr empty).
LINE_CASES = [
    ("cookie from pairs", ["cookie", "-name", "id", "-value", "1", "-value", "2", "-secure", "on"], 0,
     "id=1&2; path=/; secure\n", None),
    ("cookie keys by one letter", ["cookie", "n", "id", "d", "example.org", "p", "/app/", "e", "never"], 0,
     "id=; domain=example.org; path=/app/; expires=never\n", None),
    ("cookie name and values escaped", ["cookie", "-name", "a b", "-value", "x&y=z;%"], 0,
     "a%20b=x%26y%3dz%3B%25; path=/\n", None),
    ("cookie path from --uri and --path-info",
     ["cookie", "--uri", "/cgi/app/extra/x", "--path-info", "/extra/x", "-name", "a"], 0, "a=; path=/cgi/\n", None),
    ("cookie with --uri=", ["cookie", "--uri=/shop/cart", "-name", "a", "-value", "1"], 0, "a=1; path=/shop/\n", None),
    ("cookie: CR LF of the path escaped", ["cookie", "--uri", "/app%0d%0aSet-Cookie:%20admin=1/x", "-name", "id"], 0,
     "id=; path=/app%0D%0ASet-Cookie: admin=1/\n", None),
    ("cookie without a name", ["cookie", "-value", "1"], 0, "\n", None),
    ("cookie without pairs", ["cookie"], 0, "\n", None),
    ("cookie with a date text", ["cookie", "-name", "a", "-path", "", "-expires", "Thu, 01-Jan-2004 00:00:00 GMT"], 0,
     "a=; expires=Thu, 01-Jan-2004 00:00:00 GMT\n", None),
    ("cookie: a key that selects nothing", ["cookie", "-name", "a", "-Name", "b"], 1, "a=; path=/\n",
     "[libtolva] unknown cookie pair: `-Name' => `b'"),
    ("cookie: '--' before the pairs", ["cookie", "--", "-name", "a"], 0, "a=; path=/\n", None),
    # The attributes of today's browsers, by their whole keys, in their order.
    ("cookie for today's browsers",
     ["cookie", "-name", "sid", "-value", "x", "-secure", "on", "-Partitioned", "1", "-samesite", "lax",
      "-max-age", "3600", "httponly", "on"], 0,
     "sid=x; path=/; secure; max-age=3600; httponly; samesite=Lax; partitioned\n", None),
    ("cookie: SameSite=None is sent secure", ["cookie", "-name", "t", "-samesite", "None"], 0,
     "t=; path=/; secure; samesite=None\n", "SameSite=None"),
    ("cookie: a SameSite value it does not take", ["cookie", "-name", "t", "-samesite", "sometimes"], 1,
     "t=; path=/\n", "[libtolva] unknown SameSite value: `sometimes'"),
    ("cookie: look-alikes keep the one-letter rule", ["cookie", "-name", "t", "-sam", "on", "-h", "x"], 1,
     "t=; path=/; secure\n", "[libtolva] unknown cookie pair: `-h' => `x'"),
    ("cookie: key without its value", ["cookie", "-name", "a", "-value"], 2, "", "key '-value' has no value"),
    ("cookie: unknown option", ["cookie", "--bogus", "-name", "a"], 2, "", "unknown option '--bogus'"),
    ("cookie: --uri without a value", ["cookie", "--uri"], 2, "", "option '--uri' needs a value"),
    ("expires: date text as it is", ["expires", "Thu, 01-Jan-2004 00:00:00 GMT"], 0,
     "Thu, 01-Jan-2004 00:00:00 GMT\n", None),
    ("expires: no expression", ["expires", "tomorrow", "--cookie"], 0, "tomorrow\n", None),
    ("expires: empty text", ["expires", ""], 0, "\n", None),
    ("expires: no EXPR", ["expires", "--cookie"], 2, "", "no EXPR given"),
    ("expires: two EXPRs", ["expires", "+1d", "-1d"], 2, "", "one EXPR only, got '-1d'"),
    ("expires: unknown option", ["expires", "+1d", "--http"], 2, "", "unknown option '--http'"),
    ("expires: --cookie takes no value", ["expires", "+1d", "--cookie=yes"], 2, "", "takes no value"),
]

# With the clock held at Sun, 09 Sep 2001 01:46:40 GMT (through faketime).
FIXED_CLOCK = "2001-09-09 01:46:40"
CLOCK_CASES = [
    ("expires now", ["expires", "now"], "Sun, 09 Sep 2001 01:46:40 GMT\n"),
    ("expires +1d", ["expires", "+1d"], "Mon, 10 Sep 2001 01:46:40 GMT\n"),
    ("expires -1d, cookie form", ["expires", "-1d", "--cookie"], "Sat, 08-Sep-2001 01:46:40 GMT\n"),
    ("expires --cookie first", ["expires", "--cookie", "+1M"], "Tue, 09-Oct-2001 01:46:40 GMT\n"),
    ("expires -- before a '-' text", ["expires", "--", "--1d"], "Sun, 09 Sep 2001 01:46:40 GMT\n"),
    ("cookie with an expiry", ["cookie", "-name", "id", "-value", "1", "-expires", "+1d", "-secure", "on"],
     "id=1; path=/; expires=Mon, 10-Sep-2001 01:46:40 GMT; secure\n"),
]
HTTP_DATE = re.compile(r"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d[ -][A-Z][a-z]{2}[ -]\d{4} \d\d:\d\d:\d\d GMT$")

# Usage texts: the exit status and a piece that the named stream must hold.
HELP_CASES = [
    ("tolva --help", ["--help"], 0, "stdout", "parse"),
    ("tolva parse --help", ["parse", "--help"], 0, "stdout", "usage: tolva parse"),
    ("tolva help parse", ["help", "parse"], 0, "stdout", "usage: tolva parse"),
    ("tolva cookie --help", ["cookie", "--help"], 0, "stdout", "usage: tolva cookie"),
    ("tolva expires --help", ["expires", "--help"], 0, "stdout", "usage: tolva expires"),
    ("no command", [], 2, "stderr", "usage: tolva COMMAND"),
    ("unknown command", ["frobnicate"], 2, "stderr", "unknown command 'frobnicate'"),
]


def saved_files(directory):
    return {name: open(os.path.join(directory, name), "rb").read() for name in os.listdir(directory)}


def check_long_hook(d, _):
    u = d["uploads"][0]
    problems = []
    if u["size"] != len(LONG) or u["sha256"] != hashlib.sha256(LONG).hexdigest():
        problems.append("size %r, sha256 %r" % (u["size"], u["sha256"]))
    if u["max_chunk"] != 5119 or u["chunks"] < 3:
        problems.append("chunks %r, max_chunk %r: want at least 3 of at most 5119" % (u["chunks"], u["max_chunk"]))
    return problems


def check_paths(d, directory, before=None):
    problems = []
    got = [u["saved"] for u in d["uploads"]]
    want = list(SAVED)
    if before:
        want[0] = "1-a-2.txt"
    if got != want:
        problems.append("saved %r, want %r" % (got, want))
    files = saved_files(directory)
    expected = dict(zip(want, PATH_CONTENT))
    if before:
        expected["1-a.txt"] = before
    if files != expected:
        problems.append("directory holds %r, want %r" % (files, expected))
    return problems


def check_temp_dir_empty(d, directory):
    problems = [] if d["uploads"][0]["sha256"] == hashlib.sha256(b"hello").hexdigest() else ["wrong sha256"]
    if os.listdir(directory):
        problems.append("temporary files left: %r" % os.listdir(directory))
    return problems


def check_not_saved(d, _):
    return [] if [u["saved"] for u in d["uploads"]] == [None] else ["saved %r, want [None]" % d["uploads"]]


# Cases that need a directory of their own: "{dir}" in the arguments is a
# fresh empty directory (holding the files of "setup"), and check(document,
# directory) gives a list of problems.  The exit status is 0 and stderr
# empty, unless the case gives an exit status and a piece of stderr's line.
DIR_CASES = [
    ("--hook: a long file in chunks of at most 5119", ["parse", "--hook", "-"], LONG_BODY, {}, check_long_hook),
    ("--temp-dir: the file is made there and removed", ["parse", "--temp-dir", "{dir}", "multipart-upload.http"],
     None, {}, check_temp_dir_empty),
    ("--save-uploads: last path component, safe bytes, place prefix",
     ["parse", "--save-uploads", "{dir}", "multipart-paths.http"], None, {}, check_paths),
    ("--save-uploads with --hook", ["parse", "--hook", "--save-uploads", "{dir}", "multipart-paths.http"],
     None, {}, check_paths),
    ("--save-uploads never overwrites", ["parse", "--save-uploads", "{dir}", "multipart-paths.http"], None,
     {"1-a.txt": b"was here first\n"}, lambda d, directory: check_paths(d, directory, b"was here first\n")),
    # A directory in which nothing can be made: the document says so, and so does stderr.
    ("--save-uploads where no file can be made", ["parse", "--save-uploads", "/proc", "multipart-upload.http"],
     None, {}, check_not_saved, 2, "cannot create '/proc/1-x.txt'"),
]


def cut_off(where):
    """LONG_BODY announced whole but cut off where it names."""
    head, body = LONG_BODY.split(b"\r\n\r\n", 1)
    at = {"inside the header block": body.index(b"filename"),
          "inside the file": body.index(LONG) + 6000,
          "right before the close delimiter": body.rindex(b"--XyZzY--")}[where]
    return head + b"\r\n\r\n" + body[:at], at, len(body)


def check_cut_off(at, total):
    def check(d, directory):
        problems = []
        want_log = ["request body ended after %d of %d bytes" % (at, total), "[libtolva] request body incomplete"]
        if d["status"] != 400 or d["log"] != want_log:
            problems.append("status %r, log %r; want 400, %r" % (d["status"], d["log"], want_log))
        if os.listdir(directory):
            problems.append("temporary files left: %r" % os.listdir(directory))
        return problems
    return check


for _where in ("inside the header block", "inside the file", "right before the close delimiter"):
    _body, _at, _total = cut_off(_where)
    DIR_CASES.append(("a multipart body cut off " + _where, ["parse", "--temp-dir", "{dir}", "-"], _body, {},
                      check_cut_off(_at, _total), 1, None))


def framing_cases():
    """The multipart framing table that the library's own tests read, each row
    as a request to tolva parse: (name, request, want) with want the status,
    params, uploads (name, filename, size, sha256) and log it must give."""
    with open(os.path.join(HERE, "..", "data", "framing.json")) as f:
        table = json.load(f)["cases"]
    cases = []
    for c in table:
        body = b"".join(p.encode("latin-1") if isinstance(p, str) else p["repeat"].encode("latin-1") * p["count"]
                        for p in c["body"])
        announced = c.get("announced", len(body))
        request = header_block(["POST /upload HTTP/1.1", "Host: example.test",
                                "Content-Type: multipart/form-data; boundary=" + c["boundary"],
                                "Content-Length: %d" % announced]) + body
        short = "request body ended after %d of %d bytes" % (len(body), announced)
        want = {"status": c["status"], "params": c["params"],
                "log": [short if line == "{short}" else line for line in c["log"]]}
        if "uploads" in c:
            want["uploads"] = [[u["name"], u["filename"], len(u["content"]),
                                hashlib.sha256(u["content"].encode("latin-1")).hexdigest()] for u in c["uploads"]]
        cases.append((c["name"], request, want))
    return cases


def check_framing(name, proc, want):
    problems = []
    try:
        d = json.loads(proc.stdout.decode("utf-8", "surrogateescape"))
    except ValueError as e:
        d = None
        problems.append("stdout is not JSON (%s)" % e)
    if d is not None:
        got = {"status": d["status"], "params": d["params"], "log": d["log"]}
        if "uploads" in want:
            got["uploads"] = [[u["name"], u["filename"], u["size"], u["sha256"]] for u in d["uploads"]]
        if got != want:
            problems.append("\n  got:  %r\n  want: %r" % (got, want))
    if proc.returncode != (0 if want["status"] == 0 else 1):
        problems.append("exit %d for status %d" % (proc.returncode, want["status"]))
    for p in problems:
        print("FAIL framing: %s: %s" % (name, p))
    return not problems


def run_dir_case(binary, name, args, stdin, setup, check_fn, want_exit=0, want_err=None):
    directory = tempfile.mkdtemp(prefix="tolva-cli-")
    try:
        for file_name, content in setup.items():
            with open(os.path.join(directory, file_name), "wb") as f:
                f.write(content)
        proc = run(binary, [directory if a == "{dir}" else a for a in args], stdin)
        problems = []
        err = proc.stderr.decode("utf-8", "surrogateescape")
        if proc.returncode != want_exit:
            problems.append("exit %d, want %d" % (proc.returncode, want_exit))
        if want_err is None and err:
            problems.append("stderr not empty: %r" % err)
        if want_err is not None and (err.count("\n") != 1 or want_err not in err):
            problems.append("stderr %r is not one line with %r" % (err, want_err))
        try:
            problems += check_fn(json.loads(proc.stdout), directory)
        except (ValueError, KeyError, IndexError) as e:
            problems.append("document %r: %s" % (proc.stdout, e))
    finally:
        shutil.rmtree(directory)
    for p in problems:
        print("FAIL %s: %s" % (name, p))
    return not problems


class CaseTimeout(Exception):
    pass


def run(binary, args, stdin, clock=None):
    command, env = [binary] + args, None
    if clock:
        # -f holds the clock still, so a slow start cannot cross a second.
        command = ["faketime", "-f", clock] + command
        env = dict(os.environ, TZ="UTC")
    # A session of its own, so that a timeout ends faketime's child too.
    proc = subprocess.Popen(command, cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(stdin if stdin is not None else b"", timeout=CASE_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise CaseTimeout()
    return subprocess.CompletedProcess(command, proc.returncode, out, err)


def passes(name, case):
    """Runs one case (a function that says whether it passed); a hung
    command fails that case alone."""
    try:
        return case()
    except CaseTimeout:
        print("FAIL %s: no answer within %d s" % (name, CASE_SECONDS))
        return False


def sanitizer_runtime(binary):
    """Whether the command carries a sanitizer runtime: clang links it in,
    gcc's build calls it from libasan; either way the binary names its entry.
    faketime's preload can deadlock with such a runtime's start-up."""
    with open(binary, "rb") as f:
        image = f.read()
    return any(entry in image for entry in (b"__asan_init", b"__tsan_init", b"__msan_init", b"__hwasan_init"))


def check_line(name, proc, want_exit, want_out, want_err):
    problems = []
    out = proc.stdout.decode("utf-8", "surrogateescape")
    err = proc.stderr.decode("utf-8", "surrogateescape")
    if proc.returncode != want_exit:
        problems.append("exit %d, want %d" % (proc.returncode, want_exit))
    if out != want_out:
        problems.append("stdout\n  got:  %r\n  want: %r" % (out, want_out))
    if want_err is None and err:
        problems.append("stderr not empty: %r" % err)
    if want_err is not None and (err.count("\n") != 1 or want_err not in err):
        problems.append("stderr %r is not one line with %r" % (err, want_err))
    for p in problems:
        print("FAIL %s: %s" % (name, p))
    return not problems


def check(name, proc, want_exit, want):
    problems = []
    out = proc.stdout.decode("utf-8", "surrogateescape")
    err = proc.stderr.decode("utf-8", "surrogateescape")
    if proc.returncode != want_exit:
        problems.append("exit %d, want %d" % (proc.returncode, want_exit))
    if want.startswith("err:"):
        if out:
            problems.append("stdout not empty: %r" % out)
        if err.count("\n") != 1 or not err.endswith("\n"):
            problems.append("stderr is not one line: %r" % err)
        if want[4:] not in err:
            problems.append("stderr %r lacks %r" % (err, want[4:]))
    elif want.startswith("status:"):
        try:
            got = json.loads(out)
        except ValueError as e:
            got = None
            problems.append("stdout is not JSON (%s): %r" % (e, out))
        if got is not None and got.get("status") != int(want[7:]):
            problems.append("status %r, want %s" % (got.get("status"), want[7:]))
    else:
        if out != want:
            problems.append("stdout\n  got:  %r\n  want: %r" % (out, want))
        if err:
            problems.append("stderr not empty: %r" % err)
        try:
            json.loads(out)
        except ValueError as e:
            problems.append("stdout is not JSON: %s" % e)
    for p in problems:
        print("FAIL %s: %s" % (name, p))
    return not problems


def check_shape(name, proc, args):
    date = proc.stdout.decode("utf-8", "surrogateescape").rstrip("\n")
    if args[0] == "cookie":
        date = re.sub(r"^.*; expires=(.*); secure$", r"\1", date)
    if proc.returncode != 0 or not HTTP_DATE.match(date):
        print("FAIL %s (shape): exit %d, %r" % (name, proc.returncode, proc.stdout))
        return False
    return True


def check_help(name, proc, want_exit, stream, piece):
    text = (proc.stdout if stream == "stdout" else proc.stderr).decode("utf-8", "surrogateescape")
    if proc.returncode != want_exit or piece not in text:
        print("FAIL %s: exit %d, %s %r" % (name, proc.returncode, stream, text))
        return False
    return True


def file_size_limit_case(binary):
    """A write over the file size limit fails as a write: 500, and no file left."""
    name = "an upload over the file size limit (ulimit -f 64)"
    directory = tempfile.mkdtemp(prefix="tolva-cli-")
    content = bytes(range(256)) * 800  # 200 KB
    request = multipart([(['Content-Disposition: form-data; name="f"; filename="big"'], content)])
    try:
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        proc = subprocess.run([binary, "parse", "--temp-dir", directory, "-"], input=request, capture_output=True,
                              timeout=CASE_SECONDS, preexec_fn=limit)
        problems = []
        if proc.returncode != 1:
            problems.append("exit %d, want 1 (stderr %r)" % (proc.returncode, proc.stderr))
        else:
            d = json.loads(proc.stdout)
            if d["status"] != 500 or not any("File too large" in line for line in d["log"]):
                problems.append("status %r, log %r; want 500 and the write's error" % (d["status"], d["log"]))
        if os.listdir(directory):
            problems.append("files left: %r" % os.listdir(directory))
    finally:
        shutil.rmtree(directory)
    for p in problems:
        print("FAIL %s: %s" % (name, p))
    return not problems


def signal_case(binary, signal_number):
    """A signal during a slow upload on standard input: the command ends by
    it, and the temporary file of the upload is gone."""
    name = "signal %d during a slow upload" % signal_number
    directory = tempfile.mkdtemp(prefix="tolva-cli-")
    content = b"x" * 200000
    request = multipart([(['Content-Disposition: form-data; name="f"; filename="slow"'], content)])
    problems = []
    proc = subprocess.Popen([binary, "parse", "--temp-dir", directory, "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdin.write(request[:50000])  # the upload has begun; the rest never comes
        proc.stdin.flush()
        deadline = time.monotonic() + CASE_SECONDS
        while not os.listdir(directory) and time.monotonic() < deadline:
            time.sleep(0.01)
        if not os.listdir(directory):
            problems.append("no temporary file was made")
        # The parse goes on to wait for the rest of the body; a loaded machine
        # may not have run it that far yet.
        time.sleep(0.2)
        proc.send_signal(signal_number)
        proc.communicate(timeout=CASE_SECONDS)
        if proc.returncode != -signal_number:
            problems.append("exit %r, want the signal %d" % (proc.returncode, signal_number))
        if os.listdir(directory):
            problems.append("files left: %r" % os.listdir(directory))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        problems.append("no end within %d s" % CASE_SECONDS)
    finally:
        shutil.rmtree(directory)
    for p in problems:
        print("FAIL %s: %s" % (name, p))
    return not problems


def main():
    binary = os.path.abspath(sys.argv[1])
    results = []
    for name, args, stdin, want_exit, want in CASES:
        results.append(passes(name, lambda: check(name, run(binary, args, stdin), want_exit, want)))
    for name, args, want_exit, want_out, want_err in LINE_CASES:
        results.append(passes(name, lambda: check_line(name, run(binary, args, None), want_exit, want_out, want_err)))
    if not shutil.which("faketime"):
        clock = None
        print("faketime not found: dates checked for their shape only (scripts/setup.sh installs it)")
    elif sanitizer_runtime(binary):
        clock = None
        print("a sanitizer build: dates checked for their shape only, without faketime")
    else:
        clock = FIXED_CLOCK
    for name, args, want_out in CLOCK_CASES:
        if clock:
            results.append(passes(name, lambda: check_line(name, run(binary, args, None, clock), 0, want_out, None)))
        else:
            results.append(passes(name, lambda: check_shape(name, run(binary, args, None), args)))
    for case in DIR_CASES:
        results.append(passes(case[0], lambda: run_dir_case(binary, *case)))
    for name, request, want in framing_cases():
        results.append(passes(name, lambda: check_framing(name, run(binary, ["parse", "-"], request), want)))
    results.append(passes("file size limit", lambda: file_size_limit_case(binary)))
    for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        results.append(passes("signal", lambda: signal_case(binary, signal_number)))
    for name, args, want_exit, stream, piece in HELP_CASES:
        results.append(passes(name, lambda: check_help(name, run(binary, args, None), want_exit, stream, piece)))
    print("%d of %d command cases passed" % (results.count(True), len(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
