// A module as a CGI program.
#include "cgi.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "cgi_exchange.h"

extern char **environ;

namespace
{

using tolva_adapter::kReadFailed;
using tolva_adapter::kReadTimedOut;

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Set by SIGTERM while tolva_cgi_run runs.
volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// Standard input and output, or the descriptors a caller gives.  The
// deadline is a poll before each read, so that a client that stops sending
// ends the wait and the program answers 408; a stop (stop set) ends it too,
// and the read fails.
class fd_channel : public tolva_adapter::cgi_channel
{
public:
    fd_channel(int in_fd, int out_fd, const volatile sig_atomic_t *stop) : in_(in_fd), out_(out_fd), stop_(stop) {}

    long read(char *buf, long n, int timeout_ms) override
    {
        long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
        for (;;) {
            if (!wait_readable(deadline)) return timed_out_ ? kReadTimedOut : kReadFailed;
            ssize_t got = ::read(in_, buf, static_cast<size_t>(n));
            if (got >= 0) return static_cast<long>(got);
            // A non-blocking descriptor is waited on again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return kReadFailed;
        }
    }

    bool write(const char *data, size_t length) override
    {
        while (length > 0) {
            ssize_t put = ::write(out_, data, length);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            data += put;
            length -= static_cast<size_t>(put);
        }
        return true;
    }

private:
    // Waits until the input can be read or deadline (-1: none) passes.
    bool wait_readable(long deadline)
    {
        for (;;) {
            if (stop_ != nullptr && *stop_) return false;
            long left = deadline < 0 ? -1 : deadline - now_ms();
            if (deadline >= 0 && left < 0) left = 0;
            pollfd want{in_, POLLIN, 0};
            int ready = poll(&want, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (ready > 0) return true;
            if (ready == 0 && deadline >= 0 && now_ms() >= deadline) {
                timed_out_ = true;
                return false;
            }
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    int in_;
    int out_;
    const volatile sig_atomic_t *stop_;
    bool timed_out_ = false;
};

tolva_adapter::exchange_settings exchange_of(const tolva_cgi_settings *settings)
{
    tolva_adapter::exchange_settings exchange;
    if (settings != nullptr) {
        exchange.timeout_seconds = settings->timeout_seconds;
        exchange.log = settings->log;
        exchange.log_data = settings->log_data;
    }
    return exchange;
}

}  // namespace

int tolva_cgi_answer(char *const *variables, int in_fd, int out_fd, tolva_module module, void *data,
                     const tolva_cgi_settings *settings)
{
    fd_channel channel(in_fd, out_fd, nullptr);
    return tolva_adapter::answer_request(variables, channel, module, data, exchange_of(settings));
}

int tolva_cgi_run(tolva_module module, void *data, const tolva_cgi_settings *settings)
{
    // A server ends a CGI program with SIGTERM when its client goes away
    // (lighttpd does): the body read in hand fails, and the request ends
    // as any failed one, its temporary files removed.  A server that has
    // closed the output makes the write fail rather than end the program.
    struct sigaction stop {
    };
    struct sigaction old_term {
    };
    struct sigaction ignore {
    };
    struct sigaction old_pipe {
    };
    stop.sa_handler = request_stop;
    sigemptyset(&stop.sa_mask);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    stop_requested = 0;
    sigaction(SIGTERM, &stop, &old_term);
    sigaction(SIGPIPE, &ignore, &old_pipe);
    fd_channel channel(STDIN_FILENO, STDOUT_FILENO, &stop_requested);
    int sent = tolva_adapter::answer_request(environ, channel, module, data, exchange_of(settings));
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    return sent < 0 ? 1 : 0;
}
