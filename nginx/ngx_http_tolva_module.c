/*
 * ngx_http_tolva_module.c - tolva inside nginx: the nginx side of the
 * module, a source of the exchange (adapters/exchange.h).
 *
 * nginx reads the body first (ngx_http_read_client_request_body: its
 * de-chunking, client_max_body_size, client_body_timeout and buffering all
 * apply), into its memory buffers or its temporary file; the post handler
 * then runs one exchange, whose reads take the body from those buffers and
 * that file in blocks and never wait, since nginx's event loop cannot.  The
 * library's pool is the exchange's, made and destroyed within the handler;
 * its log lines go to nginx's error log at the request's context.
 *
 * tolva_echo answers the JSON document of "tolva parse".  tolva_upload_store
 * and tolva_upload_pass offload uploads: every file part goes to a file of
 * its own in the store, and the request goes on to an internal location
 * with a url-encoded form in place of its body.  The state of a request
 * (for the variables and for tolva_upload_cleanup) hangs on the request
 * pool's cleanups, where it outlives the internal redirect that empties the
 * modules' contexts.
 */
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "exchange.h"
#include "tolva_nginx.h"

/* The body is read in blocks of this much from nginx's temporary file,
 * however small the library's reads: a 1 GiB upload costs the worker this
 * and the library's own buffers, never the body. */
#define TOLVA_NGINX_READ_AHEAD (64 * 1024)

/* A range of statuses of tolva_upload_cleanup ("500-505", or "404" alone). */
typedef struct {
    ngx_uint_t least;
    ngx_uint_t most;
} ngx_http_tolva_range_t;

/* tolva_upload_cleanup's default: the statuses of a request that the
 * application did not take (a client gone, no location, the application
 * failing or out of reach) and of a request it refused as a whole, whose
 * files nobody would remove else. */
static const ngx_http_tolva_range_t ngx_http_tolva_cleanup_default[] = {{400, 400}, {404, 404}, {499, 499}, {500, 505}};

typedef struct {
    ngx_flag_t echo;         /* tolva_echo */
    ngx_str_t pass;          /* tolva_upload_pass: a URI or @name; empty: none */
    ngx_str_t store;         /* tolva_upload_store: the directory's full path, NUL-terminated; empty: unset */
    ngx_fd_t store_fd;       /* opened once, when the configuration is read (O_PATH) */
    ngx_uint_t access;       /* tolva_upload_store_access; 0600 by default */
    ngx_array_t *cleanup;    /* tolva_upload_cleanup's ranges; empty: off */
    tolva_nginx_parse parse; /* the limits (NGX_CONF_UNSET until merged) and the temporary directory */
} ngx_http_tolva_loc_conf_t;

/* What a request made of its body, for the variables and for the cleanup. */
typedef struct {
    ngx_uint_t parsed;                /* a parse ran */
    ngx_int_t status;                 /* its status: 0, or the HTTP status of a failed parse */
    ngx_uint_t counted;               /* files and bytes are known (the offloader) */
    long files;                       /* file parts */
    long long bytes;                  /* their bytes */
    char **stored;                    /* the files' names in the store */
    long stored_count;                /* 0 once they are removed */
    ngx_http_tolva_loc_conf_t *store; /* the offloader's configuration: the store and the cleanup statuses */
} ngx_http_tolva_state_t;

/* The source of one exchange: nginx's request, and where in its body the
 * reads are. */
typedef struct {
    ngx_http_request_t *r;
    ngx_chain_t *at; /* the buffer being read; NULL at the end */
    off_t offset;    /* in it */
    ngx_int_t rc;    /* what the output filter said of the response */
} ngx_http_tolva_source_t;

enum { TOLVA_VARIABLE_STATUS, TOLVA_VARIABLE_FILES, TOLVA_VARIABLE_BYTES };

