// A module as a FastCGI worker, on libfcgi.
#include "fastcgi.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cgi_variables.h"

namespace
{

// The request's streams.  libfcgi reads the connection in blocks and keeps
// what it has not handed out yet, so a poll on the connection could not tell
// whether bytes are waiting; instead each read that libfcgi has to make from
// the connection carries the time left as a receive timeout.  A read asks
// libfcgi only for what it holds, or for one byte when it holds nothing, so
// that it never waits twice within one read.
struct request_source {
    FCGX_Request *request;
    int applied_ms = -2;  // unknown: a TCP connection has its listening socket's
};

// timeout_ms -1: none.  One millisecond more than the time left, so that
// when the wait ends the host finds its deadline passed.
void apply_timeout(request_source &source, int timeout_ms)
{
    if (timeout_ms == source.applied_ms || source.request->ipcFd < 0) return;
    timeval wait{0, 0};
    if (timeout_ms >= 0) {
        long ms = static_cast<long>(timeout_ms) + 1;
        wait.tv_sec = ms / 1000;
        wait.tv_usec = (ms % 1000) * 1000;
    }
    if (setsockopt(source.request->ipcFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0)
        source.applied_ms = timeout_ms;
}

// The bytes of FCGI_STDIN that libfcgi has read and not handed out.
long held_bytes(const FCGX_Stream *in)
{
    return static_cast<long>(in->stop - in->rdNext);
}

long read_stdin(void *data, char *buf, long n, int timeout_ms)
{
    auto &source = *static_cast<request_source *>(data);
    FCGX_Stream *in = source.request->in;
    n = std::min(n, static_cast<long>(INT_MAX));
    long held = held_bytes(in);
    if (held > 0) return FCGX_GetStr(buf, static_cast<int>(std::min(n, held)), in);
    if (timeout_ms == 0) return TOLVA_SOURCE_TIMED_OUT;
    apply_timeout(source, timeout_ms);
    int got = FCGX_GetStr(buf, 1, in);
    if (got <= 0) {
        int error = FCGX_GetError(in);
        if (error == EAGAIN || error == EWOULDBLOCK) return TOLVA_SOURCE_TIMED_OUT;
        return error != 0 ? TOLVA_SOURCE_FAILED : 0;
    }
    held = held_bytes(in);
    if (n > 1 && held > 0) got += FCGX_GetStr(buf + 1, static_cast<int>(std::min(n - 1, held)), in);
    return got;
}

int write_stdout(void *data, const char *bytes, size_t length)
{
    constexpr size_t kPiece = 1 << 20;
    FCGX_Stream *out = static_cast<request_source *>(data)->request->out;
    while (length > 0) {
        int piece = static_cast<int>(std::min(length, kPiece));
        if (FCGX_PutStr(bytes, piece, out) != piece) return 0;
        bytes += piece;
        length -= static_cast<size_t>(piece);
    }
    return 1;
}

request_rec *make_request(void *data, pool *p, tolva_source_request *made)
{
    request_rec *r = tolva_cgi_request_new(p, static_cast<request_source *>(data)->request->envp, &made->error);
    if (r != nullptr) made->announced = tolva_cgi_body_length(r);
    return r;
}

// As a CGI program: each connection ends with its response, and a front
// server that still holds unread input may answer 502 instead of it.
constexpr tolva_source_ops kRequest = {
    TOLVA_HEAD_CGI,            // head_form
    TOLVA_DESTROY_THEN_WRITE,  // pool_order
    TOLVA_DRAIN_ALL,           // drain_max
    0,                         // read_ahead
    make_request,              // make_request
    read_stdin,                // read
    nullptr,                   // may_drain
    nullptr,                   // keep_or_close
    write_stdout,              // write
    nullptr,                   // respond
    nullptr,                   // written
};

// The default log: FCGI_STDERR, which the front server logs.
void log_to_front_server(void *data, const char *file, int line, int, const char *message)
{
    auto *err = static_cast<FCGX_Stream *>(data);
    char number[24];
    snprintf(number, sizeof number, ":%d: ", line);
    FCGX_PutS(file, err);
    FCGX_PutS(number, err);
    FCGX_PutS(message, err);
    FCGX_PutS("\n", err);
}

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// The stop signals' handlers and mask while serve runs, and what they were.
struct signal_state {
    struct sigaction old_term {
    };
    struct sigaction old_int {
    };
    struct sigaction old_pipe {
    };
    sigset_t old_mask{};
    sigset_t wait_mask{};     // while waiting for a connection: the stop signals let through
    sigset_t request_mask{};  // while answering a request: the stop signals held back

    signal_state()
    {
        stop_requested = 0;
        struct sigaction stop {
        };
        stop.sa_handler = request_stop;
        sigemptyset(&stop.sa_mask);
        sigaction(SIGTERM, &stop, &old_term);
        sigaction(SIGINT, &stop, &old_int);
        struct sigaction ignore {
        };
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &old_pipe);
        // A request in hand is never cut short by a stop: the signals wait
        // until the worker waits for the next connection.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        sigprocmask(SIG_BLOCK, &stops, &old_mask);
        sigprocmask(SIG_BLOCK, nullptr, &request_mask);
        wait_mask = old_mask;
        sigdelset(&wait_mask, SIGTERM);
        sigdelset(&wait_mask, SIGINT);
    }
    ~signal_state()
    {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
    }
};

const char *errno_text()
{
    return strerror(errno);
}

}  // namespace

