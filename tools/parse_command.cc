// tolva parse: feeds one raw HTTP request to the library's parse and prints
// what the library made of it as one JSON document (echo_document.h).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "echo_document.h"
#include "echo_module.h"
#include "http_message.h"
#include "options.h"
#include "request_options.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"
#include "upload_store.h"

namespace
{

// Turns one command line into one parse: the options fill a parse_settings, the named file or
// standard input becomes a request in a pool, echo_request runs the library on it, and the result
// goes to stdout as JSON. The steps share the option scanner's convention: -1 means go on, and 0
// or more is the exit status to return at once. Pool, request and descriptor belong to one
// loaded_request that lives to the end of cmd_parse, because the result's request is still read
// when the exit status is chosen.
constexpr const char *kCommand = "parse";

/* ---------------------------------------------------------------------------
 * The request
 * ------------------------------------------------------------------------- */

// The request being parsed, for the signal handler of remove_uploads_on.
std::atomic<TiberaRequest *> g_parsed{nullptr};

// A pool and the raw request read from a file or standard input.
struct loaded_request {
    pool *p = nullptr;
    int fd = -1;
    request_rec *r = nullptr;

    loaded_request() = default;
    // Not copyable: the destructor destroys the pool and closes the descriptor, and a copy would
    // do both a second time.
    loaded_request(const loaded_request &) = delete;
    loaded_request &operator=(const loaded_request &) = delete;
    ~loaded_request()
    {
        // The pool's cleanups remove the files from here on.
        g_parsed.store(nullptr);
        // p is still null when the file could not be opened, since the pool is made after that.
        if (p != nullptr) tolva_pool_destroy(p);
        // The test leaves out both -1, when nothing was opened, and 0, standard input, which this
        // command did not open itself.
        if (fd > STDIN_FILENO) close(fd);
    }
};

// Reads FILE ("-": standard input) as one HTTP request; -1 when it is in
// place, else the exit status after a one-line message.
int load_request(const char *file, const char *script_name, loaded_request &loaded)
{
    bool from_stdin = strcmp(file, "-") == 0;
    const char *shown = from_stdin ? "standard input" : file;
    loaded.fd = from_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
    if (loaded.fd < 0) return fail(kCommand, "cannot open '%s': %s", file, strerror(errno));
    // Stored in loaded before the read, so that the destructor frees the pool when the read fails
    // too.
    loaded.p = tolva_pool_create();
    const char *error = nullptr;
    loaded.r = tolva_http_message_read(loaded.p, loaded.fd, script_name, &error);
    if (loaded.r == nullptr) return fail(kCommand, "%s: %s", shown, error);
    return -1;
}

// The document goes out as it is made, however long its fields.
bool write_stdout(void *, const char *bytes, size_t length)
{
    // stdio may only buffer the bytes here, so true does not yet mean that they reached the
    // output; cmd_parse flushes to learn that.
    return fwrite(bytes, 1, length, stdout) == length;
}

/* ---------------------------------------------------------------------------
 * The command line
 * ------------------------------------------------------------------------- */

// What the command line asks for.
struct parse_settings {
    EchoSettings request;  // post_max, temp_dir and the limits; no limit by default
    // The text settings point into argv and are not copied; nullptr means the option was not
    // given.
    const char *script_name = nullptr;
    bool disable_uploads = false;
    bool hook = false;
    const char *save_dir = nullptr;
    const char *file = nullptr;
};

// Reads the options and the one FILE: -1 to go on, else the exit status.
int read_command_line(int argc, char **argv, parse_settings &settings)
{
    // A vector, so that the shared options can be inserted; the entry with the null name must stay
    // last, as the scanner's lookups stop there.
    std::vector<command_option> options = {
        {"script-name", true, 0},  {"disable-uploads", false, 0}, {"hook", false, 0},
        {"save-uploads", true, 0}, {"help", false, 'h'},          {nullptr, false, 0},
    };
    // Has to come before options.data() is taken below, since the insertion can move the table.
    add_request_options(options);
    // Read as getopt_long read them, so that every command line that worked still does.
    constexpr option_rules kRules{option_style::getopt, false};
    // The shared options are tried first: 1 means taken and becomes -1 for the scanner, 0 leaves
    // the name to the comparisons below, and anything else is a usage status passed on. This works
    // only while the usage status differs from 1.
    auto handle = [&settings](const char *name, const char *value) -> int {
        int taken = read_request_option(kCommand, name, value, settings.request);
        if (taken != 0) return taken == 1 ? -1 : taken;
        // A repeated option overwrites the earlier value, so "--script-name /a --script-name /b"
        // leaves /b.
        if (strcmp(name, "script-name") == 0) settings.script_name = value;
        if (strcmp(name, "disable-uploads") == 0) settings.disable_uploads = true;
        if (strcmp(name, "hook") == 0) settings.hook = true;
        if (strcmp(name, "save-uploads") == 0) settings.save_dir = value;
        // Ends the scan on the spot, so what follows is not looked at: "--help --bogus" prints the
        // help and succeeds, while "--bogus --help" is a usage error.
        if (strcmp(name, "help") == 0) {
            fputs(parse_help(), stdout);
            return kExitOk;
        }
        return -1;
    };
    std::vector<char *> operands;
    int rc = scan_options(kCommand, argc, argv, options.data(), kRules, handle, operands);
    if (rc >= 0) return rc;
    if (operands.empty()) return fail(kCommand, "no FILE given (a file, or - for standard input)");
    if (operands.size() > 1) return fail(kCommand, "one FILE only, got '%s' as well", operands[1]);
    settings.file = operands[0];
    // Checked after the scan, so only the last --temp-dir given counts; its -1 for a usable or
    // unset directory is also this function's "go on".
    return check_temp_dir(kCommand, settings.request.temp_dir);
}

}  // namespace

