/*
 * tibera_request.h - the parameters and uploads of one request.
 *
 * A module makes one TiberaRequest per request with TiberaRequest_new, may set
 * its settings, and then asks for parameters; the first lookup parses the
 * query string and the body once.  Every record and string comes from the
 * request's pool and lives as long as it; callers free nothing.  Uploaded
 * files live in temporary files that the pool's cleanup closes and removes.
 */
#ifndef TIBERA_REQUEST_H
#define TIBERA_REQUEST_H

#include <stdio.h>

#include "tb_host.h"
#include "tolva_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TiberaUpload TiberaUpload;
typedef struct TiberaRequest TiberaRequest;

/* Receives the bytes of uploaded files in place of temporary files; must
 * return length, any other count fails the parse with 500. */
typedef int (*TiberaUploadHook)(void *hook_data, const char *data, int length, TiberaUpload *upload);

struct TiberaRequest {
    /* Results, written by the parse. */
    tb_table *parms;      /* every parameter, in the order read, duplicates kept */
    TiberaUpload *upload; /* first uploaded file, or NULL */
    int status;           /* 0, or the HTTP status of a failed parse */
    int parsed;           /* 1 once the parse has run */
    /* Settings, written by the module before the first lookup. */
    int post_max;                 /* largest body in bytes; 0 or below: no limit (default -1) */
    int disable_uploads;          /* non-zero refuses file parts with 403 */
    TiberaUploadHook upload_hook; /* when set, takes file data instead of temporary files */
    void *hook_data;              /* first argument of upload_hook */
    char *temp_dir;               /* directory for temporary files; NULL: the system's */
    /* The request this record belongs to. */
    tb_request_rec *r;
    /* Limits, settings too, each 0 or below for none (the default).  A body
     * over one gives 413 and a log line that names it; what was read before
     * stays, and the part over the limit adds nothing but what a file had
     * written up to its limit. */
    int max_parts;        /* parts of a multipart body */
    int max_files;        /* file parts */
    int max_fields;       /* plain fields: parts without a file name, words of a url-encoded body */
    int max_field_size;   /* bytes of one plain field's value */
    long max_file_size;   /* bytes of one file: none is written past them */
    int max_header_lines; /* lines of one part's header block */
    int max_header_bytes; /* bytes of one part's header block, line ends included */
};

struct TiberaUpload {
    TiberaUpload *next; /* next file part of the body, or NULL */
    char *filename;     /* the file name the client sent; may be empty */
    char *name;         /* the form field name */
    char *tempname;     /* temporary file path (malloc'd, freed by the cleanup), or NULL with a hook */
    tb_table *info;     /* the part's headers */
    FILE *fp;           /* the temporary file, at its start once read; never close it */
    long size;          /* bytes received */
    TiberaRequest *req; /* the request the upload belongs to */
};

/* A new record for r with the default settings; parses nothing. */
TOLVA_API TiberaRequest *TiberaRequest_new(tb_request_rec *r);

/* The first value of key (without regard to case), or NULL.  Parses first. */
TOLVA_API const char *TiberaRequest_param(TiberaRequest *req, const char *key);
/* Every value of key (of every key for NULL), in order; an array of
 * const char *, never NULL.  Parses first. */
TOLVA_API tb_array_header *TiberaRequest_params(TiberaRequest *req, const char *key);
/* The values of key joined by ", ", or NULL when there is none. */
TOLVA_API char *TiberaRequest_params_as_string(TiberaRequest *req, const char *key);

/* r->uri without its trailing path_info (r->uri itself when there is none). */
TOLVA_API char *TiberaRequest_script_name(TiberaRequest *req);
/* The directory of the script name, with its final '/'. */
TOLVA_API char *TiberaRequest_script_path(TiberaRequest *req);

/* Parses the query string and, for a POST, the body by its type; sets parsed.
 * 0, or an HTTP status: 500 for a POST of another type (or none), else what
 * the two below return.  Not guarded: each call parses and appends again.
 *
 * Every status but 0 says: do not trust what the body gave.  What was read
 * before the failure stays in parms and the upload chain; the rest of the
 * body is left unread.  400 is a body that could not be had whole (cut off by
 * the client, a failed read, or the host's deadline: an adapter whose host
 * says the deadline fired answers 408 instead), a multipart body without its
 * boundary parameter, without its close delimiter or with a header line
 * longer than the reader's storage; 403 a file part under disable_uploads;
 * 411 a chunked body; 413 a body over post_max; 500 a temporary file that
 * could not be made or written whole, or a hook that refused a chunk. */
TOLVA_API int TiberaRequest___parse(TiberaRequest *req);
/* A url-encoded POST body into parms: 0 (also when not a POST), -1 for a POST
 * of another type, or the status of the body read (413 over post_max, 400 for
 * a body that could not be read whole, whose words are then not added). */
TOLVA_API int TiberaRequest_parse_urlencoded(TiberaRequest *req);
/* A multipart/form-data body into parms and the upload chain: 0, an HTTP
 * status, or -1 when no reader could be made. */
TOLVA_API int TiberaRequest_parse_multipart(TiberaRequest *req);

/* A new upload record of req, not linked anywhere; never NULL. */
TOLVA_API TiberaUpload *TiberaUpload_new(TiberaRequest *req);
/* The first record from upload on whose name equals name (case counts), or NULL. */
TOLVA_API TiberaUpload *TiberaUpload_find(TiberaUpload *upload, const char *name);
/* Makes and opens upload's temporary file; the stream, or NULL after a log line. */
TOLVA_API FILE *TiberaRequest_tmpfile(TiberaRequest *req, TiberaUpload *upload);

/* time_str ('+3d', 'now', ...) as a date of type 1 (HTTP) or any other type
 * (cookie); other text is copied; NULL for NULL.
 * An expression is "now" (any case), or '+' or '-', a run of digits (none
 * counts 0) and one unit: s, m, h, d, M (30 days), y (365 days); any other
 * unit character counts seconds and what follows the unit is ignored.
 * Where no date can be given the text comes back as a copy, as for text
 * that is no expression: a run of more than 255 digits, a count above
 * INT_MAX, a time beyond time_t, a time that gmtime cannot break down or
 * whose year does not fit an int, and a result of exactly the time 0.
 * Count times unit is reckoned in 64 bits, so '+100y' is 100 years ahead. */
TOLVA_API char *TiberaUtil_expires(tb_pool *p, char *time_str, int type);
/* TiberaUtil_expires(req->r->pool, time_str, 1). */
TOLVA_API char *TiberaRequest_expires(TiberaRequest *req, char *time_str);

#ifdef __cplusplus
}
#endif

#endif /* TIBERA_REQUEST_H */
