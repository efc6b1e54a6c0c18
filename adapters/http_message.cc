// One raw HTTP/1.x request message from a descriptor, made into a request_rec.
#include "http_message.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http_head.h"
#include "tolva/tolva_host.h"
#include "tolva_wait.h"

namespace
{

// The body of the request: the bytes that arrived behind the header block
// first, then the rest of the descriptor.
struct body_source {
    int fd;
    const char *held;
    size_t held_length;
};

// Waits until fd can be read; false when timeout_ms (-1: none) passes first
// or the wait fails.
bool wait_readable(int fd, int timeout_ms)
{
    int64_t deadline = timeout_ms >= 0 ? tolva::now_ms() + timeout_ms : -1;
    return tolva::wait_readable(fd, deadline) == tolva::wait_result::ready;
}

// The host's reader: the count, 0 at the end, -1 on an error or when the
// request's deadline passes while the client sends nothing.
long read_body(void *data, char *buf, long n, int timeout_ms)
{
    auto *body = static_cast<body_source *>(data);
    if (n <= 0) return 0;
    if (body->held_length > 0) {
        size_t count = std::min(static_cast<size_t>(n), body->held_length);
        memcpy(buf, body->held, count);
        body->held += count;
        body->held_length -= count;
        return static_cast<long>(count);
    }
    for (;;) {
        if (timeout_ms >= 0 && !wait_readable(body->fd, timeout_ms)) return -1;
        ssize_t got = read(body->fd, buf, static_cast<size_t>(n));
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        // A non-blocking descriptor (a shell may hand one over) is waited on.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (timeout_ms < 0 && !wait_readable(body->fd, -1)) return -1;
            continue;
        }
        return -1;
    }
}

// The header block as it is read: one pool buffer of the block's limit, so
// that the bytes behind the block stay where they arrived and serve as the
// start of the body.
struct head_reader {
    pool *p;
    int fd;
    char *buf;
    size_t filled = 0;
    const char *error = nullptr;
};

// Reads more input into the buffer; false at the end of the input or on a
// read error (error set).
bool fill(head_reader &head)
{
    for (;;) {
        ssize_t got = read(head.fd, head.buf + head.filled, TOLVA_HTTP_MAX_HEADER_BLOCK - head.filled);
        if (got > 0) {
            head.filled += static_cast<size_t>(got);
            return true;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(head.fd, -1)) continue;
        head.error = tb_psprintf(head.p, "cannot read the request: %s", strerror(errno));
        return false;
    }
}

// Reads until the head's grammar has its result; the error message, or
// nullptr when the block is whole.
const char *read_header_block(head_reader &reader, tolva_http_head &head)
{
    bool at_end = false;
    for (;;) {
        int result = tolva_http_head_parse(&head, reader.buf, reader.filled, at_end);
        if (result == TOLVA_HTTP_HEAD_COMPLETE) return nullptr;
        if (result != TOLVA_HTTP_HEAD_PARTIAL) return tolva_http_head_message(reader.p, &head, result);
        if (!fill(reader)) {
            if (reader.error != nullptr) return reader.error;
            at_end = true;
        }
    }
}

// Sets the request's path_info to what follows script_name in its decoded
// path, where path_info lives; the error message, or nullptr.
const char *set_path_info(pool *p, request_rec *r, const char *script_name)
{
    size_t name_length = strlen(script_name);
    const char *uri = r->uri;
    bool prefix = strncmp(uri, script_name, name_length) == 0;
    const char *rest = uri + name_length;
    // "/cgi/app" names the script of "/cgi/app" and "/cgi/app/x", not of "/cgi/apple".
    bool at_segment =
        prefix && (*rest == '\0' || *rest == '/' || (name_length > 0 && script_name[name_length - 1] == '/'));
    if (!at_segment)
        return tb_psprintf(p, "the request path '%s' does not begin with the script name '%s'",
                           tb_os_escape_path(p, uri, 0), tb_os_escape_path(p, script_name, 0));
    r->path_info = tb_pstrdup(p, rest);
    return nullptr;
}

// The body is what arrived behind the header block, then the rest of fd.
void attach_body(request_rec *r, const head_reader &reader, size_t head_length)
{
    auto *body = static_cast<body_source *>(tb_palloc(reader.p, sizeof(body_source)));
    body->fd = reader.fd;
    body->held = reader.buf + head_length;
    body->held_length = reader.filled - head_length;
    tolva_request_body_reader(r, read_body, body);
}

request_rec *refuse(const char **error, const char *message)
{
    *error = message;
    return nullptr;
}

char *span_string(pool *p, tolva_http_span span)
{
    return tb_pstrndup(p, span.data, span.length);
}

}  // namespace

request_rec *tolva_http_message_read(pool *p, int fd, const char *script_name, const char **error)
{
    head_reader reader{p, fd, static_cast<char *>(tb_palloc(p, TOLVA_HTTP_MAX_HEADER_BLOCK))};
    auto *fields = static_cast<tolva_http_field *>(tb_palloc(p, TOLVA_HTTP_MAX_HEADERS * sizeof(tolva_http_field)));
    tolva_http_head head;
    tolva_http_head_init(&head, fields, TOLVA_HTTP_MAX_HEADERS);
    if (const char *message = read_header_block(reader, head)) return refuse(error, message);

    request_rec *r = tolva_request_new(p, span_string(p, head.method), span_string(p, head.target), nullptr);
    if (script_name != nullptr) {
        if (const char *message = set_path_info(p, r, script_name)) return refuse(error, message);
    }
    for (size_t i = 0; i < head.field_count; ++i)
        tb_table_add(r->headers_in, span_string(p, fields[i].name), span_string(p, fields[i].value));
    attach_body(r, reader, head.length);
    return r;
}
