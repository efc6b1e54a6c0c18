/*
 * fastcgi.h - a module as a FastCGI worker behind a front server such as
 * nginx.
 *
 *   int fd = tolva_fastcgi_listen_unix("/run/app/app.sock", 128, &error);
 *   return tolva_fastcgi_serve(fd, my_module, NULL, NULL);
 *
 * One request at a time, one pool per request; the worker keeps nothing
 * between requests, so any number of workers on any number of machines can
 * serve one front server (fastcgi_workers.h runs several on one socket).
 * The records are read by the project's own record layer
 * (fastcgi_record.h), which checks each of them whole before anything acts
 * on it.  Every wait for the front server is bounded: each by the timeout,
 * a request's params as a whole by the timeout too, and the whole request
 * by the request timeout when one is set; a client that stops sending its
 * body gets 408.  Log lines go to FCGI_STDERR, which the front server writes
 * to its error log, unless the settings name another sink.
 */
#ifndef TOLVA_FASTCGI_H
#define TOLVA_FASTCGI_H

#include "exchange.h"
#include "module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the caller of a worker sets; all 0 for the defaults. */
typedef struct tolva_fastcgi_settings {
    /* Each wait for the front server's next bytes, and the most its params
     * may take from the connection on: 0 for 300 seconds, below 0 for none. */
    int timeout_seconds;
    tolva_log_fn log; /* the request's log lines and the worker's own; NULL: FCGI_STDERR (else stderr) */
    void *log_data;   /* log's first argument */
    /* The most a whole request may take, from the moment its connection was
     * accepted to its response: 0 or below for no limit. */
    int request_timeout_seconds;
} tolva_fastcgi_settings;

/* A listening socket for a front server: a unix socket at path (a stale
 * socket left there is replaced; one that a live worker holds, or a file of
 * another kind, is not), or TCP on "ADDR:PORT" ("127.0.0.1:9000",
 * "[::1]:9000", ":9000" for every address).  Returns the descriptor, or -1
 * with *error set to a one-line message (static or from the C library). */
int tolva_fastcgi_listen_unix(const char *path, int backlog, const char **error);
int tolva_fastcgi_listen_tcp(const char *address, int backlog, const char **error);

/* Answers the one request of the connection connection_fd, which was
 * accepted at accepted_ms on the monotonic clock (CLOCK_MONOTONIC, in
 * milliseconds; below 0: now), and closes the connection.  settings may be
 * NULL.  Returns the status sent; 0 when no request could be read (the peer
 * sent none in time, went away, or sent a record that is no FastCGI's, which
 * is logged); -1 when the response could not be written. */
int tolva_fastcgi_answer_connection(int connection_fd, long long accepted_ms, tolva_module module, void *data,
                                    const tolva_fastcgi_settings *settings);

/* Accepts and answers requests on listen_fd (0: the socket a process
 * manager hands over as standard input), one at a time, closing each
 * connection after its response, until SIGTERM, SIGINT, SIGQUIT or SIGHUP:
 * the request in hand is answered first, then the call returns 0 (1 when
 * the socket cannot accept).  listen_fd is made non-blocking, so that
 * several workers may share it.  While it runs it handles those signals and
 * ignores SIGPIPE, so that a front server that hangs up cannot end the
 * worker, and SIGUSR1, a log reopen it has no file for. */
int tolva_fastcgi_serve(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_FASTCGI_H */
