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

#include "exchange.h"
#include "tolva_bytes.h"
#include "tolva_wait.h"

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

// What the adapter knows of one request and its connection: the source of
// the exchange (exchange.h).
struct connection_source {
    mg_connection *conn = nullptr;
    const mg_request_info *info = nullptr;
    std::string target;
    FILE *access_log = nullptr;
    bool expects_continue = false;  // the client waits for "100 Continue"
    bool continue_sent = false;
    bool chunked = false;           // civetweb de-chunks it for mg_read
    bool framing_doubtful = false;  // lengths that two readers could take two ways
    long long announced = 0;        // Content-Length, 0 when there is none
    long long consumed = 0;         // bytes mg_read gave
};

// The library reads the body in blocks of about 5 KiB; civetweb makes a poll
// and a recv of every mg_read, so the exchange reads this much at a time (of
// the announced rest, never past it) and serves the library from it.
constexpr long kReadAhead = 64 * 1024;

// Sends "100 Continue" once, before the first body read: until then the
// client holds its body back.
void send_continue(connection_source &source)
{
    if (!source.expects_continue || source.continue_sent) return;
    source.continue_sent = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    mg_write(source.conn, kContinue, sizeof kContinue - 1);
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

// The request from civetweb's parse of the head.  A POST, PUT or PATCH with
// neither Content-Length nor Transfer-Encoding is refused with 411, any
// expectation but 100-continue with 417.
request_rec *make_request(void *data, pool *p, tolva_source_request *made)
{
    auto &source = *static_cast<connection_source *>(data);
    const mg_request_info *info = source.info;
    const char *method = info->request_method != nullptr ? info->request_method : "GET";
    request_rec *r = tolva_request_new(p, method, source.target.c_str(), nullptr);
    int lengths = 0;
    for (int i = 0; i < info->num_headers; ++i) {
        const mg_header &header = info->http_headers[i];
        tb_table_add(r->headers_in, header.name, header.value != nullptr ? header.value : "");
        if (tolva::ascii_casecmp(header.name, "Content-Length") == 0) {
            ++lengths;
            // Digits with blanks around them: a length that civetweb (strtoll)
            // and the library read alike.
            long length = 0;
            if (header.value == nullptr || !tolva::read_content_length(header.value, &length))
                source.framing_doubtful = true;
        }
    }
    const char *te = mg_get_header(source.conn, "Transfer-Encoding");
    source.chunked = te != nullptr && tolva::ascii_casecmp(te, "identity") != 0;
    source.framing_doubtful = source.framing_doubtful || lengths > 1 || (lengths > 0 && source.chunked);
    source.announced = !source.chunked && info->content_length > 0 ? info->content_length : 0;
    made->announced = source.chunked ? -1 : static_cast<long>(source.announced);
    const char *expect = mg_get_header(source.conn, "Expect");
    const bool http11 = info->http_version != nullptr && strcmp(info->http_version, "1.1") == 0;
    const bool asks_continue = expect != nullptr && tolva::ascii_casecmp(expect, "100-continue") == 0;
    // An HTTP/1.0 client's 100-continue is ignored: it knows no 100.
    source.expects_continue = asks_continue && http11;
    const bool body_method = strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 || strcmp(method, "PATCH") == 0;
    if (expect != nullptr && !asks_continue)
        made->refusal = 417;
    else if (body_method && lengths == 0 && te == nullptr)
        made->refusal = 411;
    return r;
}

// civetweb's mg_read fills the whole buffer unless its own request timeout
// fires, the client goes away or the server stops, and start() sets that
// timeout a little beyond the host's.  So a read that ends short of the
// announced end after the host's time ran out is the client's silence: it
// times out (the bytes it did get are dropped with the failed body rather
// than handed over, which would move the deadline on and double the wait).
// A short read with time left is a client that went away, whose bytes are
// handed over before the next read fails, or a server that stops.
long read_connection(void *data, char *buf, long n, int timeout_ms)
{
    auto &source = *static_cast<connection_source *>(data);
    send_continue(source);
    const int64_t start = tolva::now_ms();
    const size_t want = n > INT_MAX ? INT_MAX : static_cast<size_t>(n);
    int got = mg_read(source.conn, buf, want);
    if (got < 0) return TOLVA_SOURCE_FAILED;
    source.consumed += got;
    const bool whole = static_cast<size_t>(got) == want || source.chunked || source.consumed >= source.announced;
    if (!whole && timeout_ms >= 0 && tolva::now_ms() - start >= timeout_ms) return TOLVA_SOURCE_TIMED_OUT;
    if (!whole && got == 0) return TOLVA_SOURCE_FAILED;
    return got;
}

// A client that still holds its body back may send it or not; a body whose
// framing is in doubt is not read at all.
int may_drain(void *data)
{
    const auto &source = *static_cast<const connection_source *>(data);
    return !source.framing_doubtful && !(source.expects_continue && !source.continue_sent);
}

// Whether the client's request lets the connection stay open: HTTP/1.1
// unless it says "close", HTTP/1.0 only when it says "keep-alive".
bool client_keeps_alive(const mg_request_info *info, const char *connection)
{
    if (info->http_version != nullptr && strcmp(info->http_version, "1.1") == 0) return !has_token(connection, "close");
    return has_token(connection, "keep-alive");
}

void keep_or_close(void *data, request_rec *r, int keep)
{
    auto &source = *static_cast<connection_source *>(data);
    keep = keep && !source.framing_doubtful;
    if (!keep) mg_disable_connection_keep_alive(source.conn);
    if (!keep || !client_keeps_alive(source.info, mg_get_header(source.conn, "Connection")))
        tb_table_add(r->headers_out, "Connection", "close");
}

// civetweb closes a connection whose write failed itself; the status stands
// for its access log either way.
int write_connection(void *data, const char *bytes, size_t length)
{
    mg_write(static_cast<connection_source *>(data)->conn, bytes, length);
    return 1;
}

// One access-log line, written at once so that threads do not mix theirs;
// the client's bytes outside printable ASCII are shown as \xNN.
void log_access(void *data, int status, size_t bytes)
{
    const auto &source = *static_cast<const connection_source *>(data);
    if (source.access_log == nullptr) return;
    const mg_request_info *info = source.info;
    std::string line = info->remote_addr;
    line += ' ';
    line += info->request_method != nullptr ? info->request_method : "-";
    line += ' ';
    for (char c : source.target) {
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
    fwrite(line.data(), 1, line.size(), source.access_log);
    fflush(source.access_log);
}

// A connection keeps serving requests, so a body left unread is drained
// when at most TOLVA_EMBEDDED_DRAIN_MAX bytes of it are left, and the
// response goes out of the pool before the pool goes.
constexpr tolva_source_ops kConnection = {
    TOLVA_HEAD_HTTP,           // head_form
    TOLVA_WRITE_THEN_DESTROY,  // pool_order
    TOLVA_EMBEDDED_DRAIN_MAX,  // drain_max
    kReadAhead,                // read_ahead
    make_request,              // make_request
    read_connection,           // read
    may_drain,                 // may_drain
    keep_or_close,             // keep_or_close
    write_connection,          // write
    nullptr,                   // respond
    log_access,                // written
};

// Answers one request through the exchange.
int answer_request(mg_connection *conn)
{
    auto *server = static_cast<tolva_embedded *>(mg_get_user_data(mg_get_context(conn)));
    connection_source source;
    source.conn = conn;
    source.info = mg_get_request_info(conn);
    source.target = raw_target(source.info);
    source.access_log = server->settings.access_log;
    int status = tolva_exchange_answer(&kConnection, &source, &server->settings.exchange, server->settings.module,
                                       server->settings.module_data);
    return status < 0 ? 500 : status;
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
    if (settings->exchange.timeout_seconds < 1 || settings->exchange.timeout_seconds > 86400) {
        set_error(error, error_size, "the timeout must be 1 to 86400 seconds, not %d",
                  settings->exchange.timeout_seconds);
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
    const std::string timeout_ms = std::to_string(settings->exchange.timeout_seconds * 1000 + 250);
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
