/*
 * http_message.h - a request_rec from one raw HTTP/1.x request message read
 * from a file descriptor: a file, a pipe or standard input.
 *
 * The request line and the header block are read whole (within fixed
 * limits); the body is not read here.  It stays in the descriptor and is
 * served to the host's body reads as the library asks for it, beginning with
 * the bytes that arrived behind the header block, so a body of any size is
 * streamed and never held in memory.  Everything made here lives in the pool
 * given; the descriptor is neither closed nor rewound.
 */
#ifndef TOLVA_HTTP_MESSAGE_H
#define TOLVA_HTTP_MESSAGE_H

#include "http_head.h"
#include "tolva/tb_host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A message whose header block breaks TOLVA_HTTP_MAX_HEADER_BLOCK or
 * TOLVA_HTTP_MAX_HEADERS (http_head.h) is refused. */

/* Reads the header block of one request from fd and makes its request_rec
 * in p, with the headers in headers_in and the rest of fd as its body.
 * script_name, when not NULL, is the leading part of the request path that
 * names the script; the rest of the path becomes path_info.  Returns the
 * request, or NULL with *error set to a one-line message (from p, no final
 * newline) when the input is not an HTTP/1.x request, breaks a limit, cannot
 * be read, or its path does not begin with script_name. */
request_rec *tolva_http_message_read(pool *p, int fd, const char *script_name, const char **error);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_HTTP_MESSAGE_H */
