// tolva: the library at a shell.  Each subcommand is one function, listed in
// kCommands; "tolva parse" feeds one raw HTTP request to the library's parse
// and prints what the library made of it as one JSON document; "tolva cookie"
// and "tolva expires" print a Set-Cookie value and an expiry date.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/http_message.h"
#include "host/tolva_host.h"
#include "json_writer.h"
#include "lib/tibera_cookie.h"
#include "lib/tibera_request.h"

#ifndef TOLVA_VERSION
#define TOLVA_VERSION "unknown"
#endif

namespace
{

// Exit statuses shared by every subcommand.
enum : int {
    kExitOk = 0,      // the library's result was success
    kExitFailed = 1,  // the library answered an HTTP status or -1
    kExitUsage = 2,   // bad command line, input that is not HTTP, or I/O failure
};

// One line on stderr, "tolva COMMAND: message", and the usage exit status.
int fail(const char *command, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(const char *command, const char *fmt, ...)
{
    fprintf(stderr, "tolva %s: ", command);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    return kExitUsage;
}

// Writes the document and its newline; a failed write is the usage status.
int print_document(const char *command, const JsonWriter &json)
{
    const std::string &text = json.text();
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        return fail(command, "cannot write the output: %s", strerror(errno));
    return kExitOk;
}

// Reads the whole of a whole number in [low, high].
bool parse_int(const char *text, long low, long high, long &value)
{
    errno = 0;
    char *end = nullptr;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// The options' parser says what was wrong in the words of the command line.
const char *option_name(const option *options, int val)
{
    for (; options->name != nullptr; ++options) {
        if (options->val == val) return options->name;
    }
    return "?";
}

// Runs getopt_long over a subcommand's arguments (argv[0] is its name).
// handle(c, optarg) returns -1 to go on, or an exit status.  On success
// *operands is the index of the first operand.
template <typename Handle>
int scan_options(const char *command, int argc, char **argv, const option *options, Handle handle, int *operands)
{
    opterr = 0;  // our own one-line messages
    optind = 0;  // glibc: start afresh
    for (;;) {
        int c = getopt_long(argc, argv, ":h", options, nullptr);
        if (c == -1) break;
        if (c == '?') {
            if (optopt != 0) return fail(command, "unknown option '-%c' (see 'tolva %s --help')", optopt, command);
            return fail(command, "unknown option '%s' (see 'tolva %s --help')", argv[optind - 1], command);
        }
        if (c == ':') return fail(command, "option '--%s' needs a value", option_name(options, optopt));
        int rc = handle(c, optarg);
        if (rc >= 0) return rc;
    }
    *operands = optind;
    return -1;
}

// The request of a subcommand: a pool, the raw request read from a file or
// standard input, and the log lines of everything done with it.
struct loaded_request {
    pool *p = nullptr;
    int fd = -1;
    request_rec *r = nullptr;
    std::vector<std::string> log;

    loaded_request() = default;
    loaded_request(const loaded_request &) = delete;
    loaded_request &operator=(const loaded_request &) = delete;
    ~loaded_request()
    {
        if (p != nullptr) tolva_pool_destroy(p);
        if (fd > STDIN_FILENO) close(fd);
    }
};

void collect_log(void *data, const char *, int, int, const char *message)
{
    static_cast<loaded_request *>(data)->log.emplace_back(message);
}

// Reads FILE ("-": standard input) as one HTTP request; -1 when it is in
// place, else the exit status after a one-line message.
int load_request(const char *command, const char *file, const char *script_name, loaded_request &loaded)
{
    bool from_stdin = strcmp(file, "-") == 0;
    const char *shown = from_stdin ? "standard input" : file;
    loaded.fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
    if (loaded.fd < 0) return fail(command, "cannot open '%s': %s", file, strerror(errno));
    loaded.p = tolva_pool_create();
    const char *error = nullptr;
    loaded.r = tolva_http_message_read(loaded.p, loaded.fd, script_name, &error);
    if (loaded.r == nullptr) return fail(command, "%s: %s", shown, error);
    tolva_request_log_to(loaded.r, collect_log, &loaded);
    return -1;
}

/* ---------------------------------------------------------------------------
 * tolva parse
 * ------------------------------------------------------------------------- */

// What the fields of the parse's document are written from.
struct parse_result {
    TiberaRequest *req;
    const std::vector<std::string> *log;
};

int add_param(void *data, const char *key, const char *val)
{
    auto *json = static_cast<JsonWriter *>(data);
    json->begin_array();
    json->string(key);
    json->string(val);
    json->end_array();
    return 1;
}

void field_status(JsonWriter &json, const parse_result &result)
{
    json.number(result.req->status);
}

void field_params(JsonWriter &json, const parse_result &result)
{
    json.begin_array();
    tb_table_do(add_param, &json, result.req->parms, static_cast<const char *>(nullptr));
    json.end_array();
}

// The request's "Cookie" header as the library reads it, in jar order.
void field_cookies(JsonWriter &json, const parse_result &result)
{
    TiberaCookieJar *jar = TiberaCookie_parse(result.req->r, nullptr);
    auto **cookies = reinterpret_cast<TiberaCookie **>(jar->elts);
    json.begin_array();
    for (int i = 0; i < jar->nelts; ++i) {
        json.begin_object();
        json.key("name");
        json.string_or_null(cookies[i]->name);
        json.key("values");
        json.begin_array();
        auto **values = reinterpret_cast<char **>(cookies[i]->values->elts);
        for (int j = 0; j < cookies[i]->values->nelts; ++j) json.string(values[j]);
        json.end_array();
        json.end_object();
    }
    json.end_array();
}

void field_log(JsonWriter &json, const parse_result &result)
{
    json.begin_array();
    for (const std::string &line : *result.log) json.string(line);
    json.end_array();
}

struct parse_field {
    const char *name;
    void (*write)(JsonWriter &json, const parse_result &result);
};

// The document's fields in their order; "log" stays last.
constexpr parse_field kParseFields[] = {
    {"status", field_status},
    {"params", field_params},
    {"cookies", field_cookies},
    {"log", field_log},
};

constexpr const char kParseHelp[] =
    "usage: tolva parse [--post-max N] [--script-name PATH] FILE\n"
    "\n"
    "Reads one raw HTTP/1.1 request (request line, headers, empty line, body)\n"
    "from FILE, or from standard input when FILE is '-', runs the library's\n"
    "parse on it and prints one JSON document:\n"
    "  {\"status\": 0, \"params\": [[\"name\", \"value\"], ...],\n"
    "   \"cookies\": [{\"name\": \"a\", \"values\": [\"1\"]}, ...], \"log\": [\"...\"]}\n"
    "The cookies are those of the request's first \"Cookie\" header, in order.\n"
    "Bytes that are not UTF-8 are written as \\u00NN.\n"
    "\n"
    "  --post-max N        largest body to read, in bytes; 0 or below: no limit\n"
    "  --script-name PATH  the part of the request path that names the script;\n"
    "                      the rest of the path is the request's path_info\n"
    "\n"
    "Exit status: 0 when status is 0, 1 when it is an HTTP status or -1,\n"
    "2 for a usage error or input that is not an HTTP request.\n";

int cmd_parse(int argc, char **argv)
{
    constexpr const char *kCommand = "parse";
    static const option kOptions[] = {
        {"post-max", required_argument, nullptr, 'm'},
        {"script-name", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    long post_max = -1;
    const char *script_name = nullptr;
    auto handle = [&](int c, const char *value) -> int {
        switch (c) {
            case 'm':
                if (!parse_int(value, INT_MIN, INT_MAX, post_max))
                    return fail(kCommand, "--post-max wants a whole number of bytes, not '%s'", value);
                return -1;
            case 's':
                script_name = value;
                return -1;
            case 'h':
                fputs(kParseHelp, stdout);
                return kExitOk;
            default:
                return fail(kCommand, "unexpected option");
        }
    };
    int operands = 0;
    int rc = scan_options(kCommand, argc, argv, kOptions, handle, &operands);
    if (rc >= 0) return rc;
    if (operands == argc) return fail(kCommand, "no FILE given (a file, or - for standard input)");
    if (argc - operands > 1) return fail(kCommand, "one FILE only, got '%s' as well", argv[operands + 1]);

    loaded_request loaded;
    rc = load_request(kCommand, argv[operands], script_name, loaded);
    if (rc >= 0) return rc;

    TiberaRequest *req = TiberaRequest_new(loaded.r);
    req->post_max = static_cast<int>(post_max);
    // The parse-once rule, as a lookup applies it.
    if (!req->parsed) req->status = TiberaRequest___parse(req);

    parse_result result{req, &loaded.log};
    JsonWriter json;
    json.begin_object();
    for (const parse_field &field : kParseFields) {
        json.key(field.name);
        field.write(json, result);
    }
    json.end_object();
    rc = print_document(kCommand, json);
    if (rc != kExitOk) return rc;
    return req->status == 0 ? kExitOk : kExitFailed;
}

/* ---------------------------------------------------------------------------
 * tolva cookie and tolva expires
 * ------------------------------------------------------------------------- */

// Their operands begin with '-' ("-name", "-1d"), which getopt would take for
// options, so these two read their own: only arguments beginning "--" are
// options, "--" ends them, and anything else is an operand.
struct long_option {
    const char *name;  // without its "--"
    bool takes_value;
};

// Reads the option at argv[*at]: -1 to go on with *at moved past it (and its
// value), else an exit status.  handle(name, value) returns -1 or a status.
template <typename Handle>
int take_long_option(const char *command, int argc, char **argv, int *at, const long_option *options,
                     Handle handle)
{
    const char *arg = argv[*at] + 2;
    const char *equals = strchr(arg, '=');
    size_t length = equals ? static_cast<size_t>(equals - arg) : strlen(arg);
    for (const long_option *o = options; o->name != nullptr; ++o) {
        if (strlen(o->name) != length || strncmp(o->name, arg, length) != 0) continue;
        const char *value = nullptr;
        if (o->takes_value) {
            if (equals) {
                value = equals + 1;
            } else if (*at + 1 < argc) {
                value = argv[++*at];
            } else {
                return fail(command, "option '--%s' needs a value", o->name);
            }
        } else if (equals) {
            return fail(command, "option '--%s' takes no value", o->name);
        }
        ++*at;
        return handle(o->name, value);
    }
    return fail(command, "unknown option '%s' (see 'tolva %s --help')", argv[*at], command);
}

// A request of its own for a command that needs no raw request.
struct made_request {
    pool *p = tolva_pool_create();
    std::vector<std::string> log;
    request_rec *r = nullptr;

    made_request(const char *target, const char *path_info)
    {
        r = tolva_request_new(p, "GET", target, path_info);
        tolva_request_log_to(
            r, [](void *data, const char *, int, int, const char *message) {
                static_cast<made_request *>(data)->log.emplace_back(message);
            },
            this);
    }
    made_request(const made_request &) = delete;
    made_request &operator=(const made_request &) = delete;
    ~made_request() { tolva_pool_destroy(p); }
};

// Writes text and a newline; a failed write is the usage status.
int print_line(const char *command, const char *text)
{
    if (fputs(text, stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        return fail(command, "cannot write the output: %s", strerror(errno));
    return kExitOk;
}

constexpr const char kCookieHelp[] =
    "usage: tolva cookie [--uri PATH] [--path-info P] KEY VALUE ...\n"
    "\n"
    "Builds a cookie from KEY VALUE pairs, as a module would with\n"
    "TiberaCookie_new, and prints its Set-Cookie value alone (what follows\n"
    "'Set-Cookie: '), or an empty line for a cookie without a name.  The keys\n"
    "are those of TiberaCookie_attr: -name, -value (once per value), -domain,\n"
    "-path, -expires ('+1d', 'now' or a date text) and -secure (on, off, 0).\n"
    "\n"
    "  --uri PATH       the request target (default '/'); the default path of\n"
    "                   the cookie is the directory of its script\n"
    "  --path-info P    the trailing part of the path that does not name the script\n"
    "\n"
    "Options come before the pairs.  Example:\n"
    "  tolva cookie -name id -value 1 -expires +1d -secure on\n"
    "\n"
    "Exit status: 0, 1 when the library skipped a key that selects nothing\n"
    "(its log line goes to stderr), 2 for a usage error.\n";

int cmd_cookie(int argc, char **argv)
{
    constexpr const char *kCommand = "cookie";
    static const long_option kOptions[] = {
        {"uri", true}, {"path-info", true}, {"help", false}, {nullptr, false}};
    const char *uri = "/";
    const char *path_info = nullptr;
    bool help = false;
    auto handle = [&](const char *name, const char *value) -> int {
        if (strcmp(name, "uri") == 0) uri = value;
        if (strcmp(name, "path-info") == 0) path_info = value;
        if (strcmp(name, "help") == 0) help = true;
        return -1;
    };
    int at = 1;
    while (at < argc && strncmp(argv[at], "--", 2) == 0) {
        if (argv[at][2] == '\0') {
            ++at;
            break;
        }
        int rc = take_long_option(kCommand, argc, argv, &at, kOptions, handle);
        if (rc >= 0) return rc;
    }
    if (help) {
        fputs(kCookieHelp, stdout);
        return kExitOk;
    }
    if ((argc - at) % 2 != 0) return fail(kCommand, "key '%s' has no value", argv[argc - 1]);

    made_request made(uri, path_info);
    // TiberaCookie_new takes its pairs as arguments, so for pairs known only
    // at run time it makes the cookie and each pair goes through the same
    // accessor that it calls for its own.
    TiberaCookie *cookie = TiberaCookie_new(made.r, static_cast<char *>(nullptr));
    for (; at < argc; at += 2) TiberaCookie_attr(cookie, argv[at], argv[at + 1]);
    for (const std::string &line : made.log) fprintf(stderr, "tolva %s: %s\n", kCommand, line.c_str());
    int rc = print_line(kCommand, TiberaCookie_as_string(cookie));
    if (rc != kExitOk) return rc;
    return made.log.empty() ? kExitOk : kExitFailed;
}

constexpr const char kExpiresHelp[] =
    "usage: tolva expires EXPR [--cookie]\n"
    "\n"
    "Prints the date of the expiry expression EXPR as TiberaUtil_expires gives\n"
    "it: 'now', or '+' or '-', a count and a unit (s, m, h, d, M for 30 days,\n"
    "y for 365 days), such as '+1d' or '-3h'.  Text that is no expression is\n"
    "printed as it is.\n"
    "\n"
    "  --cookie   the cookie form ('Mon, 10-Sep-2001 01:46:40 GMT') in place of\n"
    "             the HTTP form ('Mon, 10 Sep 2001 01:46:40 GMT')\n"
    "\n"
    "Write '--' before an EXPR that begins with '--'.\n"
    "Exit status: 0, or 2 for a usage error.\n";

int cmd_expires(int argc, char **argv)
{
    constexpr const char *kCommand = "expires";
    static const long_option kOptions[] = {{"cookie", false}, {"help", false}, {nullptr, false}};
    bool cookie_form = false;
    bool help = false;
    auto handle = [&](const char *name, const char *) -> int {
        if (strcmp(name, "cookie") == 0) cookie_form = true;
        if (strcmp(name, "help") == 0) help = true;
        return -1;
    };
    std::vector<char *> operands;
    bool options_done = false;
    for (int at = 1; at < argc;) {
        if (!options_done && strcmp(argv[at], "--") == 0) {
            options_done = true;
            ++at;
        } else if (!options_done && strncmp(argv[at], "--", 2) == 0) {
            int rc = take_long_option(kCommand, argc, argv, &at, kOptions, handle);
            if (rc >= 0) return rc;
        } else {
            operands.push_back(argv[at++]);
        }
    }
    if (help) {
        fputs(kExpiresHelp, stdout);
        return kExitOk;
    }
    if (operands.empty()) return fail(kCommand, "no EXPR given (such as +1d)");
    if (operands.size() > 1) return fail(kCommand, "one EXPR only, got '%s' as well", operands[1]);

    made_request made("/", nullptr);
    return print_line(kCommand, TiberaUtil_expires(made.p, operands[0], cookie_form ? 2 : 1));
}

/* ---------------------------------------------------------------------------
 * The command table
 * ------------------------------------------------------------------------- */

struct command {
    const char *name;
    const char *summary;  // one line for "tolva --help"
    const char *help;     // "tolva NAME --help"
    int (*run)(int argc, char **argv);
};

constexpr command kCommands[] = {
    {"parse", "parse a raw HTTP request and print its parameters as JSON", kParseHelp, cmd_parse},
    {"cookie", "build a cookie from KEY VALUE pairs and print its Set-Cookie value", kCookieHelp, cmd_cookie},
    {"expires", "print the date of an expiry expression such as +1d", kExpiresHelp, cmd_expires},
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
    if (argc < 2) {
        print_usage(stderr);
        return kExitUsage;
    }
    const char *name = argv[1];
    if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0 || strcmp(name, "help") == 0) {
        if (strcmp(name, "help") == 0 && argc > 2) {
            if (const command *c = find_command(argv[2])) {
                fputs(c->help, stdout);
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
