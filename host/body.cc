// Body reading and the request timeout.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "host_internal.h"
#include "tolva_bytes.h"
#include "tolva_wait.h"

namespace
{

struct LengthCheck {
    const char *first;
    bool differ;
};

int compare_length(void *data, const char *, const char *val)
{
    auto *check = static_cast<LengthCheck *>(data);
    if (!check->first)
        check->first = val;
    else if (std::strcmp(check->first, val) != 0)
        check->differ = true;
    return 1;
}

bool names_chunked(const char *te)
{
    for (const char *at = te; *at; ++at)
        if (tolva::ascii_ncasecmp(at, "chunked", 7) == 0) return true;
    return false;
}

// The milliseconds that a read may wait, or -1 for no limit.  The deadline
// counts from the last bytes received, but it is set only when a read has to
// wait: a body in memory never reads the clock, and a socket once per wait.
int ms_left(tb_request_host *h)
{
    if (!h->timeout_armed) return -1;
    const int64_t now = tolva::now_ms();
    if (h->deadline_restart) {
        h->deadline_ms = now + static_cast<int64_t>(h->timeout_seconds) * 1000;
        h->deadline_restart = false;
    }
    int64_t left = h->deadline_ms - now;
    if (left < 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// How far ahead of a read a body in memory is fetched into the cache.
constexpr size_t kPrefetchAhead = 16384;

// What one read from the source gave besides a count of bytes.
constexpr long kSourceEnded = 0;
constexpr long kSourceFailed = -1;
constexpr long kSourceTimedOut = -2;

// One read from the source: the count, or one of the kSource results.
long source_read(request_rec *r, char *buf, long n)
{
    tb_request_host *h = r->host;
    switch (h->source) {
        case tb_request_host::none:
            return kSourceEnded;
        case tb_request_host::memory: {
            size_t left = h->length - h->offset;
            size_t count = left < static_cast<size_t>(n) ? left : static_cast<size_t>(n);
            std::memcpy(buf, h->data + h->offset, count);
            h->offset += count;
            // The reads go through the body in order: the lines the next ones
            // take are asked for now, so that they arrive while the parse
            // works on these.
            const size_t ahead = h->length - h->offset < kPrefetchAhead ? h->length : h->offset + kPrefetchAhead;
            for (size_t at = h->prefetched > h->offset ? h->prefetched : h->offset; at < ahead; at += 64)
                __builtin_prefetch(h->data + at);
            if (ahead > h->prefetched) h->prefetched = ahead;
            return static_cast<long>(count);
        }
        case tb_request_host::descriptor:
            for (;;) {
                int wait = ms_left(h);
                if (wait >= 0) {
                    tolva::wait_result waited = tolva::wait_readable(h->fd, tolva::now_ms() + wait);
                    if (waited == tolva::wait_result::timed_out) return kSourceTimedOut;
                    if (waited == tolva::wait_result::failed) return kSourceFailed;
                }
                ssize_t got = ::read(h->fd, buf, static_cast<size_t>(n));
                if (got < 0 && errno == EINTR) continue;
                return got < 0 ? kSourceFailed : static_cast<long>(got);
            }
        case tb_request_host::reader: {
            int wait = ms_left(h);
            long got = h->read(h->read_data, buf, n, wait);
            // Bytes that came are taken; a read that brought none failed by
            // the deadline when that has passed, or by the reader's own.
            if (got == TOLVA_READ_TIMED_OUT) return kSourceTimedOut;
            if (got <= 0 && wait >= 0 && ms_left(h) == 0) return kSourceTimedOut;
            return got < 0 ? kSourceFailed : (got > n ? n : got);
        }
    }
    return kSourceFailed;
}

// A body that cannot be had whole: every later read fails, and the reason
// is logged once, with how much of the body arrived.
void body_failed(request_rec *r, long why)
{
    tb_request_host *h = r->host;
    h->source_failed = true;
    h->timed_out = why == kSourceTimedOut;
    const int level = TB_LOG_ERR | TB_LOG_NOERRNO;
    if (why == kSourceTimedOut)
        tb_log_rerror(__FILE__, __LINE__, level, r, "request body read timed out (%s) after %ld of %ld bytes",
                      h->timeout_label ? h->timeout_label : "no label", h->received, h->announced);
    else if (why == kSourceEnded)
        tb_log_rerror(__FILE__, __LINE__, level, r, "request body ended after %ld of %ld bytes", h->received,
                      h->announced);
    else
        tb_log_rerror(__FILE__, __LINE__, level, r, "request body read failed after %ld of %ld bytes", h->received,
                      h->announced);
}

}  // namespace

extern "C" {

void tolva_request_body_memory(request_rec *r, const void *data, size_t length)
{
    r->host->source = tb_request_host::memory;
    r->host->data = static_cast<const char *>(data);
    r->host->length = data ? length : 0;
    r->host->offset = 0;
    r->host->prefetched = 0;
}

void tolva_request_body_fd(request_rec *r, int fd)
{
    r->host->source = tb_request_host::descriptor;
    r->host->fd = fd;
}

void tolva_request_body_reader(request_rec *r, tolva_read_fn read, void *data)
{
    r->host->source = read ? tb_request_host::reader : tb_request_host::none;
    r->host->read = read;
    r->host->read_data = data;
}

void tolva_request_set_timeout(request_rec *r, int seconds)
{
    r->host->timeout_seconds = seconds;
}

int tb_setup_client_block(request_rec *r, int read_policy)
{
    tb_request_host *h = r->host;
    // Once reading has begun, the count of what is left stands.
    if (h->read_started) return 0;
    r->remaining = 0;

    const char *te = tb_table_get(r->headers_in, "Transfer-Encoding");
    if (te && *te && tolva::ascii_casecmp(te, "identity") != 0) {
        if (read_policy == TB_REQUEST_NO_BODY) return 413;
        if (names_chunked(te)) {
            tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, r, "chunked Transfer-Encoding forbidden: %s",
                          r->uri);
            return 411;
        }
        tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, r, "unknown Transfer-Encoding: %s", te);
        return 501;
    }

    LengthCheck check{nullptr, false};
    tb_table_do(compare_length, &check, r->headers_in, "Content-Length", nullptr);
    // A body given from memory has its length with it: without a header,
    // that length is the body's, not an empty body.
    if (!check.first && h->source == tb_request_host::memory) {
        if (read_policy == TB_REQUEST_NO_BODY && h->length > 0) return 413;
        r->remaining = static_cast<long>(h->length);
        h->announced = r->remaining;
        return 0;
    }
    if (!check.first) return 0;
    long length = 0;
    // Two different lengths could be read two ways by two servers: refuse.
    if (check.differ || !tolva::read_content_length(check.first, &length)) {
        tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, r, "invalid Content-Length: %s", check.first);
        return 400;
    }
    if (read_policy == TB_REQUEST_NO_BODY && length > 0) return 413;
    r->remaining = length;
    h->announced = length;
    return 0;
}

