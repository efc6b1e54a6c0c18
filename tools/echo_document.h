// What the library makes of one request, as the JSON document that "tolva
// parse", the CGI echo program, the FastCGI worker and "tolva serve" answer:
// the parse's status, every parameter, every upload with the SHA-256 of its
// content, every cookie and every log line.
#ifndef TOLVA_TOOLS_ECHO_DOCUMENT_H
#define TOLVA_TOOLS_ECHO_DOCUMENT_H

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "request_limits.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "upload_store.h"

// The module's limits on a body, in the order of kRequestLimits, each 0 or
// below for none.
struct EchoLimits {
    long values[kRequestLimitCount] = {};
};

// What a server that answers clients from anywhere takes at the most unless
// told otherwise: a body of 64 MiB (enough for a few photos, too little to
// fill a disk with one request), and each limit's server default.
constexpr long kServerPostMax = 64L * 1024 * 1024;
inline EchoLimits server_limits()
{
    EchoLimits limits;
    for (size_t i = 0; i < kRequestLimitCount; ++i) limits.values[i] = kRequestLimits[i].server_default;
    return limits;
}

// The settings a module writes before its first lookup, and how the uploads
// are taken.
struct EchoSettings {
    EchoLimits limits;
    long post_max = -1;
    bool disable_uploads = false;
    const char *temp_dir = nullptr;  // NULL: the system's
    bool hook = false;               // content through an upload hook, not temporary files
    // Temporary files still, but written by the tool's own upload hook, which
    // hashes the bytes as they come instead of reading each file back after
    // the parse: one pass over the content, as a server wants.
    bool hash_while_writing = false;
    UploadStore *store = nullptr;  // when set, every upload is also saved there
    bool hide_temp_dir = false;    // a server's: its log lines show "<temp-dir>" for the directory
    // When set, receives the library's request as soon as it is made, so that
    // a signal handler can find the uploads' temporary files.
    std::atomic<TiberaRequest *> *current = nullptr;
};

// One upload as it was seen.
struct EchoUpload {
    TiberaUpload *upload = nullptr;  // the library's record
    std::string sha256;              // hex; empty when no content could be read
    std::string first_bytes;         // the first 32 bytes of the content
    long chunks = 0;                 // with a hook: its calls
    int max_chunk = 0;               // with a hook: the largest chunk
    std::string saved;               // its name in the store, or empty
};

struct EchoResult {
    TiberaRequest *req = nullptr;  // the parsed request, in r's pool
    std::vector<EchoUpload> uploads;
    std::vector<std::string> log;        // every line logged for the request while it was parsed
    std::vector<std::string> errors;     // the tool's own (saving an upload), one line each
    TiberaCookieJar *cookies = nullptr;  // the request's cookies, in r's pool
    bool hook = false;                   // the uploads came through the hook: they have chunks
    bool saved = false;                  // the uploads were saved: they have "saved"
};

// Runs the library's whole parse on r (its log lines are taken while it
// runs, and then go where they went before) and collects what it made of
// it.  The records stay valid as long as r's pool; the uploads' temporary
// files are left at their start.
EchoResult echo_request(request_rec *r, const EchoSettings &settings);

// Writes the JSON document of result into json: one line, without its
// newline.  A writer with a sink passes it on as it is made, so that a
// document of a long field never stands whole in memory.
void write_echo_document(JsonWriter &json, const EchoResult &result);

// The SHA-256 of bytes, in lower-case hex.
std::string sha256_hex(std::string_view bytes);

// The HTTP status that answers a parse's status: 200 for success, the
// parse's own status (400, 403, 411, 413, 500), and 500 for -1.
int echo_http_status(int parse_status);

#endif
