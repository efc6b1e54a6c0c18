/*
 * httpd's headers and every public header of the library in one file, as a
 * module's author writes it: a handler that calls the library on the
 * request httpd hands it.  Compiled as C99 (this file, httpd.h first) and as
 * C++17 (httpd_headers.cc, the library's headers first), with warnings as
 * errors; nothing runs it.
 */
#include <string.h>

#include "httpd.h"

#include "http_config.h"
#include "http_log.h"
#include "http_protocol.h"

#include "tolva/tb_host.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_multipart_buffer.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_export.h"
#include "tolva/tolva_host.h"
#include "tolva/tolva_version.h"
#include "tolva_httpd.h"

int tolva_httpd_headers_module(tb_request_rec *tr, tolva_response_body *out, void *data);
int tolva_httpd_headers_module(tb_request_rec *tr, tolva_response_body *out, void *data)
{
    TiberaRequest *req = TiberaRequest_new(tr);
    const char *name = TiberaRequest_param(req, "name");
    TiberaCookieJar *jar = TiberaCookie_parse(tr, NULL);
    request_rec *r = (request_rec *)data; /* httpd's record, beside the library's */
    if (req->upload != NULL && name != NULL)
        TiberaCookie_bake(TiberaCookie_new(tr, "-name", "seen", "-value", req->upload->filename, NULL));
    out->data = tb_psprintf(tr->pool, "%d cookies, %s\n", jar->nelts, r->hostname != NULL ? r->hostname : "");
    out->length = strlen(out->data);
    return req->status != 0 ? req->status : 200;
}

int tolva_httpd_headers_handler(request_rec *r);
int tolva_httpd_headers_handler(request_rec *r)
{
    tolva_httpd_settings settings = {0, NULL, NULL};
    return tolva_httpd_answer(r, tolva_httpd_headers_module, r, &settings);
}
