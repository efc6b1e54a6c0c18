/*
 * httpd_greeting.c - the module of greeting_module.c inside Apache httpd: a
 * greeting for the form field "name" (kept in a cookie for the next visit)
 * and the list of the files uploaded with it.  The handler hands httpd's
 * request to libtolva_httpd (tolva_httpd.h), which makes the library's
 * request of it, runs the module and gives httpd the response; the module
 * only answers, as it does as a CGI program or a FastCGI worker.
 *
 * Built with apxs, against the installed libraries:
 *
 *   apxs -c -I/usr/include/tolva -o mod_tolva_greeting.so httpd_greeting.c \
 *       greeting_module.c -ltolva_httpd -ltolva -ltolva_host
 *   apxs -i mod_tolva_greeting.la
 *
 * and in httpd's configuration:
 *
 *   LoadModule tolva_greeting_module /usr/lib/apache2/modules/mod_tolva_greeting.so
 *   <Location /greeting>
 *       SetHandler tolva-greeting
 *   </Location>
 */
#include <string.h>

#include "httpd.h"

#include "http_config.h"

#include "greeting_module.h"
#include "tolva_httpd.h"

static int greeting_handler(request_rec *r)
{
    if (r->handler == NULL || strcmp(r->handler, "tolva-greeting") != 0) return DECLINED;
    return tolva_httpd_answer(r, greet, NULL, NULL);
}

static void register_hooks(apr_pool_t *p)
{
    (void)p;
    ap_hook_handler(greeting_handler, NULL, NULL, APR_HOOK_MIDDLE);
}

module AP_MODULE_DECLARE_DATA tolva_greeting_module = {
    STANDARD20_MODULE_STUFF,
    NULL,           /* per-directory configuration */
    NULL,           /* and its merge */
    NULL,           /* per-server configuration */
    NULL,           /* and its merge */
    NULL,           /* no directives */
    register_hooks, /* the handler */
    AP_MODULE_FLAG_NONE,
};
