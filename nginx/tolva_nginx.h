/*
 * tolva_nginx.h - the two modules that the nginx module runs through the
 * exchange (adapters/exchange.h), behind a C interface: tolva_echo's JSON
 * document and the upload offloader of tolva_upload_store and
 * tolva_upload_pass.  Neither knows nginx; ngx_http_tolva_module.c is the
 * nginx side, which reads nginx's configuration and its request.
 *
 * Every record here is the caller's.  What a module makes for nginx to keep
 * after the exchange (whose pool ends with it) comes from the caller's
 * allocator.
 */
#ifndef TOLVA_NGINX_H
#define TOLVA_NGINX_H

#include <stddef.h>

#include "module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The limits on a body: TiberaRequest's max_* fields, in the order of the
 * tolva command's table of them (tools/request_limits.h). */
enum { TOLVA_NGINX_LIMITS = 7 };

/* The row of the limit that the directive name (not NUL-terminated: length
 * bytes, "tolva_max_parts" for --max-parts) sets, or -1 when there is none;
 * *least and *most get the range of the field. */
int tolva_nginx_limit_index(const char *name, size_t length, long *least, long *most);
/* What a server that answers anyone takes unless told otherwise: tolva
 * serve's default for the row (0: none). */
long tolva_nginx_limit_default(int index);

/* How a module parses: the same for both. */
typedef struct tolva_nginx_parse {
    long limits[TOLVA_NGINX_LIMITS]; /* each 0 or below for none */
    const char *temp_dir;            /* the library's temporary files (tolva_echo); NULL: the system's */
} tolva_nginx_parse;

/* tolva_echo: the JSON document of "tolva parse" (tools/echo_module.h),
 * parsed under the limits of data, a tolva_nginx_parse.  The body's length
 * is nginx's to limit (client_max_body_size), so there is no post_max. */
int tolva_nginx_echo(request_rec *r, tolva_response_body *out, void *data);

/* One run of the upload offloader: its settings, then what it made. */
typedef struct tolva_nginx_offload {
    /* Settings. */
    const tolva_nginx_parse *parse;
    int store_fd;                                  /* the store's directory (O_PATH), where every file is made */
    const char *store_path;                        /* its path, that F.path begins with */
    unsigned access;                               /* the mode of each file made (0600 by default) */
    void *(*alloc)(void *alloc_data, size_t size); /* memory that outlives the exchange; NULL when none is left */
    void *alloc_data;
    /* Results. */
    int status;      /* the parse's: 0, or the HTTP status of a failed parse (500 for a store that failed) */
    long files;      /* file parts read */
    long long bytes; /* their bytes */
    char *form;      /* with status 0: the url-encoded form for the application, from alloc */
    size_t form_length;
    char **stored;     /* with status 0: the names in the store of the files made, from alloc */
    long stored_count; /* (after a failed parse, every file made is gone already) */
} tolva_nginx_offload;

/* The offloader as a module: parses the body of a POST (its query string
 * stays out of the form), writes each file part to a new file of its own
 * in the store as it is read, and makes the form: the plain fields as they
 * came, and in each file field F's place F.name, F.content_type, F.path,
 * F.size and F.sha256.  Returns 200 with status 0, else the failed parse's
 * HTTP status, every file it made removed.  data is a tolva_nginx_offload;
 * out is left empty, since the answer is the application's or nginx's. */
int tolva_nginx_offload_module(request_rec *r, tolva_response_body *out, void *data);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_NGINX_H */
