// tolva-echo.cgi: a CGI program that answers what the library makes of the
// request its server hands it, as the JSON document of "tolva parse".  A CGI
// program is set up through its environment, which the server's
// configuration gives it (lighttpd: setenv.add-environment):
//   TOLVA_POST_MAX   largest body in bytes (unset: 64 MiB; 0 or below: no limit)
//   TOLVA_MAX_PARTS, ... the module's limits (request_limits.h), as the
//                    --max-* options of the tolva command
//   TOLVA_TEMP_DIR   where the uploads' temporary files go (unset: the system's)
//   TOLVA_TIMEOUT    seconds a body read waits for the client (unset: 300)
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi.h"
#include "echo_module.h"
#include "options.h"
#include "request_options.h"

namespace
{

// The library's lines go to standard error, which the server writes to its
// error log; a line break of a client's cannot start a line of its own.
void log_to_stderr(void *, const char *, int, int, const char *message)
{
    std::string line = "tolva-echo.cgi: ";
    for (const char *at = message; *at != '\0'; ++at) line += (*at == '\n' || *at == '\r') ? ' ' : *at;
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
}

const char *usage()
{
    static const std::string text =
        "usage: tolva-echo.cgi   (run by a web server as a CGI program)\n"
        "\n"
        "Answers the request in the environment and on standard input with the\n"
        "JSON document of 'tolva parse' (Content-Type: application/json): status\n"
        "200 when the parse succeeded, else the parse's status.  Settings, from\n"
        "the environment:\n"
        "  TOLVA_POST_MAX N   largest body in bytes (64 MiB); 0 or below: no limit\n" +
        limit_environment_help() +
        "  TOLVA_TEMP_DIR DIR make the uploads' temporary files in DIR\n"
        "  TOLVA_TIMEOUT N    seconds a body read waits for the client (300)\n";
    return text.c_str();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && getenv("REQUEST_METHOD") == nullptr &&
        (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage(), stdout);
        return 0;
    }
    EchoModuleSettings settings;
    long timeout = 0;
    if (!read_request_environment("tolva-echo.cgi", settings.echo)) return 1;
    const char *timeout_text = getenv("TOLVA_TIMEOUT");
    if (timeout_text != nullptr && *timeout_text != '\0' &&
        !parse_whole_number(timeout_text, INT_MIN, INT_MAX / 1000, timeout)) {
        fprintf(stderr, "tolva-echo.cgi: TOLVA_TIMEOUT wants a whole number, not '%s'\n", timeout_text);
        return 1;
    }

    settings.log = log_to_stderr;
    tolva_cgi_settings cgi{};
    cgi.timeout_seconds = static_cast<int>(timeout);
    cgi.log = log_to_stderr;
    return tolva_cgi_run(echo_module, &settings, &cgi);
}
