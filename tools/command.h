// What the subcommands of the tolva command share: their exit statuses, the
// one-line message of a failure, and their entry points for the command table
// of tolva.cc.
#ifndef TOLVA_TOOLS_COMMAND_H
#define TOLVA_TOOLS_COMMAND_H

// Exit statuses shared by every subcommand.
enum : int {
    kExitOk = 0,      // the library's result was success
    kExitFailed = 1,  // the library answered an HTTP status or -1
    kExitUsage = 2,   // bad command line, input that is not HTTP, or I/O failure
};

// One line on stderr, "tolva COMMAND: message", and the usage exit status.
int fail(const char *command, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The subcommands take their own arguments (argv[0] is the subcommand's
// name) and return the exit status; each help text is what
// "tolva NAME --help" prints (those of the commands that take the module's
// limits are made once, with the limits' lines from their table).
int cmd_parse(int argc, char **argv);
int cmd_cookie(int argc, char **argv);
int cmd_expires(int argc, char **argv);
int cmd_serve(int argc, char **argv);
const char *parse_help();
extern const char kCookieHelp[];
extern const char kExpiresHelp[];
const char *serve_help();
int cmd_fastcgi(int argc, char **argv);
const char *fastcgi_help();

#endif
