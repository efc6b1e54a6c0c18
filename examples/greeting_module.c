/*
 * greeting_module.c - the module of cgi_greeting.c and fastcgi_greeting.c: a
 * greeting for the form field "name" (kept in a cookie for the next visit)
 * and the list of the files uploaded with it.  It only answers; each
 * program's adapter makes the request and writes the response.
 */
#include "greeting_module.h"

#include <string.h>

#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"

/* The value of the request's cookie named key, or NULL. */
static const char *cookie(request_rec *r, const char *key)
{
    TiberaCookieJar *jar = TiberaCookie_parse(r, NULL);
    TiberaCookie **cookies = (TiberaCookie **)jar->elts;
    int i;
    for (i = 0; i < jar->nelts; ++i)
        if (cookies[i]->name != NULL && strcmp(cookies[i]->name, key) == 0 && cookies[i]->values->nelts > 0)
            return ((char **)cookies[i]->values->elts)[0];
    return NULL;
}

int greet(request_rec *r, tolva_response_body *out, void *data)
{
    TiberaRequest *req = TiberaRequest_new(r);
    const char *name, *text;
    TiberaUpload *upload;
    (void)data;

    req->post_max = 10 * 1024 * 1024; /* settings go before the first lookup */
    name = TiberaRequest_param(req, "name");
    tb_table_add(r->headers_out, "Content-Type", "text/plain; charset=utf-8");
    if (req->status != 0) { /* 413 over post_max, 400 for a body cut off, ... */
        out->data = "The request could not be read.\n";
        out->length = strlen(out->data);
        return req->status > 0 ? req->status : 500;
    }
    if (name != NULL && *name != '\0') {
        TiberaCookie_bake(TiberaCookie_new(r, "-name", "name", "-value", name, "-max-age", "86400", NULL));
        text = tb_psprintf(r->pool, "Hello, %s!\n", name);
    } else {
        name = cookie(r, "name");
        text = name ? tb_psprintf(r->pool, "Hello again, %s!\n", name) : "Hello, stranger!\n";
    }
    for (upload = req->upload; upload != NULL; upload = upload->next)
        text = tb_psprintf(r->pool, "%sfile %s: %s, %ld bytes\n", text, upload->name, upload->filename, upload->size);
    out->data = text;
    out->length = strlen(text);
    return 200;
}
