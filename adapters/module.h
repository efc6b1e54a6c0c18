/*
 * module.h - what a server adapter calls: a module, the code that answers
 * one request.  The same module runs as a CGI program (cgi.h), as a FastCGI
 * worker (fastcgi.h) or inside any other adapter; README.md beside this file
 * states what every adapter does around it.
 */
#ifndef TOLVA_MODULE_H
#define TOLVA_MODULE_H

#include <stddef.h>

#include "tolva/tb_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Hands a body made while it is sent (below) to the adapter. */
typedef struct tolva_body_writer tolva_body_writer;

/* Makes such a body: passes it to tolva_body_write in pieces of any size,
 * and returns 0, or -1 when it could not make all of it (the client gets a
 * response cut short). */
typedef int (*tolva_body_fn)(void *make_data, tolva_body_writer *writer);

/* Passes length bytes of the body on: 1, or 0 when they cannot be sent (the
 * client went away), after which the body's maker should stop. */
int tolva_body_write(tolva_body_writer *writer, const char *bytes, size_t length);

/* The body of a response: length bytes at data (NULL when length is 0).
 * The bytes must live until the adapter has written them, so they come from
 * r's pool or static storage.  A body that grows with the request (a
 * document of everything it held) is made while it is sent instead: make is
 * then set, data and length are not read, and the adapter calls
 * make(make_data, writer) once after the module returns, while r's pool
 * stands.  The adapter holds the first piece of such a body (256 KiB) and
 * sends a body that fits in it with Content-Length as any other; a longer
 * one goes out as it is made, chunked or up to the connection's end. */
typedef struct tolva_response_body {
    const char *data;
    size_t length;
    tolva_body_fn make; /* NULL: the body is data and length */
    void *make_data;
} tolva_response_body;

/* Answers r, whose body it may read through the library: returns the HTTP
 * status (200, 404, ...; one outside 100-999 is sent as 500), sets *out to
 * the response body (it starts empty), and puts "Content-Type" and any other
 * response headers into r->headers_out, or r->err_headers_out (where
 * TiberaCookie_bake puts "Set-Cookie").  The adapter writes Content-Length
 * itself.  data is what the adapter's caller passed along.  When the module
 * answers 400 because the body's deadline passed (tolva_request_timed_out),
 * the adapter sends 408 instead. */
typedef int (*tolva_module)(tb_request_rec *r, tolva_response_body *out, void *data);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_MODULE_H */
