// A module as a FastCGI worker, on the project's own record layer.
#include "fastcgi.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_variables.h"
#include "fastcgi_record.h"
#include "tolva_wait.h"

namespace
{

// The most params one request may bring: nginx's defaults send a few KiB,
// and its largest header buffers (4 x 8 KiB) with every fastcgi_param fit
// many times over.
constexpr size_t kParamsMost = 256 * 1024;
// Room for two whole records, so that one is always whole behind another.
constexpr size_t kInputSize = 2 * TOLVA_FCGI_MAX_RECORD;
// How long the rest of an unread body is taken off after the response.
constexpr int64_t kLingerMs = 2000;
// STDOUT and STDERR records carry at most this much, a multiple of 8 so
// that they need no padding.
constexpr size_t kOutputPiece = 65528;

// What waiting for the front server came to.
enum class waited { event, timed_out, gone };

// One connection and its one request.  Every wait ends by the earliest of
// its deadlines: the timeout from the wait's start, the params' deadline
// until they are whole, and the request's deadline.
struct connection {
    int fd;
    int idle_ms;               // each wait; -1: none
    int64_t params_deadline;   // -1: none
    int64_t request_deadline;  // -1: none
    std::vector<unsigned char> input = std::vector<unsigned char>(kInputSize);
    size_t start = 0;  // input[start, end) is received and not yet read as records
    size_t end = 0;
    std::vector<unsigned char> params = std::vector<unsigned char>(kParamsMost);
    tolva_fcgi_conversation conversation{};
    const unsigned char *body = nullptr;  // the current STDIN record's bytes not yet handed out
    size_t body_left = 0;
    bool body_ended = false;
    bool received = false;      // any byte came
    bool broken = false;        // a fault, an abort or a failed write: nothing more is read
    const char *why = nullptr;  // the reason, for the log
    const tolva_fastcgi_settings *settings = nullptr;
};

int64_t earliest(int64_t a, int64_t b)
{
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

int64_t wait_deadline(const connection &c, int64_t limit)
{
    int64_t deadline = earliest(limit, c.request_deadline);
    if (c.conversation.phase < TOLVA_FCGI_IN_STDIN) deadline = earliest(deadline, c.params_deadline);
    if (c.idle_ms >= 0) deadline = earliest(deadline, tolva::now_ms() + c.idle_ms);
    return deadline;
}

// Writes all of the pieces, waiting for room at most the timeout each time
// and never past the request's deadline by more than that: a front server
// that stops reading cannot hold the worker.
bool write_pieces(connection &c, iovec *pieces, int count)
{
    if (c.broken) return false;
    int64_t hard_stop = c.request_deadline >= 0 && c.idle_ms >= 0 ? c.request_deadline + c.idle_ms : -1;
    while (count > 0) {
        ssize_t put = writev(c.fd, pieces, count);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int64_t deadline = earliest(hard_stop, c.idle_ms >= 0 ? tolva::now_ms() + c.idle_ms : -1);
            int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - tolva::now_ms());
            pollfd want{c.fd, POLLOUT, 0};
            int ready = poll(&want, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
            c.why = "the front server stopped reading the response";
            c.broken = true;
            return false;
        }
        if (put <= 0) {
            c.why = "the response could not be written";
            c.broken = true;
            return false;
        }
        size_t done = static_cast<size_t>(put);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

// Writes bytes as records of type (STDOUT, STDERR), never an empty one.
bool write_stream(connection &c, int type, const char *bytes, size_t length)
{
    static const unsigned char kPadding[8] = {};
    while (length > 0) {
        size_t piece = std::min(length, kOutputPiece);
        unsigned char header[TOLVA_FCGI_HEADER_SIZE];
        size_t padding = tolva_fcgi_header_write(header, type, c.conversation.request_id, piece);
        iovec pieces[3] = {{header, sizeof header},
                           {const_cast<char *>(bytes), piece},
                           {const_cast<unsigned char *>(kPadding), padding}};
        if (!write_pieces(c, pieces, padding > 0 ? 3 : 2)) return false;
        bytes += piece;
        length -= piece;
    }
    return true;
}

bool write_bytes(connection &c, const unsigned char *bytes, size_t length)
{
    iovec piece{const_cast<unsigned char *>(bytes), length};
    return write_pieces(c, &piece, 1);
}

// The next event of the conversation that the caller must act on, waiting
// until limit (-1: none) besides the connection's own deadlines.  Replies
// go out on the way.  With a deadline passed, what has arrived is still read.
waited next_event(connection &c, int64_t limit, int &event)
{
    if (c.broken) return waited::gone;
    for (;;) {
        tolva_fcgi_record record;
        int read = tolva_fcgi_record_read(c.input.data() + c.start, c.end - c.start, &record);
        if (read < 0) {
            c.why = "not FastCGI: a record of another version";
            c.broken = true;
            return waited::gone;
        }
        if (read > 0) {
            c.start += record.length;
            event = tolva_fcgi_take(&c.conversation, &record);
            if (event == TOLVA_FCGI_REPLY) {
                if (!write_bytes(c, c.conversation.reply, c.conversation.reply_length)) return waited::gone;
                if (c.conversation.phase == TOLVA_FCGI_ENDED) event = TOLVA_FCGI_FAULT;
            }
            if (event == TOLVA_FCGI_FAULT) {
                c.why = c.conversation.fault;
                c.broken = true;
                return waited::gone;
            }
            if (event == TOLVA_FCGI_ABORTED) {
                c.why = "the front server aborted the request";
                c.broken = true;
                return waited::gone;
            }
            if (event == TOLVA_FCGI_REPLY || event == TOLVA_FCGI_NOTHING) continue;
            if (event == TOLVA_FCGI_STDIN_BYTES) {
                c.body = record.content;
                c.body_left = record.content_length;
            }
            return waited::event;
        }
        // A record is never longer than half the buffer: what is left of
        // one goes to the front, and the rest of it fits behind.
        if (c.start > 0) {
            std::memmove(c.input.data(), c.input.data() + c.start, c.end - c.start);
            c.end -= c.start;
            c.start = 0;
        }
        tolva::wait_result ready = tolva::wait_readable(c.fd, wait_deadline(c, limit));
        if (ready == tolva::wait_result::timed_out) return waited::timed_out;
        if (ready == tolva::wait_result::failed) return waited::gone;
        ssize_t got = ::read(c.fd, c.input.data() + c.end, c.input.size() - c.end);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) {
            c.why = got == 0 ? "the front server closed the connection" : "the connection failed";
            return waited::gone;
        }
        c.end += static_cast<size_t>(got);
        c.received = true;
    }
}

long read_stdin(void *data, char *buf, long n, int timeout_ms)
{
    auto &c = *static_cast<connection *>(data);
    for (;;) {
        if (c.body_left > 0) {
            size_t count = std::min(static_cast<size_t>(n), c.body_left);
            std::memcpy(buf, c.body, count);
            c.body += count;
            c.body_left -= count;
            return static_cast<long>(count);
        }
        if (c.body_ended) return 0;
        int event = 0;
        waited result = next_event(c, timeout_ms >= 0 ? tolva::now_ms() + timeout_ms : -1, event);
        if (result == waited::timed_out) return TOLVA_SOURCE_TIMED_OUT;
        if (result == waited::gone) return TOLVA_SOURCE_FAILED;
        if (event == TOLVA_FCGI_STDIN_END) c.body_ended = true;
    }
}

int write_stdout(void *data, const char *bytes, size_t length)
{
    return write_stream(*static_cast<connection *>(data), TOLVA_FCGI_STDOUT, bytes, length) ? 1 : 0;
}

// The request from its params, as CGI's from its environment: each pair
// becomes a "NAME=value" string in the pool.
request_rec *make_request(void *data, pool *p, tolva_source_request *made)
{
    auto &c = *static_cast<connection *>(data);
    const tolva_fcgi_conversation &conversation = c.conversation;
    auto **variables = static_cast<char **>(tb_palloc(p, (conversation.param_count + 1) * sizeof(char *)));
    size_t offset = 0, count = 0;
    tolva_fcgi_pair pair;
    while (count < conversation.param_count &&
           tolva_fcgi_pair_next(conversation.params, conversation.params_length, &offset, &pair) == 1) {
        auto *entry = static_cast<char *>(tb_palloc(p, pair.name_length + pair.value_length + 2));
        std::memcpy(entry, pair.name, pair.name_length);
        entry[pair.name_length] = '=';
        std::memcpy(entry + pair.name_length + 1, pair.value, pair.value_length);
        entry[pair.name_length + 1 + pair.value_length] = '\0';
        variables[count++] = entry;
    }
    variables[count] = nullptr;
    request_rec *r = tolva_cgi_request_new(p, variables, &made->error);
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
    auto &c = *static_cast<connection *>(data);
    std::string text = std::string(file) + ":" + std::to_string(line) + ": " + message + "\n";
    write_stream(c, TOLVA_FCGI_STDERR, text.data(), text.size());
}

// A line of the worker's own, with no request to go with it.
void note(const tolva_fastcgi_settings *settings, const char *message, const char *detail)
{
    std::string text = std::string(message) + (detail != nullptr ? std::string(": ") + detail : std::string());
    if (settings != nullptr && settings->log != nullptr)
        settings->log(settings->log_data, __FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, text.c_str());
    else
        fprintf(stderr, "%s: %s\n", __FILE__, text.c_str());
}

volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// The stop signals' handlers and mask while serve runs, and what they were.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

struct signal_state {
    struct sigaction old_stop[4] = {};
    struct sigaction old_pipe {
    };
    struct sigaction old_usr1 {
    };
    sigset_t old_mask{};
    sigset_t wait_mask{};  // while waiting for a connection: the stop signals let through

    signal_state()
    {
        stop_requested = 0;
        struct sigaction stop {
        };
        stop.sa_handler = request_stop;
        sigemptyset(&stop.sa_mask);
        sigset_t stops;
        sigemptyset(&stops);
        for (size_t i = 0; i < 4; ++i) {
            sigaction(kStopSignals[i], &stop, &old_stop[i]);
            sigaddset(&stops, kStopSignals[i]);
        }
        struct sigaction ignore {
        };
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &old_pipe);
        // A log reopen that process managers send everyone: a worker of its
        // own has no log file to reopen, and must not end on it.
        sigaction(SIGUSR1, &ignore, &old_usr1);
        // A request in hand is never cut short by a stop: the signals wait
        // until the worker waits for the next connection.
        sigprocmask(SIG_BLOCK, &stops, &old_mask);
        wait_mask = old_mask;
        for (int signal_number : kStopSignals) sigdelset(&wait_mask, signal_number);
    }
    ~signal_state()
    {
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        for (size_t i = 0; i < 4; ++i) sigaction(kStopSignals[i], &old_stop[i], nullptr);
        sigaction(SIGPIPE, &old_pipe, nullptr);
        sigaction(SIGUSR1, &old_usr1, nullptr);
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

int tolva_fastcgi_answer_connection(int connection_fd, long long accepted_ms, tolva_module module, void *data,
                                    const tolva_fastcgi_settings *settings)
{
    const tolva_fastcgi_settings none{};
    const tolva_fastcgi_settings &given = settings != nullptr ? *settings : none;
    int flags = fcntl(connection_fd, F_GETFL);
    if (flags >= 0) fcntl(connection_fd, F_SETFL, flags | O_NONBLOCK);
    const int64_t accepted = accepted_ms >= 0 ? accepted_ms : tolva::now_ms();
    const int timeout = given.timeout_seconds == 0 ? TOLVA_DEFAULT_TIMEOUT_SECONDS : given.timeout_seconds;
    connection c{connection_fd, timeout > 0 ? std::min(timeout, INT_MAX / 1000) * 1000 : -1, -1, -1};
    c.settings = settings;
    if (c.idle_ms >= 0) c.params_deadline = accepted + c.idle_ms;
    if (given.request_timeout_seconds > 0)
        c.request_deadline = accepted + static_cast<int64_t>(given.request_timeout_seconds) * 1000;
    tolva_fcgi_conversation_init(&c.conversation, c.params.data(), c.params.size());

    // The params, whole, before anything is made of them.
    int event = 0;
    waited result = waited::event;
    while (c.conversation.phase < TOLVA_FCGI_IN_STDIN && (result = next_event(c, -1, event)) == waited::event) {
    }
    int status = 0;
    if (c.conversation.phase >= TOLVA_FCGI_IN_STDIN && !c.broken) {
        tolva_exchange_settings exchange{given.timeout_seconds, log_to_front_server, &c};
        if (given.log != nullptr) {
            exchange.log = given.log;
            exchange.log_data = given.log_data;
        }
        status = tolva_exchange_answer(&kRequest, &c, &exchange, module, data);
        unsigned char end[TOLVA_FCGI_HEADER_SIZE + 16];
        tolva_fcgi_header_write(end, TOLVA_FCGI_STDOUT, c.conversation.request_id, 0);
        tolva_fcgi_end_request_write(end + TOLVA_FCGI_HEADER_SIZE, c.conversation.request_id, 0,
                                     TOLVA_FCGI_REQUEST_COMPLETE);
        if (status >= 0 && !write_bytes(c, end, sizeof end)) status = -1;
    } else if (result == waited::timed_out) {
        note(settings, "a peer sent no whole request in time; connection dropped", nullptr);
    } else if (c.why != nullptr && c.received) {
        // A peer that connects and closes without a word (a probe) is no fault.
        note(settings, "connection dropped", c.why);
    }
    shutdown(connection_fd, SHUT_WR);
    // A body left unread (a 411 or 413 answered before it) would make the
    // close reset the connection, and the front server would answer 502
    // instead of the response: what still comes is read and dropped until
    // the front server closes, for a moment at most.
    if (status > 0 && c.conversation.phase != TOLVA_FCGI_STDIN_ENDED) {
        const int64_t until = tolva::now_ms() + kLingerMs;
        while (tolva::wait_readable(connection_fd, until) == tolva::wait_result::ready) {
            ssize_t got = ::read(connection_fd, c.input.data(), c.input.size());
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    }
    close(connection_fd);
    return status;
}

namespace
{

// What a failed accept means: another worker took the connection, or the
// connection went wrong before it was taken (false: go on), or the socket
// cannot serve (true).
bool accept_fails_for_good(int error)
{
    for (int passing : {EAGAIN, EWOULDBLOCK, EINTR, ECONNABORTED, ECONNRESET, EPROTO, ETIMEDOUT, EMFILE, ENFILE,
                        ENOBUFS, ENOMEM, EPIPE})
        if (error == passing) return false;
    return error > 0;
}

}  // namespace

int tolva_fastcgi_serve(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings)
{
    signal_state signals;
    int flags = fcntl(listen_fd, F_GETFL);
    if (flags >= 0) fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    int rc = 0;
    while (!stop_requested) {
        pollfd waiting{listen_fd, POLLIN, 0};
        int ready = ppoll(&waiting, 1, nullptr, &signals.wait_mask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            rc = 1;
            break;
        }
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (accept_fails_for_good(error)) {
                rc = 1;
                break;
            }
            // Out of descriptors or memory: a moment's rest before the next try.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) usleep(100 * 1000);
            continue;
        }
        tolva_fastcgi_answer_connection(fd, tolva::now_ms(), module, data, settings);
    }
    return rc;
}
