// The grammar of an HTTP/1.x request head, over bytes a caller has received.
#include "http_head.h"

#include <cstring>
#include <string_view>

#include "tolva_bytes.h"

namespace
{

using std::string_view;
using tolva::is_blank;
using tolva::is_control;
using tolva::is_tchar;

int settle(tolva_http_head *head, int result)
{
    head->result = result;
    return result;
}

// A first line that has not ended yet is checked as far as its method goes,
// so that input which is plainly not HTTP (binary, say) is refused as it
// arrives instead of after the block's limit.  Only the method is judged
// early: what a fault behind it is depends on the rest of the line, and the
// result must not depend on how the bytes were split.  Looks at the bytes
// [head->scanned, length) of the line; false when no method begins this way.
// A CR at the very end is left for the next call, when the byte behind it
// shows whether it ends the line.
bool may_start_request_line(tolva_http_head *head, const char *line, size_t length)
{
    size_t i = head->scanned;
    for (; i < length && head->in_method; ++i) {
        char c = line[i];
        if (c == '\r' && i + 1 == length) break;
        if (c == ' ')
            head->in_method = 0;
        else if (!is_tchar(c))
            return false;
    }
    head->scanned = head->in_method ? i : length;
    return true;
}

// The method of a whole request line, judged before anything else in it as
// may_start_request_line judges it: tchars, then a blank.
bool method_ends_in_blank(string_view line)
{
    size_t i = 0;
    while (i < line.size() && is_tchar(line[i])) ++i;
    return i > 0 && i < line.size() && line[i] == ' ';
}

// "METHOD SP target SP HTTP/1.x", a line without its line end.
int parse_request_line(tolva_http_head *head, string_view line)
{
    size_t method_end = 0;
    while (method_end < line.size() && is_tchar(line[method_end])) ++method_end;
    if (method_end == 0 || method_end == line.size() || line[method_end] != ' ') return TOLVA_HTTP_HEAD_NOT_HTTP;
    size_t version_start = line.rfind(' ') + 1;
    if (version_start <= method_end + 1) return TOLVA_HTTP_HEAD_NOT_HTTP;
    string_view version = line.substr(version_start);
    string_view target = line.substr(method_end + 1, version_start - 1 - (method_end + 1));
    if (version.substr(0, 5) != "HTTP/") return TOLVA_HTTP_HEAD_NOT_HTTP;
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !tolva::is_digit(version[7]))
        return TOLVA_HTTP_HEAD_VERSION;
    if (target.empty()) return TOLVA_HTTP_HEAD_EMPTY_TARGET;
    for (char c : target) {
        if (c == ' ' || is_control(c)) return TOLVA_HTTP_HEAD_TARGET_BYTE;
    }
    head->method = {line.data(), method_end};
    head->target = {target.data(), target.size()};
    head->minor_version = version[7] - '0';
    return TOLVA_HTTP_HEAD_COMPLETE;
}

// A target that a host can take: a path ("/path?query"), an absolute http
// URL ("http://host/path?query", whose path the host takes) or "*".
bool known_target_form(tolva_http_span span)
{
    string_view target(span.data, span.length);
    if (target[0] == '/' || target == "*") return true;
    for (string_view scheme : {"http://", "https://"}) {
        if (target.size() > scheme.size() && tolva::ascii_ncasecmp(target.data(), scheme.data(), scheme.size()) == 0 &&
            target[scheme.size()] != '/' && target[scheme.size()] != '?')
            return true;
    }
    return false;
}

// "Name: value", a line without its line end.
int parse_header_field(tolva_http_head *head, string_view line)
{
    if (is_blank(line[0])) return TOLVA_HTTP_HEAD_FOLDED;
    size_t name_end = 0;
    while (name_end < line.size() && is_tchar(line[name_end])) ++name_end;
    if (name_end == line.size() || line[name_end] != ':') {
        size_t colon = name_end;
        while (colon < line.size() && is_blank(line[colon])) ++colon;
        if (name_end > 0 && colon > name_end && colon < line.size() && line[colon] == ':')
            return TOLVA_HTTP_HEAD_BLANK_BEFORE_COLON;
        return TOLVA_HTTP_HEAD_NOT_A_FIELD;
    }
    if (name_end == 0) return TOLVA_HTTP_HEAD_NO_NAME;
    size_t value_start = name_end + 1;
    while (value_start < line.size() && is_blank(line[value_start])) ++value_start;
    size_t value_end = line.size();
    while (value_end > value_start && is_blank(line[value_end - 1])) --value_end;
    for (size_t i = value_start; i < value_end; ++i) {
        // A NUL would cut the value short where a C string holds it.
        if (is_control(line[i]) && line[i] != '\t') {
            head->fault_name = {line.data(), name_end};
            return TOLVA_HTTP_HEAD_VALUE_BYTE;
        }
    }
    if (head->field_count == head->field_capacity) return TOLVA_HTTP_HEAD_TOO_MANY_FIELDS;
    tolva_http_field &field = head->fields[head->field_count++];
    field.name = {line.data(), name_end};
    field.value = {line.data() + value_start, value_end - value_start};
    return TOLVA_HTTP_HEAD_COMPLETE;
}

