// tolva fastcgi: a FastCGI worker behind a front server such as nginx that
// answers every request with what the library makes of it, the JSON
// document of "tolva parse".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "echo_module.h"
#include "fastcgi.h"
#include "options.h"
#include "request_options.h"

namespace
{

constexpr const char *kCommand = "fastcgi";

struct fastcgi_settings {
    const char *socket_path = nullptr;
    const char *listen_address = nullptr;
    long backlog = 128;
    long timeout = 0;
    EchoModuleSettings echo;
};

// Reads the options: -1 to go on, else the exit status.
int read_command_line(int argc, char **argv, fastcgi_settings &settings)
{
    std::vector<command_option> options = {
        {"socket", true, 0},  {"listen", true, 0},  {"timeout", true, 0},
        {"backlog", true, 0}, {"help", false, 'h'}, {nullptr, false, 0},
    };
    add_request_options(options);
    constexpr option_rules kRules{option_style::getopt, false};
    auto handle = [&settings](const char *name, const char *value) -> int {
        int taken = read_request_option(kCommand, name, value, settings.echo.echo);
        if (taken != 0) return taken == 1 ? -1 : taken;
        if (strcmp(name, "socket") == 0) settings.socket_path = value;
        if (strcmp(name, "listen") == 0) settings.listen_address = value;
        if (strcmp(name, "timeout") == 0 && !parse_whole_number(value, 1, INT_MAX / 1000, settings.timeout))
            return fail(kCommand, "--timeout wants a whole number of seconds from 1, not '%s'", value);
        if (strcmp(name, "backlog") == 0 && !parse_whole_number(value, 1, INT_MAX, settings.backlog))
            return fail(kCommand, "--backlog wants a whole number from 1, not '%s'", value);
        if (strcmp(name, "help") == 0) {
            fputs(fastcgi_help(), stdout);
            return kExitOk;
        }
        return -1;
    };
    std::vector<char *> operands;
    int rc = scan_options(kCommand, argc, argv, options.data(), kRules, handle, operands);
    if (rc >= 0) return rc;
    if (!operands.empty()) return fail(kCommand, "no operands are taken, got '%s'", operands[0]);
    if ((settings.socket_path == nullptr) == (settings.listen_address == nullptr))
        return fail(kCommand, "give one of --socket PATH and --listen ADDR:PORT");
    return check_temp_dir(kCommand, settings.echo.echo.temp_dir);
}

}  // namespace

const char *fastcgi_help()
{
    static const std::string help = std::string(
                                        "usage: tolva fastcgi (--socket PATH | --listen ADDR:PORT) [--post-max N]\n"
                                        "                     [--temp-dir DIR] [--timeout SECONDS] [--backlog N]\n"
                                        "                     [--max-... N]\n"
                                        "\n"
                                        "Serves FastCGI requests from a front server (nginx: fastcgi_pass) one at\n"
                                        "a time, and answers each with the JSON document of 'tolva parse' for it\n"
                                        "(Content-Type: application/json): status 200 when the parse succeeded,\n"
                                        "else the parse's status (413 over --post-max, 408 when the client stops\n"
                                        "sending, ...), whose reason the document's \"status\" field gives.  Each\n"
                                        "response names the worker's process in a \"Tolva-Worker\" header.\n"
                                        "SIGTERM or SIGINT stops the worker once the request in hand is answered.\n"
                                        "\n"
                                        "  --socket PATH       listen on a unix socket (a stale one is replaced)\n"
                                        "  --listen ADDR:PORT  listen on TCP: 127.0.0.1:9000, [::1]:9000, :9000\n"
                                        "  --post-max N        largest body to read, in bytes (default 67108864,\n"
                                        "                      64 MiB); 0 or below: no limit\n"
                                        "  --temp-dir DIR      make the uploads' temporary files in DIR\n"
                                        "  --timeout SECONDS   how long a body read waits for the client (300)\n"
                                        "  --backlog N         connections that may wait to be accepted (128)\n") +
                                    limit_options_help(true) +
                                    "\n"
                                    "Exit status: 0 after a stop, 1 when accepting fails, 2 for a usage error\n"
                                    "or a socket that cannot be opened.\n";
    return help.c_str();
}

int cmd_fastcgi(int argc, char **argv)
{
    fastcgi_settings settings;
    int rc = read_command_line(argc, argv, settings);
    if (rc >= 0) return rc;
    const char *error = nullptr;
    int backlog = static_cast<int>(settings.backlog);
    int fd = settings.socket_path != nullptr ? tolva_fastcgi_listen_unix(settings.socket_path, backlog, &error)
                                             : tolva_fastcgi_listen_tcp(settings.listen_address, backlog, &error);
    const char *where = settings.socket_path != nullptr ? settings.socket_path : settings.listen_address;
    if (fd < 0) return fail(kCommand, "cannot listen on '%s': %s", where, error);
    struct stat socket_file {
    };
    if (settings.socket_path != nullptr) stat(settings.socket_path, &socket_file);
    fprintf(stderr, "tolva fastcgi: worker %ld serves on %s\n", static_cast<long>(getpid()), where);

    settings.echo.worker_header = true;
    tolva_fastcgi_settings fastcgi{};
    fastcgi.timeout_seconds = static_cast<int>(settings.timeout);
    rc = tolva_fastcgi_serve(fd, echo_module, &settings.echo, &fastcgi);
    close(fd);
    // The socket goes with the worker, unless another has taken its place.
    struct stat now {
    };
    if (settings.socket_path != nullptr && stat(settings.socket_path, &now) == 0 && now.st_ino == socket_file.st_ino &&
        now.st_dev == socket_file.st_dev)
        unlink(settings.socket_path);
    if (rc != 0) fprintf(stderr, "tolva fastcgi: accepting failed: %s\n", strerror(errno));
    return rc == 0 ? kExitOk : kExitFailed;
}
