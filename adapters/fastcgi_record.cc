// FastCGI records, read and checked before anything acts on them.
#include "fastcgi_record.h"

#include <cstring>
#include <string_view>

namespace
{

using std::string_view;

// Most pairs in one request's params: nginx sends a few dozen, one per
// fastcgi_param and header; this bounds what a peer can make cgi_variables
// walk.
constexpr size_t kMaxParams = 1024;

// The values a worker answers to GET_VALUES: one connection at a time, one
// request on it, no multiplexing.
struct known_value {
    string_view name;
    string_view value;
};
constexpr known_value kValues[] = {
    {"FCGI_MAX_CONNS", "1"},
    {"FCGI_MAX_REQS", "1"},
    {"FCGI_MPXS_CONNS", "0"},
};
constexpr size_t kValueCount = sizeof kValues / sizeof kValues[0];

// A pair's length: one byte below 128, else four with the top bit set.
// True with *length and *offset moved when it lies within the stream.
bool read_length(const unsigned char *bytes, size_t length, size_t *offset, size_t *value)
{
    if (*offset >= length) return false;
    unsigned char first = bytes[*offset];
    if ((first & 0x80) == 0) {
        *value = first;
        *offset += 1;
        return true;
    }
    if (length - *offset < 4) return false;
    const unsigned char *at = bytes + *offset;
    *value = (static_cast<size_t>(at[0] & 0x7f) << 24) | (static_cast<size_t>(at[1]) << 16) |
             (static_cast<size_t>(at[2]) << 8) | at[3];
    *offset += 4;
    return true;
}

int fault(tolva_fcgi_conversation *c, const char *message)
{
    c->phase = TOLVA_FCGI_ENDED;
    c->fault = message;
    return TOLVA_FCGI_FAULT;
}

// Appends one pair to the reply; the caller has made sure that it fits.
size_t put_pair(unsigned char *out, string_view name, string_view value)
{
    out[0] = static_cast<unsigned char>(name.size());
    out[1] = static_cast<unsigned char>(value.size());
    std::memcpy(out + 2, name.data(), name.size());
    std::memcpy(out + 2 + name.size(), value.data(), value.size());
    return 2 + name.size() + value.size();
}

// A reply record made of content; the padding's bytes are zero.
int reply(tolva_fcgi_conversation *c, int type, unsigned request_id, const unsigned char *content, size_t length)
{
    size_t padding = tolva_fcgi_header_write(c->reply, type, request_id, length);
    std::memcpy(c->reply + TOLVA_FCGI_HEADER_SIZE, content, length);
    std::memset(c->reply + TOLVA_FCGI_HEADER_SIZE + length, 0, padding);
    c->reply_length = TOLVA_FCGI_HEADER_SIZE + length + padding;
    return TOLVA_FCGI_REPLY;
}

// GET_VALUES: each name the worker knows is answered once, however often it
// is asked for, so that the answer always fits its record.
int get_values(tolva_fcgi_conversation *c, const tolva_fcgi_record *record)
{
    bool asked[kValueCount] = {};
    size_t offset = 0;
    tolva_fcgi_pair pair;
    int more;
    while ((more = tolva_fcgi_pair_next(record->content, record->content_length, &offset, &pair)) == 1) {
        string_view name(reinterpret_cast<const char *>(pair.name), pair.name_length);
        for (size_t i = 0; i < kValueCount; ++i)
            if (name == kValues[i].name) asked[i] = true;
    }
    if (more < 0) return fault(c, "a GET_VALUES pair runs past its record");
    unsigned char content[TOLVA_FCGI_REPLY_SIZE - TOLVA_FCGI_HEADER_SIZE - 7];
    size_t length = 0;
    for (size_t i = 0; i < kValueCount; ++i)
        if (asked[i]) length += put_pair(content + length, kValues[i].name, kValues[i].value);
    return reply(c, TOLVA_FCGI_GET_VALUES_RESULT, 0, content, length);
}

// The params stream once whole: every pair within it, each name a CGI
// variable's (not empty, no '=' or NUL) and no NUL in a value, since the
// request is made of "NAME=value" strings.
int params_ended(tolva_fcgi_conversation *c)
{
    size_t offset = 0;
    tolva_fcgi_pair pair;
    int more;
    size_t count = 0;
    while ((more = tolva_fcgi_pair_next(c->params, c->params_length, &offset, &pair)) == 1) {
        if (++count > kMaxParams) return fault(c, "more than 1024 params in one request");
        if (pair.name_length == 0) return fault(c, "a param without a name");
        if (std::memchr(pair.name, '=', pair.name_length) != nullptr ||
            std::memchr(pair.name, '\0', pair.name_length) != nullptr)
            return fault(c, "a param name with '=' or NUL in it");
        if (std::memchr(pair.value, '\0', pair.value_length) != nullptr)
            return fault(c, "a param value with NUL in it");
    }
    if (more < 0) return fault(c, "a param's length runs past the params");
    c->param_count = count;
    c->phase = TOLVA_FCGI_IN_STDIN;
    return TOLVA_FCGI_PARAMS_ENDED;
}

int begin_request(tolva_fcgi_conversation *c, const tolva_fcgi_record *record)
{
    if (record->content_length != 8) return fault(c, "a BEGIN_REQUEST whose body is not 8 bytes");
    if (c->phase != TOLVA_FCGI_AWAIT_BEGIN) {
        if (record->request_id == c->request_id) return fault(c, "a second BEGIN_REQUEST for the same request");
        // One request per connection: another one is refused, not read.
        unsigned char end[16];
        size_t length = tolva_fcgi_end_request_write(end, record->request_id, 0, TOLVA_FCGI_CANT_MPX_CONN);
        return reply(c, TOLVA_FCGI_END_REQUEST, record->request_id, end + TOLVA_FCGI_HEADER_SIZE,
                     length - TOLVA_FCGI_HEADER_SIZE);
    }
    const int role = (record->content[0] << 8) | record->content[1];
    c->request_id = record->request_id;
    if (role != TOLVA_FCGI_RESPONDER) {
        // The answer goes out, and the connection ends with it.
        c->phase = TOLVA_FCGI_ENDED;
        c->fault = "a role other than responder";
        unsigned char end[16];
        size_t length = tolva_fcgi_end_request_write(end, record->request_id, 0, TOLVA_FCGI_UNKNOWN_ROLE);
        return reply(c, TOLVA_FCGI_END_REQUEST, record->request_id, end + TOLVA_FCGI_HEADER_SIZE,
                     length - TOLVA_FCGI_HEADER_SIZE);
    }
    c->keep_conn = (record->content[2] & TOLVA_FCGI_KEEP_CONN) != 0;
    c->phase = TOLVA_FCGI_IN_PARAMS;
    return TOLVA_FCGI_NOTHING;
}

}  // namespace

