/*
 * greeting_module.h - the module that the CGI, FastCGI and httpd examples run
 * (greeting_module.c).
 */
#ifndef GREETING_MODULE_H
#define GREETING_MODULE_H

#include "tolva/module.h"

/* Greets the form field "name", or the one its cookie remembers, and lists
 * the uploads; data is unused. */
int greet(tb_request_rec *r, tolva_response_body *out, void *data);

#endif
