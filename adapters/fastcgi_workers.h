/*
 * fastcgi_workers.h - several FastCGI workers on one listening socket, as
 * process managers run them (php-fpm's master, spawn-fcgi with a count):
 * a supervisor that preforks the workers, restarts any that ends, and stops
 * or restarts them all on a signal without dropping a request.
 *
 *   tolva_fastcgi_workers workers = {3, 0, NULL, NULL, NULL, NULL, 1};
 *   return tolva_fastcgi_run_workers(fd, my_module, NULL, NULL, &workers);
 *
 * The supervisor accepts each connection itself as soon as it arrives and
 * hands it to an idle worker once the peer has sent something, with the
 * moment it was accepted: a peer that connects and says nothing never
 * takes a worker (it is closed after the timeout), and a request's whole
 * time (request_timeout_seconds) counts from its arrival, so that requests
 * that waited for a worker behind stalled ones cannot hold the workers
 * again once their time is up.  It reads no byte of any request.
 *
 * Signals to the supervisor: SIGTERM, SIGINT and SIGQUIT stop it after the
 * requests in hand and those already accepted (each worker ends as its
 * request is answered); SIGHUP restarts the workers one at a time, each new
 * one before an old one stops; SIGUSR1 reopens the log (reopen_log, in the
 * supervisor and in each worker).  A worker that gets one of the stop
 * signals itself answers its request and ends, and is replaced.
 */
#ifndef TOLVA_FASTCGI_WORKERS_H
#define TOLVA_FASTCGI_WORKERS_H

#include "fastcgi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tolva_fastcgi_workers {
    int children;      /* workers at once; below 1: 1 */
    long max_requests; /* the requests a worker answers before it is replaced; 0: no limit */
    /* In each new worker before it serves (dropping privileges, a signal
     * handler of its own): 0 to serve, else the worker ends at once with
     * that exit status and the supervisor stops.  May be NULL. */
    int (*worker_start)(void *data);
    /* On SIGUSR1, in the supervisor and in each worker.  May be NULL. */
    void (*reopen_log)(void *data);
    /* In the supervisor, once the worker pid has ended, however it ended
     * (even by SIGKILL, which it could not see): what it leaves behind, such
     * as its temporary files, can go.  May be NULL. */
    void (*worker_ended)(void *data, long pid);
    void *data; /* the first argument of both */
    /* 1: at a stop the socket takes no more connections (shutdown), so that
     * a front server hears at once that the workers are going and may try
     * another; 0 for a socket that outlives the process, as systemd's does,
     * whose connections wait for the next start. */
    int refuse_on_stop;
} tolva_fastcgi_workers;

/* Runs the supervisor on listen_fd until a stop signal, with the settings
 * of each worker (settings->log gets the supervisor's lines too: a start
 * and a stop line, and a line for each worker that ends otherwise than
 * asked).  Returns 0 after a stop, 1 when the socket cannot accept or a
 * worker cannot start.  listen_fd stays open; the caller closes it. */
int tolva_fastcgi_run_workers(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings,
                              const tolva_fastcgi_workers *workers);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_FASTCGI_WORKERS_H */
