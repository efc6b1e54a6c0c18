/*
 * exchange.h - the steps that every adapter takes for one request (README.md
 * beside this file), built once over a source: where the request comes from
 * and where its response goes.
 *
 * A source is a table of operations and a few named settings, as nginx's
 * event modules fill one table of operations: CGI (cgi.cc), FastCGI
 * (fastcgi.cc) and the embedded server (embedded.cc) are each one, and a web
 * server's module is one more.  The exchange makes the pool, asks the source
 * for the request, gives the host a reader over the source that never hands
 * over more than the announced body and counts what it does, sets the
 * deadline and the log sink, runs the module (408 for its 400 when the
 * deadline passed), takes the unread rest of the body off the source within
 * the source's drain limit, lets the source keep or close its connection,
 * and writes the response and destroys the pool in the source's order.
 *
 * An operation gets the source's own pointer first.  The body's read is the
 * only one that may wait; it can come from a descriptor, from a library that
 * holds the connection, or from a server's own body
 * buffers (nginx's request body, httpd's ap_get_client_block).
 */
#ifndef TOLVA_EXCHANGE_H
#define TOLVA_EXCHANGE_H

#include <stddef.h>

#include "module.h"
#include "response.h"
#include "tolva/tolva_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a source's read gives besides a count of bytes. */
enum { TOLVA_SOURCE_FAILED = -1, TOLVA_SOURCE_TIMED_OUT = -2 };

/* The seconds a body read waits for the client when the caller sets none:
 * the host's own default. */
enum { TOLVA_DEFAULT_TIMEOUT_SECONDS = 300 };

/* A source's drain limit that takes all of the unread body, however long. */
#define TOLVA_DRAIN_ALL (-1L)

/* Which of the last two steps comes first. */
enum tolva_pool_order {
    /* The pool (with the request's temporary files) is destroyed before the
     * response is written, from a copy: a front server may end the program
     * once it has the response (lighttpd sends a CGI program SIGTERM). */
    TOLVA_DESTROY_THEN_WRITE = 0,
    /* The response is written from the pool, then the pool is destroyed: a
     * server whose connection outlives the request, and writes the head and
     * the body as they are, without a copy. */
    TOLVA_WRITE_THEN_DESTROY = 1
};

/* What a source tells of the request it made. */
typedef struct tolva_source_request {
    long announced;    /* the body's length (0: none); -1: a body that runs to the source's end (chunked) */
    int refusal;       /* 0; or a status that the exchange answers without the module (417, 411) */
    const char *error; /* with no request: a one-line reason, logged and answered with 500 */
    /* 1 when the client takes a chunked response (HTTP/1.1): a body made
     * while it is sent (module.h) then goes out chunked, else up to the end
     * of a connection that the source closes. */
    int chunked_response;
} tolva_source_request;

/* One kind of source: its settings and its operations.  The operations
 * marked optional may be NULL. */
typedef struct tolva_source_ops {
    /* Settings. */
    enum tolva_head_form head_form; /* TOLVA_HEAD_HTTP: no body for 1xx, 204, 304 or HEAD; TOLVA_HEAD_CGI: as given */
    enum tolva_pool_order pool_order;
    long drain_max;  /* the most of an unread body taken off after the module, else none of it; TOLVA_DRAIN_ALL */
    long read_ahead; /* bytes read from the source ahead of the library's reads (a pool buffer); 0: none */

    /* The request in p, with its headers in r->headers_in (tolva_request_new
     * or tolva_request_new_decoded, then tb_table_add), and *made filled in;
     * NULL with made->error set when the input is no request. */
    tb_request_rec *(*make_request)(void *source, tb_pool *p, tolva_source_request *made);
    /* Reads up to n bytes of the body, waiting at most timeout_ms (-1: no
     * limit) for them: the count, 0 at the body's end, TOLVA_SOURCE_FAILED or
     * TOLVA_SOURCE_TIMED_OUT. */
    long (*read)(void *source, char *buf, long n, int timeout_ms);
    /* Optional: 0 when the rest of the body must not be read after the
     * module (the client holds it back until "100 Continue", or its framing
     * is in doubt).  Asked only when some of it is left. */
    int (*may_drain)(void *source);
    /* Optional: before the head is made.  keep is 1 when the body was taken
     * off whole and in time, so that the connection could carry another
     * request; the source keeps it or closes it, and may add headers to r
     * ("Connection: close"). */
    void (*keep_or_close)(void *source, tb_request_rec *r, int keep);
    /* Writes all of data; 0 when it cannot.  With head_form's head. */
    int (*write)(void *source, const char *data, size_t length);
    /* Optional, in place of write: a server that takes the status and the
     * headers as records (nginx's headers_out, httpd's request_rec) copies
     * them from r->headers_out and r->err_headers_out and sends the body
     * itself, while the pool still stands; 0 when it cannot. */
    int (*respond)(void *source, tb_request_rec *r, int status, const tolva_response_body *body);
    /* Optional: after the response, with the status and the body bytes sent
     * (an access log). */
    void (*written)(void *source, int status, size_t body_bytes);
} tolva_source_ops;

/* What the caller of an adapter sets: the same for every adapter. */
typedef struct tolva_exchange_settings {
    int timeout_seconds; /* a body read's wait for the client's next bytes: 0 for 300, below 0 for none */
    tolva_log_fn log;    /* where the request's log lines go; NULL: the host's default, standard error */
    void *log_data;      /* log's first argument */
} tolva_exchange_settings;

/* Answers one request of source with module, which gets data.  settings may
 * be NULL.  Returns the status answered (a module's status outside 100-999
 * is answered as 500), or -1 when the response could not be written.  A
 * failed allocation anywhere in the request (an allocation of its pool, a
 * module's std::bad_alloc) is answered with 500 where memory for that is
 * left, else with no response and -1; either way the pool is destroyed and
 * nothing is thrown to the caller. */
int tolva_exchange_answer(const tolva_source_ops *ops, void *source, const tolva_exchange_settings *settings,
                          tolva_module module, void *data);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_EXCHANGE_H */
