/*
 * response.h - the head of the response to a request, as a server adapter
 * writes it: an HTTP/1.1 status line or a CGI "Status:" line, the headers a
 * module put into r->headers_out and r->err_headers_out, and the empty line.
 * Pure code: it writes nothing anywhere, and the text lives in r's pool.
 */
#ifndef TOLVA_RESPONSE_H
#define TOLVA_RESPONSE_H

#include <stddef.h>

#include "tolva/tb_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The forms of a response head. */
enum tolva_head_form {
    TOLVA_HEAD_HTTP = 0, /* "HTTP/1.1 200 OK": a server speaking HTTP itself */
    TOLVA_HEAD_CGI = 1   /* "Status: 200 OK": a CGI program or FastCGI worker */
};

/* The reason phrase of an HTTP status ("Not Found"), or "Unknown". */
const char *tolva_status_reason(int status);

/* The head of the response to r: the status line of form (a status outside
 * 100-999 is sent as 500), every entry of r->headers_out and then of
 * r->err_headers_out in table order as "Name: value", "Content-Length: N"
 * when content_length is 0 or more (a module's own Content-Length is then
 * left out), and the empty line; every line ends in CR LF.  An entry whose
 * name is not an HTTP token or whose value holds a control byte other than
 * tab is left out, so that no byte of a client's can start a header of its
 * own.  Returns the text from r's pool and its length in *length. */
char *tolva_response_head(tb_request_rec *r, int status, enum tolva_head_form form, long content_length,
                          size_t *length);

/* 1 when a header may go out as it is: its name an HTTP token, its value
 * without a control byte other than tab; else 0, and it is left out. */
int tolva_response_sendable(const char *name, const char *value);

/* Calls fn(data, name, value) for each header that tolva_response_head would
 * write, in the same order, but Content-Length, which it leaves out: for a
 * server that takes the headers as records (nginx's headers_out) and writes
 * the length itself.  Stops when fn returns 0. */
void tolva_response_headers_do(tb_request_rec *r, int (*fn)(void *data, const char *name, const char *value),
                               void *data);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_RESPONSE_H */
