// tolva serve: the library behind a small web server of its own (the
// embedded adapter), for a person with a browser and for any client that
// wants to see what the library makes of its requests.
//
// Routes: "/" the form; "/results" the results page of whatever is sent to
// it; "/parse" and everything under it the JSON document of echo_request;
// "/cookie" sets a cookie from its query parameters.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "echo_document.h"
#include "echo_module.h"
#include "embedded.h"
#include "options.h"
#include "request_log.h"
#include "request_options.h"
#include "serve_pages.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"
#include "tolva_bytes.h"

namespace
{

constexpr const char *kCommand = "serve";
constexpr int kDefaultThreads = 16;
constexpr int kDefaultTimeout = 30;

// A server's safe limits by default.
EchoSettings server_request_settings()
{
    EchoSettings request;
    request.post_max = kServerPostMax;
    request.limits = server_limits();
    request.hide_temp_dir = true;
    request.hash_while_writing = true;
    return request;
}

struct serve_settings {
    const char *listen = "127.0.0.1:8080";
    EchoSettings request = server_request_settings();  // post_max, temp_dir and the limits
    long threads = kDefaultThreads;
    long timeout = kDefaultTimeout;
    long head_timeout = TOLVA_EMBEDDED_HEAD_TIMEOUT;
    long request_timeout = TOLVA_EMBEDDED_REQUEST_TIMEOUT;
    long min_rate = TOLVA_EMBEDDED_MIN_BODY_RATE;
    long keep_alive = TOLVA_EMBEDDED_KEEP_ALIVE;
    long max_per_client = 0;  // 0: a quarter of the threads
    bool quiet = false;
};

// What every request's module call reads; never written once serving.
struct serve_state {
    serve_settings settings;
    ServePageContext pages;
};

/* ---------------------------------------------------------------------------
 * Answers
 * ------------------------------------------------------------------------- */

enum class content { html, json };

// A page's text, owned by r's pool until the answer is written.
struct held_page {
    std::string text;
};

void delete_page(void *data)
{
    delete static_cast<held_page *>(data);
}

// The headers of every answer of the server's; the pages echo a client's
// bytes, so they may run no script, load nothing and sit in no frame.
void add_page_headers(request_rec *r, content kind)
{
    if (kind == content::html) {
        tb_table_add(r->headers_out, "Content-Type", "text/html; charset=utf-8");
        tb_table_add(r->headers_out, "Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                     "frame-ancestors 'none'");
    } else {
        tb_table_add(r->headers_out, "Content-Type", "application/json");
    }
    tb_table_add(r->headers_out, "Cache-Control", "no-store");
    tb_table_add(r->headers_out, "X-Content-Type-Options", "nosniff");
}

// Hands body to r's pool as the response body, with the headers of its
// kind, and returns status.
int answer(request_rec *r, tolva_response_body *out, int status, content kind, std::string body)
{
    add_page_headers(r, kind);
    auto held = std::make_unique<held_page>(held_page{std::move(body)});
    tb_register_cleanup(r->pool, held.get(), delete_page, tb_null_cleanup);
    out->data = held->text.data();
    out->length = held->text.size();
    held.release();
    return status;
}

// The HTTP status that answers a parse: 200 for success, 408 when the body
// stopped arriving, else the parse's own status (500 for -1).
int answer_status(const request_rec *r, int parse_status)
{
    if (tolva_request_timed_out(r)) return 408;
    if (parse_status == 0) return 200;
    if (parse_status >= 400 && parse_status <= 599) return parse_status;
    return 500;
}

// The library holds a url-encoded body in memory whole, where a multipart
// one streams its files to disk; so such a body is taken up to this size
// only, and --threads of them at once stay small.
constexpr long kUrlencodedMax = 8L * 1024 * 1024;

bool is_urlencoded(const request_rec *r)
{
    static const char kType[] = "application/x-www-form-urlencoded";
    const char *type = tb_table_get(r->headers_in, "Content-Type");
    return type != nullptr && tolva::ascii_ncasecmp(type, kType, sizeof kType - 1) == 0;
}

EchoResult echo(request_rec *r, const serve_settings &settings)
{
    EchoSettings echo = settings.request;
    if (is_urlencoded(r) && (echo.post_max <= 0 || echo.post_max > kUrlencodedMax)) echo.post_max = kUrlencodedMax;
    return echo_request(r, echo);
}

// The host part of the request's Host header (without its port), lower case.
std::string request_host(const request_rec *r)
{
    const char *value = tb_table_get(r->headers_in, "Host");
    std::string host = value != nullptr ? value : "";
    size_t end = host.size();
    if (!host.empty() && host[0] == '[')
        end = host.find(']') == std::string::npos ? host.size() : host.find(']') + 1;
    else if (host.rfind(':') != std::string::npos)
        end = host.rfind(':');
    host.resize(end);
    for (char &c : host) c = tolva::to_lower(c);
    return host;
}

// Why a text attribute of /cookie cannot go out as given, or nullptr: a ';'
// would end it and start another, a control byte has no place in a header,
// and a cookie for another domain than this host's is one a client could
// plant there through this server.
const char *attribute_fault(request_rec *r, const char *key, const char *value)
{
    for (const char *at = value; *at; ++at)
        if (*at == ';' || tolva::is_control(*at)) return "a cookie attribute may hold no ';' and no control byte";
    if (strcmp(key, "domain") == 0) {
        std::string domain = value[0] == '.' ? value + 1 : value;
        for (char &c : domain) c = tolva::to_lower(c);
        if (domain != request_host(r)) return "the domain must be this server's own host (the request's Host)";
    }
    return nullptr;
}

// /cookie?name=..&value=..: a cookie made by the library from the query's
// parameters, sent with the page that shows it.
int set_cookie(request_rec *r, const serve_settings &settings, tolva_response_body *out)
{
    std::vector<std::string> log;
    RequestLogCapture capture(r, log, settings.request.temp_dir, true);
    TiberaRequest *req = TiberaRequest_new(r);
    req->post_max = static_cast<int>(settings.request.post_max);
    req->disable_uploads = 1;
    const char *name = TiberaRequest_param(req, "name");
    if (req->status != 0) {
        int status = answer_status(r, req->status);
        return answer(r, out, status, content::html, status_page(status, "The parameters could not be read."));
    }
    if (name == nullptr || *name == '\0') {
        return answer(r, out, 400, content::html,
                      cookie_page(r, nullptr, "A cookie needs a name: /cookie?name=N&value=V.", log));
    }
    const char *value = TiberaRequest_param(req, "value");
    // Text attributes are set when given; the flags when ticked ("on").
    static const char *const kAttributes[] = {"expires",  "max-age", "path",     "domain",
                                              "samesite", "secure",  "httponly", "partitioned"};
    for (const char *key : kAttributes) {
        const char *given = TiberaRequest_param(req, key);
        const char *fault = given != nullptr && *given != '\0' ? attribute_fault(r, key, given) : nullptr;
        if (fault != nullptr)
            return answer(r, out, 400, content::html,
                          cookie_page(r, nullptr, std::string("No cookie: ") + key + ": " + fault + ".", log));
    }
    TiberaCookie *cookie = TiberaCookie_new(r, "-name", name, "-value", value != nullptr ? value : "", nullptr);
    for (const char *key : kAttributes) {
        const char *given = TiberaRequest_param(req, key);
        if (given != nullptr && *given != '\0')
            TiberaCookie_attr(cookie, tb_pstrcat(r->pool, "-", key, nullptr), tb_pstrdup(r->pool, given));
    }
    TiberaCookie_bake(cookie);
    return answer(r, out, 200, content::html, cookie_page(r, tb_table_get(r->err_headers_out, "Set-Cookie"), "", log));
}

bool is_get(const request_rec *r)
{
    return strcmp(r->method, "GET") == 0 || strcmp(r->method, "HEAD") == 0;
}

// The module: one call per request, on a worker thread.
int serve_request(request_rec *r, tolva_response_body *out, void *data)
{
    const auto &state = *static_cast<const serve_state *>(data);
    const std::string path = r->uri != nullptr ? r->uri : "";
    if (path == "/parse" || path.compare(0, 7, "/parse/") == 0) {
        // The document is written as it is made: its size grows with the
        // body's (six times, for control bytes), its memory does not.
        int status = echo_answer(r, out, echo(r, state.settings));
        tb_table_add(r->headers_out, "X-Content-Type-Options", "nosniff");
        return status;
    }
    if (path == "/results") {
        EchoResult result = echo(r, state.settings);
        int status = answer_status(r, result.req->status);
        return answer(r, out, status, content::html, results_page(r, result, status, state.pages));
    }
    if (path == "/cookie") return set_cookie(r, state.settings, out);
    if (path == "/" || path == "/index.html") {
        if (is_get(r)) return answer(r, out, 200, content::html, form_page(r, state.pages));
        tb_table_add(r->headers_out, "Allow", "GET, HEAD");
        return answer(r, out, 405, content::html,
                      status_page(405, "The form is at GET /; it sends to /results, and /parse answers JSON."));
    }
    return answer(r, out, 404, content::html,
                  status_page(404, "Nothing here. The form is at /, the JSON echo at /parse."));
}

/* ---------------------------------------------------------------------------
 * The command line
 * ------------------------------------------------------------------------- */

int read_command_line(int argc, char **argv, serve_settings &settings)
{
    std::vector<command_option> options = {
        {"listen", true, 0},          {"threads", true, 0},  {"timeout", true, 0},    {"head-timeout", true, 0},
        {"request-timeout", true, 0}, {"min-rate", true, 0}, {"keep-alive", true, 0}, {"max-per-client", true, 0},
        {"quiet", false, 0},          {"help", false, 'h'},  {nullptr, false, 0},
    };
    add_request_options(options);
    constexpr option_rules kRules{option_style::getopt, false};
    auto handle = [&settings](const char *name, const char *value) -> int {
        int taken = read_request_option(kCommand, name, value, settings.request);
        if (taken != 0) return taken == 1 ? -1 : taken;
        if (strcmp(name, "listen") == 0) settings.listen = value;
        if (strcmp(name, "threads") == 0 && !parse_whole_number(value, 1, 1024, settings.threads))
            return fail(kCommand, "--threads wants a number from 1 to 1024, not '%s'", value);
        if (strcmp(name, "timeout") == 0 && !parse_whole_number(value, 1, 86400, settings.timeout))
            return fail(kCommand, "--timeout wants seconds from 1 to 86400, not '%s'", value);
        if (strcmp(name, "head-timeout") == 0 && !parse_whole_number(value, 1, 86400, settings.head_timeout))
            return fail(kCommand, "--head-timeout wants seconds from 1 to 86400, not '%s'", value);
        if (strcmp(name, "request-timeout") == 0 && !parse_whole_number(value, 0, 86400, settings.request_timeout))
            return fail(kCommand, "--request-timeout wants seconds from 0 (none) to 86400, not '%s'", value);
        if (strcmp(name, "min-rate") == 0 && !parse_whole_number(value, 0, 1L << 30, settings.min_rate))
            return fail(kCommand, "--min-rate wants bytes per second from 0 (none), not '%s'", value);
        if (strcmp(name, "keep-alive") == 0 && !parse_whole_number(value, 1, 86400, settings.keep_alive))
            return fail(kCommand, "--keep-alive wants seconds from 1 to 86400, not '%s'", value);
        if (strcmp(name, "max-per-client") == 0 && !parse_whole_number(value, 1, 1L << 20, settings.max_per_client))
            return fail(kCommand, "--max-per-client wants a number from 1, not '%s'", value);
        if (strcmp(name, "quiet") == 0) settings.quiet = true;
        if (strcmp(name, "help") == 0) {
            fputs(serve_help(), stdout);
            return kExitOk;
        }
        return -1;
    };
    std::vector<char *> operands;
    int rc = scan_options(kCommand, argc, argv, options.data(), kRules, handle, operands);
    if (rc >= 0) return rc;
    if (!operands.empty()) return fail(kCommand, "takes no operands, got '%s'", operands[0]);
    return check_temp_dir(kCommand, settings.request.temp_dir);
}

}  // namespace

const char *serve_help()
{
    static const std::string help =
        std::string(
            "usage: tolva serve [--listen HOST:PORT] [--post-max N] [--temp-dir DIR]\n"
            "                   [--threads N] [--timeout SECONDS] [--head-timeout SECONDS]\n"
            "                   [--request-timeout SECONDS] [--min-rate BYTES] [--keep-alive SECONDS]\n"
            "                   [--max-per-client N] [--quiet] [--max-... N]\n"
            "\n"
            "Runs a small web server on the library until Ctrl-C or SIGTERM.\n"
            "\n"
            "  GET /            a form (text, checkboxes, a multi-select, files, either\n"
            "                   encoding) and a cookie panel\n"
            "  /results         a page of what the library made of the request sent to\n"
            "                   it: parameters, uploads with SHA-256, cookies, log (a\n"
            "                   few KiB of each value, with the SHA-256 of a longer one)\n"
            "  /parse, /parse/* the JSON document of 'tolva parse' for the request\n"
            "                   (any method), e.g. curl -F f=@FILE http://HOST:PORT/parse\n"
            "  /cookie?name=N&value=V[&expires=+1d&max-age=S&path=P&domain=D\n"
            "          &samesite=Lax&httponly=on&secure=on&partitioned=on]\n"
            "                   sets a cookie and shows it; an attribute with ';' or a\n"
            "                   control byte, or a domain other than the request's\n"
            "                   host, gets 400 and no cookie\n"
            "\n"
            "A refused request is answered with its status: 413 over --post-max or a\n"
            "limit, 411 for a body without a length (chunked bodies too), 408 when a\n"
            "client is too slow, 400 for a body cut off or a malformed head, 431 for a\n"
            "head too large.  Uploads go to temporary files, removed when the request is\n"
            "answered.\n"
            "\n"
            "  --listen HOST:PORT  where to listen (default 127.0.0.1:8080; port 0 takes\n"
            "                      any free port); HOST is an IPv4 address or [IPv6]\n"
            "  --post-max N        largest body taken, in bytes (default 67108864,\n"
            "                      64 MiB; 0 or below: no limit); a url-encoded body,\n"
            "                      which the library holds in memory, 8 MiB at most\n"
            "  --temp-dir DIR      make the uploads' temporary files in DIR\n"
            "  --threads N         requests answered at once (default 16); more wait\n"
            "  --timeout SECONDS   how long a client may send nothing of a body, or take\n"
            "                      nothing of an answer (default 30)\n"
            "  --head-timeout SECONDS  the time for a whole request head (default 10)\n"
            "  --request-timeout SECONDS  the time for a whole request, head to answer\n"
            "                      (default 300; 0: none)\n"
            "  --min-rate BYTES    the bytes per second a body must keep up after its\n"
            "                      first 10 seconds (default 500; 0: none)\n"
            "  --keep-alive SECONDS  how long an idle connection stays open (default 5)\n"
            "  --max-per-client N  connections of one client address (an IPv6 /64) under\n"
            "                      way (default a quarter of --threads); more wait, then\n"
            "                      get 503\n"
            "  --quiet             no line per request on stderr\n") +
        limit_options_help(true) +
        "\n"
        "It prints 'tolva serve: listening on http://HOST:PORT/' once it listens.\n"
        "Exit status: 0 after Ctrl-C or SIGTERM, 2 for a usage error or an address\n"
        "it cannot listen on.\n";
    return help.c_str();
}

namespace
{

// Each connection and each temporary file takes a descriptor, and the
// system's soft limit (often 1024) is far below what it allows.
void raise_descriptor_limit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
}

int setting_or_none(long value)
{
    return value > 0 ? static_cast<int>(value) : -1;
}

}  // namespace

