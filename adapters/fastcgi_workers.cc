// A supervisor of FastCGI workers: preforked processes on one socket.
#include "fastcgi_workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tolva_wait.h"

namespace
{

// Connections accepted and not yet handed to a worker; past this many the
// rest wait in the socket's backlog.
constexpr size_t kQueueMost = 256;
// When kQuickEndsInARow workers in a row end within kQuickEndMs of their
// start, the next starts only after that long, so that workers that cannot
// run do not make the supervisor spin; one killed early is replaced at once.
constexpr int64_t kQuickEndMs = 1000;
constexpr int kQuickEndsInARow = 3;

// What a worker tells the supervisor on its channel.
constexpr char kReady = 'R';        // idle: send the next connection
constexpr char kStartFailed = 'F';  // worker_start refused: stop everything

// What a connection handed over carries besides its descriptor.
struct handed_over {
    int64_t accepted_ms;
};

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t restart_asked = 0;
volatile sig_atomic_t reopen_asked = 0;

void on_signal(int signal_number)
{
    if (signal_number == SIGHUP)
        restart_asked = 1;
    else if (signal_number == SIGUSR1)
        reopen_asked = 1;
    else if (signal_number != SIGCHLD)
        stop_signal = signal_number;
}

constexpr int kHandled[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGCHLD};

// The handlers and the mask: the signals are held back but inside the
// supervisor's one wait (and a worker's), so that none is missed between
// a look at the flags and the wait.
void handle_signals(sigset_t &wait_mask)
{
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : kHandled) {
        sigaction(signal_number, &action, nullptr);
        sigaddset(&held, signal_number);
    }
    struct sigaction ignore {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &held, &old);
    wait_mask = old;
    for (int signal_number : kHandled) sigdelset(&wait_mask, signal_number);
}

void log_line(const tolva_fastcgi_settings *settings, const std::string &text)
{
    if (settings != nullptr && settings->log != nullptr)
        settings->log(settings->log_data, __FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, text.c_str());
    else
        fprintf(stderr, "%s\n", text.c_str());
}

bool send_byte(int channel, char byte)
{
    for (;;) {
        ssize_t put = send(channel, &byte, 1, MSG_NOSIGNAL);
        if (put == 1) return true;
        if (put < 0 && errno == EINTR) continue;
        return false;
    }
}

// A connection from the channel: 1 with *fd and *accepted_ms set, 0 when
// the supervisor has gone, -1 when nothing is there (wait).
int receive_connection(int channel, int flags, int *fd, int64_t *accepted_ms)
{
    handed_over what{};
    iovec data{&what, sizeof what};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(channel, &message, flags | MSG_CMSG_CLOEXEC);
    if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    if (got == 0) return 0;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (got != sizeof what || header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
    std::memcpy(fd, CMSG_DATA(header), sizeof(int));
    *accepted_ms = what.accepted_ms;
    return 1;
}

bool send_connection(int channel, int fd, int64_t accepted_ms)
{
    handed_over what{accepted_ms};
    iovec data{&what, sizeof what};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    for (;;) {
        ssize_t put = sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put == static_cast<ssize_t>(sizeof what)) return true;
        if (put < 0 && errno == EINTR) continue;
        return false;
    }
}

// One worker process: it says it is idle, takes a connection, answers its
// request, and again, until it is asked to stop, its supervisor goes, or it
// has answered max_requests.
[[noreturn]] void worker_main(int channel, tolva_module module, void *data, const tolva_fastcgi_settings *settings,
                              const tolva_fastcgi_workers &workers)
{
    sigset_t wait_mask;
    stop_signal = restart_asked = reopen_asked = 0;
    handle_signals(wait_mask);
    struct sigaction standard {
    };
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, nullptr);
    if (workers.worker_start != nullptr) {
        int rc = workers.worker_start(workers.data);
        if (rc != 0) {
            send_byte(channel, kStartFailed);
            _exit(rc);
        }
    }
    long served = 0;
    // A stop that comes while idle still answers a connection already sent.
    auto serve_waiting = [&] {
        int fd;
        int64_t accepted;
        while (receive_connection(channel, MSG_DONTWAIT, &fd, &accepted) == 1)
            tolva_fastcgi_answer_connection(fd, accepted, module, data, settings);
    };
    while (stop_signal == 0 && restart_asked == 0) {
        if (!send_byte(channel, kReady)) break;
        int fd = -1;
        int64_t accepted = 0;
        int got = -1;
        while (got < 0 && stop_signal == 0 && restart_asked == 0) {
            if (reopen_asked) {
                reopen_asked = 0;
                if (workers.reopen_log != nullptr) workers.reopen_log(workers.data);
            }
            pollfd waiting{channel, POLLIN, 0};
            if (ppoll(&waiting, 1, nullptr, &wait_mask) > 0)
                got = receive_connection(channel, MSG_DONTWAIT, &fd, &accepted);
        }
        if (got == 0) _exit(0);
        if (got < 0) break;
        tolva_fastcgi_answer_connection(fd, accepted, module, data, settings);
        if (workers.max_requests > 0 && ++served >= workers.max_requests) _exit(0);
    }
    serve_waiting();
    _exit(0);
}

