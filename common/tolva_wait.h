// The monotonic clock and the wait for a descriptor's input, as the host's
// body reads and the adapters' sources use them (private, not installed).
#ifndef TOLVA_WAIT_H
#define TOLVA_WAIT_H

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace tolva
{

// Milliseconds on the monotonic clock, which no change of the date moves.
inline int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class wait_result { ready, timed_out, failed };

// Waits until fd can be read, deadline_ms (on now_ms's clock; below 0: none)
// has passed, or *stop (when given) has been set by a signal, which fails
// the wait.  A signal that sets nothing only restarts it, for the time left.
inline wait_result wait_readable(int fd, int64_t deadline_ms, const volatile sig_atomic_t *stop = nullptr)
{
    for (;;) {
        if (stop != nullptr && *stop) return wait_result::failed;
        int64_t left = deadline_ms < 0 ? -1 : deadline_ms - now_ms();
        if (deadline_ms >= 0 && left < 0) left = 0;
        pollfd want{fd, POLLIN, 0};
        int ready = poll(&want, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (ready > 0) return wait_result::ready;
        // poll may wake a little before the deadline: the clock decides.
        if (ready == 0 && deadline_ms >= 0 && now_ms() >= deadline_ms) return wait_result::timed_out;
        if (ready < 0 && errno != EINTR) return wait_result::failed;
    }
}

}  // namespace tolva

#endif
