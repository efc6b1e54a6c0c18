// The embedded server: one thread waits on the connections (epoll), reads
// each request head and hands a complete one to a worker thread, which
// answers it through the exchange and hands the connection back.
#include "embedded.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "exchange.h"
#include "http_head.h"
#include "tolva_bytes.h"
#include "tolva_wait.h"

namespace
{

// Worker threads: at least one, and no more than a small server needs.
constexpr int kMaxThreads = 1024;
// The stack of a worker, which runs the module: more than a thread's
// default in some builds, and a sanitizer build takes several times more.
constexpr size_t kModuleStack = 8 * 1024 * 1024;
// A head's buffer starts small, and grows once to hold the largest head and
// the body bytes that came behind it in the same reads.
constexpr size_t kFirstBuffer = 4096;
constexpr size_t kFullBuffer = TOLVA_HTTP_MAX_HEADER_BLOCK + 16 * 1024;
// How long a connection that is closed after its answer is still read (and
// its bytes dropped), so that a client still sending gets the answer, not a
// reset that would discard it.
constexpr int kLingerMs = 2000;
// How long a connection must have been silent before it may be closed to
// make room for another.
constexpr int kSilentMs = 1000;
// How often the waiting thread looks at the connections' deadlines.
constexpr int kSweepMs = 100;
// A failed accept (descriptor table full) waits this long before the next.
constexpr int kAcceptPauseMs = 100;
// Half of the descriptor table is left to the requests' own files.
constexpr int kLeastConnections = 16;

// The library reads the body in blocks of about 5 KiB, so the exchange reads
// this much at a time (of the announced rest, never past it) and serves the
// library from it.
constexpr long kReadAhead = 1024 * 1024;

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
// PORT 0 to 65535; the address it names in *address.
bool read_listen(const char *listen, sockaddr_storage *address, socklen_t *length)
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
    memset(address, 0, sizeof *address);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto *six = reinterpret_cast<sockaddr_in6 *>(address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<uint16_t>(value));
        *length = sizeof *six;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &six->sin6_addr) == 1;
    }
    auto *four = reinterpret_cast<sockaddr_in *>(address);
    four->sin_family = AF_INET;
    four->sin_port = htons(static_cast<uint16_t>(value));
    *length = sizeof *four;
    return inet_pton(AF_INET, host.c_str(), &four->sin_addr) == 1;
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

// The client's address as text, and the key that its connections are
// counted under: the IPv4 address, or the /64 of an IPv6 one (a host
// commonly has a whole /64 to itself).
void name_client(const sockaddr_storage &peer, std::string *address, std::string *client)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer).sin_addr, text, sizeof text);
        *address = *client = text;
        return;
    }
    const in6_addr &six = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
        inet_ntop(AF_INET, six.s6_addr + 12, text, sizeof text);
        *address = *client = text;
        return;
    }
    inet_ntop(AF_INET6, &six, text, sizeof text);
    *address = text;
    in6_addr prefix = six;
    memset(prefix.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    *client = std::string(text) + "/64";
}

enum class conn_state {
    reading,    // its head is being read
    queued,     // its head is whole; it waits for a worker
    serving,    // a worker answers it
    idle,       // kept alive between requests
    parked,     // its client has too many under way: not read yet
    lingering,  // answered and shut for writing; what comes is dropped until it closes
};

struct client_count;

// One connection.  The waiting thread owns it in every state but queued
// and serving, when the worker queue and then one worker do.
struct connection {
    int fd = -1;
    std::string address;  // the client's, as text
    client_count *client = nullptr;
    conn_state state = conn_state::reading;
    bool watched = false;  // in the epoll set
    int64_t deadline = 0;  // of its state, on now_ms's clock
    int64_t since = 0;     // when its state began
    std::vector<char> buf;
    size_t filled = 0;  // bytes of buf received
    std::vector<tolva_http_field> fields;
    tolva_http_head head{};
    int64_t request_start = 0;           // the first byte of the request, or the wait for it
    bool close_after = false;            // set by the worker: the connection ends after its answer
    bool counted = false;                // it holds one of its client's places (it is neither parked nor lingering)
    bool closed = false;                 // closed; deleted once the events in hand are handled
    connection *next_in_line = nullptr;  // in a hand-over line (line below)
    std::list<connection *>::iterator place;
};

// Connections handed from one thread to another, first in first out; a
// hand-over needs no memory, so that it cannot fail.
struct line {
    connection *first = nullptr;
    connection *last = nullptr;