enum class worker_state { starting, idle, busy, stopping };

struct worker {
    pid_t pid;
    int channel;
    int generation;
    worker_state state;
    int64_t started_ms;
};

struct pending {
    int fd;
    int64_t accepted_ms;
    bool readable;  // the peer has sent something: it may go to a worker
};

class supervisor
{
public:
    supervisor(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings,
               const tolva_fastcgi_workers &workers)
        : listen_fd_(listen_fd), module_(module), data_(data), settings_(settings), workers_(workers)
    {
        children_ = std::max(1, workers.children);
        int timeout = settings != nullptr ? settings->timeout_seconds : 0;
        if (timeout == 0) timeout = TOLVA_DEFAULT_TIMEOUT_SECONDS;
        idle_ms_ = timeout > 0 ? static_cast<int64_t>(timeout) * 1000 : -1;
    }

    int run();

private:
    void spawn();
    void reap();
    void manage();
    void dispatch();
    void accept_all();
    void read_channel(worker &w);
    void stop_worker(worker &w);
    bool alive(const worker &w) const { return w.state != worker_state::stopping; }

    int listen_fd_;
    tolva_module module_;
    void *data_;
    const tolva_fastcgi_settings *settings_;
    tolva_fastcgi_workers workers_;
    int children_;
    int64_t idle_ms_;
    std::vector<worker> pool_;
    std::deque<pending> queue_;
    int generation_ = 0;
    bool stopping_ = false;
    bool failed_ = false;
    int64_t pause_until_ = 0;
    int quick_ends_ = 0;  // workers in a row that ended soon after their start
    sigset_t wait_mask_{};
};

void supervisor::spawn()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        log_line(settings_, std::string("cannot start a worker: ") + strerror(errno));
        pause_until_ = tolva::now_ms() + kQuickEndMs;
        return;
    }
    pid_t pid = fork();
    if (pid < 0) {
        log_line(settings_, std::string("cannot start a worker: ") + strerror(errno));
        close(pair[0]);
        close(pair[1]);
        pause_until_ = tolva::now_ms() + kQuickEndMs;
        return;
    }
    if (pid == 0) {
        // The worker holds its own channel and nothing else of the
        // supervisor's: not the socket, not another worker's channel, not a
        // connection waiting for someone else.
        close(pair[0]);
        close(listen_fd_);
        for (const worker &w : pool_)
            if (w.channel >= 0) close(w.channel);
        for (const pending &p : queue_) close(p.fd);
        worker_main(pair[1], module_, data_, settings_, workers_);
    }
    close(pair[1]);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    pool_.push_back({pid, pair[0], generation_, worker_state::starting, tolva::now_ms()});
}

void supervisor::stop_worker(worker &w)
{
    w.state = worker_state::stopping;
    kill(w.pid, SIGTERM);
}

void supervisor::reap()
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto found = std::find_if(pool_.begin(), pool_.end(), [pid](const worker &w) { return w.pid == pid; });
        if (found == pool_.end()) continue;
        if (found->channel >= 0) close(found->channel);
        const bool asked = found->state == worker_state::stopping || stopping_;
        const bool ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!asked && !ended_well) {
            std::string how = WIFSIGNALED(status) ? std::string("by signal ") + std::to_string(WTERMSIG(status)) +
                                                        " (" + strsignal(WTERMSIG(status)) + ")"
                                                  : "with status " + std::to_string(WEXITSTATUS(status));
            log_line(settings_, "worker " + std::to_string(pid) + " ended " + how + "; another starts");
        }
        // Three workers in a row that end soon after their start do not
        // run at all: the next waits.
        if (tolva::now_ms() - found->started_ms < kQuickEndMs && !ended_well && ++quick_ends_ >= kQuickEndsInARow)
            pause_until_ = tolva::now_ms() + kQuickEndMs;
        pool_.erase(found);
        if (workers_.worker_ended != nullptr) workers_.worker_ended(workers_.data, static_cast<long>(pid));
    }
}

