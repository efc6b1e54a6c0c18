#!/usr/bin/env python3
"""Runs the tolva command on the raw requests beside this script and checks
its exit status, its JSON document and its one-line error messages.

usage: run_cli_tests.py TOLVA_BINARY
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def doc(status, params, log=()):
    """The document tolva parse prints, written as the command writes it."""
    def s(text):
        return json.dumps(text, ensure_ascii=False)
    pairs = ", ".join("[%s, %s]" % (s(k), s(v)) for k, v in params)
    lines = ", ".join(s(line) for line in log)
    return '{"status": %d, "params": [%s], "log": [%s]}\n' % (status, pairs, lines)


def header_block(lines):
    return "".join(line + "\r\n" for line in lines).encode() + b"\r\n"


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
    # Only what arrives is parsed; the announced 100 GB is never allocated.
    ("body shorter than its length", ["parse", "post-short-body.http"], None, 0,
     doc(0, [("a", "1"), ("b", "2")])),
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
     '\\u00f4\\u0090\\u0080\\u0080\x7f\\t"]], "log": []}\n'),
    # The script name.
    ("script name that the path begins with", ["parse", "--script-name", "/cgi/app", "script.http"], None, 0,
     doc(0, [("a", "1")])),
    ("script name ending in '/'", ["parse", "--script-name", "/cgi/", "script.http"], None, 0,
     doc(0, [("a", "1")])),
    ("script name cut inside a segment", ["parse", "--script-name", "/cgi/ap", "script.http"], None, 2,
     "err:does not begin with the script name '/cgi/ap'"),
    ("script name of another path", ["parse", "--script-name", "/other", "script.http"], None, 2,
     "err:does not begin with the script name"),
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

# Usage texts: the exit status and a piece that the named stream must hold.
HELP_CASES = [
    ("tolva --help", ["--help"], 0, "stdout", "parse"),
    ("tolva parse --help", ["parse", "--help"], 0, "stdout", "usage: tolva parse"),
    ("tolva help parse", ["help", "parse"], 0, "stdout", "usage: tolva parse"),
    ("no command", [], 2, "stderr", "usage: tolva COMMAND"),
    ("unknown command", ["frobnicate"], 2, "stderr", "unknown command 'frobnicate'"),
]


def run(binary, args, stdin):
    return subprocess.run([binary] + args, cwd=HERE, input=stdin if stdin is not None else b"",
                          capture_output=True, timeout=60)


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


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = 0
    for name, args, stdin, want_exit, want in CASES:
        if not check(name, run(binary, args, stdin), want_exit, want):
            failures += 1
    for name, args, want_exit, stream, piece in HELP_CASES:
        proc = run(binary, args, None)
        text = (proc.stdout if stream == "stdout" else proc.stderr).decode()
        if proc.returncode != want_exit or piece not in text:
            print("FAIL %s: exit %d, %s %r" % (name, proc.returncode, stream, text))
            failures += 1
    total = len(CASES) + len(HELP_CASES)
    print("%d of %d command cases passed" % (total - failures, total))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
