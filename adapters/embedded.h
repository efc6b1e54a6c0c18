/*
 * embedded.h - an HTTP/1.1 server inside the process, on civetweb.
 *
 * Each request that arrives becomes a request_rec in a pool of its own; a
 * module (module.h) answers it, and the exchange (exchange.h, with this
 * adapter as its source) writes the answer back: the
 * status line, r->headers_out, r->err_headers_out and Content-Length
 * (tolva_response_head), then the body (not for HEAD).  Nothing is
 * shared between requests: as many run at once as civetweb has worker
 * threads, each answered on a thread of its own with a full-sized stack
 * (Debian's civetweb gives its workers 100 KiB), and a request's pool (with
 * its upload temporary files) is destroyed as soon as its answer is written.
 * The body is read from the connection (civetweb's mg_read) as the library
 * asks for it, never held by the adapter.
 *
 * What the adapter does itself, before or after the module:
 *   - "Expect: 100-continue": "HTTP/1.1 100 Continue" before the first body
 *     read (civetweb sends it only for its own CGI and PUT handling); any
 *     other expectation gets 417 without the module.
 *   - A POST, PUT or PATCH with neither Content-Length nor Transfer-Encoding
 *     gets 411 without the module.  A chunked body is handed on with its
 *     Transfer-Encoding header, so the library's own 411 for chunked bodies
 *     stands (it sizes its reads and its post_max check by the length a
 *     request announces, and a chunked one announces none).
 *   - After the module, a body it left unread is read and thrown away when
 *     at most TOLVA_EMBEDDED_DRAIN_MAX bytes of it are left, so that the
 *     connection can serve the next request; otherwise, and when the client
 *     still waits for "100 Continue" or the body could not be read whole,
 *     the answer says "Connection: close" and the connection is closed.
 *   - A module's 400 for a body read that outlasted the timeout is sent as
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

typedef struct tolva_embedded_settings {
    const char *listen; /* "HOST:PORT", HOST an IPv4 address or [IPv6]; port 0: any free port */
    int threads;        /* worker threads: the connections served at once */
    /* timeout_seconds: the longest a client may send nothing while a request
     * is read, 1 to 86400 here; log: where the requests' log lines go (NULL:
     * standard error, as civetweb's own). */
    tolva_exchange_settings exchange;
    tolva_module module; /* answers every request (module.h), several at once */
    void *module_data;   /* its last argument */
    FILE *access_log;    /* one line per request ("ADDR METHOD TARGET STATUS BYTES"), or NULL */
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
