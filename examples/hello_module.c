/*
 * hello_module.c - the smallest module: one request, one parameter.
 *
 * A web server hands its module a request_rec; here the library's own host
 * makes one from a request target, as a test or a command-line program would.
 *
 *   cc -std=c99 hello_module.c $(pkg-config --cflags --libs tolva-host)    (installed)
 *   cc -std=c99 -I path/to/tolva/include -I path/to/build/include hello_module.c -L path/to/build -ltolva -ltolva_host
 *   ./a.out '/hello?name=Ada'
 */
#include <stdio.h>

#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

int main(int argc, char **argv)
{
    const char *target = argc > 1 ? argv[1] : "/hello?name=world";
    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "GET", target, NULL);

    TiberaRequest *req = TiberaRequest_new(r);
    req->post_max = 64 * 1024; /* settings go before the first lookup */

    /* The first lookup parses the request; status tells how that went. */
    const char *name = TiberaRequest_param(req, "name");
    if (req->status != 0) {
        fprintf(stderr, "the request could not be parsed: %d\n", req->status);
        tolva_pool_destroy(p);
        return 1;
    }
    printf("Hello, %s!\n", name != NULL ? name : "stranger");

    tolva_pool_destroy(p); /* frees every string the library gave out */
    return 0;
}
