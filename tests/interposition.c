/*
 * A server process may define functions under the names that libtolva exports
 * (a get_line or my_memstr of its own is likely).  The library's calls between
 * its own functions are bound inside the library, so such a program still gets
 * a right parse.  Each impostor below would break the parse if it were called.
 *
 * The same program checks that a log line names the library's source file
 * relative to the source tree, not by a path of the machine that built it.
 */
#include <stdio.h>
#include <string.h>

#include "tolva/tibera_cookie.h"
#include "tolva/tibera_multipart_buffer.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

/* Defines functions under the library's names, runs two parses through the real library and fails
   if one of these definitions was called. Each impostor leaves its name in impostor_called, which
   main reads at the end. The checks themselves must use names that have no impostor here, such as
   TiberaRequest_new and TiberaRequest___parse, and read results from the request's fields: a call
   to TiberaRequest_param in this program would run the impostor and be blamed on the library. */
static const char *impostor_called;

/* Keeps the first name recorded: once impostor_called is set, later calls assign it to itself. The
   first diverted call is the useful one, since later ones may follow from its bogus result. */
#define IMPOSTOR(name) (impostor_called = impostor_called ? impostor_called : (name))

/* The signature has to match the included header's declaration, or the file does not compile. The
   void casts mark the parameters as unused on purpose. */
multipart_buffer *multipart_buffer_new(char *boundary, long length, request_rec *r)
{
    (void)boundary, (void)length, (void)r;
    IMPOSTOR("multipart_buffer_new");
    return NULL;
}
table *multipart_buffer_headers(multipart_buffer *self)
{
    (void)self;
    IMPOSTOR("multipart_buffer_headers");
    return NULL;
}
int multipart_buffer_read(multipart_buffer *self, char *buf, int bytes)
{
    (void)self, (void)buf, (void)bytes;
    IMPOSTOR("multipart_buffer_read");
    return 0;
}
/* Returns text that none of the checks expect. It is a string literal, so it must not be written
   to or freed. */
char *multipart_buffer_read_body(multipart_buffer *self)
{
    (void)self;
    IMPOSTOR("multipart_buffer_read_body");
    return (char *)"impostor";
}
int multipart_buffer_eof(multipart_buffer *self)
{
    (void)self;
    IMPOSTOR("multipart_buffer_eof");
    return 1;
}
int fill_buffer(multipart_buffer *self)
{
    (void)self;
    IMPOSTOR("fill_buffer");
    return 0;
}
char *next_line(multipart_buffer *self)
{
    (void)self;
    IMPOSTOR("next_line");
    return NULL;
}
char *get_line(multipart_buffer *self)
{
    (void)self;
    IMPOSTOR("get_line");
    return NULL;
}
int find_boundary(multipart_buffer *self, char *boundary)
{
    (void)self, (void)boundary;
    IMPOSTOR("find_boundary");
    return 0;
}
void *my_memstr(char *haystack, int haystacklen, const char *needle, int partial)
{
    (void)haystack, (void)haystacklen, (void)needle, (void)partial;
    IMPOSTOR("my_memstr");
    return NULL;
}

const char *TiberaRequest_param(TiberaRequest *req, const char *key)
{
    (void)req, (void)key;
    IMPOSTOR("TiberaRequest_param");
    return NULL;
}
array_header *TiberaRequest_params(TiberaRequest *req, const char *key)
{
    (void)req, (void)key;
    IMPOSTOR("TiberaRequest_params");
    return NULL;
}
char *TiberaRequest_params_as_string(TiberaRequest *req, const char *key)
{
    (void)req, (void)key;
    IMPOSTOR("TiberaRequest_params_as_string");
    return NULL;
}
char *TiberaRequest_script_name(TiberaRequest *req)
{
    (void)req;
    IMPOSTOR("TiberaRequest_script_name");
    return NULL;
}
char *TiberaRequest_script_path(TiberaRequest *req)
{
    (void)req;
    IMPOSTOR("TiberaRequest_script_path");
    return NULL;
}
int TiberaRequest_parse_urlencoded(TiberaRequest *req)
{
    (void)req;
    IMPOSTOR("TiberaRequest_parse_urlencoded");
    return 500;
}
/* 0 is also the status of a good parse, so the return value alone would not give this impostor
   away; the recorded name does. */
int TiberaRequest_parse_multipart(TiberaRequest *req)
{
    (void)req;
    IMPOSTOR("TiberaRequest_parse_multipart");
    return 0;
}
TiberaUpload *TiberaUpload_new(TiberaRequest *req)
{
    (void)req;
    IMPOSTOR("TiberaUpload_new");
    return NULL;
}
TiberaUpload *TiberaUpload_find(TiberaUpload *upload, const char *name)
{
    (void)upload, (void)name;
    IMPOSTOR("TiberaUpload_find");
    return NULL;
}
FILE *TiberaRequest_tmpfile(TiberaRequest *req, TiberaUpload *upload)
{
    (void)req, (void)upload;
    IMPOSTOR("TiberaRequest_tmpfile");
    return NULL;
}
char *TiberaUtil_expires(pool *p, char *time_str, int type)
{
    (void)p, (void)time_str, (void)type;
    IMPOSTOR("TiberaUtil_expires");
    return NULL;
}
char *TiberaRequest_expires(TiberaRequest *req, char *time_str)
{
    (void)req, (void)time_str;
    IMPOSTOR("TiberaRequest_expires");
    return NULL;
}

