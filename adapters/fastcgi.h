/*
 * fastcgi.h - a module as a FastCGI worker behind a front server such as
 * nginx, on the FastCGI library of libfcgi (fcgiapp.h).
 *
 *   int fd = tolva_fastcgi_listen_unix("/run/app.sock", 128, &error);
 *   return tolva_fastcgi_serve(fd, my_module, NULL, NULL);
 *
 * One request at a time, one pool per request; the worker keeps nothing
 * between requests, so any number of workers on any number of machines can
 * serve one front server.  The body's deadline is a receive timeout
 * (SO_RCVTIMEO) on the request's connection, set before each read that
 * libfcgi has to make; a client that stops sending gets 408.  Log lines go
 * to FCGI_STDERR, which the front server writes to its error log.
 */
#ifndef TOLVA_FASTCGI_H
#define TOLVA_FASTCGI_H

#include <fcgiapp.h>

#include "exchange.h"
#include "module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The timeout and the log sink (exchange.h); a NULL log: FCGI_STDERR. */
typedef tolva_exchange_settings tolva_fastcgi_settings;

/* A listening socket for a front server: a unix socket at path (a stale
 * socket left there is replaced; one that a live worker holds, or a file of
 * another kind, is not), or TCP on "ADDR:PORT" ("127.0.0.1:9000",
 * "[::1]:9000", ":9000" for every address).  Returns the descriptor, or -1
 * with *error set to a one-line message (static or from the C library). */
int tolva_fastcgi_listen_unix(const char *path, int backlog, const char **error);
int tolva_fastcgi_listen_tcp(const char *address, int backlog, const char **error);

/* Answers the request that FCGX_Accept_r has just accepted into request: its
 * params, its FCGI_STDIN, the response on FCGI_STDOUT.  The caller finishes
 * the request.  settings may be NULL.  Returns the status sent, or -1 when
 * the response could not be written. */
int tolva_fastcgi_answer(FCGX_Request *request, tolva_module module, void *data,
                         const tolva_fastcgi_settings *settings);

/* Accepts and answers requests on listen_fd (0: the socket a process
 * manager hands over as standard input), one at a time, closing each
 * connection after its response, until SIGTERM or SIGINT: the request in
 * hand is answered first, then the call returns 0 (1 when the socket cannot
 * accept).  listen_fd is made non-blocking, so that several workers may
 * share it, and a TCP connection that sends no request within the timeout
 * is dropped.  While it runs it handles those two signals and ignores
 * SIGPIPE, so that a front server that hangs up cannot end the worker. */
int tolva_fastcgi_serve(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_FASTCGI_H */
