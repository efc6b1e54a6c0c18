/*
 * fastcgi_greeting.c - the module of greeting_module.c as a FastCGI worker: a
 * greeting for the form field "name" (kept in a cookie for the next visit)
 * and the list of the files uploaded with it.  The adapter
 * (adapters/fastcgi.h) accepts the front server's requests one at a time on
 * a unix socket and writes each response; the module only answers.
 *
 *   ./fastcgi_greeting /run/greeting.sock
 *
 * and in nginx (client_max_body_size 0 leaves the size limit to post_max):
 *
 *   location /greeting {
 *       include fastcgi_params;
 *       fastcgi_pass unix:/run/greeting.sock;
 *   }
 */
#include <stdio.h>

#include <tolva/fastcgi.h>

#include "greeting_module.h"

int main(int argc, char **argv)
{
    const char *error = NULL;
    int fd = argc > 1 ? tolva_fastcgi_listen_unix(argv[1], 128, &error) : 0; /* 0: a process manager's socket */
    if (fd < 0) {
        fprintf(stderr, "fastcgi_greeting: cannot listen on %s: %s\n", argv[1], error);
        return 2;
    }
    return tolva_fastcgi_serve(fd, greet, NULL, NULL);
}
