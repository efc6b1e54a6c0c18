/*
 * A C99 program built against an installed tolva, as its users build theirs:
 * it parses a multipart request given to the bundled host from memory and
 * checks its fields and its upload.  Prints one line and exits 0 when all is
 * right.
 */
#include <stdio.h>
#include <string.h>

#include <tolva/tibera_request.h>
#include <tolva/tolva_host.h>
#include <tolva/tolva_version.h>

/* Sends one in-memory POST through the library and checks what comes back. main sets the headers
   and the body before it creates the TiberaRequest, reads the fields and the upload through it,
   then destroys the pool. Failed checks are counted in failures, which decides the exit code. */
static const char body[] =
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Quarterly report\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"report\"; filename=\"report.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first line\r\nsecond line\r\n"
    "--b0undary--\r\n";
/* The CRLF before the closing boundary belongs to the delimiter, so the content is 10 + 2 + 11 =
   23 bytes with no line end of its own. */
static const char content[] = "first line\r\nsecond line";

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "consumer: wrong %s\n", what);
        ++failures;
    }
}

int main(void)
{
    char version[32], length[32], read_back[64] = {0};
    snprintf(version, sizeof version, "%d.%d.%d", TOLVA_VERSION_MAJOR, TOLVA_VERSION_MINOR, TOLVA_VERSION_PATCH);
    expect(strcmp(version, TOLVA_VERSION_STRING) == 0, "version macros");

    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "POST", "/upload?draft=1", NULL);
    snprintf(length, sizeof length, "%zu", sizeof body - 1);
    tb_table_add(r->headers_in, "Content-Type", "multipart/form-data; boundary=b0undary");
    tb_table_add(r->headers_in, "Content-Length", length);
    tolva_request_body_memory(r, body, sizeof body - 1);

    TiberaRequest *req = TiberaRequest_new(r);
    const char *title = TiberaRequest_param(req, "title");
    expect(req->status == 0, "status");
    expect(title != NULL && strcmp(title, "Quarterly report") == 0, "field title");
    array_header *all = TiberaRequest_params(req, NULL);
    /* Copied out because the array belongs to the request's pool, which is gone before the last
       printf. */
    int parameters = all->nelts;
    /* Three values: draft from the query string, title, and the file field, which counts as a
       parameter too. */
    expect(parameters == 3 && all->pool == r->pool, "parameters");

    TiberaUpload *upload = TiberaUpload_find(req->upload, "report");
    expect(upload != NULL, "upload");
    if (upload != NULL) {
        /* Up to 63 bytes are read, more than the 23 expected, so an upload with extra bytes shows
           up in got. */
        size_t got = fread(read_back, 1, sizeof read_back - 1, upload->fp);
        expect(strcmp(upload->filename, "report.txt") == 0, "upload file name");
        expect(upload->size == (long)strlen(content) && got == strlen(content) && memcmp(read_back, content, got) == 0,
               "upload content");
    }
    tolva_pool_destroy(p);

    if (failures != 0) return 1;
    printf("tolva %s: %d parameters, 1 upload of %zu bytes\n", TOLVA_VERSION_STRING, parameters, strlen(content));
    return 0;
}