const char *parse_help()
{
    // Built on the first call and kept until the process exits, which keeps the returned pointer
    // valid after the return.
    static const std::string help =
        std::string(
            "usage: tolva parse [--post-max N] [--script-name PATH] [--disable-uploads]\n"
            "                   [--temp-dir DIR] [--hook] [--save-uploads DIR] [--max-... N] FILE\n"
            "\n"
            "Reads one raw HTTP/1.1 request (request line, headers, empty line, body)\n"
            "from FILE, or from standard input when FILE is '-', runs the library's\n"
            "parse on it and prints one JSON document:\n"
            "  {\"status\": 0, \"params\": [[\"name\", \"value\"], ...],\n"
            "   \"uploads\": [{\"name\": \"f\", \"filename\": \"x.txt\", \"size\": 5,\n"
            "                \"sha256\": \"<hex>\", \"headers\": [[\"Content-Type\", \"text/plain\"], ...]}],\n"
            "   \"cookies\": [{\"name\": \"a\", \"values\": [\"1\"]}, ...], \"log\": [\"...\"]}\n"
            "Uploads come in the order of the body's file parts.  The cookies are those\n"
            "of every \"Cookie\" header of the request, in order.\n"
            "Bytes that are not UTF-8 are written as \\u00NN.\n"
            "\n"
            "  --post-max N        largest body to read, in bytes; 0 or below: no limit\n"
            "  --script-name PATH  the part of the request path that names the script;\n"
            "                      the rest of the path is the request's path_info\n"
            "  --disable-uploads   refuse file parts (the parse answers 403)\n"
            "  --temp-dir DIR      make the uploads' temporary files in DIR\n"
            "  --hook              take file content through an upload hook instead of\n"
            "                      temporary files; each upload gains \"chunks\" (calls\n"
            "                      of the hook) and \"max_chunk\" (its largest chunk)\n"
            "  --save-uploads DIR  copy each uploaded file into DIR as N-NAME: N its\n"
            "                      place among the uploads, NAME the client's file name\n"
            "                      without any path, each byte outside [A-Za-z0-9._-]\n"
            "                      made '_'; an existing file is never overwritten (a\n"
            "                      suffix -2, -3, ... is added); reported as \"saved\"\n") +
        limit_options_help(false) +
        "\n"
        "Exit status: 0 when status is 0, 1 when it is an HTTP status or -1,\n"
        "2 for a usage error, input that is not an HTTP request, or an upload that\n"
        "could not be saved (its \"saved\" is null, and stderr says why).\n";
    return help.c_str();
}

int cmd_parse(int argc, char **argv)
{
    parse_settings settings;
    int rc = read_command_line(argc, argv, settings);
    if (rc >= 0) return rc;
    // Declared before store and result, so it is destroyed after them, and the pool outlives both
    // on every return below.
    loaded_request loaded;
    rc = load_request(settings.file, settings.script_name, loaded);
    if (rc >= 0) return rc;
    // Stays empty without --save-uploads; a directory that cannot be opened ends the command
    // before the parse starts.
    std::optional<UploadStore> store;
    if (settings.save_dir != nullptr) {
        store.emplace(settings.save_dir);
        if (!store->is_open()) return fail(kCommand, "--save-uploads wants a directory, not '%s'", settings.save_dir);
    }

    EchoSettings echo = settings.request;
    echo.disable_uploads = settings.disable_uploads;
    echo.hook = settings.hook;
    echo.store = store ? &*store : nullptr;
    echo.current = &g_parsed;
    // Comes before echo_request, so that the handlers are in place by the time the parse makes
    // temporary files.
    remove_uploads_on(g_parsed, {SIGTERM, SIGINT, SIGHUP});
    EchoResult result = echo_request(loaded.r, echo);

    JsonWriter json(write_stdout, nullptr);
    write_echo_document(json, result);
    json.raw("\n");
    // The flush is part of the check: a full disk may show only when stdio's buffer is written
    // out, after each fwrite seemed to succeed.
    if (!json.finish() || fflush(stdout) != 0) return fail(kCommand, "cannot write the output: %s", strerror(errno));
    for (const std::string &error : result.errors) fprintf(stderr, "tolva %s: %s\n", kCommand, error.c_str());
    // An error here outranks the parse's status: a request answered 413 that also has an entry in
    // errors exits with the usage status, not kExitFailed.
    if (!result.errors.empty()) return kExitUsage;
    return result.req->status == 0 ? kExitOk : kExitFailed;
}