int tb_should_client_block(request_rec *r)
{
    return (!r->host->read_started && r->remaining > 0) ? 1 : 0;
}

long tb_get_client_block(request_rec *r, char *buf, long n)
{
    tb_request_host *h = r->host;
    if (n <= 0 || r->remaining <= 0) return 0;
    h->read_started = true;
    if (h->source_failed) return -1;
    long want = n < r->remaining ? n : r->remaining;
    long got = 0;
    // Keep reading until the block is full: a client that sends one byte per
    // packet reads exactly like one that sends everything at once.  A source
    // that ends before the announced length has lost the rest of the body.
    while (got < want) {
        long count = source_read(r, buf + got, want - got);
        if (count <= 0) {
            body_failed(r, count);
            break;
        }
        got += count;
        h->received += count;
        // The deadline counts from the last bytes received, so a slow but
        // steady upload is not cut off; only a client that stops is.
        h->deadline_restart = true;
    }
    r->remaining -= got;
    // The bytes that did arrive are handed over; the failure comes with the
    // next read.
    return got > 0 ? got : -1;
}

int tolva_request_timed_out(const request_rec *r)
{
    return r->host->timed_out ? 1 : 0;
}

void tb_hard_timeout(const char *label, request_rec *r)
{
    tb_request_host *h = r->host;
    h->timeout_label = label;
    h->timeout_armed = h->timeout_seconds > 0;
    h->deadline_restart = true;
}

void tb_kill_timeout(request_rec *r)
{
    r->host->timeout_armed = false;
    r->host->timeout_label = nullptr;
}

}  // extern "C"
