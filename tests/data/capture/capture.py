"""Records multipart requests of real clients and writes what each one meant.

Usage: python3 capture.py OUT_DIR PLAYWRIGHT_DIR

Makes the input files in a temporary directory, starts the loopback server
of server.py, lets curl, Node's fetch and headless Chromium post to it, and
writes beside each capture OUT_DIR/<client>-<case>.http the file
<client>-<case>.expected.json.  The expectations come from the inputs, never
from the captures: they are what the client was asked to send.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

import server

HERE = os.path.dirname(os.path.abspath(__file__))


def binary_data():
    # Bytes that a careless reader mangles: NUL, bare CR and LF, CR LF, and
    # line breaks followed by "--", spread over several 5 KiB chunks.
    out = bytearray()
    x = 12345
    while len(out) < 20000:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((x >> 16) & 0xFF)
        if len(out) % 1000 == 0:
            out += b"\r\n--\r\n\n--\x00\r"
    return bytes(out)


NOTES = "First line\nSecond line\r\nThird line, no line break at the end".encode()
SPECIAL = 'my "quoted" file ümlaut ☃.txt'


def make_inputs(root):
    files = {
        "data.bin": binary_data(),
        "notes.txt": NOTES,
        "empty.txt": b"",
        "a.txt": b"contents of a\n",
        "b.txt": b"contents of b\n",
        "special.txt": b"special\n",
    }
    for name, content in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(content)
    os.mkdir(os.path.join(root, "names"))
    for name, content in ((SPECIAL, b"special\n"), ("report;v2.pdf", b"report\n")):
        with open(os.path.join(root, "names", name), "wb") as f:
            f.write(content)
    return files


def upload(name, filename, content, content_type, **extra):
    u = {"name": name, "filename": filename, "size": len(content),
         "sha256": hashlib.sha256(content).hexdigest()}
    if len(content) <= 200 and all(32 <= c < 127 or c in (9, 10, 13) for c in content):
        u["content"] = content.decode()
    if content_type is not None:
        u["content_type"] = content_type
    u.update(extra)
    return u


def field(name, value):
    return {"name": name, "value": value}


def run(cmd, **kw):
    print("+", " ".join(cmd), file=sys.stderr)
    return subprocess.run(cmd, check=True, **kw)


def version(cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0].strip()


def curl_cases(url, inputs, files):
    at = lambda name: "@" + os.path.join(inputs, name)
    cases = {}
    cases["curl-fields"] = (
        ["-F", "name=Ada", "-F", "greeting=hello, world", "-F", "empty=",
         "-F", "note=<" + os.path.join(inputs, "notes.txt"), "-F", "utf8=Zürich ☃"],
        {"meant": "text fields, one of them empty, one read from a file with line breaks",
         "params": [field("name", "Ada"), field("greeting", "hello, world"), field("empty", ""),
                    field("note", NOTES.decode()), field("utf8", "Zürich ☃")],
         "uploads": []})
    cases["curl-files"] = (
        ["-F", "bin=" + at("data.bin"), "-F", "text=" + at("notes.txt"),
         "-F", "empty=" + at("empty.txt"), "-F", "typed=" + at("a.txt") + ";type=text/x-custom"],
        {"meant": "a binary file, a text file, an empty file and a file with its own type",
         "params": [field("bin", "data.bin"), field("text", "notes.txt"),
                    field("empty", "empty.txt"), field("typed", "a.txt")],
         "uploads": [upload("bin", "data.bin", files["data.bin"], "application/octet-stream"),
                     upload("text", "notes.txt", files["notes.txt"], "text/plain"),
                     upload("empty", "empty.txt", b"", "text/plain"),
                     upload("typed", "a.txt", files["a.txt"], "text/x-custom")]})
    wire = SPECIAL.replace('"', "%22")
    cases["curl-filenames"] = (
        ["-F", "f=" + at("special.txt") + ';filename="my \\"quoted\\" file ümlaut ☃.txt"',
         "-F", "g=" + at("special.txt") + ';filename="report;v2.pdf"',
         "-F", "h=" + at("special.txt") + ";filename=C:\\Users\\me\\a.txt"],
        {"meant": "files named with blanks, double quotes, non-ASCII letters, a ';', and a Windows path",
         "params": [field("f", wire), field("g", "report;v2.pdf"), field("h", "C:\\Users\\me\\a.txt")],
         "uploads": [upload("f", wire, b"special\n", "text/plain", meant_filename=SPECIAL),
                     upload("g", "report;v2.pdf", b"special\n", "application/pdf"),
                     upload("h", "C:\\Users\\me\\a.txt", b"special\n", "text/plain")],
         "notes": ['curl sends a \'"\' in a file name as %22; the library passes the name through as sent.',
                   "curl sends the back slashes of a file name unchanged."]})
    cases["curl-nested"] = (
        ["-F", "x=" + at("a.txt") + "," + os.path.join(inputs, "b.txt"), "-F", "after=end"],
        {"meant": "two files a.txt and b.txt under the one field x, then the field after",
         "params": [{"name": "x", "contains": [
                        'Content-Disposition: attachment; filename="a.txt"', "contents of a\n",
                        'Content-Disposition: attachment; filename="b.txt"', "contents of b\n"]},
                    field("after", "end")],
         "uploads": [],
         "notes": ["curl nests the files of -F x=@a,b in one multipart/mixed part without a file name; "
                   "the library reads that part as a plain field x whose value is the whole nested body "
                   "(its delimiters, part headers and both files' contents), "
                   "so no upload is made."]})
    client = " ".join(version(["curl", "--version"]).split()[:2])
    for name, (args, expected) in cases.items():
        run(["curl", "-sS", "--fail", "-o", "/dev/null"] + args + [url + name])
        expected["client"] = client
        yield name, expected


def node_cases(files):
    special = upload("f", SPECIAL.replace('"', "%22"), b"special\n", "text/plain", meant_filename=SPECIAL)
    return {
        "node-formdata": {
            "meant": "text fields (one with LF, CR LF and CR line breaks, one empty) and Blobs: binary, text, "
                     "one without a file name, one empty",
            "params": [field("name", "Ada"), field("multiline", "one\r\ntwo\r\nthree\r\nfour"),
                       field("utf8", "Zürich ☃"), field("empty", ""), field("data", "data.bin"),
                       field("text", "notes.txt"), field("anonymous", "blob"), field("nothing", "empty.txt")],
            "uploads": [upload("data", "data.bin", files["data.bin"], "application/octet-stream"),
                        upload("text", "notes.txt", files["notes.txt"], "text/plain"),
                        upload("anonymous", "blob", b"no name given\n", "application/octet-stream"),
                        upload("nothing", "empty.txt", b"", "application/octet-stream")],
            "notes": ["FormData turns every line break of a string value into CR LF; the value given was "
                      "'one\\ntwo\\r\\nthree\\rfour'.",
                      "A Blob appended without a file name is sent with the file name 'blob'."]},
        "node-filenames": {
            "meant": "files named with blanks, double quotes, non-ASCII letters and a ';', and a field name "
                     "with a double quote",
            "params": [field("f", special["filename"]), field("g", "report;v2.pdf"),
                       field("line%22name", "a field whose name has a quote")],
            "uploads": [special, upload("g", "report;v2.pdf", b"report\n", "application/pdf")],
            "notes": ["FormData sends a '\"' in a field or file name as %22; the library passes the names "
                      "through as sent."]},
    }


def chromium_cases(files):
    special = SPECIAL.replace('"', "%22")
    return {
        "chromium-form": {
            "meant": "text inputs, a textarea with line breaks, two of three checkboxes of one name, "
                     "a file input left empty, a file input with a file, the submit button",
            "params": [field("given", "Ada Lovelace"), field("city", "Zürich"),
                       field("comment", "first line\r\nsecond line\r\n\r\nlast line"),
                       field("color", "red"), field("color", "blue"), field("nothing", ""),
                       field("doc", "notes.txt"), field("send", "yes")],
            "uploads": [upload("nothing", "", b"", "application/octet-stream"),
                        upload("doc", "notes.txt", files["notes.txt"], "text/plain")],
            "notes": ["The textarea held 'first line\\nsecond line\\n\\nlast line'; browsers send its "
                      "line breaks as CR LF.",
                      "A file input left empty is sent as a file part with an empty file name and no "
                      "content: the library makes an upload of size 0 for it."]},
        "chromium-filenames": {
            "meant": "a text input and three files in one multiple file input: a name with blanks, double "
                     "quotes and non-ASCII letters, a name with a ';', and a binary file",
            "params": [field("label", "three files"), field("files", special),
                       field("files", "report;v2.pdf"), field("files", "data.bin")],
            "uploads": [upload("files", special, b"special\n", "text/plain", meant_filename=SPECIAL),
                        upload("files", "report;v2.pdf", b"report\n", "application/pdf"),
                        upload("files", "data.bin", files["data.bin"], "application/octet-stream")],
            "notes": ["Browsers send a '\"' in a file name as %22; the library passes the name through "
                      "as sent."]},
    }


def write_expected(out, name, expected):
    path = os.path.join(out, name + ".expected.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False, indent=2)
        f.write("\n")


def main():
    out, playwright = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    inputs = tempfile.mkdtemp(prefix="capture-inputs-")
    try:
        files = make_inputs(inputs)
        srv = server.start(out, os.path.join(HERE, "forms"))
        base = "http://127.0.0.1:%d" % srv.port
        for name, expected in curl_cases(base + "/capture/", inputs, files):
            write_expected(out, name, expected)

        client = run(["node", os.path.join(HERE, "node_fetch.mjs"), base, inputs],
                     capture_output=True, text=True).stdout.strip()
        for name, expected in node_cases(files).items():
            expected["client"] = client
            write_expected(out, name, expected)

        run(["node", os.path.join(HERE, "chromium.mjs"), playwright, base, inputs])
        client = version(["sh", "-c", "chromium --version || chromium-browser --version"])
        for name, expected in chromium_cases(files).items():
            if not srv.wait_for(name, 10):
                sys.exit("no capture arrived for " + name)
            expected["client"] = client
            write_expected(out, name, expected)
        srv.shutdown()
    finally:
        shutil.rmtree(inputs)


if __name__ == "__main__":
    main()
