/*
 * tb_host.h - what the library needs from the web server that loads it.
 *
 * A host server supplies these records and operations; the library calls
 * nothing else of the server.  The library ships one implementation
 * (tolva_host, see tolva_host.h) so that it also runs without a server.
 *
 * Memory: everything is allocated from a pool and released, with the pool's
 * cleanups, when the pool is destroyed.  Nothing returned here is freed by
 * the caller.  Strings are NUL-terminated.
 */
#ifndef TB_HOST_H
#define TB_HOST_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's four records are named tb_pool, tb_table, tb_array_header and
 * tb_request_rec, and also pool, table, array_header and request_rec: the
 * names a module of the library knows.  A web server's own headers may
 * declare the short ones (httpd.h has its request_rec), so where httpd.h came
 * first, or TOLVA_PREFIXED_HOST_TYPES is defined before this header, only the
 * prefixed names are declared.  The records and the operations are the same
 * either way. */
#if defined(APACHE_HTTPD_H) && !defined(TOLVA_PREFIXED_HOST_TYPES)
#define TOLVA_PREFIXED_HOST_TYPES 1
#endif

typedef struct tb_pool tb_pool;   /* a memory arena with cleanups */
typedef struct tb_table tb_table; /* ordered string multimap, keys without regard to case */

/* A growable array; its fields are read and written directly. */
typedef struct tb_array_header {
    tb_pool *pool; /* where the elements live */
    int elt_size;  /* size of one element in bytes */
    int nelts;     /* elements in use */
    int nalloc;    /* elements allocated */
    char *elts;    /* the elements, nelts * elt_size bytes */
} tb_array_header;

/* Method numbers of request_rec.method_number. */
enum {
    TB_M_GET = 0,
    TB_M_PUT = 1,
    TB_M_POST = 2,
    TB_M_DELETE = 3,
    TB_M_CONNECT = 4,
    TB_M_OPTIONS = 5,
    TB_M_TRACE = 6,
    TB_M_PATCH = 7,
    TB_M_HEAD = 8,
    TB_M_INVALID = 9
};

struct tb_request_host; /* the host's own state of a request; opaque */

/* One HTTP request.  The library reads pool, method_number, remaining,
 * headers_in, args, uri and path_info, and writes remaining and
 * err_headers_out. */
typedef struct tb_request_rec {
    tb_pool *pool;             /* released when the request ends */
    const char *method;        /* "GET", "POST", ... */
    int method_number;         /* TB_M_*; 2 is POST */
    long remaining;            /* body bytes announced and not yet delivered */
    tb_table *headers_in;      /* request headers */
    tb_table *headers_out;     /* response headers */
    tb_table *err_headers_out; /* response headers sent with error responses too */
    char *unparsed_uri;        /* the request target as the client sent it */
    char *uri;                 /* the path, %xx-decoded */
    char *args;                /* the query string after '?', or NULL */
    char *path_info;           /* the trailing part of uri after the script, or NULL */
    struct tb_request_host *host;
} tb_request_rec;

#ifndef TOLVA_PREFIXED_HOST_TYPES
typedef tb_pool pool;
typedef tb_table table;
typedef tb_array_header array_header;
typedef tb_request_rec request_rec;
#endif

