// The embedded server: civetweb's worker threads accept and parse the
// request head; each request is then one call of handle_request, with a pool
// of its own, and civetweb's mg_read pulls the body as the library asks.
#include "embedded.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "response.h"
#include "tolva/tolva_host.h"
#include "tolva_bytes.h"

struct tolva_embedded {
    tolva_embedded_settings settings;
    mg_context *context = nullptr;
    int port = 0;
};

namespace
{

// The longest accepted request head; the same as tolva parse's.
constexpr int kMaxRequestHead = 64 * 1024;
// Worker threads: at least one, and no more than a small server needs.
constexpr int kMaxThreads = 1024;
// How long an idle keep-alive connection holds its worker thread.
constexpr int kKeepAliveMs = 1000;
// The stack of the thread that answers a request (see handle_request).
constexpr size_t kModuleStack = 8 * 1024 * 1024;

// A setting's error text, as snprintf writes it.
void set_error(char *error, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void set_error(char *error, size_t size, const char *fmt, ...)
{
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(error, size, fmt, args);
    va_end(args);
}

// "HOST:PORT" with HOST a dotted IPv4 address or a bracketed IPv6 one, and
// PORT 0 to 65535: the only forms passed to civetweb, whose own list syntax
// (commas, an 's' or 'r' suffix) would otherwise let a setting turn on TLS
// or a redirect.
bool valid_listen(const char *listen, bool *ipv6)
{
    const char *colon = strrchr(listen, ':');
    if (colon == nullptr || colon == listen) return false;
    std::string host(listen, static_cast<size_t>(colon - listen));
    const char *port = colon + 1;
    if (*port == '\0' || strlen(port) > 5) return false;
    long value = 0;
    for (const char *at = port; *at; ++at) {
        if (!tolva::is_digit(*at)) return false;
        value = value * 10 + (*at - '0');
    }
    if (value > 65535) return false;
    unsigned char address[16];
    *ipv6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (*ipv6) return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1;
    return inet_pton(AF_INET, host.c_str(), address) == 1;
}

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One comma-separated token of a header value, without regard to case.
bool has_token(const char *value, const char *token)
{
    if (value == nullptr) return false;
    const size_t length = strlen(token);
    for (const char *at = value; *at;) {
        while (*at == ',' || tolva::is_blank(*at)) ++at;
        const char *end = at;
        while (*end && *end != ',') ++end;
        const char *last = end;
        while (last > at && tolva::is_blank(last[-1])) --last;
        if (static_cast<size_t>(last - at) == length && tolva::ascii_ncasecmp(at, token, length) == 0) return true;
        at = end;
    }
    return false;
}

// Digits with blanks around them: a Content-Length that civetweb (strtoll)
// and the library read alike.
bool plain_length(const char *value)
{
    while (tolva::is_blank(*value)) ++value;
    if (!tolva::is_digit(*value)) return false;
    while (tolva::is_digit(*value)) ++value;
    while (tolva::is_blank(*value)) ++value;
    return *value == '\0';
}

// What the adapter knows of one request's body and of the connection.
struct body_state {
    mg_connection *conn = nullptr;
    bool expects_continue = false;  // the client waits for "100 Continue"
    bool continue_sent = false;
    bool chunked = false;           // civetweb de-chunks it for mg_read
    bool framing_doubtful = false;  // lengths that two readers could take two ways
    long long announced = 0;        // Content-Length, 0 when there is none
    long long consumed = 0;         // bytes mg_read gave
    bool failed = false;            // a read failed or the body ended early
    char *ahead = nullptr;          // kReadAhead bytes read ahead of the library's reads
    size_t ahead_at = 0;            // what of them was handed over
    size_t ahead_length = 0;
};

// The library reads the body in blocks of about 5 KiB; civetweb makes a poll
// and a recv of every mg_read, so the adapter reads this much at a time (of
// the announced rest, never past it) and serves the library from it.
constexpr size_t kReadAhead = 64 * 1024;

// Sends "100 Continue" once, before the first body read: until then the
// client holds its body back.
void send_continue(body_state &state)
{
    if (!state.expects_continue || state.continue_sent) return;
    state.continue_sent = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    mg_write(state.conn, kContinue, sizeof kContinue - 1);
}

// The host's reader.  civetweb's mg_read fills the whole buffer unless its
// own request timeout fires, the client goes away or the server stops, and
// start() sets that timeout a little beyond the host's.  So a read that ends
// short of the announced end after the host's time ran out is the client's
// silence: it gives 0, and the host, seeing its deadline passed, reports the
// timeout (the bytes it did get are dropped with the failed body rather than
// handed over, which would move the deadline on and double the wait).  A
// short read with time left is a client that went away, whose bytes are
// handed over before the next read fails, or a server that stops.
long read_body(void *data, char *buf, long n, int timeout_ms)
{
    auto &state = *static_cast<body_state *>(data);
    if (n <= 0) return 0;
    if (state.ahead_at < state.ahead_length) {
        const size_t count = std::min(static_cast<size_t>(n), state.ahead_length - state.ahead_at);
        std::memcpy(buf, state.ahead + state.ahead_at, count);
        state.ahead_at += count;
        return static_cast<long>(count);
    }
    send_continue(state);
    const int64_t start = now_ms();
    size_t want = n > INT_MAX ? INT_MAX : static_cast<size_t>(n);
    char *into = buf;
    const long long rest = state.announced - state.consumed;
    if (state.ahead != nullptr && !state.chunked && want < kReadAhead && rest > static_cast<long long>(want)) {
        want = rest < static_cast<long long>(kReadAhead) ? static_cast<size_t>(rest) : kReadAhead;
        into = state.ahead;
    }
    int got = mg_read(state.conn, into, want);
    if (got < 0) {
        state.failed = true;
        return got;
    }
    state.consumed += got;
    const bool whole = static_cast<size_t>(got) == want || state.chunked || state.consumed >= state.announced;
    if (!whole && timeout_ms >= 0 && now_ms() - start >= timeout_ms) {
        state.failed = true;
        return 0;
    }
    if (!whole && got == 0) {
        state.failed = true;
        return -1;
    }
    if (into == buf) return got;
    state.ahead_length = static_cast<size_t>(got);
    state.ahead_at = std::min(static_cast<size_t>(n), state.ahead_length);
    std::memcpy(buf, state.ahead, state.ahead_at);
    return static_cast<long>(state.ahead_at);
}

// Reads and drops what the module left of the body, when that is little
// enough: true when the connection is at the end of the request and can
// carry the next one.
bool drain_body(body_state &state)
{
    if (state.failed || state.framing_doubtful) return false;
    if (!state.chunked && state.consumed >= state.announced) return true;
    // The client still holds its body back, and may send it or not.
    if (state.expects_continue && !state.continue_sent) return false;
    if (!state.chunked && state.announced - state.consumed > TOLVA_EMBEDDED_DRAIN_MAX) return false;
    char buf[16384];
    long long dropped = 0;
    for (;;) {
        int got = mg_read(state.conn, buf, sizeof buf);
        if (got < 0) return false;
        if (got == 0) return state.chunked || state.consumed + dropped >= state.announced;
        dropped += got;
        if (dropped > TOLVA_EMBEDDED_DRAIN_MAX) return false;
    }
}

// Whether the client's request lets the connection stay open: HTTP/1.1
// unless it says "close", HTTP/1.0 only when it says "keep-alive".
bool client_keeps_alive(const mg_request_info *info, const char *connection)
{
    if (info->http_version != nullptr && strcmp(info->http_version, "1.1") == 0) return !has_token(connection, "close");
    return has_token(connection, "keep-alive");
}

// The request target as the client sent it: civetweb decodes no path here
// (decode_url is off), and splits the query string off at the first '?'.
std::string raw_target(const mg_request_info *info)
{
    std::string target = info->local_uri_raw != nullptr ? info->local_uri_raw
                         : info->request_uri != nullptr ? info->request_uri
                                                        : "/";
    if (info->query_string != nullptr) {
        target += '?';
        target += info->query_string;
    }
    return target;
}

// A refusal of the adapter's own, before any module: a one-line text.
int refuse(request_rec *r, int status, tolva_response_body *out)
{
    tb_table_add(r->headers_out, "Content-Type", "text/plain; charset=utf-8");
    out->data = tb_psprintf(r->pool, "%d %s\n", status, tolva_status_reason(status));
    out->length = strlen(out->data);
    return status;
}

// One access-log line, written at once so that threads do not mix theirs;
// the client's bytes outside printable ASCII are shown as \xNN.
void log_access(FILE *log, const mg_request_info *info, const std::string &target, int status, size_t bytes)
{
    std::string line = info->remote_addr;
    line += ' ';
    line += info->request_method != nullptr ? info->request_method : "-";
    line += ' ';
    for (char c : target) {
        auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && c != '\\') {
            line += c;
        } else {
            line += "\\x";
            line += tolva::kHexLower[byte >> 4];
            line += tolva::kHexLower[byte & 15];
        }
    }
    line += ' ' + std::to_string(status) + ' ' + std::to_string(bytes) + '\n';
    fwrite(line.data(), 1, line.size(), log);
    fflush(log);
}

bool body_allowed(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

// Answers one request: makes its request_rec, runs the module, settles the
// rest of the body, writes the response and destroys the pool.
int answer_request(mg_connection *conn)
{
    const mg_request_info *info = mg_get_request_info(conn);
    auto *server = static_cast<tolva_embedded *>(mg_get_user_data(mg_get_context(conn)));
    const char *method = info->request_method != nullptr ? info->request_method : "GET";
    const std::string target = raw_target(info);

    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, method, target.c_str(), nullptr);
    body_state state;
    state.conn = conn;
    int lengths = 0;
    for (int i = 0; i < info->num_headers; ++i) {
        const mg_header &header = info->http_headers[i];
        tb_table_add(r->headers_in, header.name, header.value != nullptr ? header.value : "");
        if (tolva::ascii_casecmp(header.name, "Content-Length") == 0) {
            ++lengths;
            if (!plain_length(header.value)) state.framing_doubtful = true;
        }
    }
    const char *te = mg_get_header(conn, "Transfer-Encoding");
    state.chunked = te != nullptr && tolva::ascii_casecmp(te, "identity") != 0;
    state.framing_doubtful = state.framing_doubtful || lengths > 1 || (lengths > 0 && state.chunked);
    state.announced = !state.chunked && info->content_length > 0 ? info->content_length : 0;
    if (state.announced > 0) state.ahead = static_cast<char *>(tb_palloc(p, kReadAhead));
    const char *expect = mg_get_header(conn, "Expect");
    const bool http11 = info->http_version != nullptr && strcmp(info->http_version, "1.1") == 0;
    const bool asks_continue = expect != nullptr && tolva::ascii_casecmp(expect, "100-continue") == 0;
    // An HTTP/1.0 client's 100-continue is ignored: it knows no 100.
    state.expects_continue = asks_continue && http11;

    tolva_request_set_timeout(r, server->settings.timeout_seconds);
    tolva_request_body_reader(r, read_body, &state);

    tolva_response_body body{nullptr, 0};
    const bool body_method = strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 || strcmp(method, "PATCH") == 0;
    int status;
    if (expect != nullptr && !asks_continue)
        status = refuse(r, 417, &body);
    else if (body_method && lengths == 0 && te == nullptr)
        status = refuse(r, 411, &body);
    else
        status = server->settings.module(r, &body, server->settings.module_data);
    if (status < 100 || status > 999) status = 500;

    bool keep = drain_body(state);
    if (tolva_request_timed_out(r)) {
        if (status == 400) status = 408;
        keep = false;
    }
    if (!keep) mg_disable_connection_keep_alive(conn);
    if (!keep || !client_keeps_alive(info, mg_get_header(conn, "Connection")))
        tb_table_add(r->headers_out, "Connection", "close");

    const bool with_body = body_allowed(status);
    const size_t length = with_body && body.data != nullptr ? body.length : 0;
    size_t head_length = 0;
    const char *head =
        tolva_response_head(r, status, TOLVA_HEAD_HTTP, with_body ? static_cast<long>(length) : -1, &head_length);
    const size_t sent = strcmp(method, "HEAD") != 0 ? length : 0;
    mg_write(conn, head, head_length);
    if (sent > 0) mg_write(conn, body.data, sent);
    if (server->settings.access_log != nullptr) log_access(server->settings.access_log, info, target, status, sent);
    tolva_pool_destroy(p);
    return status;
}

struct request_job {
    mg_connection *conn;
    int status;
};

void *run_job(void *data)
{
    auto *job = static_cast<request_job *>(data);
    job->status = answer_request(job->conn);
    return nullptr;
}

// civetweb's begin_request.  Debian builds civetweb with 100 KiB stacks for
// its worker threads, less than a module may need (the echo's read buffer
// alone takes 64 KiB, and a sanitizer build several times more), so each
// request is answered on a thread with a stack of kModuleStack while the
// worker waits; civetweb's connection calls work from any one thread at a
// time.
int handle_request(mg_connection *conn)
{
    request_job job{conn, 500};
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0 && pthread_attr_setstacksize(&attributes, kModuleStack) == 0 &&
                   pthread_create(&thread, &attributes, run_job, &job) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
        mg_disable_connection_keep_alive(conn);
        mg_write(conn, kBusy, sizeof kBusy - 1);
        return 503;
    }
    pthread_join(thread, nullptr);
    return job.status;
}

