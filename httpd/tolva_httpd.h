/*
 * tolva_httpd.h - a module of the library inside Apache httpd.
 *
 * An httpd module answers a request with the same module function as the
 * CGI, FastCGI and embedded adapters (module.h): its handler calls
 * tolva_httpd_answer(r, module, data, settings), and the module reads the
 * request through the library (TiberaRequest_new, TiberaCookie_parse, ...).
 * The request it gets is the library's own record, tb_request_rec, made for
 * httpd's request_rec: httpd's decoded path, its query string and path info,
 * its request headers, and a body that httpd reads (de-chunked, within
 * LimitRequestBody, each read within Timeout).  Its pool is released before
 * tolva_httpd_answer returns, and with it the uploads' temporary files.
 * Log lines go to httpd's error log with the request (ap_log_rerror); the
 * status, the headers (Set-Cookie in err_headers_out) and the body go to
 * httpd's request_rec.
 *
 * Include httpd.h before the library's headers, as this header does: the
 * library then names its records by their prefixed names only (tb_host.h).
 */
#ifndef TOLVA_HTTPD_H
#define TOLVA_HTTPD_H

/* httpd.h first: the others need its records, and the library's headers
 * see from it that they are inside httpd. */
#include "httpd.h"

#include "http_config.h"

#include "module.h"
#include "tolva/tb_host.h"
#include "tolva/tolva_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most bytes of a chunked body taken in when the settings say 0: a
 * server's default body limit. */
#define TOLVA_HTTPD_CHUNKED_MAX (64L * 1024 * 1024)

typedef struct tolva_httpd_settings {
    /* A chunked body has no length, which the library needs: it is read
     * whole into an unlinked file in temp_dir before the module runs, up to
     * chunked_max bytes (0: TOLVA_HTTPD_CHUNKED_MAX; below 0: no limit); a
     * longer one is answered 413 without the module. */
    long chunked_max;
    const char *temp_dir; /* NULL: $TMPDIR, else /tmp */
    /* The module whose name and LogLevel the log lines carry; NULL: none. */
    const module *log_module;
} tolva_httpd_settings;

/* Answers r with module, which gets data; settings may be NULL.  Returns
 * what the handler returns to httpd: OK once the response is given to httpd
 * (its status in r->status), or AP_FILTER_ERROR when httpd's input filters
 * answered the request themselves (a body over LimitRequestBody). */
TOLVA_API int tolva_httpd_answer(request_rec *r, tolva_module module, void *data, const tolva_httpd_settings *settings);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_HTTPD_H */