/* Memory.  None of these returns NULL: a host that runs out of memory aborts. */
void *tb_palloc(tb_pool *p, size_t n);
void *tb_pcalloc(tb_pool *p, size_t n);                 /* zero-filled */
char *tb_pstrdup(tb_pool *p, const char *s);            /* NULL for NULL */
char *tb_pstrndup(tb_pool *p, const char *s, size_t n); /* at most n bytes, NUL-terminated */
char *tb_pstrcat(tb_pool *p, ...);                      /* joins strings up to a NULL argument */
char *tb_psprintf(tb_pool *p, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Cleanups run in reverse order of registration when the pool is destroyed.
 * child_cleanup is for a child process that the host starts; tolva_host never
 * runs it. */
void tb_register_cleanup(tb_pool *p, void *data, void (*cleanup)(void *), void (*child_cleanup)(void *));
void tb_kill_cleanup(tb_pool *p, void *data, void (*cleanup)(void *)); /* unregisters without running */
void tb_null_cleanup(void *data);                                      /* does nothing */

/* Tables.  tb_table_add copies key and value and keeps duplicates;
 * tb_table_get gives the first value under key, or NULL; tb_table_do calls
 * fn(rec, key, value) in table order for every entry under key (every entry
 * for a NULL key) while fn returns non-zero.  The variadic part of
 * tb_table_do is further keys, closed by NULL. */
tb_table *tb_make_table(tb_pool *p, int nelts);
const char *tb_table_get(const tb_table *t, const char *key);
void tb_table_add(tb_table *t, const char *key, const char *val);
/* tb_table_addn adds like tb_table_add without copying what it need not:
 * key, and val when it is empty or begins right behind key's NUL, must then
 * stay as they are while the table lives (text in the table's pool).  It is
 * APR's apr_table_addn; a host without such a call may supply it as
 * tb_table_add, which copies and is always right. */
void tb_table_addn(tb_table *t, const char *key, const char *val);
void tb_table_do(int (*fn)(void *rec, const char *key, const char *val), void *rec, const tb_table *t, ...);

/* Arrays.  tb_push_array returns a zero-filled new element at the end. */
tb_array_header *tb_make_array(tb_pool *p, int nelts, int elt_size);
void *tb_push_array(tb_array_header *a);

/* Words.  tb_getword copies the text of *line before the first stop (all of
 * it when there is none) and moves *line past that stop and every stop right
 * behind it; tb_getword_nulls moves past the one stop only.  tb_getword_conf
 * gives the next blank-separated word, a word in double or single quotes
 * whole without its quotes (a backslash before its own quote is dropped),
 * and "" at the end.  tb_ind gives the index of the first c in s, or -1. */
char *tb_getword(tb_pool *p, const char **line, char stop);
char *tb_getword_nulls(tb_pool *p, const char **line, char stop);
char *tb_getword_conf(tb_pool *p, const char **line);
int tb_ind(const char *s, char c);

/* Escaping.  tb_unescape_url decodes each '%' followed by two hex digits in
 * place; any other '%' stays.  Returns 0, or 400 when it saw such a '%'.
 * tb_os_escape_path returns a new copy with %XX for control characters,
 * blanks, bytes above 126 and the characters " # % , ; < > ? [ \ ] ^ ` { | }
 * ; '&' and '=' stay as they are.  partial is kept for the interface; both
 * values escape alike. */
int tb_unescape_url(char *s);
char *tb_os_escape_path(tb_pool *p, const char *s, int partial);

/* Paths.  tb_find_path_info gives the length of uri before its trailing
 * path_info; tb_make_dirstr_parent the directory part of s with its final
 * '/' ("" when s has no '/'). */
int tb_find_path_info(const char *uri, const char *path_info);
char *tb_make_dirstr_parent(tb_pool *p, const char *s);

/* Body reading policies of tb_setup_client_block. */
enum { TB_REQUEST_NO_BODY = 0, TB_REQUEST_CHUNKED_ERROR = 1 };

/* Body.  tb_setup_client_block prepares the read: 0, or 400 for an invalid
 * Content-Length, 411 for a chunked body under TB_REQUEST_CHUNKED_ERROR, 413
 * for any body under TB_REQUEST_NO_BODY.  tb_should_client_block is non-zero
 * when a body is to be read.  tb_get_client_block reads up to
 * min(n, remaining) bytes, waiting until it has them all; it returns the
 * count and lowers remaining, 0 once remaining is 0, and a negative count when
 * the body cannot be had whole: the client's body ended before its announced
 * length, a read failed or the deadline passed. */
int tb_setup_client_block(tb_request_rec *r, int read_policy);
int tb_should_client_block(tb_request_rec *r);
long tb_get_client_block(tb_request_rec *r, char *buf, long n);

/* Request timeout: tb_hard_timeout arms the host's deadline for body reads
 * under a label that is logged when it fires; tb_kill_timeout disarms it. */
void tb_hard_timeout(const char *label, tb_request_rec *r);
void tb_kill_timeout(tb_request_rec *r);

/* Log levels; the library always logs TB_LOG_ERR | TB_LOG_NOERRNO (11). */
enum { TB_LOG_ERR = 3, TB_LOG_NOERRNO = 8 };
void tb_log_rerror(const char *file, int line, int level, const tb_request_rec *r, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/* Pool files: closed by a pool cleanup unless closed before.  tb_popenf gives
 * a descriptor or -1; tb_pfdopen a stream that takes over the descriptor, or
 * NULL; tb_pfclose and tb_pclosef give non-zero on failure. */
int tb_popenf(tb_pool *p, const char *name, int flags, int mode);
int tb_pclosef(tb_pool *p, int fd);
FILE *tb_pfdopen(tb_pool *p, int fd, const char *mode);
int tb_pfclose(tb_pool *p, FILE *fp);

/* English three-letter names, Sunday and January first. */
extern const char tb_day_snames[7][4];
extern const char tb_month_snames[12][4];

#ifdef __cplusplus
}
#endif

#endif /* TB_HOST_H */
