// tolva: the library at a shell.  Each subcommand is one function, listed in
// kCommands; "tolva parse" feeds one raw HTTP request to the library's parse
// and prints what the library made of it as one JSON document; "tolva cookie"
// and "tolva expires" print a Set-Cookie value and an expiry date.
#include <fcntl.h>
#include <getopt.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/http_message.h"
#include "tolva/tolva_host.h"
#include "json_writer.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"

#ifndef TOLVA_VERSION
#define TOLVA_VERSION "unknown"
#endif

namespace
{

// Exit statuses shared by every subcommand.
enum : int {
    kExitOk = 0,      // the library's result was success
    kExitFailed = 1,  // the library answered an HTTP status or -1
    kExitUsage = 2,   // bad command line, input that is not HTTP, or I/O failure
};

// One line on stderr, "tolva COMMAND: message", and the usage exit status.
int fail(const char *command, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(const char *command, const char *fmt, ...)
{
    fprintf(stderr, "tolva %s: ", command);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    return kExitUsage;
}

// Writes the document and its newline; a failed write is the usage status.
int print_document(const char *command, const JsonWriter &json)
{
    const std::string &text = json.text();
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        return fail(command, "cannot write the output: %s", strerror(errno));
    return kExitOk;
}

// Reads the whole of a whole number in [low, high].
bool parse_int(const char *text, long low, long high, long &value)
{
    errno = 0;
    char *end = nullptr;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// The options' parser says what was wrong in the words of the command line.
const char *option_name(const option *options, int val)
{
    for (; options->name != nullptr; ++options) {
        if (options->val == val) return options->name;
    }
    return "?";
}

// Runs getopt_long over a subcommand's arguments (argv[0] is its name).
// handle(c, optarg) returns -1 to go on, or an exit status.  On success
// *operands is the index of the first operand.
template <typename Handle>
int scan_options(const char *command, int argc, char **argv, const option *options, Handle handle, int *operands)
{
    opterr = 0;  // our own one-line messages
    optind = 0;  // glibc: start afresh
    for (;;) {
        int c = getopt_long(argc, argv, ":h", options, nullptr);
        if (c == -1) break;
        if (c == '?') {
            if (optopt != 0) return fail(command, "unknown option '-%c' (see 'tolva %s --help')", optopt, command);
            return fail(command, "unknown option '%s' (see 'tolva %s --help')", argv[optind - 1], command);
        }
        if (c == ':') return fail(command, "option '--%s' needs a value", option_name(options, optopt));
        int rc = handle(c, optarg);
        if (rc >= 0) return rc;
    }
    *operands = optind;
    return -1;
}

// The request of a subcommand: a pool, the raw request read from a file or
// standard input, and the log lines of everything done with it.
struct loaded_request {
    pool *p = nullptr;
    int fd = -1;
    request_rec *r = nullptr;
    std::vector<std::string> log;

    loaded_request() = default;
    loaded_request(const loaded_request &) = delete;
    loaded_request &operator=(const loaded_request &) = delete;
    ~loaded_request()
    {
        if (p != nullptr) tolva_pool_destroy(p);
        if (fd > STDIN_FILENO) close(fd);
    }
};

void collect_log(void *data, const char *, int, int, const char *message)
{
    static_cast<loaded_request *>(data)->log.emplace_back(message);
}

// Reads FILE ("-": standard input) as one HTTP request; -1 when it is in
// place, else the exit status after a one-line message.
int load_request(const char *command, const char *file, const char *script_name, loaded_request &loaded)
{
    bool from_stdin = strcmp(file, "-") == 0;
    const char *shown = from_stdin ? "standard input" : file;
    loaded.fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
    if (loaded.fd < 0) return fail(command, "cannot open '%s': %s", file, strerror(errno));
    loaded.p = tolva_pool_create();
    const char *error = nullptr;
    loaded.r = tolva_http_message_read(loaded.p, loaded.fd, script_name, &error);
    if (loaded.r == nullptr) return fail(command, "%s: %s", shown, error);
    tolva_request_log_to(loaded.r, collect_log, &loaded);
    return -1;
}

/* ---------------------------------------------------------------------------
 * tolva parse
 * ------------------------------------------------------------------------- */

// What the tool learns of one upload besides its record: the SHA-256 of
// its content, with --hook the chunks it came in, and where it was saved.
struct upload_seen {
    TiberaUpload *upload = nullptr;
    int position = 0;  // 1 for the first upload of the chain
    sha256_ctx sha;
    long chunks = 0;
    int max_chunk = 0;
    std::string saved;  // its name in the --save-uploads directory, or empty
    int save_fd = -1;
    bool save_failed = false;
};

// One parse run: the upload options, and what was seen of the uploads.
struct parse_run {
    bool hook = false;
    const char *save_dir = nullptr;
    TiberaRequest *req = nullptr;
    std::vector<upload_seen> uploads;   // in chain order
    TiberaUpload *last_seen = nullptr;  // the record of uploads.back()
    std::vector<std::string> errors;    // the tool's own, printed on stderr
};

// The client's file name as a name that cannot leave the save directory:
// its last path component (old browsers send whole paths, Windows ones
// with '\'), every byte outside [A-Za-z0-9._-] replaced by '_', no leading
// dot, never empty, and at most 200 bytes so that a prefix still fits.
std::string safe_file_name(const char *client_name)
{
    std::string name = client_name != nullptr ? client_name : "";
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (char &c : name) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (!safe) c = '_';
    }
    if (name.size() > 200) name.erase(0, name.size() - 200);  // keeps the extension
    if (!name.empty() && name[0] == '.') name[0] = '_';
    if (name.empty()) name = "upload";
    return name;
}

// Creates the save file of an upload, "N-name", or "N-name-K.ext" when that
// exists already: never an existing file (O_EXCL).  The descriptor, or -1
// with an entry in errors.
int create_saved(parse_run &run, upload_seen &seen)
{
    std::string name = safe_file_name(seen.upload->filename);
    size_t dot = name.find_last_of('.');
    std::string stem = std::to_string(seen.position) + "-" + (dot == std::string::npos ? name : name.substr(0, dot));
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string candidate = attempt == 1 ? stem + ext : stem + "-" + std::to_string(attempt) + ext;
        std::string path = std::string(run.save_dir) + "/" + candidate;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            seen.saved = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            run.errors.push_back("cannot create '" + path + "': " + strerror(errno));
            return -1;
        }
    }
    run.errors.push_back("no free name for '" + stem + ext + "' in '" + run.save_dir + "'");
    return -1;
}

bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void save_chunk(parse_run &run, upload_seen &seen, const char *data, size_t length)
{
    if (seen.save_fd < 0 || seen.save_failed) return;
    if (!write_all(seen.save_fd, data, length)) {
        seen.save_failed = true;
        run.errors.push_back("cannot write '" + seen.saved + "': " + strerror(errno));
    }
}

// Ends a save: closes it, and removes a copy that did not get all of its
// content, so that no part-written file is left.
void finish_saved(parse_run &run, upload_seen &seen)
{
    if (seen.save_fd < 0) return;
    if (close(seen.save_fd) != 0 && !seen.save_failed) {
        seen.save_failed = true;
        run.errors.push_back("cannot write '" + seen.saved + "': " + strerror(errno));
    }
    seen.save_fd = -1;
    if (seen.save_failed) {
        unlink((std::string(run.save_dir) + "/" + seen.saved).c_str());
        seen.saved.clear();
    }
}

// The entry of upload, made (with the entries of any records before it, such
// as empty files, which bring no hook call) when the tool first meets it.
// The chain only grows at its end, so the walk costs linear time in all.
upload_seen &seen_upload(parse_run &run, TiberaUpload *upload)
{
    if (run.last_seen == upload) return run.uploads.back();
    for (TiberaUpload *u = run.last_seen ? run.last_seen->next : run.req->upload; u != nullptr; u = u->next) {
        // Once a later record appears, the one before has all its content.
        if (!run.uploads.empty()) finish_saved(run, run.uploads.back());
        upload_seen seen;
        seen.upload = u;
        seen.position = static_cast<int>(run.uploads.size()) + 1;
        sha256_init(&seen.sha);
        // A parse that stopped for a temporary file leaves a last record
        // without name, file or headers; it is reported but never saved.
        if (run.save_dir != nullptr && u->name != nullptr) {
            seen.save_fd = create_saved(run, seen);
            seen.save_failed = seen.save_fd < 0;
        }
        run.uploads.push_back(seen);
        run.last_seen = u;
        if (u == upload) break;
    }
    return run.uploads.back();
}