// One whole line (without its '\n') of the block; COMPLETE to go on, or a
// fault.  *ends_block is set at the empty line that ends the block.
int take_line(tolva_http_head *head, string_view line, bool *ends_block)
{
    ++head->line;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!head->have_request && !line.empty() && !method_ends_in_blank(line)) return TOLVA_HTTP_HEAD_NOT_HTTP;
    if (line.find('\r') != string_view::npos) return TOLVA_HTTP_HEAD_BARE_CR;
    if (head->have_request) {
        if (line.empty()) {
            *ends_block = true;
            return known_target_form(head->target) ? TOLVA_HTTP_HEAD_COMPLETE : TOLVA_HTTP_HEAD_TARGET_FORM;
        }
        return parse_header_field(head, line);
    }
    // Empty lines before the request line are skipped, as servers do.
    if (line.empty()) return TOLVA_HTTP_HEAD_COMPLETE;
    head->have_request = 1;
    return parse_request_line(head, line);
}

}  // namespace

void tolva_http_head_init(tolva_http_head *head, tolva_http_field *fields, size_t capacity)
{
    std::memset(head, 0, sizeof *head);
    head->fields = fields;
    head->field_capacity = capacity;
    head->result = TOLVA_HTTP_HEAD_PARTIAL;
    head->in_method = 1;
}

int tolva_http_head_parse(tolva_http_head *head, const char *buf, size_t length, int at_end)
{
    if (head->result != TOLVA_HTTP_HEAD_PARTIAL) return head->result;
    if (buf == nullptr) {
        buf = "";
        length = 0;
    }
    if (length >= TOLVA_HTTP_MAX_HEADER_BLOCK) {
        length = TOLVA_HTTP_MAX_HEADER_BLOCK;
        at_end = 0;
    }
    for (;;) {
        const char *line = buf + head->line_start;
        size_t pending = length - head->line_start;
        auto *newline = static_cast<const char *>(std::memchr(line + head->scanned, '\n', pending - head->scanned));
        if (newline == nullptr) {
            // The next search for the line's end starts behind what was seen.
            if (head->have_request)
                head->scanned = pending;
            else if (!may_start_request_line(head, line, pending))
                return settle(head, TOLVA_HTTP_HEAD_NOT_HTTP);
            if (length == TOLVA_HTTP_MAX_HEADER_BLOCK) return settle(head, TOLVA_HTTP_HEAD_TOO_LONG);
            if (!at_end) return TOLVA_HTTP_HEAD_PARTIAL;
            if (!head->have_request && pending == 0)
                return settle(head, length == 0 ? TOLVA_HTTP_HEAD_EMPTY_INPUT : TOLVA_HTTP_HEAD_ONLY_EMPTY_LINES);
            return settle(head, TOLVA_HTTP_HEAD_CUT_OFF);
        }
        size_t line_length = static_cast<size_t>(newline - line);
        head->line_start += line_length + 1;
        head->scanned = 0;
        head->in_method = 1;
        bool ends_block = false;
        int result = take_line(head, string_view(line, line_length), &ends_block);
        if (result != TOLVA_HTTP_HEAD_COMPLETE) return settle(head, result);
        if (ends_block) {
            head->length = head->line_start;
            return settle(head, TOLVA_HTTP_HEAD_COMPLETE);
        }
    }
}

int tolva_http_head_status(int result)
{
    switch (result) {
#define TOLVA_HTTP_HEAD_STATUS(name, status, parts, message) \
    case TOLVA_HTTP_HEAD_##name:                             \
        return status;
        TOLVA_HTTP_HEAD_FAULTS(TOLVA_HTTP_HEAD_STATUS)
#undef TOLVA_HTTP_HEAD_STATUS
        default:
            return 0;
    }
}

// The arguments of each kind of message, after its format.
#define MESSAGE_ARGS_TEXT
#define MESSAGE_ARGS_LINE , head->line
#define MESSAGE_ARGS_FIELD , head->line, static_cast<int>(head->fault_name.length), head->fault_name.data
#define MESSAGE_ARGS_FIELDS , head->field_capacity
#define MESSAGE_ARGS_BLOCK , static_cast<int>(TOLVA_HTTP_MAX_HEADER_BLOCK)

