// A module as a CGI program.
#include "cgi.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "cgi_variables.h"
#include "tolva_wait.h"
#include "tolva_write.h"

extern char **environ;

namespace
{

// Set by SIGTERM while tolva_cgi_run runs.
volatile sig_atomic_t stop_requested = 0;

void request_stop(int)
{
    stop_requested = 1;
}

// The request of the variables, its body from in and its response to out,
// or standard input and output.  The deadline is a poll before each read, so
// that a client that stops sending ends the wait and the program answers
// 408; a stop (stop set) ends it too, and the read fails.
struct program_source {
    char *const *variables;
    int in;
    int out;
    const volatile sig_atomic_t *stop;
};

long read_input(void *data, char *buf, long n, int timeout_ms)
{
    const auto &source = *static_cast<const program_source *>(data);
    int64_t deadline = timeout_ms >= 0 ? tolva::now_ms() + timeout_ms : -1;
    for (;;) {
        tolva::wait_result waited = tolva::wait_readable(source.in, deadline, source.stop);
        if (waited == tolva::wait_result::timed_out) return TOLVA_SOURCE_TIMED_OUT;
        if (waited == tolva::wait_result::failed) return TOLVA_SOURCE_FAILED;
        ssize_t got = ::read(source.in, buf, static_cast<size_t>(n));
        if (got >= 0) return static_cast<long>(got);
        // A non-blocking descriptor is waited on again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return TOLVA_SOURCE_FAILED;
    }
}

int write_output(void *data, const char *bytes, size_t length)
{
    return tolva::write_all(static_cast<const program_source *>(data)->out, bytes, length) ? 1 : 0;
}

request_rec *make_request(void *data, pool *p, tolva_source_request *made)
{
    request_rec *r = tolva_cgi_request_new(p, static_cast<const program_source *>(data)->variables, &made->error);
    if (r != nullptr) made->announced = tolva_cgi_body_length(r);
    return r;
}

// The program ends with its request, and the front server reads its output
// once it has read all of the input: the whole body is taken off, and the
// temporary files are gone before the response is out.
constexpr tolva_source_ops kProgram = {
    TOLVA_HEAD_CGI,            // head_form
    TOLVA_DESTROY_THEN_WRITE,  // pool_order
    TOLVA_DRAIN_ALL,           // drain_max
    0,                         // read_ahead
    make_request,              // make_request
    read_input,                // read
    nullptr,                   // may_drain
    nullptr,                   // keep_or_close
    write_output,              // write
    nullptr,                   // respond
    nullptr,                   // written
};

}  // namespace

int tolva_cgi_answer(char *const *variables, int in_fd, int out_fd, tolva_module module, void *data,
                     const tolva_cgi_settings *settings)
{
    program_source source{variables, in_fd, out_fd, nullptr};
    return tolva_exchange_answer(&kProgram, &source, settings, module, data);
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
    program_source source{environ, STDIN_FILENO, STDOUT_FILENO, &stop_requested};
    int sent = tolva_exchange_answer(&kProgram, &source, settings, module, data);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    return sent < 0 ? 1 : 0;
}