// The --hook upload hook: hashes (and saves) each chunk as it comes.  A save
// that fails refuses the chunk, so the parse fails with 500.
int hook_chunk(void *hook_data, const char *data, int length, TiberaUpload *upload)
{
    auto &run = *static_cast<parse_run *>(hook_data);
    upload_seen &seen = seen_upload(run, upload);
    ++seen.chunks;
    if (length > seen.max_chunk) seen.max_chunk = length;
    sha256_update(&seen.sha, static_cast<size_t>(length), reinterpret_cast<const uint8_t *>(data));
    save_chunk(run, seen, data, static_cast<size_t>(length));
    return seen.save_failed ? -1 : length;
}

// After the parse: every record of the chain gets its entry; a temporary
// file is read for its hash (and copied when saving) and left at its start,
// where the library leaves it for a module; every save is closed.
void collect_uploads(parse_run &run)
{
    for (TiberaUpload *u = run.req->upload; u != nullptr; u = u->next) {
        upload_seen &seen = seen_upload(run, u);
        if (run.hook || u->fp == nullptr) continue;
        char buf[65536];
        size_t n;
        if (fseek(u->fp, 0, SEEK_SET) != 0)
            run.errors.push_back("cannot read a temporary file: " + std::string(strerror(errno)));
        while ((n = fread(buf, 1, sizeof buf, u->fp)) > 0) {
            sha256_update(&seen.sha, n, reinterpret_cast<const uint8_t *>(buf));
            save_chunk(run, seen, buf, n);
        }
        if (ferror(u->fp)) run.errors.push_back("cannot read a temporary file: " + std::string(strerror(errno)));
        fseek(u->fp, 0, SEEK_SET);
    }
    if (!run.uploads.empty()) finish_saved(run, run.uploads.back());
}

// What the fields of the parse's document are written from.
struct parse_result {
    TiberaRequest *req;
    const std::vector<std::string> *log;
    const parse_run *run;
};

int add_param(void *data, const char *key, const char *val)
{
    auto *json = static_cast<JsonWriter *>(data);
    json->begin_array();
    json->string(key);
    json->string(val);
    json->end_array();
    return 1;
}

void field_status(JsonWriter &json, const parse_result &result)
{
    json.number(result.req->status);
}

void field_params(JsonWriter &json, const parse_result &result)
{
    json.begin_array();
    tb_table_do(add_param, &json, result.req->parms, static_cast<const char *>(nullptr));
    json.end_array();
}

std::string hex_digest(sha256_ctx sha)
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&sha, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : digest) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

void field_uploads(JsonWriter &json, const parse_result &result)
{
    const parse_run &run = *result.run;
    json.begin_array();
    for (const upload_seen &seen : run.uploads) {
        const TiberaUpload *u = seen.upload;
        json.begin_object();
        json.key("name");
        json.string_or_null(u->name);
        json.key("filename");
        json.string_or_null(u->filename);
        json.key("size");
        json.number(u->size);
        json.key("sha256");
        if (run.hook || u->fp != nullptr)
            json.string(hex_digest(seen.sha));
        else
            json.null();
        json.key("headers");
        json.begin_array();
        if (u->info != nullptr) tb_table_do(add_param, &json, u->info, static_cast<const char *>(nullptr));
        json.end_array();
        if (run.hook) {
            json.key("chunks");
            json.number(seen.chunks);
            json.key("max_chunk");
            json.number(seen.max_chunk);
        }
        if (run.save_dir != nullptr) {
            json.key("saved");
            if (seen.saved.empty())
                json.null();
            else
                json.string(seen.saved);
        }
        json.end_object();
    }
    json.end_array();
}