static ngx_int_t ngx_http_tolva_preconfiguration(ngx_conf_t *cf);
static ngx_int_t ngx_http_tolva_postconfiguration(ngx_conf_t *cf);
static void *ngx_http_tolva_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_tolva_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static char *ngx_http_tolva_echo(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_tolva_upload_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_tolva_upload_store(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_tolva_upload_cleanup(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_tolva_limit(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

static ngx_command_t ngx_http_tolva_commands[] = {
    {ngx_string("tolva_echo"), NGX_HTTP_LOC_CONF | NGX_CONF_NOARGS, ngx_http_tolva_echo, NGX_HTTP_LOC_CONF_OFFSET, 0,
     NULL},
    {ngx_string("tolva_upload_pass"), NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, ngx_http_tolva_upload_pass,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},
    {ngx_string("tolva_upload_store"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1,
     ngx_http_tolva_upload_store, NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},
    {ngx_string("tolva_upload_store_access"),
     NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE123, ngx_conf_set_access_slot,
     NGX_HTTP_LOC_CONF_OFFSET, offsetof(ngx_http_tolva_loc_conf_t, access), NULL},
    {ngx_string("tolva_upload_cleanup"), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_1MORE,
     ngx_http_tolva_upload_cleanup, NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},
/* The limits, one directive for each row of the table of limits (in
 * tolva_nginx.cc), which gives each its range and its default. */
#define TOLVA_LIMIT_DIRECTIVE(name)                                                                    \
    {                                                                                                  \
        ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF | NGX_CONF_TAKE1, \
            ngx_http_tolva_limit, NGX_HTTP_LOC_CONF_OFFSET, 0, NULL                                    \
    }
    TOLVA_LIMIT_DIRECTIVE("tolva_max_parts"),
    TOLVA_LIMIT_DIRECTIVE("tolva_max_files"),
    TOLVA_LIMIT_DIRECTIVE("tolva_max_fields"),
    TOLVA_LIMIT_DIRECTIVE("tolva_max_field_size"),
    TOLVA_LIMIT_DIRECTIVE("tolva_max_file_size"),
    TOLVA_LIMIT_DIRECTIVE("tolva_max_header_lines"),
    TOLVA_LIMIT_DIRECTIVE("tolva_max_header_bytes"),
#undef TOLVA_LIMIT_DIRECTIVE
    ngx_null_command};

static ngx_http_module_t ngx_http_tolva_module_ctx = {
    ngx_http_tolva_preconfiguration,  /* preconfiguration */
    ngx_http_tolva_postconfiguration, /* postconfiguration */
    NULL,                             /* create main configuration */
    NULL,                             /* init main configuration */
    NULL,                             /* create server configuration */
    NULL,                             /* merge server configuration */
    ngx_http_tolva_create_loc_conf,   /* create location configuration */
    ngx_http_tolva_merge_loc_conf     /* merge location configuration */
};

ngx_module_t ngx_http_tolva_module = {NGX_MODULE_V1,
                                      &ngx_http_tolva_module_ctx, /* module context */
                                      ngx_http_tolva_commands,    /* module directives */
                                      NGX_HTTP_MODULE,            /* module type */
                                      NULL,                       /* init master */
                                      NULL,                       /* init module */
                                      NULL,                       /* init process */
                                      NULL,                       /* init thread */
                                      NULL,                       /* exit thread */
                                      NULL,                       /* exit process */
                                      NULL,                       /* exit master */
                                      NGX_MODULE_V1_PADDING};

/* ---------------------------------------------------------------------------
 * The request's state
 * ------------------------------------------------------------------------- */

/* Marks the state among the request pool's cleanups; it has nothing to
 * release. */
static void ngx_http_tolva_state_mark(void *data)
{
    (void)data;
}

/* The request's state, found again after an internal redirect; made when
 * create is set, else NULL where none was made. */
static ngx_http_tolva_state_t *ngx_http_tolva_state(ngx_http_request_t *r, ngx_uint_t create)
{
    ngx_http_tolva_state_t *state = ngx_http_get_module_ctx(r, ngx_http_tolva_module);
    ngx_pool_cleanup_t *cln;

    if (state != NULL) return state;
    for (cln = r->pool->cleanup; cln != NULL; cln = cln->next) {
        if (cln->handler == ngx_http_tolva_state_mark) {
            state = cln->data;
            ngx_http_set_ctx(r, state, ngx_http_tolva_module);
            return state;
        }
    }
    if (!create) return NULL;
    cln = ngx_pool_cleanup_add(r->pool, sizeof(ngx_http_tolva_state_t));
    if (cln == NULL) return NULL;
    state = cln->data;
    ngx_memzero(state, sizeof(ngx_http_tolva_state_t));
    cln->handler = ngx_http_tolva_state_mark;
    ngx_http_set_ctx(r, state, ngx_http_tolva_module);
    return state;
}

/* Removes the files of the request from the store; one that is gone
 * already (the application moved it) is no fault. */
static void ngx_http_tolva_remove_stored(ngx_http_request_t *r, ngx_http_tolva_state_t *state)
{
    long i;

    for (i = 0; i < state->stored_count; i++) {
        if (unlinkat(state->store->store_fd, state->stored[i], 0) != 0 && ngx_errno != NGX_ENOENT) {
            ngx_log_error(NGX_LOG_CRIT, r->connection->log, ngx_errno, "tolva_upload_cleanup: cannot remove \"%s/%s\"",
                          state->store->store.data, state->stored[i]);
        }
    }
    state->stored_count = 0;
}

/* The log phase: the stored files go when the answer's status is one of
 * tolva_upload_cleanup's, as $status gives it (a 499 of a client gone
 * before the application answered included). */
static ngx_int_t ngx_http_tolva_log_handler(ngx_http_request_t *r)
{
    ngx_http_tolva_state_t *state = ngx_http_tolva_state(r, 0);
    ngx_http_tolva_range_t *range;
    ngx_uint_t status, i;

    if (state == NULL || state->stored_count == 0) return NGX_OK;
    status = r->err_status ? r->err_status : r->headers_out.status;
    range = state->store->cleanup->elts;
    for (i = 0; i < state->store->cleanup->nelts; i++) {
        if (status >= range[i].least && status <= range[i].most) {
            ngx_http_tolva_remove_stored(r, state);
            break;
        }
    }
    return NGX_OK;
}

/* ---------------------------------------------------------------------------
 * The variables
 * ------------------------------------------------------------------------- */

static ngx_http_variable_t ngx_http_tolva_variables[] = {
    {ngx_string("tolva_status"), NULL, NULL, TOLVA_VARIABLE_STATUS, NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("tolva_files"), NULL, NULL, TOLVA_VARIABLE_FILES, NGX_HTTP_VAR_NOCACHEABLE, 0},
    {ngx_string("tolva_bytes"), NULL, NULL, TOLVA_VARIABLE_BYTES, NGX_HTTP_VAR_NOCACHEABLE, 0},
    ngx_http_null_variable};

/* $tolva_status: the parse's status (0 for one that succeeded); $tolva_files
 * and $tolva_bytes: the file parts the offloader read and their bytes.
 * Empty where no parse ran. */
static ngx_int_t ngx_http_tolva_variable(ngx_http_request_t *r, ngx_http_variable_value_t *v, uintptr_t data)
{
    ngx_http_tolva_state_t *state = ngx_http_tolva_state(r->main, 0);
    u_char *p;

    if (state == NULL || !state->parsed || (data != TOLVA_VARIABLE_STATUS && !state->counted)) {
        v->not_found = 1;
        return NGX_OK;
    }
    p = ngx_pnalloc(r->pool, NGX_INT64_LEN);
    if (p == NULL) return NGX_ERROR;
    if (data == TOLVA_VARIABLE_STATUS)
        v->len = ngx_sprintf(p, "%i", state->status) - p;
    else if (data == TOLVA_VARIABLE_FILES)
        v->len = ngx_sprintf(p, "%l", state->files) - p;
    else
        v->len = ngx_sprintf(p, "%L", (int64_t)state->bytes) - p;
    v->data = p;
    v->valid = 1;
    v->no_cacheable = 1;
    v->not_found = 0;
    return NGX_OK;
}

/* ---------------------------------------------------------------------------
 * The source: nginx's request and its body as the exchange reads them
 * ------------------------------------------------------------------------- */

static char *ngx_http_tolva_strndup(pool *p, const u_char *text, size_t length)
{
    return tb_pstrndup(p, (const char *)text, length);
}

/* One header as the library's table keeps it: name and value in one block. */
static void ngx_http_tolva_add_header(request_rec *tr, const ngx_str_t *name, const ngx_str_t *value)
{
    char *block = tb_palloc(tr->pool, name->len + value->len + 2);

    ngx_memcpy(block, name->data, name->len);
    block[name->len] = '\0';
    ngx_memcpy(block + name->len + 1, value->data, value->len);
    block[name->len + 1 + value->len] = '\0';
    tb_table_addn(tr->headers_in, block, block + name->len + 1);
}

/* Whether header is the one named name (a literal). */
#define ngx_http_tolva_is_header(header, name) \
    ((header)->key.len == sizeof(name) - 1 &&  \
     ngx_strncasecmp((header)->key.data, (u_char *)(name), sizeof(name) - 1) == 0)

/* The bytes of the body that nginx holds, in memory or in its file. */
static off_t ngx_http_tolva_body_length(ngx_http_request_t *r)
{
    ngx_chain_t *cl;
    off_t length = 0;

    if (r->request_body == NULL) return 0;
    for (cl = r->request_body->bufs; cl != NULL; cl = cl->next) length += ngx_buf_size(cl->buf);
    return length;
}

/* The request as the client sent it, with the body that nginx read: its
 * Content-Length and Transfer-Encoding give way to the length of what
 * nginx holds, de-chunked. */
static request_rec *ngx_http_tolva_make_request(void *data, pool *p, tolva_source_request *made)
{
    ngx_http_tolva_source_t *source = data;
    ngx_http_request_t *r = source->r;
    request_rec *tr;
    ngx_list_part_t *part;
    ngx_table_elt_t *header;
    ngx_uint_t i;
    off_t length = ngx_http_tolva_body_length(r);
    char *method = ngx_http_tolva_strndup(p, r->method_name.data, r->method_name.len);
    char *target = ngx_http_tolva_strndup(p, r->unparsed_uri.data, r->unparsed_uri.len);

    tr = tolva_request_new(p, method, target, NULL);
    for (part = &r->headers_in.headers.part; part != NULL; part = part->next) {
        header = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (ngx_http_tolva_is_header(&header[i], "Content-Length") ||
                ngx_http_tolva_is_header(&header[i], "Transfer-Encoding"))
                continue;
            ngx_http_tolva_add_header(tr, &header[i].key, &header[i].value);
        }
    }
    if (r->headers_in.content_length_n >= 0 || r->headers_in.chunked || length > 0) {
        tb_table_add(tr->headers_in, "Content-Length", tb_psprintf(p, "%lld", (long long)length));
    }
    made->announced = (long)length;
    return tr;
}

/* Up to n bytes of the body from where the last read ended: from nginx's
 * memory buffers, or from its temporary file at the buffer's offset. */
static long ngx_http_tolva_read(void *data, char *buf, long n, int timeout_ms)
{
    ngx_http_tolva_source_t *source = data;
    ngx_buf_t *b;
    off_t left;
    ssize_t got;

    (void)timeout_ms; /* nginx has the body whole: nothing to wait for */
    while (source->at != NULL) {
        b = source->at->buf;
        left = ngx_buf_size(b) - source->offset;
        if (left <= 0) {
            source->at = source->at->next;
            source->offset = 0;
            continue;
        }
        if (left > n) left = n;
        if (ngx_buf_in_memory(b)) {
            ngx_memcpy(buf, b->pos + source->offset, (size_t)left);
            got = (ssize_t)left;
        } else {
            do {
                got = pread(b->file->fd, buf, (size_t)left, b->file_pos + source->offset);
            } while (got < 0 && ngx_errno == NGX_EINTR);
            if (got <= 0) {
                ngx_log_error(NGX_LOG_CRIT, source->r->connection->log, got < 0 ? ngx_errno : 0,
                              "tolva: cannot read the body from \"%V\"", &b->file->name);
                return TOLVA_SOURCE_FAILED;
            }
        }
        source->offset += got;
        return (long)got;
    }
    return 0;
}

/* One header of the module's answer into nginx's records. */
static int ngx_http_tolva_header_out(void *data, const char *name, const char *value)
{
    ngx_http_request_t *r = data;
    ngx_table_elt_t *h;
    size_t name_length = ngx_strlen(name), value_length = ngx_strlen(value);

    if (name_length == sizeof("Content-Type") - 1 &&
        ngx_strncasecmp((u_char *)name, (u_char *)"Content-Type", name_length) == 0) {
        r->headers_out.content_type.data = ngx_pnalloc(r->pool, value_length);
        if (r->headers_out.content_type.data == NULL) return 0;
        ngx_memcpy(r->headers_out.content_type.data, value, value_length);
        r->headers_out.content_type.len = value_length;
        r->headers_out.content_type_len = value_length;
        return 1;
    }
    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) return 0;
    h->hash = 1;
    h->key.len = name_length;
    h->key.data = ngx_pnalloc(r->pool, name_length);
    h->value.len = value_length;
    h->value.data = ngx_pnalloc(r->pool, value_length);
    if (h->key.data == NULL || h->value.data == NULL) return 0;
    ngx_memcpy(h->key.data, name, name_length);
    ngx_memcpy(h->value.data, value, value_length);
    h->lowcase_key = NULL;
    return 1;
}

/* tolva_echo's answer through nginx's filters: the status and headers as
 * nginx's records, the body copied into the request's pool, since the
 * exchange's pool goes before nginx has sent it. */
static int ngx_http_tolva_respond(void *data, request_rec *tr, int status, const tolva_response_body *body)
{
    ngx_http_tolva_source_t *source = data;
    ngx_http_request_t *r = source->r;
    ngx_buf_t *b;
    ngx_chain_t out;
    ngx_int_t rc;

    r->headers_out.status = (ngx_uint_t)status;
    tolva_response_headers_do(tr, ngx_http_tolva_header_out, r);
    if (status != NGX_HTTP_NO_CONTENT && status != NGX_HTTP_NOT_MODIFIED && r->method != NGX_HTTP_HEAD)
        r->headers_out.content_length_n = (off_t)body->length;
    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        source->rc = rc;
        return rc != NGX_ERROR;
    }
    if (body->length == 0) {
        source->rc = ngx_http_send_special(r, NGX_HTTP_LAST);
        return source->rc != NGX_ERROR;
    }
    b = ngx_create_temp_buf(r->pool, body->length);
    if (b == NULL) {
        source->rc = NGX_ERROR;
        return 0;
    }
    b->last = ngx_cpymem(b->last, body->data, body->length);
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    out.buf = b;
    out.next = NULL;
    source->rc = ngx_http_output_filter(r, &out);
    return source->rc != NGX_ERROR;
}

/* The offloader answers nothing itself: the application does, after the
 * internal redirect, or nginx's error page for a parse that failed. */
static int ngx_http_tolva_hold(void *data, request_rec *tr, int status, const tolva_response_body *body)
{
    (void)data, (void)tr, (void)status, (void)body;
    return 1;
}

/* The sources of the two modules, which differ in how they answer.  The
 * body is nginx's and in hand: nothing of it is taken off after the module
 * (drain_max 0), and the connection is nginx's to keep or close. */
#define NGX_HTTP_TOLVA_SOURCE(answer)                                                                              \
    {                                                                                                              \
        .head_form = TOLVA_HEAD_HTTP, .pool_order = TOLVA_WRITE_THEN_DESTROY, .drain_max = 0,                      \
        .read_ahead = TOLVA_NGINX_READ_AHEAD, .make_request = ngx_http_tolva_make_request,                         \
        .read = ngx_http_tolva_read, .may_drain = NULL, .keep_or_close = NULL, .write = NULL, .respond = (answer), \
        .written = NULL,                                                                                           \
    }
static const tolva_source_ops ngx_http_tolva_echo_source = NGX_HTTP_TOLVA_SOURCE(ngx_http_tolva_respond);
static const tolva_source_ops ngx_http_tolva_offload_source = NGX_HTTP_TOLVA_SOURCE(ngx_http_tolva_hold);
#undef NGX_HTTP_TOLVA_SOURCE

/* The library's log lines, at the request's context (the client, the
 * server, the request line follow each). */
static void ngx_http_tolva_log(void *data, const char *file, int line, int level, const char *message)
{
    ngx_http_request_t *r = data;
    /* The library's levels are syslog's, from 0 for emergencies; nginx's
     * count from 1 for the same. */
    ngx_uint_t ngx_level = (ngx_uint_t)(level & 7) + 1;

    ngx_log_error(ngx_level, r->connection->log, 0, "%s (%s:%d)", message, file, line);
}

static void *ngx_http_tolva_alloc(void *data, size_t size)
{
    return ngx_palloc(((ngx_http_request_t *)data)->pool, size);
}

/* ---------------------------------------------------------------------------
 * The offloader's hand-over
 * ------------------------------------------------------------------------- */

static ngx_str_t ngx_http_tolva_form_type = ngx_string("application/x-www-form-urlencoded");

/* A header of the request that the module sets. */
static ngx_table_elt_t *ngx_http_tolva_push_header(ngx_http_request_t *r, ngx_str_t key, u_char *lowcase_key,
                                                   ngx_str_t value)
{
    ngx_table_elt_t *h = ngx_list_push(&r->headers_in.headers);

    if (h == NULL) return NULL;
    h->key = key;
    h->lowcase_key = lowcase_key;
    h->hash = ngx_hash_key(lowcase_key, key.len);
    h->value = value;
    return h;
}

/* The request as the application gets it: the form as its body, in memory,
 * with its type and length and no Transfer-Encoding.  The body's record and
 * the list of headers are new: a subrequest made before (mirror's) shares
 * the old ones, and keeps the body and headers that the client sent.  The
 * headers that nginx's records point at stay as they are. */
static ngx_int_t ngx_http_tolva_set_form(ngx_http_request_t *r, const tolva_nginx_offload *offload)
{
    static ngx_str_t type_key = ngx_string("Content-Type"), length_key = ngx_string("Content-Length");
    ngx_http_request_body_t *rb;
    ngx_list_t sent = r->headers_in.headers;
    ngx_list_part_t *part;
    ngx_table_elt_t *header, *h;
    ngx_buf_t *b;
    ngx_chain_t *cl = NULL;
    ngx_str_t length;
    ngx_uint_t i, count = 0;

    if (r->request_body == NULL) return NGX_ERROR; /* a subrequest: its body is its parent's */
    if (offload->form_length > 0) {
        b = ngx_calloc_buf(r->pool);
        cl = ngx_alloc_chain_link(r->pool);
        if (b == NULL || cl == NULL) return NGX_ERROR;
        b->temporary = 1;
        b->start = b->pos = (u_char *)offload->form;
        b->end = b->last = (u_char *)offload->form + offload->form_length;
        b->last_buf = 1;
        b->last_in_chain = 1;
        cl->buf = b;
        cl->next = NULL;
    }
    rb = ngx_pcalloc(r->pool, sizeof(ngx_http_request_body_t));
    if (rb == NULL) return NGX_ERROR;
    /* set by ngx_pcalloc(): temp_file, buf, free, busy, chunked, received */
    rb->bufs = cl;
    rb->rest = 0;
    rb->post_handler = r->request_body->post_handler;

    length.data = ngx_pnalloc(r->pool, NGX_OFF_T_LEN);
    if (length.data == NULL) return NGX_ERROR;
    length.len = ngx_sprintf(length.data, "%O", (off_t)offload->form_length) - length.data;
    for (part = &sent.part; part != NULL; part = part->next) count += part->nelts;
    if (ngx_list_init(&r->headers_in.headers, r->pool, count + 2, sizeof(ngx_table_elt_t)) != NGX_OK) return NGX_ERROR;
    for (part = &sent.part; part != NULL; part = part->next) {
        header = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (ngx_http_tolva_is_header(&header[i], "Content-Type") ||
                ngx_http_tolva_is_header(&header[i], "Content-Length") ||
                ngx_http_tolva_is_header(&header[i], "Transfer-Encoding"))
                continue;
            h = ngx_list_push(&r->headers_in.headers);
            if (h == NULL) return NGX_ERROR;
            *h = header[i];
        }
    }
    r->headers_in.content_type =
        ngx_http_tolva_push_header(r, type_key, (u_char *)"content-type", ngx_http_tolva_form_type);
    r->headers_in.content_length = ngx_http_tolva_push_header(r, length_key, (u_char *)"content-length", length);
    if (r->headers_in.content_type == NULL || r->headers_in.content_length == NULL) return NGX_ERROR;
    r->headers_in.content_length_n = (off_t)offload->form_length;
    r->headers_in.transfer_encoding = NULL;
    r->headers_in.chunked = 0;
    r->request_body = rb;
    return NGX_OK;
}

/* After the parse: the stored files go to the application at
 * tolva_upload_pass, or every file is gone and nginx answers the failed
 * parse's status with its own error page. */
static void ngx_http_tolva_offload(ngx_http_request_t *r, ngx_http_tolva_loc_conf_t *conf,
                                   ngx_http_tolva_state_t *state, ngx_http_tolva_source_t *source,
                                   const tolva_exchange_settings *settings)
{
    tolva_nginx_offload offload;
    int status;

    ngx_memzero(&offload, sizeof(offload));
    offload.parse = &conf->parse;
    offload.store_fd = conf->store_fd;
    offload.store_path = (const char *)conf->store.data;
    offload.access = (unsigned)conf->access;
    offload.alloc = ngx_http_tolva_alloc;
    offload.alloc_data = r;
    status =
        tolva_exchange_answer(&ngx_http_tolva_offload_source, source, settings, tolva_nginx_offload_module, &offload);
    state->parsed = 1;
    state->status = offload.status;
    state->counted = 1;
    state->files = offload.files;
    state->bytes = offload.bytes;
    if (status != NGX_HTTP_OK) {
        ngx_http_finalize_request(r, status > 0 ? status : NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    state->stored = offload.stored;
    state->stored_count = offload.stored_count;
    state->store = conf;
    if (ngx_http_tolva_set_form(r, &offload) != NGX_OK) {
        ngx_http_tolva_remove_stored(r, state);
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    if (conf->pass.data[0] == '@')
        (void)ngx_http_named_location(r, &conf->pass);
    else
        (void)ngx_http_internal_redirect(r, &conf->pass, &r->args);
    ngx_http_finalize_request(r, NGX_DONE);
}

/* The body is read: one exchange over it. */
static void ngx_http_tolva_body_read(ngx_http_request_t *r)
{
    ngx_http_tolva_loc_conf_t *conf = ngx_http_get_module_loc_conf(r, ngx_http_tolva_module);
    ngx_http_tolva_state_t *state = ngx_http_tolva_state(r, 1);
    ngx_http_tolva_source_t source;
    tolva_exchange_settings settings;
    int status;

    if (state == NULL) {
        ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
        return;
    }
    ngx_memzero(&source, sizeof(source));
    source.r = r;
    source.at = r->request_body != NULL ? r->request_body->bufs : NULL;
    source.rc = NGX_OK;
    settings.timeout_seconds = -1; /* the body is in hand: nginx's client_body_timeout has had its say */
    settings.log = ngx_http_tolva_log;
    settings.log_data = r;
    if (conf->pass.len > 0) {
        ngx_http_tolva_offload(r, conf, state, &source, &settings);
        return;
    }
    status = tolva_exchange_answer(&ngx_http_tolva_echo_source, &source, &settings, tolva_nginx_echo, &conf->parse);
    state->parsed = 1;
    state->status = status == NGX_HTTP_OK ? 0 : status;
    ngx_http_finalize_request(r, status < 0 ? NGX_ERROR : source.rc);
}

/* The type that the offloader parses: a form or a multipart body, by the
 * library's own test of the type's start. */
static ngx_uint_t ngx_http_tolva_is_form(ngx_http_request_t *r)
{
    static const ngx_str_t kTypes[] = {ngx_string("application/x-www-form-urlencoded"),
                                       ngx_string("multipart/form-data")};
    ngx_table_elt_t *type = r->headers_in.content_type;
    ngx_uint_t i;

    if (type == NULL) return 0;
    for (i = 0; i < sizeof(kTypes) / sizeof(kTypes[0]); i++) {
        if (type->value.len >= kTypes[i].len && ngx_strncasecmp(type->value.data, kTypes[i].data, kTypes[i].len) == 0)
            return 1;
    }
    return 0;
}

/* The content handler: the offloader takes a form's POST alone (405 for
 * another method, 415 for another type); then nginx reads the body. */
static ngx_int_t ngx_http_tolva_handler(ngx_http_request_t *r)
{
    ngx_http_tolva_loc_conf_t *conf = ngx_http_get_module_loc_conf(r, ngx_http_tolva_module);
    ngx_int_t rc;

    if (conf->pass.len > 0) {
        if (!(r->method & NGX_HTTP_POST)) return NGX_HTTP_NOT_ALLOWED;
        if (!ngx_http_tolva_is_form(r)) {
            ngx_log_error(NGX_LOG_INFO, r->connection->log, 0, "tolva_upload_pass: not a form: \"%V\"",
                          r->headers_in.content_type != NULL ? &r->headers_in.content_type->value : &r->method_name);
            return NGX_HTTP_UNSUPPORTED_MEDIA_TYPE;
        }
    }
    rc = ngx_http_read_client_request_body(r, ngx_http_tolva_body_read);
    if (rc >= NGX_HTTP_SPECIAL_RESPONSE) return rc;
    return NGX_DONE;
}

/* ---------------------------------------------------------------------------
 * The configuration
 * ------------------------------------------------------------------------- */

/* A copy of text, NUL-terminated, for the C calls that take a path. */
static u_char *ngx_http_tolva_pstrdup0(ngx_pool_t *p, const u_char *text, size_t length)
{
    u_char *copy = ngx_pnalloc(p, length + 1);

    if (copy == NULL) return NULL;
    ngx_memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

static void *ngx_http_tolva_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_tolva_loc_conf_t *conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_tolva_loc_conf_t));
    int i;

    if (conf == NULL) return NULL;
    /* set by ngx_pcalloc(): pass, store, cleanup (NULL: unset), parse.temp_dir */
    conf->echo = NGX_CONF_UNSET;
    conf->store_fd = NGX_INVALID_FILE;
    conf->access = NGX_CONF_UNSET_UINT;
    conf->cleanup = NGX_CONF_UNSET_PTR;
    for (i = 0; i < TOLVA_NGINX_LIMITS; i++) conf->parse.limits[i] = NGX_CONF_UNSET;
    return conf;
}

static char *ngx_http_tolva_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_tolva_loc_conf_t *prev = parent;
    ngx_http_tolva_loc_conf_t *conf = child;
    ngx_http_core_loc_conf_t *clcf;
    int i;

    ngx_conf_merge_value(conf->echo, prev->echo, 0);
    if (conf->store.len == 0) {
        conf->store = prev->store;
        conf->store_fd = prev->store_fd;
    }
    ngx_conf_merge_uint_value(conf->access, prev->access, 0600);
    ngx_conf_merge_ptr_value(conf->cleanup, prev->cleanup, NULL);
    if (conf->cleanup == NULL) {
        conf->cleanup = ngx_array_create(cf->pool, 4, sizeof(ngx_http_tolva_range_t));
        if (conf->cleanup == NULL) return NGX_CONF_ERROR;
        for (i = 0; i < (int)(sizeof(ngx_http_tolva_cleanup_default) / sizeof(ngx_http_tolva_cleanup_default[0]));
             i++) {
            ngx_http_tolva_range_t *range = ngx_array_push(conf->cleanup);
            if (range == NULL) return NGX_CONF_ERROR;
            *range = ngx_http_tolva_cleanup_default[i];
        }
    }
    for (i = 0; i < TOLVA_NGINX_LIMITS; i++) {
        if (conf->parse.limits[i] == NGX_CONF_UNSET)
            conf->parse.limits[i] =
                prev->parse.limits[i] == NGX_CONF_UNSET ? tolva_nginx_limit_default(i) : prev->parse.limits[i];
    }
    if (conf->echo && conf->pass.len > 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"tolva_echo\" and \"tolva_upload_pass\" in one location");
        return NGX_CONF_ERROR;
    }
    if (conf->pass.len > 0 && conf->store.len == 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"tolva_upload_pass\" needs \"tolva_upload_store\"");
        return NGX_CONF_ERROR;
    }
    /* tolva_echo's uploads go to temporary files where nginx's own bodies do. */
    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    if (conf->echo && clcf->client_body_temp_path != NULL) {
        conf->parse.temp_dir = (const char *)ngx_http_tolva_pstrdup0(cf->pool, clcf->client_body_temp_path->name.data,
                                                                     clcf->client_body_temp_path->name.len);
        if (conf->parse.temp_dir == NULL) return NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

static char *ngx_http_tolva_set_handler(ngx_conf_t *cf)
{
    ngx_http_core_loc_conf_t *clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);

    clcf->handler = ngx_http_tolva_handler;
    return NGX_CONF_OK;
}

