/*
 * embedded.h - an HTTP/1.1 server inside the process, on the project's own
 * HTTP layer: the head grammar of http_head.h and the exchange.
 *
 * One thread waits on every connection that is not being answered: it
 * accepts, reads each request head as its bytes come (a connection that
 * sends slowly costs a descriptor and a buffer, never a thread), refuses a
 * head that breaks the grammar or the framing rules of RFC 9112 before any
 * module runs, and holds kept-alive connections while they are idle.  A
 * complete head goes to one of the worker threads, which reads the body as
 * the library asks for it and answers through the exchange (exchange.h,
 * with this adapter as its source): the status line, r->headers_out,
 * r->err_headers_out and Content-Length (tolva_response_head), then the
 * body (not for HEAD).  Nothing is shared between requests; each has a pool
 * of its own, destroyed (with its upload temporary files) as soon as its
 * answer is written.
 *
 * What a client can hold is bounded: the whole head must arrive within
 * head_timeout_seconds, a body must keep up min_body_rate after a grace of
 * kGraceSeconds (as httpd's mod_reqtimeout does), a request ends after
 * request_timeout_seconds, an idle kept-alive connection is closed after
 * keep_alive_seconds, and one client address (an IPv6 address by its /64)
 * has at most max_per_client connections under way; more from it (four for
 * each worker thread) wait unread until one of its own ends, or at most
 * request_timeout_seconds, and those past them are refused with 503.  An
 * idle connection of that client, or the oldest idle one when the server's
 * connections run short (at half the descriptor limit), is closed first.
 *
 * What the adapter does itself, before or after the module:
 *   - "Expect: 100-continue": "HTTP/1.1 100 Continue" before the first body
 *     read; any other expectation gets 417 at once, without the module.
 *   - A POST, PUT or PATCH with neither Content-Length nor Transfer-Encoding
 *     gets 411 without the module.  A chunked body is handed on with its
 *     Transfer-Encoding header, so the library's own 411 for chunked bodies
 *     stands; the connection is then closed, as its body is not read.
 *   - After the module, a body it left unread is read and thrown away when
 *     at most TOLVA_EMBEDDED_DRAIN_MAX bytes of it are left, so that the
 *     connection can serve the next request; otherwise, and when the client
 *     still waits for "100 Continue" or the body could not be read whole,
 *     the answer says "Connection: close" and the connection is closed
 *     after a short linger that reads what the client still sends, so that
 *     the answer is not lost to a reset.
 *   - A module's 400 for a body read that outlasted a deadline is sent as
 *     408, and the connection closed.
 */
#ifndef TOLVA_EMBEDDED_H
#define TOLVA_EMBEDDED_H

#include <stddef.h>
#include <stdio.h>

#include "exchange.h"
#include "module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most of an unread body that is read and dropped to keep a connection:
 * a client that sends more than this without waiting for "100 Continue" (curl
 * asks for it above 1 MiB) gets its connection closed instead. */
enum { TOLVA_EMBEDDED_DRAIN_MAX = 1024 * 1024 };

/* The defaults of the settings below that are left 0. */
enum {
    TOLVA_EMBEDDED_HEAD_TIMEOUT = 10,     /* seconds for a whole request head */
    TOLVA_EMBEDDED_REQUEST_TIMEOUT = 300, /* seconds for a whole request, head to answer */
    TOLVA_EMBEDDED_MIN_BODY_RATE = 500,   /* bytes per second of a body, after the grace */
    TOLVA_EMBEDDED_RATE_GRACE = 10,       /* seconds of a body before its rate counts */
    TOLVA_EMBEDDED_KEEP_ALIVE = 5         /* seconds an idle kept-alive connection stays open */
};

typedef struct tolva_embedded_settings {
    const char *listen; /* "HOST:PORT", HOST an IPv4 address or [IPv6]; port 0: any free port */
    int threads;        /* worker threads: the requests answered at once */
    /* timeout_seconds: the longest a client may send nothing while a body is
     * read, or take nothing of an answer, 1 to 86400 here; log: where the
     * requests' log lines go (NULL: standard error). */
    tolva_exchange_settings exchange;
    tolva_module module; /* answers every request (module.h), several at once */
    void *module_data;   /* its last argument */
    FILE *access_log;    /* one line per request ("ADDR METHOD TARGET STATUS BYTES"), or NULL */
    /* Each 0 for its default (TOLVA_EMBEDDED_*); below 0 for none, but for
     * head_timeout_seconds and keep_alive_seconds, which always hold. */
    int head_timeout_seconds;
    int request_timeout_seconds;
    int min_body_rate;
    int keep_alive_seconds;
    int max_per_client; /* connections of one client under way; 0: a quarter of threads, at least 1 */
} tolva_embedded_settings;

typedef struct tolva_embedded tolva_embedded;

/* Starts the server: its listening socket is open and its threads run when
 * this returns.  NULL, with a one-line message in error (of error_size
 * bytes), when listen is no address of the form above or cannot be bound,
 * or a setting is out of range.  The settings are copied. */
tolva_embedded *tolva_embedded_start(const tolva_embedded_settings *settings, char *error, size_t error_size);

/* The port the server listens on (the one chosen for port 0). */
int tolva_embedded_port(const tolva_embedded *server);

/* Stops accepting, ends the requests under way (their body reads fail, so
 * their pools and temporary files go), waits for the threads and frees the
 * server. */
void tolva_embedded_stop(tolva_embedded *server);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_EMBEDDED_H */