int cmd_serve(int argc, char **argv)
{
    serve_state state;
    int rc = read_command_line(argc, argv, state.settings);
    if (rc >= 0) return rc;
    const serve_settings &settings = state.settings;

    // The signals that stop the server are taken by sigwait on this thread
    // alone; the worker threads, started below, inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    raise_descriptor_limit();
    tolva_embedded_settings embedded{};
    embedded.listen = settings.listen;
    embedded.threads = static_cast<int>(settings.threads);
    embedded.exchange.timeout_seconds = static_cast<int>(settings.timeout);
    embedded.head_timeout_seconds = static_cast<int>(settings.head_timeout);
    embedded.request_timeout_seconds = setting_or_none(settings.request_timeout);
    embedded.min_body_rate = setting_or_none(settings.min_rate);
    embedded.keep_alive_seconds = static_cast<int>(settings.keep_alive);
    embedded.max_per_client = static_cast<int>(settings.max_per_client);
    embedded.module = serve_request;
    embedded.module_data = &state;
    embedded.access_log = settings.quiet ? nullptr : stderr;
    state.pages.base_url = std::string("http://") + settings.listen;
    state.pages.post_max = settings.request.post_max;
    char error[256];
    tolva_embedded *server = tolva_embedded_start(&embedded, error, sizeof error);
    if (server == nullptr) return fail(kCommand, "%s", error);
    std::string host(settings.listen, static_cast<size_t>(strrchr(settings.listen, ':') - settings.listen));
    printf("tolva serve: listening on http://%s:%d/\n", host.c_str(), tolva_embedded_port(server));
    fflush(stdout);

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    fprintf(stderr, "tolva serve: %s, stopping\n", signal_number == SIGINT ? "interrupted" : "terminated");
    tolva_embedded_stop(server);
    return kExitOk;
}