static char *ngx_http_tolva_echo(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_tolva_loc_conf_t *tlcf = conf;

    (void)cmd;
    if (tlcf->echo != NGX_CONF_UNSET) return "is duplicate";
    tlcf->echo = 1;
    return ngx_http_tolva_set_handler(cf);
}

static char *ngx_http_tolva_upload_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_tolva_loc_conf_t *tlcf = conf;
    ngx_str_t *value = cf->args->elts;

    (void)cmd;
    if (tlcf->pass.len > 0) return "is duplicate";
    if (value[1].len == 0 || (value[1].data[0] != '/' && value[1].data[0] != '@')) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "tolva_upload_pass \"%V\" is neither a URI nor a named location",
                           &value[1]);
        return NGX_CONF_ERROR;
    }
    tlcf->pass = value[1];
    return ngx_http_tolva_set_handler(cf);
}

static void ngx_http_tolva_close_store(void *data)
{
    ngx_fd_t fd = *(ngx_fd_t *)data;

    if (fd != NGX_INVALID_FILE) (void)close(fd);
}

/* The store is opened once here, as a place to make files in: every file
 * is made relative to this descriptor, so that a rename or a link in the
 * directory's path does not move the store.  It is closed with the
 * configuration. */
static char *ngx_http_tolva_upload_store(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_tolva_loc_conf_t *tlcf = conf;
    ngx_str_t *value = cf->args->elts;
    ngx_str_t path = value[1];
    ngx_pool_cleanup_t *cln;

    (void)cmd;
    if (tlcf->store.len > 0) return "is duplicate";
    while (path.len > 1 && path.data[path.len - 1] == '/') path.len--;
    if (ngx_conf_full_name(cf->cycle, &path, 0) != NGX_OK) return NGX_CONF_ERROR;
    tlcf->store.data = ngx_http_tolva_pstrdup0(cf->pool, path.data, path.len);
    if (tlcf->store.data == NULL) return NGX_CONF_ERROR;
    tlcf->store.len = path.len;
    cln = ngx_pool_cleanup_add(cf->pool, sizeof(ngx_fd_t));
    if (cln == NULL) return NGX_CONF_ERROR;
    tlcf->store_fd = open((const char *)tlcf->store.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
    *(ngx_fd_t *)cln->data = tlcf->store_fd;
    cln->handler = ngx_http_tolva_close_store;
    if (tlcf->store_fd == NGX_INVALID_FILE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "tolva_upload_store \"%V\" is no directory to open",
                           &tlcf->store);
        return NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}

/* tolva_upload_cleanup STATUS...: each a status or a range ("500-505");
 * "off" alone for none. */
static char *ngx_http_tolva_upload_cleanup(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_tolva_loc_conf_t *tlcf = conf;
    ngx_str_t *value = cf->args->elts;
    ngx_http_tolva_range_t *range;
    ngx_int_t least, most;
    ngx_uint_t i;
    u_char *dash;

    (void)cmd;
    if (tlcf->cleanup != NGX_CONF_UNSET_PTR) return "is duplicate";
    tlcf->cleanup = ngx_array_create(cf->pool, cf->args->nelts, sizeof(ngx_http_tolva_range_t));
    if (tlcf->cleanup == NULL) return NGX_CONF_ERROR;
    if (cf->args->nelts == 2 && ngx_strcmp(value[1].data, "off") == 0) return NGX_CONF_OK;
    for (i = 1; i < cf->args->nelts; i++) {
        dash = ngx_strlchr(value[i].data, value[i].data + value[i].len, '-');
        if (dash == NULL) {
            least = most = ngx_atoi(value[i].data, value[i].len);
        } else {
            least = ngx_atoi(value[i].data, dash - value[i].data);
            most = ngx_atoi(dash + 1, value[i].data + value[i].len - dash - 1);
        }
        if (least < 100 || most > 599 || least > most) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid status or range \"%V\": 100 to 599", &value[i]);
            return NGX_CONF_ERROR;
        }
        range = ngx_array_push(tlcf->cleanup);
        if (range == NULL) return NGX_CONF_ERROR;
        range->least = (ngx_uint_t)least;
        range->most = (ngx_uint_t)most;
    }
    return NGX_CONF_OK;
}

