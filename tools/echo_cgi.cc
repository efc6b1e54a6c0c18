// tolva-echo.cgi: a CGI program that answers what the library makes of the
// request its server hands it, as the JSON document of "tolva parse".  A CGI
// program is set up through its environment, which the server's
// configuration gives it (lighttpd: setenv.add-environment):
//   TOLVA_POST_MAX   largest body in bytes (unset: 64 MiB; 0 or below: no limit)
//   TOLVA_MAX_PARTS, TOLVA_MAX_FILES, ... the module's limits, as the --max-*
//                    options of the tolva command
//   TOLVA_TEMP_DIR   where the uploads' temporary files go (unset: the system's)
//   TOLVA_TIMEOUT    seconds a body read waits for the client (unset: 300)
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi.h"
#include "echo_module.h"
#include "options.h"

namespace
{

constexpr const char kUsage[] =
    "usage: tolva-echo.cgi   (run by a web server as a CGI program)\n"
    "\n"
    "Answers the request in the environment and on standard input with the\n"
    "JSON document of 'tolva parse' (Content-Type: application/json): status\n"
    "200 when the parse succeeded, else the parse's status.  Settings, from\n"
    "the environment:\n"
    "  TOLVA_POST_MAX N   largest body in bytes (64 MiB); 0 or below: no limit\n"
    "  TOLVA_MAX_PARTS N, TOLVA_MAX_FILES N, TOLVA_MAX_FIELDS N,\n"
    "  TOLVA_MAX_FIELD_SIZE N, TOLVA_MAX_FILE_SIZE N, TOLVA_MAX_HEADER_LINES N,\n"
    "  TOLVA_MAX_HEADER_BYTES N\n"
    "                     the module's limits (0 or below: none); a body over\n"
    "                     one gets 413.  TOLVA_MAX_PARTS is 1000 and\n"
    "                     TOLVA_MAX_HEADER_BYTES 16384 unless set.\n"
    "  TOLVA_TEMP_DIR DIR make the uploads' temporary files in DIR\n"
    "  TOLVA_TIMEOUT N    seconds a body read waits for the client (300)\n";

// A setting from the environment: false, after a line on stderr (the
// server's error log), when it is there but not a number in range.
bool number_setting(const char *name, long low, long high, long &value)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return true;
    if (parse_whole_number(text, low, high, value)) return true;
    fprintf(stderr, "tolva-echo.cgi: %s wants a whole number, not '%s'\n", name, text);
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && getenv("REQUEST_METHOD") == nullptr &&
        (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    EchoModuleSettings settings;
    long timeout = 0;
    EchoLimits &limits = settings.echo.limits;
    if (!number_setting("TOLVA_POST_MAX", INT_MIN, INT_MAX, settings.echo.post_max) ||
        !number_setting("TOLVA_TIMEOUT", INT_MIN, INT_MAX / 1000, timeout) ||
        !number_setting("TOLVA_MAX_PARTS", INT_MIN, INT_MAX, limits.parts) ||
        !number_setting("TOLVA_MAX_FILES", INT_MIN, INT_MAX, limits.files) ||
        !number_setting("TOLVA_MAX_FIELDS", INT_MIN, INT_MAX, limits.fields) ||
        !number_setting("TOLVA_MAX_FIELD_SIZE", INT_MIN, INT_MAX, limits.field_size) ||
        !number_setting("TOLVA_MAX_FILE_SIZE", LONG_MIN, LONG_MAX, limits.file_size) ||
        !number_setting("TOLVA_MAX_HEADER_LINES", INT_MIN, INT_MAX, limits.header_lines) ||
        !number_setting("TOLVA_MAX_HEADER_BYTES", INT_MIN, INT_MAX, limits.header_bytes))
        return 1;
    const char *temp_dir = getenv("TOLVA_TEMP_DIR");
    if (temp_dir != nullptr && *temp_dir != '\0') settings.echo.temp_dir = temp_dir;

    tolva_cgi_settings cgi{};
    cgi.timeout_seconds = static_cast<int>(timeout);
    return tolva_cgi_run(echo_module, &settings, &cgi);
}
