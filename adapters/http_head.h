/*
 * http_head.h - the grammar of an HTTP/1.x request head: the request line,
 * the header fields and the empty line that ends them.
 *
 * Pure code: it reads bytes that a caller has received and reads, writes and
 * allocates nothing itself (but for the one message text, from a pool).
 * What it finds are spans into the caller's bytes, valid as long as they are.
 * A caller that receives the head in pieces keeps them in one buffer and
 * calls tolva_http_head_parse again on the longer buffer after each piece;
 * the parse goes on where it stopped, so the whole head costs linear time.
 */
#ifndef TOLVA_HTTP_HEAD_H
#define TOLVA_HTTP_HEAD_H

#include <stddef.h>

#include "tolva/tb_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest header block (request line, header lines and the empty line) and
 * most header fields that a server of ours accepts: enough for any browser's
 * cookies, and a bound on what one client can make a server hold. */
enum { TOLVA_HTTP_MAX_HEADER_BLOCK = 64 * 1024, TOLVA_HTTP_MAX_HEADERS = 256 };

/* Bytes of the caller's buffer: not NUL-terminated. */
typedef struct tolva_http_span {
    const char *data;
    size_t length;
} tolva_http_span;

/* One header field: its name as sent, its value without surrounding blanks. */
typedef struct tolva_http_field {
    tolva_http_span name;
    tolva_http_span value;
} tolva_http_field;

/* The faults of a head, one row each: its name, the status a server answers
 * for it, what its message is made of (TEXT alone; LINE: the line's number;
 * FIELD: the line's number and the field's name; FIELDS: the room for
 * fields; BLOCK: TOLVA_HTTP_MAX_HEADER_BLOCK) and the message, a printf
 * format of those. */
#define TOLVA_HTTP_HEAD_FAULTS(X)                                                                                   \
    X(EMPTY_INPUT, 400, TEXT, "empty input: no HTTP request line")                                                  \
    X(ONLY_EMPTY_LINES, 400, TEXT, "no HTTP request line, only empty lines")                                        \
    X(CUT_OFF, 400, TEXT, "the input ends inside the header block: no empty line after the headers")                \
    X(NOT_HTTP, 400, TEXT, "not an HTTP request: the first line is not 'METHOD target HTTP/1.x'")                   \
    X(VERSION, 505, TEXT, "unsupported HTTP version: only HTTP/1.x requests are read")                              \
    X(EMPTY_TARGET, 400, TEXT, "malformed request line: the request target is empty")                               \
    X(TARGET_BYTE, 400, TEXT, "malformed request line: blank or control character in the request target")           \
    X(TARGET_FORM, 400, TEXT, "malformed request target: neither a path beginning with '/' nor an http URL")        \
    X(BARE_CR, 400, LINE, "line %d: a carriage return that does not end the line")                                  \
    X(FOLDED, 400, LINE, "line %d: obsolete line folding (a header line that begins with a blank) is not accepted") \
    X(BLANK_BEFORE_COLON, 400, LINE, "line %d: blank between a header field name and its ':'")                      \
    X(NOT_A_FIELD, 400, LINE, "line %d: not a header field ('Name: value')")                                        \
    X(NO_NAME, 400, LINE, "line %d: header field without a name")                                                   \
    X(VALUE_BYTE, 400, FIELD, "line %d: control character in the value of header '%.*s'")                           \
    X(TOO_MANY_FIELDS, 431, FIELDS, "more than %zu header fields")                                                  \
    X(TOO_LONG, 431, BLOCK, "the header block is longer than %d bytes")

/* What a parse found: COMPLETE, PARTIAL, or a fault of the list above
 * (TOLVA_HTTP_HEAD_EMPTY_INPUT, ...).  tolva_http_head_status gives the
 * status that a server answers for each fault. */
#define TOLVA_HTTP_HEAD_RESULT(name, status, parts, message) TOLVA_HTTP_HEAD_##name,
enum tolva_http_head_result {
    TOLVA_HTTP_HEAD_COMPLETE = 0, /* the block is whole and well formed */
    TOLVA_HTTP_HEAD_PARTIAL = 1,  /* more bytes are needed */
    TOLVA_HTTP_HEAD_FAULTS(TOLVA_HTTP_HEAD_RESULT)
};
#undef TOLVA_HTTP_HEAD_RESULT

/* A head being parsed: tolva_http_head_init sets it up; the results are
 * read after a parse; the rest is the parse's own. */
typedef struct tolva_http_head {
    /* Set by tolva_http_head_init: room for the fields. */
    tolva_http_field *fields;
    size_t field_capacity;
    /* Results. */
    tolva_http_span method;
    tolva_http_span target;
    int minor_version;          /* x of "HTTP/1.x" */
    size_t field_count;         /* fields[0 .. field_count) */
    size_t length;              /* bytes of the block, its empty line included, once complete */
    int line;                   /* number of the line last read; after a fault, the faulty one */
    tolva_http_span fault_name; /* with TOLVA_HTTP_HEAD_VALUE_BYTE: the field's name */
    /* The parse's place between calls. */
    int result;        /* the result once it is no longer PARTIAL */
    size_t line_start; /* offset of the line read next */
    size_t scanned;    /* bytes of that line already looked at */
    int have_request;  /* the request line has been read */
    int in_method;     /* the start of the request line is still in its method */
} tolva_http_head;

/* Prepares head for a new block, with room for capacity fields. */
void tolva_http_head_init(tolva_http_head *head, tolva_http_field *fields, size_t capacity);

/* Parses the first length bytes of buf, the same buffer (grown at its end)
 * as in the calls before on head.  at_end: no byte follows these.  Returns
 * TOLVA_HTTP_HEAD_COMPLETE, with head->length the bytes of the block (the
 * body begins behind them); TOLVA_HTTP_HEAD_PARTIAL when the block goes on
 * past length; or a fault.  A result other than PARTIAL stands: later calls
 * return it again.  Bytes past TOLVA_HTTP_MAX_HEADER_BLOCK are never read. */
int tolva_http_head_parse(tolva_http_head *head, const char *buf, size_t length, int at_end);

/* The status a server answers for result: 400, 431 or 505 for a fault, 0
 * for COMPLETE and PARTIAL. */
int tolva_http_head_status(int result);

/* A one-line message for a fault (with its line number where it has one),
 * from p; NULL for COMPLETE and PARTIAL. */
char *tolva_http_head_message(pool *p, const tolva_http_head *head, int result);

/* A complete head's Host and framing, as a server must judge them before it
 * reads a body (RFC 9112): 0 when they are sound, else the status to answer
 * and close the connection with, and *reason a line that says why.  400: an
 * HTTP/1.1 request without a Host field, more than one Host, a Host value
 * that is no host[:port], more than one Content-Length field or one that is
 * not digits, Content-Length beside Transfer-Encoding, Transfer-Encoding in
 * HTTP/1.0, or codings that do not end in chunked; 501: a coding other than
 * chunked before it. */
int tolva_http_head_framing(const tolva_http_head *head, const char **reason);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_HTTP_HEAD_H */