    bool empty() const { return first == nullptr; }
    void push(connection *conn)
    {
        conn->next_in_line = nullptr;
        (last != nullptr ? last->next_in_line : first) = conn;
        last = conn;
    }
    connection *pop()
    {
        connection *conn = first;
        first = conn->next_in_line;
        if (first == nullptr) last = nullptr;
        return conn;
    }
};

// What one client address has open.
struct client_count {
    std::string key;
    int connections = 0;              // of this client, in any state: while any is there, so is this
    int open = 0;                     // connections that hold a place: neither parked nor lingering
    std::deque<connection *> parked;  // in the order they came
    std::atomic<int> waiting{0};      // parked's size, for the workers

    void park(connection *conn)
    {
        parked.push_back(conn);
        waiting.store(static_cast<int>(parked.size()));
    }
    void unpark(connection *conn)
    {
        parked.erase(std::find(parked.begin(), parked.end(), conn));
        waiting.store(static_cast<int>(parked.size()));
    }
};

}  // namespace

struct tolva_embedded {
    tolva_embedded_settings settings;
    int listen_fd = -1;
    int port = 0;
    int epoll_fd = -1;
    int wake_fd = -1;  // a worker handed a connection back
    int stop_fd = -1;  // set once, at the stop: every wait on it ends
    std::atomic<bool> stopping{false};
    int head_ms = 0, request_ms = 0, keep_alive_ms = 0;
    long min_rate = 0;
    int max_per_client = 1;
    int max_parked = 4;      // of one client: four for each worker
    int parked_ms = 300000;  // the longest a parked connection waits: the request's time
    int max_connections = kLeastConnections;
    int open_connections = 0;  // of every client, parked ones too

    // Owned by the waiting thread.
    std::list<connection *> waiting;   // reading, idle, parked and lingering ones
    std::vector<connection *> closed;  // closed since the last epoll_wait, whose events may still be in hand
    std::map<std::string, std::unique_ptr<client_count>> clients;
    int64_t accept_paused_until = 0;  // 0: accepting; -1: until a connection closes
    bool listening = false;           // the listener is in the epoll set

    // Shared with the workers.
    std::mutex lock;
    std::condition_variable work;
    line queue;     // heads whole, for a worker
    line returned;  // answered, for the waiting thread

    pthread_t loop_thread{};
    std::vector<pthread_t> workers;
};

namespace
{

/* ---------------------------------------------------------------------------
 * Writing without blocking the server
 * ------------------------------------------------------------------------- */

// Waits until fd can be written, or read (events), until deadline_ms (on
// now_ms's clock) or the server's stop; false then.
bool wait_for(const tolva_embedded &server, int fd, short events, int64_t deadline_ms)
{
    for (;;) {
        if (server.stopping.load()) return false;
        int64_t left = deadline_ms - tolva::now_ms();
        if (left <= 0) return false;
        pollfd fds[2] = {{fd, events, 0}, {server.stop_fd, POLLIN, 0}};
        int ready = poll(fds, 2, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && fds[1].revents != 0) return false;
        if (ready > 0 && fds[0].revents != 0) return true;
    }
}

// Sends all of data; false when the client takes nothing for wait_ms, or
// the whole deadline_ms passes first.
bool send_all(const tolva_embedded &server, int fd, const char *data, size_t length, int wait_ms, int64_t deadline_ms)
{
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_for(server, fd, POLLOUT, std::min(deadline_ms, tolva::now_ms() + wait_ms)))
            continue;
        return false;
    }
    return true;
}

