// One raw HTTP/1.x request message from a descriptor, made into a request_rec.
#include "http_message.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/tolva_bytes.h"
#include "tolva/tolva_host.h"

namespace
{

using std::string_view;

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
    for (;;) {
        pollfd want{fd, POLLIN, 0};
        int ready = poll(&want, 1, timeout_ms);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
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

// tchar of RFC 9110: the bytes of a method or a header field name.
bool is_tchar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

using tolva::is_blank;
using tolva::is_control;

struct request_line {
    string_view method;
    string_view target;
};

// The header block as it is read: one pool buffer of the block's limit, so
// that the bytes behind the block stay where they arrived and serve as the
// start of the body.
struct head_reader {
    pool *p;
    int fd;
    char *buf;
    size_t filled = 0;
    const char *error = nullptr;
    size_t line_start = 0;  // offset of the line read next; lines before it are done
    int line_number = 0;    // of the line last read
};

// What the header block holds.
struct header_block {
    request_line start;
    std::vector<std::pair<const char *, const char *>> fields;  // name and value, in the block's order
};

// Reads more input; false at the end of the input, on a read error (error
// set) or when the block has reached its limit (error set).
bool fill(head_reader &head)
{
    if (head.filled == TOLVA_HTTP_MAX_HEADER_BLOCK) {
        head.error = tb_psprintf(head.p, "the header block is longer than %d bytes", TOLVA_HTTP_MAX_HEADER_BLOCK);
        return false;
    }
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

// A request line still arriving is checked as far as it goes, so that input
// which is plainly not HTTP is refused at once instead of after 64 KiB.
bool may_start_request_line(string_view seen)
{
    size_t i = 0;
    while (i < seen.size() && is_tchar(static_cast<unsigned char>(seen[i]))) ++i;
    if (i + 1 == seen.size() && seen[i] == '\r') return true;  // its '\n' has not arrived yet
    if (i < seen.size() && seen[i] != ' ') return false;
    for (; i < seen.size(); ++i) {
        char c = seen[i];
        if (is_control(c) && !(c == '\r' && i + 1 == seen.size())) return false;
    }
    return true;
}

constexpr const char *kNotHttp = "not an HTTP request: the first line is not 'METHOD target HTTP/1.x'";

// "METHOD SP target SP HTTP/1.x"; the error message, or nullptr.
const char *parse_request_line(string_view line, request_line &out)
{
    size_t method_end = 0;
    while (method_end < line.size() && is_tchar(static_cast<unsigned char>(line[method_end]))) ++method_end;
    if (method_end == 0 || method_end == line.size() || line[method_end] != ' ') return kNotHttp;
    size_t version_start = line.rfind(' ') + 1;
    if (version_start <= method_end + 1) return kNotHttp;
    string_view version = line.substr(version_start);
    string_view target = line.substr(method_end + 1, version_start - 1 - (method_end + 1));
    if (version.substr(0, 5) != "HTTP/") return kNotHttp;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return "unsupported HTTP version: only HTTP/1.x requests are read";
    if (target.empty()) return "malformed request line: the request target is empty";
    for (char c : target) {
        if (c == ' ' || is_control(c))
            return "malformed request line: blank or control character in the request target";
    }
    out.method = line.substr(0, method_end);
    out.target = target;
    return nullptr;
}

// A target the host can take: a path ("/path?query"), an absolute http URL
// ("http://host/path?query", whose path the host takes) or "*".
bool known_target_form(string_view target)
{
    if (target[0] == '/' || target == "*") return true;
    for (string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && tolva::ascii_ncasecmp(target.data(), scheme.data(), scheme.size()) == 0 &&
            target[scheme.size()] != '/' && target[scheme.size()] != '?')
            return true;
    }
    return false;
}

// Takes the next line, reading more input until it has all arrived, and
// makes it a string in place without its line end; the error message, or
// nullptr.  in_request_line: no request line has been read yet.
const char *take_line(head_reader &head, bool in_request_line, char *&line, size_t &length)
{
    for (;;) {
        char *pending = head.buf + head.line_start;
        size_t pending_length = head.filled - head.line_start;
        auto *newline = static_cast<char *>(memchr(pending, '\n', pending_length));
        if (newline != nullptr) {
            line = pending;
            length = static_cast<size_t>(newline - line);
            head.line_start += length + 1;
            ++head.line_number;
            if (length > 0 && line[length - 1] == '\r') --length;
            line[length] = '\0';
            if (memchr(line, '\r', length) != nullptr)
                return tb_psprintf(head.p, "line %d: a carriage return that does not end the line", head.line_number);
            return nullptr;
        }
        if (in_request_line && !may_start_request_line(string_view(pending, pending_length))) return kNotHttp;
        if (fill(head)) continue;
        if (head.error != nullptr) return head.error;
        if (in_request_line && head.filled == head.line_start)
            return head.filled == 0 ? "empty input: no HTTP request line" : "no HTTP request line, only empty lines";
        return "the input ends inside the header block: no empty line after the headers";
    }
}

// "Name: value" at line (of length bytes, a string in place), whose name and
// value become strings in place too; the error message, or nullptr.
const char *parse_header_field(const head_reader &head, char *line, size_t length, header_block &block)
{
    pool *p = head.p;
    int line_number = head.line_number;
    if (is_blank(line[0]))
        return tb_psprintf(p, "line %d: obsolete line folding (a header line that begins with a blank) is not accepted",
                           line_number);
    size_t name_end = 0;
    while (name_end < length && is_tchar(static_cast<unsigned char>(line[name_end]))) ++name_end;
    if (name_end == length || line[name_end] != ':') {
        size_t colon = name_end;
        while (colon < length && is_blank(line[colon])) ++colon;
        if (name_end > 0 && colon > name_end && colon < length && line[colon] == ':')
            return tb_psprintf(p, "line %d: blank between a header field name and its ':'", line_number);
        return tb_psprintf(p, "line %d: not a header field ('Name: value')", line_number);
    }
    if (name_end == 0) return tb_psprintf(p, "line %d: header field without a name", line_number);
    line[name_end] = '\0';
    size_t value_start = name_end + 1;
    while (value_start < length && is_blank(line[value_start])) ++value_start;
    size_t value_end = length;
    while (value_end > value_start && is_blank(line[value_end - 1])) --value_end;
    line[value_end] = '\0';
    for (size_t i = value_start; i < value_end; ++i) {
        char c = line[i];
        if (is_control(c) && c != '\t')
            return tb_psprintf(p, "line %d: control character in the value of header '%s'", line_number, line);
    }
    if (block.fields.size() == TOLVA_HTTP_MAX_HEADERS)
        return tb_psprintf(p, "more than %d header fields", TOLVA_HTTP_MAX_HEADERS);
    block.fields.emplace_back(line, line + value_start);
    return nullptr;
}

// Reads the request line and the header lines up to the empty line that ends
// them; the error message, or nullptr.
const char *read_header_block(head_reader &head, header_block &block)
{
    bool have_request_line = false;
    for (;;) {
        char *line = nullptr;
        size_t length = 0;
        if (const char *message = take_line(head, !have_request_line, line, length)) return message;
        if (have_request_line) {
            if (length == 0) return nullptr;  // the empty line ends the block
            if (const char *message = parse_header_field(head, line, length, block)) return message;
        } else if (length > 0) {
            // Empty lines before the request line are skipped, as servers do.
            if (const char *message = parse_request_line(string_view(line, length), block.start)) return message;
            have_request_line = true;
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
void attach_body(request_rec *r, const head_reader &head)
{
    auto *body = static_cast<body_source *>(tb_palloc(head.p, sizeof(body_source)));
    body->fd = head.fd;
    body->held = head.buf + head.line_start;
    body->held_length = head.filled - head.line_start;
    tolva_request_body_reader(r, read_body, body);
}

request_rec *refuse(const char **error, const char *message)
{
    *error = message;
    return nullptr;
}

}  // namespace

request_rec *tolva_http_message_read(pool *p, int fd, const char *script_name, const char **error)
{
    head_reader head{p, fd, static_cast<char *>(tb_palloc(p, TOLVA_HTTP_MAX_HEADER_BLOCK))};
    header_block block;
    if (const char *message = read_header_block(head, block)) return refuse(error, message);
    if (!known_target_form(block.start.target))
        return refuse(error, "malformed request target: neither a path beginning with '/' nor an http URL");
    const char *method = tb_pstrndup(p, block.start.method.data(), block.start.method.size());
    const char *target = tb_pstrndup(p, block.start.target.data(), block.start.target.size());

    request_rec *r = tolva_request_new(p, method, target, nullptr);
    if (script_name != nullptr) {
        if (const char *message = set_path_info(p, r, script_name)) return refuse(error, message);
    }
    for (const auto &field : block.fields) tb_table_add(r->headers_in, field.first, field.second);
    attach_body(r, head);
    return r;
}
