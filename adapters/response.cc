// The head of a response, from a status and the request's response headers.
#include "response.h"

#include <cstring>
#include <string>

#include "tolva_bytes.h"

namespace
{

struct Reason {
    int status;
    const char *text;
};

// The statuses a module or the library answers, and the common others.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

// The head as it grows: both table walks append to the same text, so header lines keep the order
// of the walks.
struct Head {
    std::string text;
    bool own_length;  // the adapter writes Content-Length itself
};

// Returns 1 even for a header it leaves out, so that one dropped header does not end the walk over
// the rest.
int add_header(void *data, const char *name, const char *value)
{
    auto *head = static_cast<Head *>(data);
    if (!tolva_response_sendable(name, value)) return 1;
    // Without this, a Content-Length from the tables would stand beside the one
    // tolva_response_head appends. With a negative content_length nothing is appended, and the
    // table's own value goes through.
    if (head->own_length && tolva::ascii_casecmp(name, "Content-Length") == 0) return 1;
    head->text.append(name).append(": ").append(value).append("\r\n");
    return 1;
}

// What a server that takes the headers as records is handed.
struct Walk {
    int (*fn)(void *data, const char *name, const char *value);
    void *data;
    // Outlives a single table walk, so that a stop in the first table also keeps the second from
    // being visited.
    bool stopped = false;
};

int hand_header(void *data, const char *name, const char *value)
{
    auto *walk = static_cast<Walk *>(data);
    // Content-Length is withheld here unconditionally, unlike in add_header, so fn's owner has to
    // supply the length by other means.
    if (!tolva_response_sendable(name, value) || tolva::ascii_casecmp(name, "Content-Length") == 0) return 1;
    walk->stopped = walk->fn(walk->data, name, value) == 0;
    return walk->stopped ? 0 : 1;
}

}  // namespace

const char *tolva_status_reason(int status)
{
    for (const Reason &reason : kReasons)
        if (reason.status == status) return reason.text;
    return "Unknown";
}

char *tolva_response_head(request_rec *r, int status, enum tolva_head_form form, long content_length, size_t *length)
{
    // Keeps the status at three digits: 99 or 1000 goes out as 500, with the reason text of 500.
    if (status < 100 || status > 999) status = 500;
    // Zero counts as a known length and yields "Content-Length: 0"; only a negative one means that
    // no length line is written here.
    Head head{form == TOLVA_HEAD_CGI ? "Status: " : "HTTP/1.1 ", content_length >= 0};
    // A status missing from kReasons still makes a full line: 299 gives "HTTP/1.1 299 Unknown".
    head.text.append(std::to_string(status)).append(" ").append(tolva_status_reason(status)).append("\r\n");
    tb_table_do(add_header, &head, r->headers_out, static_cast<const char *>(nullptr));
    tb_table_do(add_header, &head, r->err_headers_out, static_cast<const char *>(nullptr));
    if (content_length >= 0) head.text.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
    head.text.append("\r\n");
    *length = head.text.size();
    // The text dies with the local Head, so the caller gets a pool copy. The extra byte holds the
    // final NUL, which *length does not count.
    char *out = static_cast<char *>(tb_palloc(r->pool, head.text.size() + 1));
    std::memcpy(out, head.text.c_str(), head.text.size() + 1);
    return out;
}

// The name needs at least one character and only tchars; the value may be empty and may hold tabs.
// A CR or LF in a value would otherwise end its line early and let the remainder pass as another
// header.
int tolva_response_sendable(const char *name, const char *value)
{
    if (!*name) return 0;
    for (const char *c = name; *c; ++c)
        if (!tolva::is_tchar(*c)) return 0;
    for (const char *c = value; *c; ++c)
        if (tolva::is_control(*c) && *c != '\t') return 0;
    return 1;
}

void tolva_response_headers_do(request_rec *r, int (*fn)(void *data, const char *name, const char *value), void *data)
{
    Walk walk{fn, data};
    tb_table_do(hand_header, &walk, r->headers_out, static_cast<const char *>(nullptr));
    if (!walk.stopped) tb_table_do(hand_header, &walk, r->err_headers_out, static_cast<const char *>(nullptr));
}