// One access-log line, written at once so that threads do not mix theirs;
// the client's bytes outside printable ASCII are shown as \xNN.
void log_access(FILE *log, const std::string &address, const char *method, const std::string &target, int status,
                size_t bytes)
{
    if (log == nullptr) return;
    std::string line = address + ' ' + method + ' ';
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

/* ---------------------------------------------------------------------------
 * A request on a worker: the exchange's source
 * ------------------------------------------------------------------------- */

// What the adapter knows of one request and its connection.
struct connection_source {
    tolva_embedded *server = nullptr;
    connection *conn = nullptr;
    size_t held_at = 0;  // the next byte of conn->buf that the body has not had
    std::string method;
    std::string target;
    bool http11 = false;
    bool client_keeps = false;      // the client's Connection lets the connection stay
    bool expects_continue = false;  // the client waits for "100 Continue"
    bool continue_sent = false;
    bool expect_refused = false;  // an expectation but 100-continue: the body may or may not come
    bool chunked = false;         // its body is not read here
    long long announced = 0;      // Content-Length, 0 when there is none
    long long consumed = 0;       // body bytes taken off the connection
    int64_t body_start = 0;
    bool keep = false;  // what keep_or_close decided
};

std::string span_text(tolva_http_span span)
{
    return std::string(span.data, span.length);
}

const char *header_value(const connection &conn, const char *name, std::string &value)
{
    for (size_t i = 0; i < conn.head.field_count; ++i) {
        const tolva_http_field &field = conn.head.fields[i];
        if (field.name.length == strlen(name) && tolva::ascii_ncasecmp(field.name.data, name, field.name.length) == 0) {
            value = span_text(field.value);
            return value.c_str();
        }
    }
    return nullptr;
}

// Sends "100 Continue" once, before the first body read: until then the
// client holds its body back.
void send_continue(connection_source &source)
{
    if (!source.expects_continue || source.continue_sent) return;
    source.continue_sent = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    const int timeout_ms = source.server->settings.exchange.timeout_seconds * 1000;
    send_all(*source.server, source.conn->fd, kContinue, sizeof kContinue - 1, timeout_ms, INT64_MAX);
}

// The request from the head the waiting thread read; its Host and framing
// were judged there.  An absolute-form target names the host that counts.
request_rec *make_request(void *data, pool *p, tolva_source_request *made)
{
    auto &source = *static_cast<connection_source *>(data);
    const connection &conn = *source.conn;
    request_rec *r = tolva_request_new(p, source.method.c_str(), source.target.c_str(), nullptr);
    std::string expect, connection_value, encoding;
    for (size_t i = 0; i < conn.head.field_count; ++i) {
        const tolva_http_field &field = conn.head.fields[i];
        tb_table_add(r->headers_in, tb_pstrndup(p, field.name.data, field.name.length),
                     tb_pstrndup(p, field.value.data, field.value.length));
    }
    long length = 0;
    std::string length_text;
    if (header_value(conn, "Content-Length", length_text) != nullptr &&
        !tolva::read_content_length(length_text.c_str(), &length))
        length = 0;
    source.chunked = header_value(conn, "Transfer-Encoding", encoding) != nullptr;
    source.announced = source.chunked ? 0 : length;
    made->announced = source.chunked ? -1 : length;
    made->chunked_response = source.http11 ? 1 : 0;
    const bool has_expect = header_value(conn, "Expect", expect) != nullptr;
    const bool asks_continue = has_expect && tolva::ascii_casecmp(expect.c_str(), "100-continue") == 0;
    // An HTTP/1.0 client's 100-continue is ignored: it knows no 100.
    source.expects_continue = asks_continue && source.http11;
    source.expect_refused = has_expect && !asks_continue;
    const char *connection_header = header_value(conn, "Connection", connection_value);
    source.client_keeps =
        source.http11 ? !has_token(connection_header, "close") : has_token(connection_header, "keep-alive");
    const char *method = source.method.c_str();
    const bool body_method = strcmp(method, "POST") == 0 || strcmp(method, "PUT") == 0 || strcmp(method, "PATCH") == 0;
    if (source.expect_refused)
        made->refusal = 417;
    else if (body_method && length_text.empty() && !source.chunked)
        made->refusal = 411;
    return r;
}

// The deadline of the next read: the host's wait for the client's next
// bytes, the whole request's time, and the least rate after its grace (each
// byte taken moves that one on by 1/min_rate of a second).
int64_t read_deadline(const connection_source &source, int timeout_ms)
{
    const tolva_embedded &server = *source.server;
    int64_t deadline = timeout_ms >= 0 ? tolva::now_ms() + timeout_ms : INT64_MAX;
    if (server.request_ms > 0) deadline = std::min(deadline, source.conn->request_start + server.request_ms);
    if (server.min_rate > 0)
        deadline = std::min<int64_t>(
            deadline, source.body_start + TOLVA_EMBEDDED_RATE_GRACE * 1000 + source.consumed * 1000 / server.min_rate);
    return deadline;
}

// The bytes behind the head first, then the connection, never past the
// announced length; a deadline that passes is a timeout, the connection's
// end or a failed read a failure.
long read_connection(void *data, char *buf, long n, int timeout_ms)
{
    auto &source = *static_cast<connection_source *>(data);
    connection &conn = *source.conn;
    if (source.chunked) return TOLVA_SOURCE_FAILED;
    const long long left = source.announced - source.consumed;
    if (n <= 0 || left <= 0) return 0;
    const size_t want = static_cast<size_t>(std::min<long long>(n, left));
    if (source.held_at < conn.filled) {
        size_t count = std::min(want, conn.filled - source.held_at);
        memcpy(buf, conn.buf.data() + source.held_at, count);
        source.held_at += count;
        source.consumed += static_cast<long long>(count);
        return static_cast<long>(count);
    }
    send_continue(source);
    for (;;) {
        ssize_t got = recv(conn.fd, buf, want, 0);
        if (got > 0) {
            source.consumed += got;
            return static_cast<long>(got);
        }
        if (got == 0) return TOLVA_SOURCE_FAILED;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return TOLVA_SOURCE_FAILED;
        const int64_t deadline = read_deadline(source, timeout_ms);
        if (!wait_for(*source.server, conn.fd, POLLIN, deadline))
            return source.server->stopping.load() || tolva::now_ms() < deadline ? TOLVA_SOURCE_FAILED
                                                                                : TOLVA_SOURCE_TIMED_OUT;
    }
}

// A client that still holds its body back may send it or not, as may one
// whose expectation was refused; a chunked body is not read here.
int may_drain(void *data)
{
    const auto &source = *static_cast<const connection_source *>(data);
    return !source.chunked && !source.expect_refused && !(source.expects_continue && !source.continue_sent);
}

void keep_or_close(void *data, request_rec *r, int keep)
{
    auto &source = *static_cast<connection_source *>(data);
    // A client with connections waiting gets one of them in for each answer,
    // however busy it keeps the others.
    source.keep = keep && source.client_keeps && !source.chunked && !source.server->stopping.load() &&
                  source.conn->client->waiting.load() == 0;
    if (!source.keep)
        tb_table_add(r->headers_out, "Connection", "close");
    else if (!source.http11)
        tb_table_add(r->headers_out, "Connection", "keep-alive");
}

int write_connection(void *data, const char *bytes, size_t length)
{
    auto &source = *static_cast<connection_source *>(data);
    const tolva_embedded &server = *source.server;
    const int64_t deadline = server.request_ms > 0 ? source.conn->request_start + server.request_ms : INT64_MAX;
    return send_all(server, source.conn->fd, bytes, length, server.settings.exchange.timeout_seconds * 1000, deadline)
               ? 1
               : 0;
}

void written(void *data, int status, size_t bytes)
{
    const auto &source = *static_cast<const connection_source *>(data);
    log_access(source.server->settings.access_log, source.conn->address, source.method.c_str(), source.target, status,
               bytes);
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
    written,                   // written
};

// Answers the request whose head conn holds; what came behind its body
// stays in conn->buf for the next one.
void answer(tolva_embedded &server, connection &conn)
{
    connection_source source;
    source.server = &server;
    source.conn = &conn;
    source.held_at = conn.head.length;
    source.http11 = conn.head.minor_version >= 1;
    source.body_start = tolva::now_ms();
    int status = -1;
    try {
        source.method = span_text(conn.head.method);
        source.target = span_text(conn.head.target);
        status = tolva_exchange_answer(&kConnection, &source, &server.settings.exchange, server.settings.module,
                                       server.settings.module_data);
    } catch (...) {
        // The exchange throws nothing; a copy of the target that found no
        // memory ends the connection.
        status = -1;
    }
    conn.close_after = status < 0 || !source.keep;
    if (!conn.close_after) {
        const size_t rest = conn.filled - std::min(source.held_at, conn.filled);
        memmove(conn.buf.data(), conn.buf.data() + source.held_at, rest);
        conn.filled = rest;
    }
}

void *run_worker(void *data)
{
    auto &server = *static_cast<tolva_embedded *>(data);
    for (;;) {
        connection *conn = nullptr;
        {
            std::unique_lock<std::mutex> guard(server.lock);
            server.work.wait(guard, [&] { return server.stopping.load() || !server.queue.empty(); });
            if (server.stopping.load()) return nullptr;
            conn = server.queue.pop();
        }
        answer(server, *conn);
        {
            std::lock_guard<std::mutex> guard(server.lock);
            server.returned.push(conn);
        }
        const uint64_t one = 1;
        if (write(server.wake_fd, &one, sizeof one) < 0) {
            // The counter is full only when the waiting thread has stopped.
        }
    }
}

/* ---------------------------------------------------------------------------
 * The waiting thread
 * ------------------------------------------------------------------------- */

void watch(tolva_embedded &server, connection &conn, bool on)
{
    if (conn.watched == on) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &conn;
    epoll_ctl(server.epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, conn.fd, &event);
    conn.watched = on;
}

void listen_for_clients(tolva_embedded &server, bool on)
{
    if (server.listening == on) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl(server.epoll_fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, server.listen_fd, &event);
    server.listening = on;
}

void set_state(tolva_embedded &server, connection &conn, conn_state state, int64_t deadline)
{
    (void)server;
    conn.state = state;
    conn.since = tolva::now_ms();
    conn.deadline = deadline;
}

void start_reading(tolva_embedded &server, connection &conn);

// Takes a connection off the waiting thread's list.
void unlist(tolva_embedded &server, connection &conn)
{
    server.waiting.erase(conn.place);
    conn.place = server.waiting.end();
}

void list(tolva_embedded &server, connection &conn)
{
    conn.place = server.waiting.insert(server.waiting.end(), &conn);
}

// Gives up conn's place under its client (or its turn among the parked),
// and lets the client's next parked connection in.
void release_place(tolva_embedded &server, connection &conn)
{
    client_count *client = conn.client;
    if (conn.state == conn_state::parked)
        client->unpark(&conn);
    else if (conn.counted)
        --client->open;
    conn.counted = false;
    if (client->open < server.max_per_client && !client->parked.empty()) {
        connection *next = client->parked.front();
        client->unpark(next);
        ++client->open;
        next->counted = true;
        start_reading(server, *next);
    }
}

// Closes conn and lets the next parked connection of its client in.
void close_connection(tolva_embedded &server, connection *conn)
{
    watch(server, *conn, false);
    if (conn->place != server.waiting.end()) unlist(server, *conn);
    release_place(server, *conn);
    close(conn->fd);
    --server.open_connections;
    --conn->client->connections;
    conn->closed = true;
    server.closed.push_back(conn);
    if (server.accept_paused_until < 0) server.accept_paused_until = 0;
}

// A connection that is answered and closes: shut for writing, and read until
// the client closes too, or kLingerMs; it holds no place of its client's.
void linger(tolva_embedded &server, connection &conn)
{
    release_place(server, conn);
    shutdown(conn.fd, SHUT_WR);
    std::vector<char>().swap(conn.buf);
    std::vector<tolva_http_field>().swap(conn.fields);
    conn.filled = 0;
    set_state(server, conn, conn_state::lingering, tolva::now_ms() + kLingerMs);
    watch(server, conn, true);
}

// An answer of the waiting thread's own (a head it refuses), written as far
// as the socket takes it now; then the connection lingers and closes.
void refuse_and_close(tolva_embedded &server, connection &conn, int status, const std::string &why)
{
    std::string body = std::to_string(status) + " " + tolva_status_reason(status) + ": " + why + "\n";
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + tolva_status_reason(status) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    ssize_t sent = send(conn.fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const bool known = conn.head.method.length > 0;
    log_access(server.settings.access_log, conn.address, known ? span_text(conn.head.method).c_str() : "-",
               known ? span_text(conn.head.target) : "-", status, sent > 0 ? body.size() : 0);
    linger(server, conn);
}

// What the head in conn's buffer now says: whole, refused, or more to read.
void judge_head(tolva_embedded &server, connection &conn)
{
    int result = tolva_http_head_parse(&conn.head, conn.buf.data(), conn.filled, 0);
    if (result == TOLVA_HTTP_HEAD_PARTIAL && conn.filled == conn.buf.size() && conn.buf.size() < kFullBuffer) {
        // The spans point into the buffer: a larger one is parsed afresh.
        conn.buf.resize(kFullBuffer);
        tolva_http_head_init(&conn.head, conn.fields.data(), conn.fields.size());
        result = tolva_http_head_parse(&conn.head, conn.buf.data(), conn.filled, 0);
    }
    if (result == TOLVA_HTTP_HEAD_PARTIAL) return;
    if (result != TOLVA_HTTP_HEAD_COMPLETE) {
        pool *p = tolva_pool_create();
        std::string why = tolva_http_head_message(p, &conn.head, result);
        tolva_pool_destroy(p);
        refuse_and_close(server, conn, tolva_http_head_status(result), why);
        return;
    }
    const char *reason = nullptr;
    if (int status = tolva_http_head_framing(&conn.head, &reason)) {
        refuse_and_close(server, conn, status, reason);
        return;
    }
    watch(server, conn, false);
    unlist(server, conn);
    conn.state = conn_state::queued;
    {
        std::lock_guard<std::mutex> guard(server.lock);
        server.queue.push(&conn);
    }
    server.work.notify_one();
}

// A connection of a client under its cap begins (or begins again) to wait
// for a request head; bytes already in its buffer are read at once.
void start_reading(tolva_embedded &server, connection &conn)
{
    const int64_t now = tolva::now_ms();
    if (conn.buf.empty()) conn.buf.resize(kFirstBuffer);
    if (conn.fields.empty()) conn.fields.resize(TOLVA_HTTP_MAX_HEADERS);
    tolva_http_head_init(&conn.head, conn.fields.data(), conn.fields.size());
    conn.request_start = now;
    if (conn.place == server.waiting.end()) list(server, conn);
    set_state(server, conn, conn_state::reading, now + server.head_ms);
    watch(server, conn, true);
    if (conn.filled > 0) judge_head(server, conn);
}

// A connection that a worker has answered: closed after a linger, or kept
// for the next request.
void take_back(tolva_embedded &server, connection *conn)
{
    list(server, *conn);
    if (conn->close_after || server.stopping.load()) {
        linger(server, *conn);
        return;
    }
    if (conn->filled > 0) {
        start_reading(server, *conn);
        return;
    }
    // An idle connection gives its buffers back.
    std::vector<char>().swap(conn->buf);
    std::vector<tolva_http_field>().swap(conn->fields);
    set_state(server, *conn, conn_state::idle, tolva::now_ms() + server.keep_alive_ms);
    watch(server, *conn, true);
}

// The connection of client (of any client when null) that is closed to
// make room for another, or null: a lingering one, else the oldest that has
// been idle, or has sent nothing since it opened, for kSilentMs and has no
// bytes waiting either.  Closing it loses nobody's request; a younger one
// may be a client that has yet to send its first request.
connection *oldest_idle(tolva_embedded &server, const client_count *client)
{
    const int64_t before = tolva::now_ms() - kSilentMs;
    for (connection *conn : server.waiting)
        if (conn->state == conn_state::lingering && (client == nullptr || conn->client == client)) return conn;
    for (connection *conn : server.waiting) {
        const bool silent =
            conn->state == conn_state::idle || (conn->state == conn_state::reading && conn->filled == 0);
        if (!silent || conn->since > before || (client != nullptr && conn->client != client)) continue;
        char byte;
        if (recv(conn->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return conn;
    }
    return nullptr;
}

// Reads what arrived on a connection the waiting thread holds.
void read_ready(tolva_embedded &server, connection *conn)
{
    if (conn->closed) return;
    if (conn->state == conn_state::lingering) {
        char drop[16384];
        ssize_t got = recv(conn->fd, drop, sizeof drop, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            close_connection(server, conn);
        return;
    }
    if (conn->state == conn_state::idle) {
        start_reading(server, *conn);
        if (conn->state != conn_state::reading) return;
    }
    if (conn->filled == conn->buf.size()) {
        judge_head(server, *conn);
        return;
    }
    ssize_t got = recv(conn->fd, conn->buf.data() + conn->filled, conn->buf.size() - conn->filled, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_connection(server, conn);
        return;
    }
    if (got < 0) return;
    conn->filled += static_cast<size_t>(got);
    judge_head(server, *conn);
}

// A new connection: counted under its client, and read, parked or refused.
void admit(tolva_embedded &server, int fd, const sockaddr_storage &peer)
{
    std::unique_ptr<connection> conn;
    client_count *client = nullptr;
    try {
        conn = std::make_unique<connection>();
        std::string key;
        name_client(peer, &conn->address, &key);
        auto &slot = server.clients[key];
        if (!slot) {
            slot = std::make_unique<client_count>();
            slot->key = key;
        }
        client = slot.get();
        server.closed.reserve(server.closed.size() + 1);
    } catch (const std::bad_alloc &) {
        close(fd);
        return;
    }
    conn->fd = fd;
    conn->place = server.waiting.end();
    conn->client = client;
    ++client->connections;
    ++server.open_connections;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (client->open >= server.max_per_client) {
        // An idle connection of the same client makes room first.
        if (connection *idle = oldest_idle(server, client)) close_connection(server, idle);
    }
    connection *admitted = conn.release();
    if (client->open < server.max_per_client) {
        ++client->open;
        admitted->counted = true;
        start_reading(server, *admitted);
        return;
    }
    list(server, *admitted);
    if (static_cast<int>(client->parked.size()) < server.max_parked) {
        client->park(admitted);
        set_state(server, *admitted, conn_state::parked, tolva::now_ms() + server.parked_ms);
        return;
    }
    refuse_and_close(server, *admitted, 503, "too many connections from this address");
}

// Accepts what waits, while the connections are under the server's bound.
void accept_clients(tolva_embedded &server)
{
    for (;;) {
        if (server.open_connections >= server.max_connections) {
            connection *idle = oldest_idle(server, nullptr);
            if (idle == nullptr) {
                // New clients wait in the listen queue until one closes.
                server.accept_paused_until = -1;
                listen_for_clients(server, false);
                return;
            }
            close_connection(server, idle);
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(server.listen_fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(server, fd, peer);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A full descriptor table (or no memory for the socket): accepting
        // again at once would fail again at once, so the listener rests.
        if (connection *idle = oldest_idle(server, nullptr)) {
            close_connection(server, idle);
            continue;
        }
        server.accept_paused_until = tolva::now_ms() + kAcceptPauseMs;
        listen_for_clients(server, false);
        return;
    }
}

// Ends what has outlived its state's deadline: a head too slow gets 408, a
// parked connection that waited too long 503; idle and lingering ones close.
void sweep(tolva_embedded &server)
{
    const int64_t now = tolva::now_ms();
    // An idle connection of a client whose others wait gives way to them.
    auto is_due = [now](const connection *conn) {
        if (conn->closed || conn->state == conn_state::queued) return false;
        return conn->deadline <= now || (conn->state == conn_state::idle && !conn->client->parked.empty());
    };
    std::vector<connection *> due;
    for (connection *conn : server.waiting)
        if (is_due(conn)) due.push_back(conn);
    // Ending one may change another (a parked one let in), so each is
    // judged again when its turn comes.
    for (connection *conn : due) {
        if (!is_due(conn)) continue;
        switch (conn->state) {
            case conn_state::reading:
                if (conn->filled > 0)
                    refuse_and_close(server, *conn, 408, "the request head did not arrive in time");
                else
                    close_connection(server, conn);
                break;
            case conn_state::parked:
                refuse_and_close(server, *conn, 503, "too many connections from this address");
                break;
            default:
                close_connection(server, conn);
        }
    }
    // Connections that have been silent long enough may make room now.
    if (server.accept_paused_until < 0) server.accept_paused_until = 0;
    // A client with nothing open is forgotten here, never while a caller
    // still holds its count.
    for (auto at = server.clients.begin(); at != server.clients.end();) {
        if (at->second->connections == 0)
            at = server.clients.erase(at);
        else
            ++at;
    }
}

void take_returned(tolva_embedded &server)
{
    uint64_t count;
    if (read(server.wake_fd, &count, sizeof count) < 0) {
        // Nothing to take: another wake took it.
    }
    line back;
    {
        std::lock_guard<std::mutex> guard(server.lock);
        std::swap(back, server.returned);
    }
    while (!back.empty()) {
        connection *conn = back.pop();
        try {
            take_back(server, conn);
        } catch (const std::bad_alloc &) {
            if (!conn->closed) close_connection(server, conn);
        }
    }
}

void *run_loop(void *data)
{
    auto &server = *static_cast<tolva_embedded *>(data);
    int64_t last_sweep = tolva::now_ms();
    epoll_event events[256];
    while (!server.stopping.load()) {
        int wait = kSweepMs;
        if (server.accept_paused_until > 0)
            wait = static_cast<int>(
                std::max<int64_t>(0, std::min<int64_t>(wait, server.accept_paused_until - tolva::now_ms())));
        int ready = epoll_wait(server.epoll_fd, events, 256, wait);
        for (int i = 0; i < ready; ++i) {
            void *what = events[i].data.ptr;
            try {
                if (what == nullptr)
                    accept_clients(server);
                else if (what == &server.wake_fd)
                    take_returned(server);
                else if (what != &server.stop_fd)
                    read_ready(server, static_cast<connection *>(what));
            } catch (const std::bad_alloc &) {
                // A connection whose buffer found no memory ends; the
                // others go on.
                auto *conn = static_cast<connection *>(what);
                if (what != nullptr && what != &server.wake_fd && what != &server.stop_fd && !conn->closed &&
                    conn->state != conn_state::queued)
                    close_connection(server, conn);
            }
        }
        const int64_t now = tolva::now_ms();
        if (server.accept_paused_until == 0 || (server.accept_paused_until > 0 && now >= server.accept_paused_until)) {
            server.accept_paused_until = 0;
            listen_for_clients(server, true);
        }
        if (now - last_sweep >= kSweepMs) {
            sweep(server);
            last_sweep = now;
        }
        for (connection *conn : server.closed) delete conn;
        server.closed.clear();
    }
    return nullptr;
}

/* ---------------------------------------------------------------------------
 * Starting and stopping
 * ------------------------------------------------------------------------- */

int setting(int given, int fallback)
{
    return given == 0 ? fallback : given;
}

bool start_thread(pthread_t *thread, void *(*run)(void *), void *data)
{
    pthread_attr_t attributes;
    bool started = pthread_attr_init(&attributes) == 0 && pthread_attr_setstacksize(&attributes, kModuleStack) == 0 &&
                   pthread_create(thread, &attributes, run, data) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void close_all(tolva_embedded *server)
{
    std::vector<connection *> left(server->waiting.begin(), server->waiting.end());
    while (!server->queue.empty()) left.push_back(server->queue.pop());
    while (!server->returned.empty()) left.push_back(server->returned.pop());
    for (connection *conn : left) {
        close(conn->fd);
        delete conn;
    }
    for (connection *conn : server->closed) delete conn;
    server->waiting.clear();
    server->closed.clear();
    for (int fd : {server->listen_fd, server->epoll_fd, server->wake_fd, server->stop_fd})
        if (fd >= 0) close(fd);
}

// The listening socket of settings->listen, or -1 with the reason in error.
int open_listener(const tolva_embedded_settings *settings, int *port, char *error, size_t error_size)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    if (settings->listen == nullptr || !read_listen(settings->listen, &address, &length)) {
        set_error(error, error_size, "'%s' is no HOST:PORT address (HOST an IPv4 address or [IPv6], PORT 0-65535)",
                  settings->listen ? settings->listen : "");
        return -1;
    }
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, SOMAXCONN) != 0) {
        set_error(error, error_size, "cannot listen on %s (%s)", settings->listen, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_length);
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    return fd;
}

}  // namespace

extern "C" {

tolva_embedded *tolva_embedded_start(const tolva_embedded_settings *settings, char *error, size_t error_size)
{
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
    for (int seconds :
         {settings->head_timeout_seconds, settings->request_timeout_seconds, settings->keep_alive_seconds}) {
        if (seconds > 86400) {
            set_error(error, error_size, "a timeout must be at most 86400 seconds, not %d", seconds);
            return nullptr;
        }
    }
    int port = 0;
    int listen_fd = open_listener(settings, &port, error, error_size);
    if (listen_fd < 0) return nullptr;

    auto *server = new tolva_embedded;
    server->settings = *settings;
    server->listen_fd = listen_fd;
    server->port = port;
    server->head_ms = std::max(1, setting(settings->head_timeout_seconds, TOLVA_EMBEDDED_HEAD_TIMEOUT)) * 1000;
    server->keep_alive_ms = std::max(1, setting(settings->keep_alive_seconds, TOLVA_EMBEDDED_KEEP_ALIVE)) * 1000;
    const int request_seconds = setting(settings->request_timeout_seconds, TOLVA_EMBEDDED_REQUEST_TIMEOUT);
    server->request_ms = request_seconds > 0 ? request_seconds * 1000 : 0;
    const int rate = setting(settings->min_body_rate, TOLVA_EMBEDDED_MIN_BODY_RATE);
    server->min_rate = rate > 0 ? rate : 0;
    server->max_per_client =
        settings->max_per_client > 0 ? settings->max_per_client : std::max(1, settings->threads / 4);
    server->max_parked = 4 * settings->threads;
    if (server->request_ms > 0) server->parked_ms = server->request_ms;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        server->max_connections =
            static_cast<int>(std::max<rlim_t>(kLeastConnections, std::min<rlim_t>(files.rlim_cur / 2, INT_MAX)));
    else
        server->max_connections = INT_MAX;

    server->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    server->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    server->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool ok = server->epoll_fd >= 0 && server->wake_fd >= 0 && server->stop_fd >= 0;
    if (ok) {
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.ptr = &server->wake_fd;
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.ptr = &server->stop_fd;
        ok = epoll_ctl(server->epoll_fd, EPOLL_CTL_ADD, server->wake_fd, &wake) == 0 &&
             epoll_ctl(server->epoll_fd, EPOLL_CTL_ADD, server->stop_fd, &stop) == 0;
        listen_for_clients(*server, true);
    }
    server->workers.resize(static_cast<size_t>(settings->threads));
    size_t started = 0;
    for (; ok && started < server->workers.size(); ++started)
        ok = start_thread(&server->workers[started], run_worker, server);
    if (!ok) started = started > 0 ? started - 1 : 0;
    bool loop = ok && start_thread(&server->loop_thread, run_loop, server);
    if (!loop) {
        set_error(error, error_size, "cannot start the server's threads: %s", strerror(errno));
        server->stopping.store(true);
        server->work.notify_all();
        for (size_t i = 0; i < started; ++i) pthread_join(server->workers[i], nullptr);
        close_all(server);
        delete server;
        return nullptr;
    }
    return server;
}

int tolva_embedded_port(const tolva_embedded *server)
{
    return server->port;
}

void tolva_embedded_stop(tolva_embedded *server)
{
    if (server == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        server->stopping.store(true);
    }
    const uint64_t one = 1;
    if (write(server->stop_fd, &one, sizeof one) < 0) {
        // The counter cannot be full: it is written once.
    }
    server->work.notify_all();
    pthread_join(server->loop_thread, nullptr);
    for (pthread_t worker : server->workers) pthread_join(worker, nullptr);
    close_all(server);
    delete server;
}

}  // extern "C"
