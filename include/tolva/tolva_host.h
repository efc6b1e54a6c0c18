/*
 * tolva_host.h - the library's own host: the tb_ services without a web
 * server, plus the few calls an adapter, a test or a command needs to make
 * a request for the library.
 *
 * A pool made here owns everything made from it; tolva_pool_destroy runs its
 * cleanups (closing pool files, removing upload temporary files) and frees
 * it.  A request_rec lives in the pool it was made from.  One request is used
 * by one thread at a time; nothing here is locked.
 */
#ifndef TOLVA_HOST_H
#define TOLVA_HOST_H

#include "tb_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new, empty pool; never NULL. */
tb_pool *tolva_pool_create(void);
/* Runs the cleanups in reverse order of registration, then frees the pool. */
void tolva_pool_destroy(tb_pool *p);

/* What an allocation from p does when memory runs out: fn(data, n) is
 * called, and must not return; a C++ caller throws std::bad_alloc from it
 * and catches it around the request, whose pool it then destroys.  Without
 * fn, or when it returns, the process aborts. */
typedef void (*tolva_pool_failure_fn)(void *data, size_t n);
void tolva_pool_on_failure(tb_pool *p, tolva_pool_failure_fn fn, void *data);

/* A request for method and target ("/path?query"), in pool p.  uri is the
 * path %xx-decoded (a %00 stays as written), args the text after the first
 * '?' or NULL.  path_info, when not NULL, is the trailing part of uri that
 * does not name the script.  No body until one of the tolva_request_body_*
 * calls gives one; headers go into r->headers_in with tb_table_add. */
tb_request_rec *tolva_request_new(tb_pool *p, const char *method, const char *target, const char *path_info);

/* A request whose path a server has already decoded (as CGI's SCRIPT_NAME
 * and PATH_INFO are): uri is taken as it is, never decoded again, so "%41"
 * stays "%41"; path_info (or NULL) is its trailing part that does not name
 * the script, and args the query string as the client sent it (or NULL).
 * unparsed_uri is uri %-escaped again, with "?" and args. */
tb_request_rec *tolva_request_new_decoded(tb_pool *p, const char *method, const char *uri, const char *path_info,
                                          const char *args);

/* Body sources.  The body is as long as the "Content-Length" request header
 * says (a memory body without that header: as long as the length given); a
 * source that ends earlier has lost the rest of it, and the read
 * that meets the end fails (tb_get_client_block gives a negative count, after
 * the bytes that did arrive), as do a source that fails and a read that
 * outlasts the deadline.  The host logs the reason once, with the bytes
 * received of the bytes announced.  The data of a memory body must outlive
 * the request.  A descriptor is not closed. */
void tolva_request_body_memory(tb_request_rec *r, const void *data, size_t length);
void tolva_request_body_fd(tb_request_rec *r, int fd);

/* A server adapter's reader: reads up to n bytes into buf and returns the
 * count, 0 at the end of the source, negative on an error.  timeout_ms is the
 * time left before the request deadline, or -1 when none is armed; a reader
 * that waits longer gets its read counted as failed.  TOLVA_READ_TIMED_OUT
 * says that a deadline of the reader's own cut the read off (a whole
 * request's time, a least rate of bytes): the host takes it as its own. */
enum { TOLVA_READ_TIMED_OUT = -2 };
typedef long (*tolva_read_fn)(void *data, char *buf, long n, int timeout_ms);
void tolva_request_body_reader(tb_request_rec *r, tolva_read_fn read, void *data);

/* Seconds that a body read armed by tb_hard_timeout waits for the client's
 * next bytes; the deadline moves on with every byte that arrives, so only a
 * client that stops sending is cut off.  300 by default; 0 or below: none. */
void tolva_request_set_timeout(tb_request_rec *r, int seconds);

/* 1 when a body read of r failed because the deadline passed, else 0: the
 * library answers 400 for any body it could not read whole, and an adapter
 * that sees this answers 408 (Request Timeout) instead. */
int tolva_request_timed_out(const tb_request_rec *r);

/* Where log lines of this request go: a callback (file and line of the
 * caller, level, the formatted message), or a stream.  By default each line
 * goes to stderr as "file:line: message". */
typedef void (*tolva_log_fn)(void *data, const char *file, int line, int level, const char *message);
void tolva_request_log_to(tb_request_rec *r, tolva_log_fn fn, void *data);
void tolva_request_log_file(tb_request_rec *r, FILE *fp);
/* Where r's lines go now, so that a caller that points them elsewhere for a
 * while can point them back: *fn and *data as tolva_request_log_to set
 * them, or *fn NULL and *fp the stream (NULL: stderr). */
void tolva_request_log_sink(const tb_request_rec *r, tolva_log_fn *fn, void **data, FILE **fp);

/* Response headers are read from r->headers_out and r->err_headers_out with
 * tb_table_get, or walked in order with tb_table_do and a NULL key. */

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_HOST_H */
