// tolva: the library at a shell.  Each subcommand is one function, listed in
// kCommands: "tolva parse" (parse_command.cc) feeds one raw HTTP request to
// the library's parse and prints what the library made of it as one JSON
// document; "tolva cookie" and "tolva expires" (cookie_commands.cc) print a
// Set-Cookie value and an expiry date; "tolva serve" (serve_command.cc) runs
// the library behind a web server of its own, and
// "tolva fastcgi" (fastcgi_command.cc) answers the document to a front
// server as a FastCGI worker.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "command.h"

#ifndef TOLVA_VERSION
#define TOLVA_VERSION "unknown"
#endif

namespace
{

struct command {
    const char *name;
    const char *summary;    // one line for "tolva --help"
    const char *(*help)();  // "tolva NAME --help"
    int (*run)(int argc, char **argv);
};

constexpr command kCommands[] = {
    {"parse", "parse a raw HTTP request and print its parameters as JSON", parse_help, cmd_parse},
    {"cookie", "build a cookie from KEY VALUE pairs and print its Set-Cookie value",
     [] { return static_cast<const char *>(kCookieHelp); }, cmd_cookie},
    {"expires", "print the date of an expiry expression such as +1d",
     [] { return static_cast<const char *>(kExpiresHelp); }, cmd_expires},
    {"serve", "run a web server with a form and a JSON echo of what the library parses", serve_help, cmd_serve},
    {"fastcgi", "answer each request of a front server with its JSON document", fastcgi_help, cmd_fastcgi},
};

void print_usage(FILE *out)
{
    fputs(
        "usage: tolva COMMAND [OPTIONS] [ARGS]\n"
        "\n"
        "Runs the tolva request library on requests given at the shell.\n"
        "\n"
        "Commands:\n",
        out);
    for (const command &c : kCommands) fprintf(out, "  %-10s %s\n", c.name, c.summary);
    fputs(
        "\n"
        "'tolva COMMAND --help' describes a command; 'tolva --version' prints the version.\n",
        out);
}

const command *find_command(const char *name)
{
    for (const command &c : kCommands) {
        if (strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    // A write over the file size limit fails as a write (the library answers
    // 500) instead of ending the command with its files left behind.
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        print_usage(stderr);
        return kExitUsage;
    }
    const char *name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
        if (strcmp(name, "help") == 0 && argc > 2) {
            if (const command *c = find_command(argv[2])) {
                fputs(c->help(), stdout);
                return kExitOk;
            }
            fprintf(stderr, "tolva: unknown command '%s'\n\n", argv[2]);
            print_usage(stderr);
            return kExitUsage;
        }
        print_usage(stdout);
        return kExitOk;
    }
    if (strcmp(name, "--version") == 0) {
        printf("tolva %s\n", TOLVA_VERSION);
        return kExitOk;
    }
    if (const command *c = find_command(name)) return c->run(argc - 1, argv + 1);
    fprintf(stderr, "tolva: unknown command '%s'\n\n", name);
    print_usage(stderr);
    return kExitUsage;
}