// The request's "Cookie" header as the library reads it, in jar order.
void field_cookies(JsonWriter &json, const parse_result &result)
{
    TiberaCookieJar *jar = TiberaCookie_parse(result.req->r, nullptr);
    auto **cookies = reinterpret_cast<TiberaCookie **>(jar->elts);
    json.begin_array();
    for (int i = 0; i < jar->nelts; ++i) {
        json.begin_object();
        json.key("name");
        json.string_or_null(cookies[i]->name);
        json.key("values");
        json.begin_array();
        auto **values = reinterpret_cast<char **>(cookies[i]->values->elts);
        for (int j = 0; j < cookies[i]->values->nelts; ++j) json.string(values[j]);
        json.end_array();
        json.end_object();
    }
    json.end_array();
}

void field_log(JsonWriter &json, const parse_result &result)
{
    json.begin_array();
    for (const std::string &line : *result.log) json.string(line);
    json.end_array();
}

struct parse_field {
    const char *name;
    void (*write)(JsonWriter &json, const parse_result &result);
};

// The document's fields in their order; "log" stays last.
constexpr parse_field kParseFields[] = {
    {"status", field_status},   {"params", field_params}, {"uploads", field_uploads},
    {"cookies", field_cookies}, {"log", field_log},
};

constexpr const char kParseHelp[] =
    "usage: tolva parse [--post-max N] [--script-name PATH] [--disable-uploads]\n"
    "                   [--temp-dir DIR] [--hook] [--save-uploads DIR] FILE\n"
    "\n"
    "Reads one raw HTTP/1.1 request (request line, headers, empty line, body)\n"
    "from FILE, or from standard input when FILE is '-', runs the library's\n"
    "parse on it and prints one JSON document:\n"
    "  {\"status\": 0, \"params\": [[\"name\", \"value\"], ...],\n"
    "   \"uploads\": [{\"name\": \"f\", \"filename\": \"x.txt\", \"size\": 5,\n"
    "                \"sha256\": \"<hex>\", \"headers\": [[\"Content-Type\", \"text/plain\"], ...]}],\n"
    "   \"cookies\": [{\"name\": \"a\", \"values\": [\"1\"]}, ...], \"log\": [\"...\"]}\n"
    "Uploads come in the order of the body's file parts.  The cookies are those\n"
    "of the request's first \"Cookie\" header, in order.\n"
    "Bytes that are not UTF-8 are written as \\u00NN.\n"
    "\n"
    "  --post-max N        largest body to read, in bytes; 0 or below: no limit\n"
    "  --script-name PATH  the part of the request path that names the script;\n"
    "                      the rest of the path is the request's path_info\n"
    "  --disable-uploads   refuse file parts (the parse answers 403)\n"
    "  --temp-dir DIR      make the uploads' temporary files in DIR\n"
    "  --hook              take file content through an upload hook instead of\n"
    "                      temporary files; each upload gains \"chunks\" (calls\n"
    "                      of the hook) and \"max_chunk\" (its largest chunk)\n"
    "  --save-uploads DIR  copy each uploaded file into DIR as N-NAME: N its\n"
    "                      place among the uploads, NAME the client's file name\n"
    "                      without any path, each byte outside [A-Za-z0-9._-]\n"
    "                      made '_'; an existing file is never overwritten (a\n"
    "                      suffix -2, -3, ... is added); reported as \"saved\"\n"
    "\n"
    "Exit status: 0 when status is 0, 1 when it is an HTTP status or -1,\n"
    "2 for a usage error, input that is not an HTTP request, or an upload that\n"
    "could not be saved (its \"saved\" is null, and stderr says why).\n";