// How many workers of which kind should run, one restart step at a time.
void supervisor::manage()
{
    if (stopping_) {
        if (queue_.empty() || pool_.empty()) {
            for (worker &w : pool_)
                if (w.state != worker_state::stopping) stop_worker(w);
        }
        return;
    }
    auto count = [this](auto test) { return std::count_if(pool_.begin(), pool_.end(), test); };
    const int now_generation = generation_;
    long current = count([&](const worker &w) { return alive(w) && w.generation == now_generation; });
    long ready = count([&](const worker &w) {
        return w.generation == now_generation && (w.state == worker_state::idle || w.state == worker_state::busy);
    });
    long starting = count([&](const worker &w) { return w.state == worker_state::starting; });
    long old = count([&](const worker &w) { return alive(w) && w.generation != now_generation; });
    if (tolva::now_ms() < pause_until_) return;
    if (old == 0) {
        for (; current < children_; ++current) spawn();
        return;
    }
    // A restart: one new worker at a time, and an old one stops for each
    // new one that is ready, the idle ones first.
    if (current < children_ && starting == 0) spawn();
    while (old > 0 && ready + old > children_) {
        auto pick = std::find_if(pool_.begin(), pool_.end(), [&](const worker &w) {
            return w.state == worker_state::idle && w.generation != now_generation;
        });
        if (pick == pool_.end())
            pick = std::find_if(pool_.begin(), pool_.end(),
                                [&](const worker &w) { return alive(w) && w.generation != now_generation; });
        if (pick == pool_.end()) break;
        stop_worker(*pick);
        --old;
    }
}

// Each connection whose peer has spoken goes to an idle worker, the new
// ones first during a restart, in the order the connections came.
void supervisor::dispatch()
{
    for (auto at = queue_.begin(); at != queue_.end();) {
        if (!at->readable) {
            ++at;
            continue;
        }
        worker *chosen = nullptr;
        for (worker &w : pool_) {
            if (w.state != worker_state::idle) continue;
            if (chosen == nullptr || (w.generation == generation_ && chosen->generation != generation_)) chosen = &w;
        }
        if (chosen == nullptr) return;
        if (!send_connection(chosen->channel, at->fd, at->accepted_ms)) {
            // The worker is on its way out; the connection waits for another.
            chosen->state = worker_state::stopping;
            continue;
        }
        chosen->state = worker_state::busy;
        close(at->fd);
        at = queue_.erase(at);
    }
}

void supervisor::accept_all()
{
    while (queue_.size() < kQueueMost) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            queue_.push_back({fd, tolva::now_ms(), false});
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: a moment's rest, and the backlog waits.
            pause_until_ = std::max(pause_until_, tolva::now_ms() + 100);
            return;
        }
        log_line(settings_, std::string("the socket cannot accept: ") + strerror(errno));
        failed_ = true;
        stopping_ = true;
        return;
    }
}

void supervisor::read_channel(worker &w)
{
    char bytes[16];
    for (;;) {
        ssize_t got = recv(w.channel, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            // The worker is ending; waitpid tells how.
            close(w.channel);
            w.channel = -1;
            w.state = worker_state::stopping;
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] == kStartFailed) {
                log_line(settings_, "a worker could not start; stopping");
                failed_ = true;
                stopping_ = true;
            } else if (bytes[i] == kReady && w.state != worker_state::stopping) {
                if (w.state == worker_state::starting) quick_ends_ = 0;
                w.state = worker_state::idle;
            }
        }
    }
}