int log_message(const mg_connection *, const char *message)
{
    fprintf(stderr, "civetweb: %s\n", message);
    return 1;
}

}  // namespace

extern "C" {

tolva_embedded *tolva_embedded_start(const tolva_embedded_settings *settings, char *error, size_t error_size)
{
    bool ipv6 = false;
    if (settings->listen == nullptr || !valid_listen(settings->listen, &ipv6)) {
        set_error(error, error_size, "'%s' is no HOST:PORT address (HOST an IPv4 address or [IPv6], PORT 0-65535)",
                  settings->listen ? settings->listen : "");
        return nullptr;
    }
    if (settings->threads < 1 || settings->threads > kMaxThreads) {
        set_error(error, error_size, "threads must be 1 to %d, not %d", kMaxThreads, settings->threads);
        return nullptr;
    }
    if (settings->timeout_seconds < 1 || settings->timeout_seconds > 86400) {
        set_error(error, error_size, "the timeout must be 1 to 86400 seconds, not %d", settings->timeout_seconds);
        return nullptr;
    }
    if (settings->module == nullptr) {
        set_error(error, error_size, "no module to answer requests");
        return nullptr;
    }
    mg_init_library(0);
    if (ipv6 && mg_check_feature(8) == 0) {
        mg_exit_library();
        set_error(error, error_size, "this civetweb has no IPv6");
        return nullptr;
    }
    auto *server = new tolva_embedded;
    server->settings = *settings;
    const std::string threads = std::to_string(settings->threads);
    // Beyond the host's own deadline, so that the host is the one that
    // tells a timeout (see read_body).
    const std::string timeout_ms = std::to_string(settings->timeout_seconds * 1000 + 250);
    const std::string keep_alive_ms = std::to_string(kKeepAliveMs);
    const std::string head_size = std::to_string(kMaxRequestHead);
    // clang-format off
    const char *options[] = {
        "listening_ports", settings->listen,
        "num_threads", threads.c_str(),
        "request_timeout_ms", timeout_ms.c_str(),
        "enable_keep_alive", "yes",
        "keep_alive_timeout_ms", keep_alive_ms.c_str(),
        "max_request_size", head_size.c_str(),
        // The library decodes the path itself; civetweb's decoding would end
        // it at a %00.
        "decode_url", "no",
        // The head and the body go out in two writes; without this a client
        // that keeps its connection waits for its delayed ACK (40 ms) at
        // every answer.
        "tcp_nodelay", "1",
        nullptr,
    };
    // clang-format on
    mg_callbacks callbacks{};
    callbacks.begin_request = handle_request;
    callbacks.log_message = log_message;
    server->context = mg_start(&callbacks, server, options);
    if (server->context == nullptr) {
        delete server;
        mg_exit_library();
        set_error(error, error_size, "cannot listen on %s (in use, or not an address of this machine)",
                  settings->listen);
        return nullptr;
    }
    mg_server_port ports[4];
    if (mg_get_server_ports(server->context, 4, ports) > 0) server->port = ports[0].port;
    return server;
}

int tolva_embedded_port(const tolva_embedded *server)
{
    return server->port;
}

void tolva_embedded_stop(tolva_embedded *server)
{
    if (server == nullptr) return;
    mg_stop(server->context);
    mg_exit_library();
    delete server;
}

}  // extern "C"
