/*
 * cgi_variables.h - a request_rec from CGI meta-variables, as a server hands
 * them to a CGI program (its environment) or to a FastCGI worker (the
 * request's params): "NAME=value" strings.
 *
 * Pure code: it reads the variables given and nothing else; the body is not
 * attached here.  Everything made lives in the pool given; the variables may
 * go once the call returns.
 */
#ifndef TOLVA_CGI_VARIABLES_H
#define TOLVA_CGI_VARIABLES_H

#include "tolva/tb_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a request in p from variables, a NULL-terminated array of
 * "NAME=value" strings (the form of environ; an entry without '=' is
 * skipped, and of a name given twice the first counts).
 *   REQUEST_METHOD        the method; required
 *   SCRIPT_NAME PATH_INFO uri is their concatenation, taken as the server
 *                         decoded it and never decoded again ("/" when both
 *                         are empty); path_info is PATH_INFO, NULL when absent
 *                         or empty
 *   QUERY_STRING          args as the client sent it; NULL when empty
 *   CONTENT_TYPE          the "Content-Type" header; absent when empty
 *   CONTENT_LENGTH        the "Content-Length" header; absent when empty
 *   HTTP_*                the other request headers: HTTP_ACCEPT_LANGUAGE is
 *                         "Accept-Language".  HTTP_CONTENT_TYPE and
 *                         HTTP_CONTENT_LENGTH yield to the two above.
 *                         HTTP_TRANSFER_ENCODING is left out when there is a
 *                         CONTENT_LENGTH (the server took the coding off);
 *                         without one it stays, and the library answers 411
 *                         for a chunked body whose length it cannot know.
 * Returns the request, or NULL with *error set to a one-line message when
 * REQUEST_METHOD is missing or empty (not a CGI request). */
request_rec *tolva_cgi_request_new(pool *p, char *const *variables, const char **error);

/* The body length that r announces (its first "Content-Length" header), or 0
 * when it has none or one that is not a count of bytes; an adapter takes the
 * unread rest of the body off its input by this count. */
long tolva_cgi_body_length(const request_rec *r);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_CGI_VARIABLES_H */
