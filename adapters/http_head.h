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

/* What a parse found.  tolva_http_head_status gives the status that a
 * server answers for each fault. */
enum tolva_http_head_result {
    TOLVA_HTTP_HEAD_COMPLETE = 0,       /* the block is whole and well formed */
    TOLVA_HTTP_HEAD_PARTIAL = 1,        /* more bytes are needed */
    TOLVA_HTTP_HEAD_EMPTY_INPUT,        /* 400: the input ended before its first byte */
    TOLVA_HTTP_HEAD_ONLY_EMPTY_LINES,   /* 400: ... after empty lines alone */
    TOLVA_HTTP_HEAD_CUT_OFF,            /* 400: ... inside the header block */
    TOLVA_HTTP_HEAD_NOT_HTTP,           /* 400: the first line is not "METHOD target HTTP/..." */
    TOLVA_HTTP_HEAD_VERSION,            /* 505: HTTP/ but not HTTP/1.x */
    TOLVA_HTTP_HEAD_EMPTY_TARGET,       /* 400 */
    TOLVA_HTTP_HEAD_TARGET_BYTE,        /* 400: a blank or control byte in the target */
    TOLVA_HTTP_HEAD_TARGET_FORM,        /* 400: neither "/path", an http(s) URL nor "*" */
    TOLVA_HTTP_HEAD_BARE_CR,            /* 400: a CR that does not end its line */
    TOLVA_HTTP_HEAD_FOLDED,             /* 400: obsolete line folding */
    TOLVA_HTTP_HEAD_BLANK_BEFORE_COLON, /* 400 */
    TOLVA_HTTP_HEAD_NOT_A_FIELD,        /* 400: no "Name:" at the line's start */
    TOLVA_HTTP_HEAD_NO_NAME,            /* 400: ": value" */
    TOLVA_HTTP_HEAD_VALUE_BYTE,         /* 400: a control byte other than tab in a value */
    TOLVA_HTTP_HEAD_TOO_MANY_FIELDS,    /* 431: more fields than the caller has room for */
    TOLVA_HTTP_HEAD_TOO_LONG            /* 431: no end within TOLVA_HTTP_MAX_HEADER_BLOCK bytes */
};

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

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_HTTP_HEAD_H */
