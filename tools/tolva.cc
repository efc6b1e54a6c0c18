// tolva: the library at a shell.  Each subcommand is one function, listed in
// kCommands; "tolva parse" feeds one raw HTTP request to the library's parse
// and prints what the library made of it as one JSON document.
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
#include "lib/tibera_request.h"

#ifndef TOLVA_VERSION
#define TOLVA_VERSION "unknown"
#endif

namespace {

// Exit statuses shared by every subcommand.
enum : int {
    kExitOk = 0,       // the library's result was success
    kExitFailed = 1,   // the library answered an HTTP status or -1
    kExitUsage = 2,    // bad command line, input that is not HTTP, or I/O failure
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
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fputc('\n', stdout) == EOF ||
        fflush(stdout) != 0)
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

void field_status(JsonWriter &json, const parse_result &result) { json.number(result.req->status); }

void field_params(JsonWriter &json, const parse_result &result)
{
    json.begin_array();
    tb_table_do(add_param, &json, result.req->parms, static_cast<const char *>(nullptr));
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
    {"log", field_log},
};

constexpr const char kParseHelp[] =
    "usage: tolva parse [--post-max N] [--script-name PATH] FILE\n"
    "\n"
    "Reads one raw HTTP/1.1 request (request line, headers, empty line, body)\n"
    "from FILE, or from standard input when FILE is '-', runs the library's\n"
    "parse on it and prints one JSON document:\n"
    "  {\"status\": 0, \"params\": [[\"name\", \"value\"], ...], \"log\": [\"...\"]}\n"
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
};

void print_usage(FILE *out)
{
    fputs("usage: tolva COMMAND [OPTIONS] [ARGS]\n"
          "\n"
          "Runs the tolva request library on requests given at the shell.\n"
          "\n"
          "Commands:\n",
          out);
    for (const command &c : kCommands) fprintf(out, "  %-10s %s\n", c.name, c.summary);
    fputs("\n"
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
