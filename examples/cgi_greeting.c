/*
 * cgi_greeting.c - the module of greeting_module.c as a CGI program: a
 * greeting for the form field "name" (kept in a cookie for the next visit)
 * and the list of the files uploaded with it.  The adapter (adapters/cgi.h)
 * makes the request from the environment and standard input and writes the
 * response; the module only answers.  With lighttpd's mod_cgi:
 *
 *   server.modules += ("mod_cgi")
 *   cgi.assign = (".cgi" => "")       # run every *.cgi file itself
 *
 * and the program copied as cgi-bin/greeting.cgi under the document root.
 */
#include <tolva/cgi.h>

#include "greeting_module.h"

int main(void)
{
    return tolva_cgi_run(greet, NULL, NULL);
}