extern "C" {

int tolva_fcgi_record_read(const unsigned char *bytes, size_t length, tolva_fcgi_record *record)
{
    if (length < TOLVA_FCGI_HEADER_SIZE) return 0;
    if (bytes[0] != 1) return -1;
    const size_t content_length = (static_cast<size_t>(bytes[4]) << 8) | bytes[5];
    const size_t whole = TOLVA_FCGI_HEADER_SIZE + content_length + bytes[6];
    if (length < whole) return 0;
    record->type = bytes[1];
    record->request_id = (static_cast<unsigned>(bytes[2]) << 8) | bytes[3];
    record->content = bytes + TOLVA_FCGI_HEADER_SIZE;
    record->content_length = content_length;
    record->length = whole;
    return 1;
}

int tolva_fcgi_pair_next(const unsigned char *bytes, size_t length, size_t *offset, tolva_fcgi_pair *pair)
{
    if (*offset >= length) return 0;
    size_t at = *offset, name_length = 0, value_length = 0;
    if (!read_length(bytes, length, &at, &name_length) || !read_length(bytes, length, &at, &value_length)) return -1;
    // Each length is checked against what is left, never added first: two
    // lengths near 2^31 cannot wrap around.
    if (name_length > length - at) return -1;
    const size_t value_at = at + name_length;
    if (value_length > length - value_at) return -1;
    pair->name = bytes + at;
    pair->name_length = name_length;
    pair->value = bytes + value_at;
    pair->value_length = value_length;
    *offset = value_at + value_length;
    return 1;
}

void tolva_fcgi_conversation_init(tolva_fcgi_conversation *c, unsigned char *params_buffer, size_t params_capacity)
{
    std::memset(c, 0, sizeof *c);
    c->phase = TOLVA_FCGI_AWAIT_BEGIN;
    c->params = params_buffer;
    c->params_capacity = params_capacity;
}

int tolva_fcgi_take(tolva_fcgi_conversation *c, const tolva_fcgi_record *record)
{
    if (c->phase == TOLVA_FCGI_ENDED) {
        if (c->fault == nullptr) c->fault = "a record after the request ended";
        return TOLVA_FCGI_FAULT;
    }
    const int type = record->type;
    // Management records have id 0; a worker receives only GET_VALUES of
    // them, and answers any other management type it does not know.
    if (record->request_id == 0) {
        if (type == TOLVA_FCGI_GET_VALUES) return get_values(c, record);
        if (type <= TOLVA_FCGI_UNKNOWN_TYPE) return fault(c, "a request record with request id 0");
        unsigned char body[8] = {static_cast<unsigned char>(type)};
        return reply(c, TOLVA_FCGI_UNKNOWN_TYPE, 0, body, sizeof body);
    }
    switch (type) {
        case TOLVA_FCGI_BEGIN_REQUEST:
            return begin_request(c, record);
        case TOLVA_FCGI_ABORT_REQUEST:
        case TOLVA_FCGI_PARAMS:
        case TOLVA_FCGI_STDIN:
        case TOLVA_FCGI_DATA:
            break;
        default:
            // Records that only a worker sends, GET_VALUES with an id, and
            // types FastCGI 1.0 does not have.
            return fault(c, "a record type that a front server does not send");
    }
    if (c->phase == TOLVA_FCGI_AWAIT_BEGIN) return fault(c, "a request record before BEGIN_REQUEST");
    // The records of a request refused on this connection are passed over.
    if (record->request_id != c->request_id) return TOLVA_FCGI_NOTHING;
    if (type == TOLVA_FCGI_ABORT_REQUEST) {
        c->phase = TOLVA_FCGI_ENDED;
        return TOLVA_FCGI_ABORTED;
    }
    if (type == TOLVA_FCGI_DATA) return TOLVA_FCGI_NOTHING;  // a filter's; a responder has none
    if (type == TOLVA_FCGI_PARAMS) {
        if (c->phase != TOLVA_FCGI_IN_PARAMS) return fault(c, "PARAMS after the params ended");
        if (record->content_length == 0) return params_ended(c);
        if (record->content_length > c->params_capacity - c->params_length)
            return fault(c, "the request's params are longer than the worker takes");
        std::memcpy(c->params + c->params_length, record->content, record->content_length);
        c->params_length += record->content_length;
        return TOLVA_FCGI_NOTHING;
    }
    if (c->phase != TOLVA_FCGI_IN_STDIN)
        return fault(c, c->phase == TOLVA_FCGI_IN_PARAMS ? "STDIN before the params ended" : "STDIN after its end");
    if (record->content_length == 0) {
        c->phase = TOLVA_FCGI_STDIN_ENDED;
        return TOLVA_FCGI_STDIN_END;
    }
    return TOLVA_FCGI_STDIN_BYTES;
}

size_t tolva_fcgi_header_write(unsigned char *out, int type, unsigned request_id, size_t content_length)
{
    const size_t padding = (8 - content_length % 8) % 8;
    out[0] = 1;
    out[1] = static_cast<unsigned char>(type);
    out[2] = static_cast<unsigned char>(request_id >> 8);
    out[3] = static_cast<unsigned char>(request_id);
    out[4] = static_cast<unsigned char>(content_length >> 8);
    out[5] = static_cast<unsigned char>(content_length);
    out[6] = static_cast<unsigned char>(padding);
    out[7] = 0;
    return padding;
}

size_t tolva_fcgi_end_request_write(unsigned char *out, unsigned request_id, unsigned app_status, int protocol_status)
{
    tolva_fcgi_header_write(out, TOLVA_FCGI_END_REQUEST, request_id, 8);
    unsigned char *body = out + TOLVA_FCGI_HEADER_SIZE;
    body[0] = static_cast<unsigned char>(app_status >> 24);
    body[1] = static_cast<unsigned char>(app_status >> 16);
    body[2] = static_cast<unsigned char>(app_status >> 8);
    body[3] = static_cast<unsigned char>(app_status);
    body[4] = static_cast<unsigned char>(protocol_status);
    body[5] = body[6] = body[7] = 0;
    return TOLVA_FCGI_HEADER_SIZE + 8;
}

}  // extern "C"