char *tolva_http_head_message(pool *p, const tolva_http_head *head, int result)
{
    switch (result) {
#define TOLVA_HTTP_HEAD_MESSAGE(name, status, parts, message) \
    case TOLVA_HTTP_HEAD_##name:                              \
        return tb_psprintf(p, message MESSAGE_ARGS_##parts);
        TOLVA_HTTP_HEAD_FAULTS(TOLVA_HTTP_HEAD_MESSAGE)
#undef TOLVA_HTTP_HEAD_MESSAGE
        default:
            return nullptr;
    }
}

namespace
{

bool names(tolva_http_span span, const char *name)
{
    const size_t length = std::strlen(name);
    return span.length == length && tolva::ascii_ncasecmp(span.data, name, length) == 0;
}

// host[:port] of RFC 3986: a registered name, an IPv4 address or a bracketed
// IP literal, and digits; empty is allowed (a target without authority).
bool is_host_value(string_view value)
{
    size_t end = value.size();
    const size_t colon = value.rfind(':');
    if (colon != string_view::npos && value.find(']', colon) == string_view::npos) {
        for (size_t i = colon + 1; i < value.size(); ++i)
            if (!tolva::is_digit(value[i])) return false;
        end = colon;
    }
    string_view host = value.substr(0, end);
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!(tolva::hex_value(c) >= 0 || c == ':' || c == '.')) return false;
        return true;
    }
    for (char c : host) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || tolva::is_digit(c) || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (!unreserved && std::strchr("%!$&'()*+,;=", c) == nullptr) return false;
    }
    return true;
}

// The last coding of a Transfer-Encoding list, and whether another came first.
struct codings {
    string_view last;
    bool others = false;
};

void read_codings(string_view value, codings &seen)
{
    size_t at = 0;
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == string_view::npos) comma = value.size();
        string_view coding = value.substr(at, comma - at);
        while (!coding.empty() && is_blank(coding.front())) coding.remove_prefix(1);
        while (!coding.empty() && is_blank(coding.back())) coding.remove_suffix(1);
        if (!coding.empty()) {
            if (!seen.last.empty()) seen.others = true;
            seen.last = coding;
        }
        at = comma + 1;
    }
}

int refuse_framing(const char **reason, int status, const char *why)
{
    *reason = why;
    return status;
}

}  // namespace

int tolva_http_head_framing(const tolva_http_head *head, const char **reason)
{
    int hosts = 0, lengths = 0, encodings = 0;
    codings seen;
    for (size_t i = 0; i < head->field_count; ++i) {
        const tolva_http_field &field = head->fields[i];
        string_view value(field.value.data, field.value.length);
        if (names(field.name, "Host")) {
            ++hosts;
            if (!is_host_value(value)) return refuse_framing(reason, 400, "the Host header is no host[:port]");
        } else if (names(field.name, "Content-Length")) {
            ++lengths;
            bool digits = !value.empty();
            for (char c : value) digits = digits && tolva::is_digit(c);
            if (!digits) return refuse_framing(reason, 400, "the Content-Length header is not a number");
        } else if (names(field.name, "Transfer-Encoding")) {
            ++encodings;
            read_codings(value, seen);
        }
    }
    if (hosts == 0 && head->minor_version >= 1)
        return refuse_framing(reason, 400, "an HTTP/1.1 request without a Host header");
    if (hosts > 1) return refuse_framing(reason, 400, "more than one Host header");
    if (lengths > 1) return refuse_framing(reason, 400, "more than one Content-Length header");
    if (encodings == 0) return 0;
    if (lengths > 0) return refuse_framing(reason, 400, "both Content-Length and Transfer-Encoding");
    if (head->minor_version == 0) return refuse_framing(reason, 400, "Transfer-Encoding in an HTTP/1.0 request");
    if (seen.last.size() != 7 || tolva::ascii_ncasecmp(seen.last.data(), "chunked", 7) != 0)
        return refuse_framing(reason, 400, "a Transfer-Encoding that does not end in chunked");
    if (seen.others) return refuse_framing(reason, 501, "a transfer coding other than chunked");
    return 0;
}

#undef MESSAGE_ARGS_TEXT
#undef MESSAGE_ARGS_LINE
#undef MESSAGE_ARGS_FIELD
#undef MESSAGE_ARGS_FIELDS
#undef MESSAGE_ARGS_BLOCK
