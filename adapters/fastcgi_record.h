/*
 * fastcgi_record.h - the FastCGI records a worker reads from its front
 * server and the few it writes back, as FastCGI 1.0 frames them.
 *
 * Pure code: it reads bytes that a caller has received and writes into
 * buffers that the caller gives; it reads, writes and allocates nothing
 * itself.  Every record is checked whole before anything acts on it: its
 * version, its type against the direction it came in, its request id, its
 * lengths against the bytes of the record, and the name-value pairs of
 * PARAMS and GET_VALUES against the stream they came in.  A fault is a
 * one-line message and the end of the connection; no record, however made,
 * can make the reader read or write outside the caller's buffers.
 */
#ifndef TOLVA_FASTCGI_RECORD_H
#define TOLVA_FASTCGI_RECORD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The record types and the fixed sizes of FastCGI 1.0. */
enum {
    TOLVA_FCGI_BEGIN_REQUEST = 1,
    TOLVA_FCGI_ABORT_REQUEST = 2,
    TOLVA_FCGI_END_REQUEST = 3,
    TOLVA_FCGI_PARAMS = 4,
    TOLVA_FCGI_STDIN = 5,
    TOLVA_FCGI_STDOUT = 6,
    TOLVA_FCGI_STDERR = 7,
    TOLVA_FCGI_DATA = 8,
    TOLVA_FCGI_GET_VALUES = 9,
    TOLVA_FCGI_GET_VALUES_RESULT = 10,
    TOLVA_FCGI_UNKNOWN_TYPE = 11
};
enum {
    TOLVA_FCGI_HEADER_SIZE = 8,
    TOLVA_FCGI_MAX_CONTENT = 65535,
    /* The longest record: a header, the most content and the most padding. */
    TOLVA_FCGI_MAX_RECORD = TOLVA_FCGI_HEADER_SIZE + TOLVA_FCGI_MAX_CONTENT + 255,
    TOLVA_FCGI_RESPONDER = 1,
    TOLVA_FCGI_KEEP_CONN = 1
};
/* END_REQUEST's protocol statuses. */
enum { TOLVA_FCGI_REQUEST_COMPLETE = 0, TOLVA_FCGI_CANT_MPX_CONN = 1, TOLVA_FCGI_UNKNOWN_ROLE = 3 };

/* One record as it lies in the caller's bytes; content points into them. */
typedef struct tolva_fcgi_record {
    int type;
    unsigned request_id;
    const unsigned char *content;
    size_t content_length;
    size_t length; /* the whole record: header, content and padding */
} tolva_fcgi_record;

/* Reads the record that begins at bytes[0] of the length bytes there.
 * Returns 1 with *record filled in when the whole record is there, 0 when
 * more bytes are needed (at most TOLVA_FCGI_MAX_RECORD in all), -1 when the
 * header names a version other than 1. */
int tolva_fcgi_record_read(const unsigned char *bytes, size_t length, tolva_fcgi_record *record);

/* One name-value pair: spans into the caller's bytes. */
typedef struct tolva_fcgi_pair {
    const unsigned char *name;
    size_t name_length;
    const unsigned char *value;
    size_t value_length;
} tolva_fcgi_pair;

/* The pair at bytes[*offset] of the length bytes of a pair stream.
 * Returns 1 with *pair set and *offset moved past it, 0 at the stream's end,
 * -1 when a length runs past the stream's end.  The pair's bytes always lie
 * within [bytes, bytes + length). */
int tolva_fcgi_pair_next(const unsigned char *bytes, size_t length, size_t *offset, tolva_fcgi_pair *pair);

/* Where one connection's records have brought it. */
enum tolva_fcgi_phase {
    TOLVA_FCGI_AWAIT_BEGIN = 0, /* no request yet */
    TOLVA_FCGI_IN_PARAMS,       /* its params are coming */
    TOLVA_FCGI_IN_STDIN,        /* its body is coming */
    TOLVA_FCGI_STDIN_ENDED,     /* all of it has come */
    TOLVA_FCGI_ENDED            /* aborted, or a fault: no record is read any more */
};

/* What a record asks of the caller, as tolva_fcgi_take returns it. */
enum tolva_fcgi_event {
    TOLVA_FCGI_NOTHING = 0,  /* taken; read the next record */
    TOLVA_FCGI_REPLY,        /* send reply[0 .. reply_length), then read the next */
    TOLVA_FCGI_PARAMS_ENDED, /* the request's params are whole: pairs in params[0 .. params_length) */
    TOLVA_FCGI_STDIN_BYTES,  /* the record's content is the body's next bytes (never empty) */
    TOLVA_FCGI_STDIN_END,    /* the body has ended */
    TOLVA_FCGI_ABORTED,      /* the front server gave the request up */
    TOLVA_FCGI_FAULT         /* fault holds the reason; close the connection */
};

/* A reply is at most a GET_VALUES_RESULT of the three names that a worker
 * answers, or an END_REQUEST of a request refused. */
enum { TOLVA_FCGI_REPLY_SIZE = 72 };

/* One connection's conversation: set up by tolva_fcgi_conversation_init, fed
 * each record in the order received by tolva_fcgi_take.  The fields are
 * read by the caller; only tolva_fcgi_take writes them. */
typedef struct tolva_fcgi_conversation {
    enum tolva_fcgi_phase phase;
    unsigned request_id; /* the request's, once begun */
    int keep_conn;       /* the front server asked to keep the connection */
    /* The params stream, in the caller's buffer of params_capacity bytes:
     * params longer than that are a fault. */
    unsigned char *params;
    size_t params_length;
    size_t params_capacity;
    size_t param_count;
    unsigned char reply[TOLVA_FCGI_REPLY_SIZE];
    size_t reply_length;
    const char *fault; /* a static one-line message, with TOLVA_FCGI_FAULT */
} tolva_fcgi_conversation;

/* A conversation at its start, whose params go into params_buffer. */
void tolva_fcgi_conversation_init(tolva_fcgi_conversation *conversation, unsigned char *params_buffer,
                                  size_t params_capacity);

/* Takes the next record the front server sent: a record of
 * tolva_fcgi_record_read.  Returns a tolva_fcgi_event.  Management records
 * (GET_VALUES, unknown types with id 0) and a second request on the
 * connection are answered with a REPLY; a record that no front server may
 * send, or that breaks the order BEGIN_REQUEST, PARAMS..., empty PARAMS,
 * STDIN..., empty STDIN, is a FAULT, and so is every record after one. */
int tolva_fcgi_take(tolva_fcgi_conversation *conversation, const tolva_fcgi_record *record);

/* Writes the 8-byte header of a record of type for request_id with
 * content_length bytes of content (at most TOLVA_FCGI_MAX_CONTENT) and the
 * padding that brings the record to a multiple of 8 bytes; returns that
 * padding's length (0 to 7).  The caller writes the content and the padding's
 * bytes (any) behind it. */
size_t tolva_fcgi_header_write(unsigned char *out, int type, unsigned request_id, size_t content_length);

/* Writes an END_REQUEST record (16 bytes) into out; returns its length. */
size_t tolva_fcgi_end_request_write(unsigned char *out, unsigned request_id, unsigned app_status, int protocol_status);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_FASTCGI_RECORD_H */
