// tolva parse: feeds one raw HTTP request to the library's parse and prints
// what the library made of it as one JSON document.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adapters/http_message.h"
#include "command.h"
#include "json_writer.h"
#include "lib/tolva_bytes.h"
#include "options.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"
#include "upload_store.h"

namespace
{

constexpr const char *kCommand = "parse";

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

/* ---------------------------------------------------------------------------
 * The request
 * ------------------------------------------------------------------------- */

// A pool, the raw request read from a file or standard input, and the log
// lines of everything done with it.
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
int load_request(const char *file, const char *script_name, loaded_request &loaded)
{
    bool from_stdin = strcmp(file, "-") == 0;
    const char *shown = from_stdin ? "standard input" : file;
    loaded.fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
    if (loaded.fd < 0) return fail(kCommand, "cannot open '%s': %s", file, strerror(errno));
    loaded.p = tolva_pool_create();
    const char *error = nullptr;
    loaded.r = tolva_http_message_read(loaded.p, loaded.fd, script_name, &error);
    if (loaded.r == nullptr) return fail(kCommand, "%s: %s", shown, error);
    tolva_request_log_to(loaded.r, collect_log, &loaded);
    return -1;
}

/* ---------------------------------------------------------------------------
 * The uploads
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
    UploadStore *store = nullptr;  // with --save-uploads
    TiberaRequest *req = nullptr;
    std::vector<upload_seen> uploads;   // in chain order
    TiberaUpload *last_seen = nullptr;  // the record of uploads.back()
    std::vector<std::string> errors;    // the tool's own, printed on stderr
};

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
        run.store->remove(seen.saved);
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
        if (run.store != nullptr && u->name != nullptr) {
            std::string error;
            seen.save_fd = run.store->create(seen.position, u->filename, &seen.saved, &error);
            seen.save_failed = seen.save_fd < 0;
            if (seen.save_failed) run.errors.push_back(error);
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

/* ---------------------------------------------------------------------------
 * The document
 * ------------------------------------------------------------------------- */

// What the fields of the document are written from.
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
    std::string hex;
    for (uint8_t byte : digest) {
        hex += tolva::kHexLower[byte >> 4];
        hex += tolva::kHexLower[byte & 15];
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
        if (run.store != nullptr) {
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

// Writes the document and its newline; a failed write is the usage status.
int print_document(const parse_result &result)
{
    JsonWriter json;
    json.begin_object();
    for (const parse_field &field : kParseFields) {
        json.key(field.name);
        field.write(json, result);
    }
    json.end_object();
    const std::string &text = json.text();
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        return fail(kCommand, "cannot write the output: %s", strerror(errno));
    return kExitOk;
}

/* ---------------------------------------------------------------------------
 * The command line
 * ------------------------------------------------------------------------- */

// What the command line asks for.
struct parse_settings {
    long post_max = -1;
    const char *script_name = nullptr;
    bool disable_uploads = false;
    const char *temp_dir = nullptr;
    bool hook = false;
    const char *save_dir = nullptr;
    const char *file = nullptr;
};

// Reads the options and the one FILE: -1 to go on, else the exit status.
int read_command_line(int argc, char **argv, parse_settings &settings)
{
    static const command_option kOptions[] = {
        {"post-max", true, 0}, {"script-name", true, 0},  {"disable-uploads", false, 0}, {"temp-dir", true, 0},
        {"hook", false, 0},    {"save-uploads", true, 0}, {"help", false, 'h'},          {nullptr, false, 0},
    };
    // Read as getopt_long read them, so that every command line that worked still does.
    constexpr option_rules kRules{option_style::getopt, false};
    auto handle = [&settings](const char *name, const char *value) -> int {
        if (strcmp(name, "post-max") == 0 && !parse_int(value, INT_MIN, INT_MAX, settings.post_max))
            return fail(kCommand, "--post-max wants a whole number of bytes, not '%s'", value);
        if (strcmp(name, "script-name") == 0) settings.script_name = value;
        if (strcmp(name, "disable-uploads") == 0) settings.disable_uploads = true;
        if (strcmp(name, "temp-dir") == 0) settings.temp_dir = value;
        if (strcmp(name, "hook") == 0) settings.hook = true;
        if (strcmp(name, "save-uploads") == 0) settings.save_dir = value;
        if (strcmp(name, "help") == 0) {
            fputs(kParseHelp, stdout);
            return kExitOk;
        }
        return -1;
    };
    std::vector<char *> operands;
    int rc = scan_options(kCommand, argc, argv, kOptions, kRules, handle, operands);
    if (rc >= 0) return rc;
    if (operands.empty()) return fail(kCommand, "no FILE given (a file, or - for standard input)");
    if (operands.size() > 1) return fail(kCommand, "one FILE only, got '%s' as well", operands[1]);
    settings.file = operands[0];
    return -1;
}

// The library's request over the loaded one, with the settings that a
// module writes before its first lookup.
TiberaRequest *make_tibera_request(const loaded_request &loaded, const parse_settings &settings, parse_run &run)
{
    TiberaRequest *req = TiberaRequest_new(loaded.r);
    req->post_max = static_cast<int>(settings.post_max);
    req->disable_uploads = settings.disable_uploads ? 1 : 0;
    if (settings.temp_dir != nullptr) req->temp_dir = tb_pstrdup(loaded.p, settings.temp_dir);
    if (run.hook) {
        req->upload_hook = hook_chunk;
        req->hook_data = &run;
    }
    run.req = req;
    return req;
}

}  // namespace

const char kParseHelp[] =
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
    parse_settings settings;
    int rc = read_command_line(argc, argv, settings);
    if (rc >= 0) return rc;
    loaded_request loaded;
    rc = load_request(settings.file, settings.script_name, loaded);
    if (rc >= 0) return rc;
    std::optional<UploadStore> store;
    if (settings.save_dir != nullptr) {
        store.emplace(settings.save_dir);
        if (!store->is_open()) return fail(kCommand, "--save-uploads wants a directory, not '%s'", settings.save_dir);
    }

    parse_run run;
    run.hook = settings.hook;
    run.store = store ? &*store : nullptr;
    TiberaRequest *req = make_tibera_request(loaded, settings, run);
    // The parse-once rule, as a lookup applies it.
    if (!req->parsed) req->status = TiberaRequest___parse(req);
    collect_uploads(run);

    rc = print_document(parse_result{req, &loaded.log, &run});
    if (rc != kExitOk) return rc;
    for (const std::string &error : run.errors) fprintf(stderr, "tolva %s: %s\n", kCommand, error.c_str());
    if (!run.errors.empty()) return kExitUsage;
    return req->status == 0 ? kExitOk : kExitFailed;
}