int supervisor::run()
{
    handle_signals(wait_mask_);
    fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    log_line(settings_, "supervisor " + std::to_string(getpid()) + " starts " + std::to_string(children_) +
                            (children_ == 1 ? " worker" : " workers"));
    for (;;) {
        reap();
        if (reopen_asked) {
            reopen_asked = 0;
            if (workers_.reopen_log != nullptr) workers_.reopen_log(workers_.data);
            for (const worker &w : pool_) kill(w.pid, SIGUSR1);
            log_line(settings_, "log reopened");
        }
        if (restart_asked) {
            restart_asked = 0;
            if (!stopping_) {
                ++generation_;
                log_line(settings_, "restarting the workers one at a time");
            }
        }
        if (stop_signal != 0 && !stopping_) {
            stopping_ = true;
            long busy = std::count_if(pool_.begin(), pool_.end(),
                                      [](const worker &w) { return w.state == worker_state::busy; });
            long waiting = std::count_if(queue_.begin(), queue_.end(), [](const pending &p) { return p.readable; });
            log_line(settings_, std::string("stopping (") + strsignal(stop_signal) + "): " + std::to_string(busy) +
                                    " requests in hand and " + std::to_string(waiting) +
                                    " waiting for a worker are answered first");
            if (workers_.refuse_on_stop) shutdown(listen_fd_, SHUT_RDWR);
        }
        manage();
        dispatch();
        if (stopping_) {
            // Connections whose peers never spoke, and those no worker is
            // left for, are closed.
            for (auto at = queue_.begin(); at != queue_.end();) {
                if (!at->readable || pool_.empty()) {
                    close(at->fd);
                    at = queue_.erase(at);
                } else {
                    ++at;
                }
            }
            if (pool_.empty()) break;
        }

        std::vector<pollfd> watched;
        const bool accepting = !stopping_ && queue_.size() < kQueueMost && tolva::now_ms() >= pause_until_;
        if (accepting) watched.push_back({listen_fd_, POLLIN, 0});
        for (const worker &w : pool_)
            if (w.channel >= 0) watched.push_back({w.channel, POLLIN, 0});
        int64_t wake = pause_until_ > tolva::now_ms() ? pause_until_ : -1;
        for (const pending &p : queue_) {
            if (p.readable) continue;
            watched.push_back({p.fd, POLLIN, 0});
            if (idle_ms_ >= 0) wake = wake < 0 ? p.accepted_ms + idle_ms_ : std::min(wake, p.accepted_ms + idle_ms_);
        }
        timespec wait{};
        timespec *limit = nullptr;
        if (wake >= 0) {
            int64_t left = std::max<int64_t>(0, wake - tolva::now_ms());
            wait.tv_sec = left / 1000;
            wait.tv_nsec = (left % 1000) * 1000000;
            limit = &wait;
        }
        int ready = ppoll(watched.data(), watched.size(), limit, &wait_mask_);
        if (ready < 0 && errno != EINTR) {
            log_line(settings_, std::string("the supervisor's wait failed: ") + strerror(errno));
            failed_ = true;
            stopping_ = true;
            continue;
        }
        size_t index = 0;
        if (accepting) {
            if (ready > 0 && (watched[0].revents & POLLIN)) accept_all();
            ++index;
        }
        for (worker &w : pool_) {
            if (w.channel < 0) continue;
            if (ready > 0 && watched[index].revents != 0) read_channel(w);
            ++index;
        }
        const int64_t now = tolva::now_ms();
        for (auto at = queue_.begin(); at != queue_.end();) {
            if (at->readable) {
                ++at;
                continue;
            }
            short events =
                ready > 0 && index < watched.size() && watched[index].fd == at->fd ? watched[index].revents : 0;
            if (index < watched.size() && watched[index].fd == at->fd) ++index;
            if (events & POLLIN) {
                at->readable = true;
            } else if ((events & (POLLHUP | POLLERR)) || (idle_ms_ >= 0 && now >= at->accepted_ms + idle_ms_)) {
                // Gone without a word, or silent for the timeout: it never
                // takes a worker.
                close(at->fd);
                at = queue_.erase(at);
                continue;
            }
            ++at;
        }
    }
    // Every worker has ended.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    log_line(settings_, "supervisor " + std::to_string(getpid()) + " stops");
    return failed_ ? 1 : 0;
}

}  // namespace

int tolva_fastcgi_run_workers(int listen_fd, tolva_module module, void *data, const tolva_fastcgi_settings *settings,
                              const tolva_fastcgi_workers *workers)
{
    const tolva_fastcgi_workers none{1, 0, nullptr, nullptr, nullptr, nullptr, 1};
    supervisor running(listen_fd, module, data, settings, workers != nullptr ? *workers : none);
    return running.run();
}
