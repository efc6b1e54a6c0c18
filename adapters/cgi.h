/*
 * cgi.h - a module as a CGI program: the request from the environment and
 * standard input, the response to standard output with a CGI header block
 * ("Status: 200 OK", the module's headers, Content-Length, an empty line).
 *
 *   int main(void) { return tolva_cgi_run(my_module, NULL, NULL); }
 *
 * The body's deadline is a poll on standard input: a client that sends
 * nothing for the timeout gets 408.  Log lines go to standard error, which
 * the server writes to its error log.  While tolva_cgi_run runs, SIGTERM
 * (a server's word that the client has gone) fails the body read in hand,
 * so that the request ends with its temporary files removed, and SIGPIPE is
 * ignored.
 */
#ifndef TOLVA_CGI_H
#define TOLVA_CGI_H

#include "exchange.h"
#include "module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The timeout and the log sink (exchange.h); a NULL log: standard error. */
typedef tolva_exchange_settings tolva_cgi_settings;

/* Answers the request of this CGI program (environ, standard input, standard
 * output) with module, which gets data.  settings may be NULL.  Returns 0
 * when a response was written, 1 when it could not be: main's exit status. */
int tolva_cgi_run(tolva_module module, void *data, const tolva_cgi_settings *settings);

/* The same with the variables (environ's form), input and output given.
 * Returns the status sent, or -1 when the response could not be written. */
int tolva_cgi_answer(char *const *variables, int in_fd, int out_fd, tolva_module module, void *data,
                     const tolva_cgi_settings *settings);

#ifdef __cplusplus
}
#endif

#endif /* TOLVA_CGI_H */