TiberaCookie *TiberaCookie_new(request_rec *r, ...)
{
    (void)r;
    IMPOSTOR("TiberaCookie_new");
    return NULL;
}
char *TiberaCookie_attr(TiberaCookie *c, char *key, char *val)
{
    (void)c, (void)key, (void)val;
    IMPOSTOR("TiberaCookie_attr");
    return NULL;
}
char *TiberaCookie_expires(TiberaCookie *c, char *time_str)
{
    (void)c, (void)time_str;
    IMPOSTOR("TiberaCookie_expires");
    return NULL;
}
TiberaCookieJar *TiberaCookie_parse(request_rec *r, const char *data)
{
    (void)r, (void)data;
    IMPOSTOR("TiberaCookie_parse");
    return NULL;
}
char *TiberaCookie_as_string(TiberaCookie *c)
{
    (void)c;
    IMPOSTOR("TiberaCookie_as_string");
    return NULL;
}
void TiberaCookie_bake(TiberaCookie *c)
{
    (void)c;
    IMPOSTOR("TiberaCookie_bake");
}

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

static const char kBody[] =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Quarterly report\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"report\"; filename=\"r.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\n--Xy not yet\r\n"
    "--XyZ--\r\n";
/* The second line starts like a delimiter: CRLF, two dashes and Xy match six of its seven bytes,
   then a space stands in the place of Z. The parser must hand all of it on as content, 22 bytes. */
static const char kContent[] = "line one\r\n--Xy not yet";

/* Builds a POST in the caller's pool, so the caller ends it by destroying p. length must leave out
   the terminating NUL, since it goes both into Content-Length and to the body source. */
static request_rec *post(pool *p, const char *type, const char *body, size_t length)
{
    request_rec *r = tolva_request_new(p, "POST", "/form?draft=1", NULL);
    char length_text[32];
    snprintf(length_text, sizeof length_text, "%zu", length);
    tb_table_add(r->headers_in, "Content-Type", type);
    tb_table_add(r->headers_in, "Content-Length", length_text);
    tolva_request_body_memory(r, body, length);
    return r;
}

static void check_multipart(void)
{
    pool *p = tolva_pool_create();
    request_rec *r = post(p, "multipart/form-data; boundary=XyZ", kBody, sizeof kBody - 1);
    TiberaRequest *req = TiberaRequest_new(r);
    int status = TiberaRequest___parse(req);
    expect(status == 0, "the multipart parse gives 0");
    const char *draft = tb_table_get(req->parms, "draft");
    const char *title = tb_table_get(req->parms, "title");
    const char *report = tb_table_get(req->parms, "report");
    expect(draft && strcmp(draft, "1") == 0, "draft=1 from the query string");
    expect(title && strcmp(title, "Quarterly report") == 0, "the field title");
    expect(report && strcmp(report, "r.txt") == 0, "the file field gives its file name");

    TiberaUpload *upload = req->upload;
    expect(upload != NULL, "one upload");
    if (upload) {
        char content[64] = {0};
        /* A null fp counts as zero bytes read, which fails the content check instead of passing
           NULL to fread. */
        size_t got = upload->fp ? fread(content, 1, sizeof content - 1, upload->fp) : 0;
        expect(upload->size == (long)strlen(kContent), "the upload's size");
        expect(got == strlen(kContent) && memcmp(content, kContent, got) == 0, "the upload's content");
        expect(upload->name && strcmp(upload->name, "report") == 0, "the upload's field name");
        expect(upload->next == NULL, "no second upload");
    }
    tolva_pool_destroy(p);
}

/* Holds what collect saw: count covers every log line, while file and message keep copies of the
   first, cut at 255 characters. */
struct logged {
    int count;
    char file[256];
    char message[256];
};

static void collect(void *data, const char *file, int line, int level, const char *message)
{
    struct logged *log = data;
    (void)line, (void)level;
    /* The test uses the count before the increment, so only the first line is stored. A second one
       just raises count to 2, which the check for one line rejects. */
    if (log->count++ == 0) {
        snprintf(log->file, sizeof log->file, "%s", file);
        snprintf(log->message, sizeof log->message, "%s", message);
    }
}

static void check_log_names_source_file(void)
{
    pool *p = tolva_pool_create();
    request_rec *r = post(p, "text/plain", "x", 1);
    struct logged log = {0, "", ""};
    /* Set before the parse, which is what writes the line. log lives on this stack frame, and the
       pool is destroyed before the function returns. */
    tolva_request_log_to(r, collect, &log);
    TiberaRequest *req = TiberaRequest_new(r);
    expect(TiberaRequest___parse(req) == 500, "an unknown content type gives 500");
    expect(log.count == 1, "one log line");
    expect(strcmp(log.message, "[libtolva] unknown content-type: `text/plain'") == 0, "the log line's text");
    /* Compared here and not through expect, so that the failure can show the name that was logged. */
    if (strcmp(log.file, "lib/tibera_request.cc") != 0) {
        fprintf(stderr, "FAIL: the log line names \"%s\", not lib/tibera_request.cc\n", log.file);
        ++failures;
    }
    tolva_pool_destroy(p);
}

int main(void)
{
    check_multipart();
    check_log_names_source_file();
    /* Checked after both parses and counted as a failure of its own, because a diverted call could
       still leave every other check right. */
    if (impostor_called) {
        fprintf(stderr, "FAIL: the library called the program's %s\n", impostor_called);
        ++failures;
    }
    if (failures) return 1;
    puts("interposition: the library called only its own functions");
    return 0;
}
