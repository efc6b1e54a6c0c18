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

/* The body of a response: length bytes at data (NULL when length is 0).
 * The bytes must live until the adapter has written them, so they come from
 * r's pool or static storage. */
typedef struct tolva_response_body {
    const char *data;
    size_t length;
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