/* A limit: a count or a size with nginx's k, m or g, within the range of
 * the library's field; 0 for none. */
static char *ngx_http_tolva_limit(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_tolva_loc_conf_t *tlcf = conf;
    ngx_str_t *value = cf->args->elts;
    long least, most;
    off_t given;
    int index = tolva_nginx_limit_index((const char *)cmd->name.data, cmd->name.len, &least, &most);

    if (index < 0) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" names no limit of the library", &cmd->name);
        return NGX_CONF_ERROR;
    }
    if (tlcf->parse.limits[index] != NGX_CONF_UNSET) return "is duplicate";
    given = ngx_parse_offset(&value[1]);
    if (given == NGX_ERROR || given < (off_t)(least > 0 ? least : 0) || given > (off_t)most) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "invalid value \"%V\": 0 (none) to %l", &value[1], most);
        return NGX_CONF_ERROR;
    }
    tlcf->parse.limits[index] = (long)given;
    return NGX_CONF_OK;
}

static ngx_int_t ngx_http_tolva_preconfiguration(ngx_conf_t *cf)
{
    ngx_http_variable_t *v, *made;

    for (v = ngx_http_tolva_variables; v->name.len > 0; v++) {
        made = ngx_http_add_variable(cf, &v->name, v->flags);
        if (made == NULL) return NGX_ERROR;
        made->get_handler = ngx_http_tolva_variable;
        made->data = v->data;
    }
    return NGX_OK;
}

static ngx_int_t ngx_http_tolva_postconfiguration(ngx_conf_t *cf)
{
    ngx_http_core_main_conf_t *cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);
    ngx_http_handler_pt *h = ngx_array_push(&cmcf->phases[NGX_HTTP_LOG_PHASE].handlers);

    if (h == NULL) return NGX_ERROR;
    *h = ngx_http_tolva_log_handler;
    return NGX_OK;
}