int tolva_fastcgi_listen_unix(const char *path, int backlog, const char **error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || *path == '\0') {
        *error = "no socket path";
        return -1;
    }
    if (std::strlen(path) >= sizeof address.sun_path) {
        *error = "the socket path is too long for a unix socket";
        return -1;
    }
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    auto *named = reinterpret_cast<sockaddr *>(&address);
    struct stat seen {
    };
    if (lstat(path, &seen) == 0) {
        if (!S_ISSOCK(seen.st_mode)) {
            *error = "a file that is not a socket is in the way";
            return -1;
        }
        // A socket that still answers belongs to a live worker.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, named, sizeof address) == 0;
        if (probe >= 0) close(probe);
        if (live) {
            *error = "another process listens on this socket";
            return -1;
        }
        if (unlink(path) != 0) {
            *error = errno_text();
            return -1;
        }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, named, sizeof address) != 0 || listen(fd, backlog) != 0) {
        *error = errno_text();
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int tolva_fastcgi_listen_tcp(const char *address, int backlog, const char **error)
{
    const char *colon = address != nullptr ? std::strrchr(address, ':') : nullptr;
    if (colon == nullptr || colon[1] == '\0') {
        *error = "no port: the address is ADDR:PORT";
        return -1;
    }
    std::string host(address, static_cast<size_t>(colon - address));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), colon + 1, &hints, &found);
    if (rc != 0) {
        *error = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *error = "no address to listen on";
    for (addrinfo *at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, at->ai_addr, at->ai_addrlen) != 0 || listen(fd, backlog) != 0) {
            *error = errno_text();
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

int tolva_fastcgi_answer(FCGX_Request *request, tolva_module module, void *data, const tolva_fastcgi_settings *settings)
{
    tolva_exchange_settings exchange{0, log_to_front_server, request->err};
    if (settings != nullptr) {
        exchange.timeout_seconds = settings->timeout_seconds;
        if (settings->log != nullptr) {
            exchange.log = settings->log;
            exchange.log_data = settings->log_data;
        }
    }
    request_source source{request};
    int status = tolva_exchange_answer(&kRequest, &source, &exchange, module, data);
    apply_timeout(source, -1);
    return status;
}

namespace
{

// What a failed accept means: another worker took the connection, or the
// connection went wrong before its request was read (false: go on), or the
// socket cannot serve (true).
bool accept_fails_for_good(int error)
{
    for (int passing : {EAGAIN, EWOULDBLOCK, EINTR, ECONNABORTED, ECONNRESET, EPROTO, ETIMEDOUT, EMFILE, ENFILE,
                        ENOBUFS, ENOMEM, EPIPE})
        if (error == passing) return false;
    return error > 0;
}

// The listening socket as serve needs it: libfcgi's own accept never waits
// (the wait is the ppoll, where a stop is seen), and a TCP connection takes
// the body's timeout along for its request's params, so that a peer that
// connects and sends nothing cannot hold the worker.
void prepare_listener(int listen_fd, int timeout_seconds)
{
    int flags = fcntl(listen_fd, F_GETFL);
    if (flags >= 0) fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    if (timeout_seconds > 0) {
        timeval wait{timeout_seconds, 0};
        setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
}

}  // namespace

int tolva_fastcgi_serve(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings)
{
    if (FCGX_Init() != 0) return 1;
    // After FCGX_Init, which puts in handlers of its own.
    signal_state signals;
    int timeout = settings != nullptr && settings->timeout_seconds != 0 ? settings->timeout_seconds
                                                                        : TOLVA_DEFAULT_TIMEOUT_SECONDS;
    prepare_listener(listen_fd, timeout);
    FCGX_Request request;
    if (FCGX_InitRequest(&request, listen_fd, FCGI_FAIL_ACCEPT_ON_INTR) != 0) return 1;
    int rc = 0;
    while (!stop_requested) {
        pollfd waiting{listen_fd, POLLIN, 0};
        int ready = ppoll(&waiting, 1, nullptr, &signals.wait_mask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            rc = 1;
            break;
        }
        // Reading a request's params may wait too: a stop ends that wait.
        sigprocmask(SIG_SETMASK, &signals.wait_mask, nullptr);
        int accepted = FCGX_Accept_r(&request);
        sigprocmask(SIG_SETMASK, &signals.request_mask, nullptr);
        if (accepted < 0) {
            if (stop_requested) break;
            if (accept_fails_for_good(-accepted)) {
                rc = 1;
                break;
            }
            // Out of descriptors or memory: a moment's rest before the next try.
            if (-accepted == EMFILE || -accepted == ENFILE || -accepted == ENOBUFS || -accepted == ENOMEM)
                usleep(100 * 1000);
            continue;
        }
        // Each connection ends with its response, so that the only wait
        // between requests is the one above, where a stop is seen.
        request.keepConnection = 0;
        tolva_fastcgi_answer(&request, module, data, settings);
        FCGX_Finish_r(&request);
    }
    FCGX_Free(&request, 1);
    return rc;
}