int cmd_parse(int argc, char **argv)
{
    constexpr const char *kCommand = "parse";
    static const option kOptions[] = {
        {"post-max", required_argument, nullptr, 'm'},
        {"script-name", required_argument, nullptr, 's'},
        {"disable-uploads", no_argument, nullptr, 'd'},
        {"temp-dir", required_argument, nullptr, 't'},
        {"hook", no_argument, nullptr, 'k'},
        {"save-uploads", required_argument, nullptr, 'u'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    long post_max = -1;
    const char *script_name = nullptr;
    bool disable_uploads = false;
    const char *temp_dir = nullptr;
    parse_run run;
    auto handle = [&](int c, const char *value) -> int {
        switch (c) {
            case 'd':
                disable_uploads = true;
                return -1;
            case 't':
                temp_dir = value;
                return -1;
            case 'k':
                run.hook = true;
                return -1;
            case 'u':
                run.save_dir = value;
                return -1;
            case 'm':
                if (!parse_int(value, INT_MIN, INT_MAX, post_max))
                    return fail(kCommand, "--post-max wants a whole number of bytes, not '%s'", value);
                return -1;
            case 's':
                script_name = value;
                return -1;
            case 'h':
                fputs(kParseHelp, stdout);
                return kExitOk;
            default:
                return fail(kCommand, "unexpected option");
        }
    };
    int operands = 0;
    int rc = scan_options(kCommand, argc, argv, kOptions, handle, &operands);
    if (rc >= 0) return rc;
    if (operands == argc) return fail(kCommand, "no FILE given (a file, or - for standard input)");
    if (argc - operands > 1) return fail(kCommand, "one FILE only, got '%s' as well", argv[operands + 1]);

    loaded_request loaded;
    rc = load_request(kCommand, argv[operands], script_name, loaded);
    if (rc >= 0) return rc;

    if (run.save_dir != nullptr) {
        struct stat st;
        if (stat(run.save_dir, &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(kCommand, "--save-uploads wants a directory, not '%s'", run.save_dir);
    }

    TiberaRequest *req = TiberaRequest_new(loaded.r);
    req->post_max = static_cast<int>(post_max);
    req->disable_uploads = disable_uploads ? 1 : 0;
    if (temp_dir != nullptr) req->temp_dir = tb_pstrdup(loaded.p, temp_dir);
    run.req = req;
    if (run.hook) {
        req->upload_hook = hook_chunk;
        req->hook_data = &run;
    }
    // The parse-once rule, as a lookup applies it.
    if (!req->parsed) req->status = TiberaRequest___parse(req);
    collect_uploads(run);

    parse_result result{req, &loaded.log, &run};
    JsonWriter json;
    json.begin_object();
    for (const parse_field &field : kParseFields) {
        json.key(field.name);
        field.write(json, result);
    }
    json.end_object();
    rc = print_document(kCommand, json);
    if (rc != kExitOk) return rc;
    for (const std::string &error : run.errors) fprintf(stderr, "tolva %s: %s\n", kCommand, error.c_str());
    if (!run.errors.empty()) return kExitUsage;
    return req->status == 0 ? kExitOk : kExitFailed;
}

/* ---------------------------------------------------------------------------
 * tolva cookie and tolva expires
 * ------------------------------------------------------------------------- */

// Their operands begin with '-' ("-name", "-1d"), which getopt would take for
// options, so these two read their own: only arguments beginning "--" are
// options, "--" ends them, and anything else is an operand.
struct long_option {
    const char *name;  // without its "--"
    bool takes_value;
};

// Reads the option at argv[*at]: -1 to go on with *at moved past it (and its
// value), else an exit status.  handle(name, value) returns -1 or a status.
template <typename Handle>
int take_long_option(const char *command, int argc, char **argv, int *at, const long_option *options, Handle handle)
{
    const char *arg = argv[*at] + 2;
    const char *equals = strchr(arg, '=');
    size_t length = equals ? static_cast<size_t>(equals - arg) : strlen(arg);
    for (const long_option *o = options; o->name != nullptr; ++o) {
        if (strlen(o->name) != length || strncmp(o->name, arg, length) != 0) continue;
        const char *value = nullptr;
        if (o->takes_value) {
            if (equals) {
                value = equals + 1;
            } else if (*at + 1 < argc) {
                value = argv[++*at];
            } else {
                return fail(command, "option '--%s' needs a value", o->name);
            }
        } else if (equals) {
            return fail(command, "option '--%s' takes no value", o->name);
        }
        ++*at;
        return handle(o->name, value);
    }
    return fail(command, "unknown option '%s' (see 'tolva %s --help')", argv[*at], command);
}

// A request of its own for a command that needs no raw request.
struct made_request {
    pool *p = tolva_pool_create();
    std::vector<std::string> log;
    request_rec *r = nullptr;

    made_request(const char *target, const char *path_info)
    {
        r = tolva_request_new(p, "GET", target, path_info);
        tolva_request_log_to(
            r,
            [](void *data, const char *, int, int, const char *message) {
                static_cast<made_request *>(data)->log.emplace_back(message);
            },
            this);
    }
    made_request(const made_request &) = delete;
    made_request &operator=(const made_request &) = delete;
    ~made_request() { tolva_pool_destroy(p); }
};

// Writes text and a newline; a failed write is the usage status.
int print_line(const char *command, const char *text)
{
    if (fputs(text, stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        return fail(command, "cannot write the output: %s", strerror(errno));
    return kExitOk;
}

constexpr const char kCookieHelp[] =
    "usage: tolva cookie [--uri PATH] [--path-info P] KEY VALUE ...\n"
    "\n"
    "Builds a cookie from KEY VALUE pairs, as a module would with\n"
    "TiberaCookie_new, and prints its Set-Cookie value alone (what follows\n"
    "'Set-Cookie: '), or an empty line for a cookie without a name.  The keys\n"
    "are those of TiberaCookie_attr: -name, -value (once per value), -domain,\n"
    "-path, -expires ('+1d', 'now' or a date text) and -secure (on, off, 0).\n"
    "\n"
    "  --uri PATH       the request target (default '/'); the default path of\n"
    "                   the cookie is the directory of its script\n"
    "  --path-info P    the trailing part of the path that does not name the script\n"
    "\n"
    "Options come before the pairs.  Example:\n"
    "  tolva cookie -name id -value 1 -expires +1d -secure on\n"
    "\n"
    "Exit status: 0, 1 when the library skipped a key that selects nothing\n"
    "(its log line goes to stderr), 2 for a usage error.\n";

int cmd_cookie(int argc, char **argv)
{
    constexpr const char *kCommand = "cookie";
    static const long_option kOptions[] = {{"uri", true}, {"path-info", true}, {"help", false}, {nullptr, false}};
    const char *uri = "/";
    const char *path_info = nullptr;
    bool help = false;
    auto handle = [&](const char *name, const char *value) -> int {
        if (strcmp(name, "uri") == 0) uri = value;
        if (strcmp(name, "path-info") == 0) path_info = value;
        if (strcmp(name, "help") == 0) help = true;
        return -1;
    };
    int at = 1;
    while (at < argc && strncmp(argv[at], "--", 2) == 0) {
        if (argv[at][2] == '\0') {
            ++at;
            break;
        }
        int rc = take_long_option(kCommand, argc, argv, &at, kOptions, handle);
        if (rc >= 0) return rc;
    }
    if (help) {
        fputs(kCookieHelp, stdout);
        return kExitOk;
    }
    if ((argc - at) % 2 != 0) return fail(kCommand, "key '%s' has no value", argv[argc - 1]);

    made_request made(uri, path_info);
    // TiberaCookie_new takes its pairs as arguments, so for pairs known only
    // at run time it makes the cookie and each pair goes through the same
    // accessor that it calls for its own.
    TiberaCookie *cookie = TiberaCookie_new(made.r, static_cast<char *>(nullptr));
    for (; at < argc; at += 2) TiberaCookie_attr(cookie, argv[at], argv[at + 1]);
    for (const std::string &line : made.log) fprintf(stderr, "tolva %s: %s\n", kCommand, line.c_str());
    int rc = print_line(kCommand, TiberaCookie_as_string(cookie));
    if (rc != kExitOk) return rc;
    return made.log.empty() ? kExitOk : kExitFailed;
}

constexpr const char kExpiresHelp[] =
    "usage: tolva expires EXPR [--cookie]\n"
    "\n"
    "Prints the date of the expiry expression EXPR as TiberaUtil_expires gives\n"
    "it: 'now', or '+' or '-', a count and a unit (s, m, h, d, M for 30 days,\n"
    "y for 365 days), such as '+1d' or '-3h'.  Text that is no expression is\n"
    "printed as it is.\n"
    "\n"
    "  --cookie   the cookie form ('Mon, 10-Sep-2001 01:46:40 GMT') in place of\n"
    "             the HTTP form ('Mon, 10 Sep 2001 01:46:40 GMT')\n"
    "\n"
    "Write '--' before an EXPR that begins with '--'.\n"
    "Exit status: 0, or 2 for a usage error.\n";

int cmd_expires(int argc, char **argv)
{
    constexpr const char *kCommand = "expires";
    static const long_option kOptions[] = {{"cookie", false}, {"help", false}, {nullptr, false}};
    bool cookie_form = false;
    bool help = false;
    auto handle = [&](const char *name, const char *) -> int {
        if (strcmp(name, "cookie") == 0) cookie_form = true;
        if (strcmp(name, "help") == 0) help = true;
        return -1;
    };
    std::vector<char *> operands;
    bool options_done = false;
    for (int at = 1; at < argc;) {
        if (!options_done && strcmp(argv[at], "--") == 0) {
            options_done = true;
            ++at;
        } else if (!options_done && strncmp(argv[at], "--", 2) == 0) {
            int rc = take_long_option(kCommand, argc, argv, &at, kOptions, handle);
            if (rc >= 0) return rc;
        } else {
            operands.push_back(argv[at++]);
        }
    }
    if (help) {
        fputs(kExpiresHelp, stdout);
        return kExitOk;
    }
    if (operands.empty()) return fail(kCommand, "no EXPR given (such as +1d)");
    if (operands.size() > 1) return fail(kCommand, "one EXPR only, got '%s' as well", operands[1]);

    made_request made("/", nullptr);
    return print_line(kCommand, TiberaUtil_expires(made.p, operands[0], cookie_form ? 2 : 1));
}

/* ---------------------------------------------------------------------------
 * The command table
 * ------------------------------------------------------------------------- */

struct command {
    const char *name;
    const char *summary;  // one line for "tolva --help"
    const char *help;     // "tolva NAME --help"
    int (*run)(int argc, char **argv);
};

constexpr command kCommands[] = {
    {"parse", "parse a raw HTTP request and print its parameters as JSON", kParseHelp, cmd_parse},
    {"cookie", "build a cookie from KEY VALUE pairs and print its Set-Cookie value", kCookieHelp, cmd_cookie},
    {"expires", "print the date of an expiry expression such as +1d", kExpiresHelp, cmd_expires},
};

void print_usage(FILE *out)
{
    fputs(
        "usage: tolva COMMAND [OPTIONS] [ARGS]\n"
        "\n"
        "Runs the tolva request library on requests given at the shell.\n"
        "\n"
        "Commands:\n",
        out);
    for (const command &c : kCommands) fprintf(out, "  %-10s %s\n", c.name, c.summary);
    fputs(
        "\n"
        "'tolva COMMAND --help' describes a command; 'tolva --version' prints the version.\n",
        out);
}

const command *find_command(const char *name)
{
    for (const command &c : kCommands) {
        if (strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_usage(stderr);
        return kExitUsage;
    }
    const char *name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
        if (strcmp(name, "help") == 0 && argc > 2) {
            if (const command *c = find_command(argv[2])) {
                fputs(c->help, stdout);
                return kExitOk;
            }
            fprintf(stderr, "tolva: unknown command '%s'\n\n", argv[2]);
            print_usage(stderr);
            return kExitUsage;
        }
        print_usage(stdout);
        return kExitOk;
    }
    if (strcmp(name, "--version") == 0) {
        printf("tolva %s\n", TOLVA_VERSION);
        return kExitOk;
    }
    if (const command *c = find_command(name)) return c->run(argc - 1, argv + 1);
    fprintf(stderr, "tolva: unknown command '%s'\n\n", name);
    print_usage(stderr);
    return kExitUsage;
}
