// The JSON document of what the library makes of one request.
#include "echo_document.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "json_writer.h"
#include "request_log.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tolva_host.h"
#include "tolva_bytes.h"
#include "tolva_sha256_hex.h"
#include "tolva_write.h"

namespace
{

// How much of each upload's content the result keeps as it is.
constexpr size_t kFirstBytes = 32;

// What the tool learns of one upload besides its record: the SHA-256 of
// its content, with --hook the chunks it came in, and where it was saved.
struct upload_seen {
    TiberaUpload *upload = nullptr;
    int position = 0;  // 1 for the first upload of the chain
    sha256_ctx sha;
    std::string first_bytes;  // the first kFirstBytes bytes of the content
    bool unreadable = false;  // its temporary file failed to be written
    long chunks = 0;
    int max_chunk = 0;
    std::string saved;  // its name in the --save-uploads directory, or empty
    int save_fd = -1;
    bool save_failed = false;
};

// Writes with hash_while_writing go to the file in blocks of this size: the
// hook's chunks are a few KiB each.
constexpr size_t kWriteBlock = 1024 * 1024;

// One parse run: the upload options, and what was seen of the uploads.
struct parse_run {
    bool hook = false;
    bool to_files = false;         // hash_while_writing
    std::string block;             // with to_files: what the file has still to take
    size_t writing = 0;            // whose bytes the block holds: its position, or 0
    UploadStore *store = nullptr;  // where uploads are saved, or null
    TiberaRequest *req = nullptr;
    std::vector<upload_seen> uploads;   // in chain order
    TiberaUpload *last_seen = nullptr;  // the record of uploads.back()
    std::vector<std::string> errors;    // the tool's own
    std::vector<std::string> log;       // the request's log lines
};

void save_chunk(parse_run &run, upload_seen &seen, const char *data, size_t length)
{
    if (seen.save_fd < 0 || seen.save_failed) return;
    if (!tolva::write_all(seen.save_fd, data, length)) {
        seen.save_failed = true;
        run.errors.push_back("cannot write '" + seen.saved + "': " + strerror(errno));
    }
}

// Hashes a piece of an upload's content, keeps its first bytes and saves it.
void take_chunk(parse_run &run, upload_seen &seen, const char *data, size_t length)
{
    sha256_update(&seen.sha, length, reinterpret_cast<const uint8_t *>(data));
    if (seen.first_bytes.size() < kFirstBytes)
        seen.first_bytes.append(data, std::min(length, kFirstBytes - seen.first_bytes.size()));
    save_chunk(run, seen, data, length);
}

// With to_files: writes the block to its upload's temporary file and sets
// the file at its start once it has all of its content.  false when the file
// took less (the upload is then unreadable, and the tool's errors say why).
bool flush_block(parse_run &run)
{
    if (run.writing == 0) return true;
    upload_seen *seen = &run.uploads[run.writing - 1];
    run.writing = 0;
    TiberaUpload *u = seen->upload;
    const bool whole = tolva::write_all(fileno(u->fp), run.block.data(), run.block.size());
    run.block.clear();
    if (whole) return true;
    seen->unreadable = true;
    run.errors.push_back("cannot write a temporary file: " + std::string(strerror(errno)));
    return false;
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
    if (run.to_files) {
        // The file is the library's own (it names it, removes it and a signal
        // handler finds it); a failure to make it has its log line.
        const auto position = static_cast<size_t>(seen.position);
        if (run.writing != position) {
            if (!flush_block(run)) return -1;
            if (TiberaRequest_tmpfile(run.req, upload) == nullptr) {
                seen.unreadable = true;
                return -1;
            }
        }
        if (run.block.capacity() < kWriteBlock) run.block.reserve(kWriteBlock);
        run.writing = position;
        if (run.block.size() + static_cast<size_t>(length) > kWriteBlock && !flush_block(run)) return -1;
        run.writing = position;
        run.block.append(data, static_cast<size_t>(length));
        take_chunk(run, seen, data, static_cast<size_t>(length));
        return seen.save_failed ? -1 : length;
    }
    ++seen.chunks;
    if (length > seen.max_chunk) seen.max_chunk = length;
    take_chunk(run, seen, data, static_cast<size_t>(length));
    return seen.save_failed ? -1 : length;
}

// After the parse: every record of the chain gets its entry; a temporary
// file is read for its hash (and copied when saving) and left at its start,
// where the library leaves it for a module; every save is closed.
void collect_uploads(parse_run &run)
{
    if (run.to_files && !flush_block(run) && run.req->status == 0) run.req->status = 500;
    for (TiberaUpload *u = run.req->upload; u != nullptr; u = u->next) {
        upload_seen &seen = seen_upload(run, u);
        if (run.to_files && u->fp != nullptr && fseek(u->fp, 0, SEEK_SET) != 0) seen.unreadable = true;
        if (run.hook || run.to_files || u->fp == nullptr) continue;
        // A file the library could not write whole (the parse said so) has
        // no content to show.
        if (ferror(u->fp)) {
            seen.unreadable = true;
            continue;
        }
        char buf[65536];
        size_t n;
        if (fseek(u->fp, 0, SEEK_SET) != 0)
            run.errors.push_back("cannot read a temporary file: " + std::string(strerror(errno)));
        while ((n = fread(buf, 1, sizeof buf, u->fp)) > 0) {
            take_chunk(run, seen, buf, n);
        }
        if (ferror(u->fp)) run.errors.push_back("cannot read a temporary file: " + std::string(strerror(errno)));
        fseek(u->fp, 0, SEEK_SET);
    }
    if (!run.uploads.empty()) finish_saved(run, run.uploads.back());
}

/* ---------------------------------------------------------------------------
 * The document
 * ------------------------------------------------------------------------- */

int add_param(void *data, const char *key, const char *val)
{
    auto *json = static_cast<JsonWriter *>(data);
    json->begin_array();
    json->string(key);
    json->string(val);
    json->end_array();
    return 1;
}

void field_status(JsonWriter &json, const EchoResult &result)
{
    json.number(result.req->status);
}

void field_params(JsonWriter &json, const EchoResult &result)
{
    json.begin_array();
    tb_table_do(add_param, &json, result.req->parms, static_cast<const char *>(nullptr));
    json.end_array();
}

void field_uploads(JsonWriter &json, const EchoResult &result)
{
    json.begin_array();
    for (const EchoUpload &upload : result.uploads) {
        const TiberaUpload *u = upload.upload;
        json.begin_object();
        json.key("name");
        json.string_or_null(u->name);
        json.key("filename");
        json.string_or_null(u->filename);
        json.key("size");
        json.number(u->size);
        json.key("sha256");
        if (!upload.sha256.empty())
            json.string(upload.sha256);
        else
            json.null();
        json.key("headers");
        json.begin_array();
        if (u->info != nullptr) tb_table_do(add_param, &json, u->info, static_cast<const char *>(nullptr));
        json.end_array();
        if (result.hook) {
            json.key("chunks");
            json.number(upload.chunks);
            json.key("max_chunk");
            json.number(upload.max_chunk);
        }
        if (result.saved) {
            json.key("saved");
            if (upload.saved.empty())
                json.null();
            else
                json.string(upload.saved);
        }
        json.end_object();
    }
    json.end_array();
}

// The request's "Cookie" header as the library reads it, in jar order.
void field_cookies(JsonWriter &json, const EchoResult &result)
{
    auto **cookies = reinterpret_cast<TiberaCookie **>(result.cookies->elts);
    json.begin_array();
    for (int i = 0; i < result.cookies->nelts; ++i) {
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

void field_log(JsonWriter &json, const EchoResult &result)
{
    json.begin_array();
    for (const std::string &line : result.log) json.string(line);
    json.end_array();
}

struct parse_field {
    const char *name;
    void (*write)(JsonWriter &json, const EchoResult &result);
};

// The document's fields in their order; "log" stays last.
constexpr parse_field kParseFields[] = {
    {"status", field_status},   {"params", field_params}, {"uploads", field_uploads},
    {"cookies", field_cookies}, {"log", field_log},
};

}  // namespace

EchoResult echo_request(request_rec *r, const EchoSettings &settings)
{
    parse_run run;
    run.hook = settings.hook;
    run.to_files = settings.hash_while_writing && !settings.hook;
    run.store = settings.store;
    EchoResult result;
    {
        // The cookies are read while the lines are taken too, since their
        // parse may log.
        RequestLogCapture capture(r, run.log, settings.temp_dir, settings.hide_temp_dir);
        TiberaRequest *req = TiberaRequest_new(r);
        if (settings.current != nullptr) settings.current->store(req);
        req->post_max = static_cast<int>(settings.post_max);
        req->disable_uploads = settings.disable_uploads ? 1 : 0;
        for (size_t i = 0; i < kRequestLimitCount; ++i) kRequestLimits[i].apply(req, settings.limits.values[i]);
        if (settings.temp_dir != nullptr) req->temp_dir = tb_pstrdup(r->pool, settings.temp_dir);
        if (run.hook || run.to_files) {
            req->upload_hook = hook_chunk;
            req->hook_data = &run;
        }
        run.req = req;
        // The parse-once rule, as a lookup applies it.
        if (!req->parsed) req->status = TiberaRequest___parse(req);
        collect_uploads(run);
        result.cookies = TiberaCookie_parse(r, nullptr);
    }
    result.req = run.req;
    result.hook = run.hook;
    result.saved = run.store != nullptr;
    for (upload_seen &seen : run.uploads) {
        EchoUpload upload;
        upload.upload = seen.upload;
        // With to_files an empty upload, which brings no hook call, has no
        // file and still a digest: the one of no bytes.
        if (run.hook || (run.to_files && !seen.unreadable) || (seen.upload->fp != nullptr && !seen.unreadable))
            upload.sha256 = tolva::sha256_hex(&seen.sha);
        upload.first_bytes = seen.first_bytes;
        upload.chunks = seen.chunks;
        upload.max_chunk = seen.max_chunk;
        upload.saved = seen.saved;
        result.uploads.push_back(upload);
    }
    result.log = std::move(run.log);
    result.errors = std::move(run.errors);
    return result;
}

void write_echo_document(JsonWriter &json, const EchoResult &result)
{
    json.begin_object();
    for (const parse_field &field : kParseFields) {
        json.key(field.name);
        field.write(json, result);
    }
    json.end_object();
}

std::string sha256_hex(std::string_view bytes)
{
    sha256_ctx sha;
    sha256_init(&sha);
    sha256_update(&sha, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
    return tolva::sha256_hex(&sha);
}

int echo_http_status(int parse_status)
{
    if (parse_status == 0) return 200;
    if (parse_status >= 400 && parse_status <= 599) return parse_status;
    return 500;
}
