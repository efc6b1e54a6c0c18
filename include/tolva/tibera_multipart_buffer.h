/*
 * tibera_multipart_buffer.h - the buffered reader of one multipart body.
 *
 * A multipart_buffer reads a multipart/form-data body from the host through
 * one fixed block of storage: it finds delimiter lines, reads each part's
 * header lines into a table and hands out each part's content in chunks.
 * Everything comes from the request pool.  Lines it hands out point into its
 * storage and stay valid only until the next refill.
 *
 * Where a line begins, "--" and the boundary followed by blanks or tabs and
 * CR LF or LF is a delimiter line, and "--", the boundary and "--" is the
 * close delimiter, whatever follows it; anything else there is content.  A
 * delimiter line is at most bufsize - 2 bytes long, its line end counted as
 * two.
 */
#ifndef TIBERA_MULTIPART_BUFFER_H
#define TIBERA_MULTIPART_BUFFER_H

#include "tb_host.h"
#include "tolva_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct multipart_buffer {
    tb_request_rec *r;   /* the request whose body is read */
    long request_length; /* the body length given at creation */
    char *buffer;        /* storage_size + 1 bytes of storage */
    char *buf_begin;     /* first unread byte, with room for bufsize bytes behind it */
    int bufsize;         /* most unread bytes the storage holds */
    int bytes_in_buffer; /* unread bytes from buf_begin on */
    char *boundary;      /* "--" and the boundary: a delimiter line */
    char *boundary_next; /* "\n" and boundary: the delimiter inside content */
    char *boundary_end;  /* unused, NULL */
    int read_error;      /* non-zero once a body read failed: the body is incomplete */
    int close_seen;      /* non-zero once the close delimiter line ("--", the
                            boundary, "--") was read: the rest is the epilogue */
    int line_cut;        /* non-zero when the last line handed out had no line end:
                            it was longer than the storage, and more of it follows */
    int long_header;     /* non-zero when a line of the last header block read was
                            cut so, and came out as more than one header */
    /* Added after the fields above, so that code built against the shorter
     * record keeps working; only multipart_buffer_new allocates one. */
    int storage_size; /* bytes allocated for buffer (and a NUL), bufsize or more:
                         the unread bytes move to its start only when a refill
                         would pass its end */
    /* Limits that the caller may set after creation, each 0 for none. */
    int max_header_lines; /* most lines of a header block */
    int max_header_bytes; /* most bytes of a header block, line ends included */
    long max_body;        /* most content bytes that multipart_buffer_read_body takes */
    int limit_hit;        /* the limit that ended the last header block or
                             multipart_buffer_read_body: a MULTIPART_LIMIT_* */
    /* The framing of the last header block and content read. */
    int boundary_length; /* strlen(boundary) */
    int headers_ended;   /* non-zero when the last header block ended with its
                            empty line (not with the end of the body) */
    char *bad_header;    /* the first line of the last header block that is not
                            "name: value" (a name of token characters right
                            before the colon, and no CR in the line): a pool
                            copy of at most 256 of its bytes, or NULL */
    int content_state;   /* where the content of the current part stands: a
                            MULTIPART_CONTENT_* */
} multipart_buffer;

/* Values of multipart_buffer.limit_hit. */
enum {
    MULTIPART_LIMIT_NONE = 0,
    MULTIPART_LIMIT_HEADER_LINES = 1,
    MULTIPART_LIMIT_HEADER_BYTES = 2,
    MULTIPART_LIMIT_BODY = 3
};

/* Values of multipart_buffer.content_state.  A part's content ends before a
 * delimiter line or the close delimiter, or with the body: only then is it
 * known whole. */
enum {
    MULTIPART_CONTENT_READING = 0,   /* not ended yet */
    MULTIPART_CONTENT_START = 1,     /* right after a header block: nothing read */
    MULTIPART_CONTENT_DELIMITED = 2, /* ended before a delimiter line */
    MULTIPART_CONTENT_CLOSED = 3,    /* ended before the close delimiter */
    MULTIPART_CONTENT_CUT = 4        /* the body ended first */
};

/* A reader for the body of r; boundary without its "--".  Reads nothing. */
TOLVA_API multipart_buffer *multipart_buffer_new(char *boundary, long length, tb_request_rec *r);
/* Skips to the next delimiter line and reads the part's headers; NULL when
 * no delimiter line is left.  A header block over max_header_lines or
 * max_header_bytes ends there, with limit_hit saying which. */
TOLVA_API tb_table *multipart_buffer_headers(multipart_buffer *self);
/* The next chunk of the part's content into buf (at most bytes - 1 bytes,
 * NUL-terminated); its length, 0 at the end of the content, which
 * content_state then says. */
TOLVA_API int multipart_buffer_read(multipart_buffer *self, char *buf, int bytes);
/* The rest of the part's content as one pool string ("" when none).  With
 * max_body set it stops once more than max_body bytes came, with limit_hit
 * MULTIPART_LIMIT_BODY and the rest of the content unread. */
TOLVA_API char *multipart_buffer_read_body(multipart_buffer *self);
/* 1 when nothing is buffered and a refill brings nothing, else 0. */
TOLVA_API int multipart_buffer_eof(multipart_buffer *self);
/* One refill from the host; the count it returned (negative on an error,
 * which also sets read_error). */
TOLVA_API int fill_buffer(multipart_buffer *self);
/* The next complete buffered line, NUL-terminated in place, or NULL. */
TOLVA_API char *next_line(multipart_buffer *self);
/* next_line, with refills while no complete line is buffered and the body
 * brings more. */
TOLVA_API char *get_line(multipart_buffer *self);
/* Consumes lines through the first delimiter line of boundary (the text of
 * the reader's own, or another): 1, or 0 when none is left before the end or
 * before the close delimiter, which sets close_seen.  Once close_seen is set,
 * 0 without reading. */
TOLVA_API int find_boundary(multipart_buffer *self, char *boundary);
/* First position of needle in the haystack, or of a beginning of it cut off by
 * the haystack's end when partial is non-zero; NULL when none. */
TOLVA_API void *my_memstr(char *haystack, int haystacklen, const char *needle, int partial);

#ifdef __cplusplus
}
#endif

#endif /* TIBERA_MULTIPART_BUFFER_H */
