// What the host's own service files share; not part of any public header.
#ifndef TOLVA_HOST_INTERNAL_H
#define TOLVA_HOST_INTERNAL_H

#include <cstddef>
#include <cstdint>

// The host is built with hidden visibility; what its public headers declare
// is what it exports.
#pragma GCC visibility push(default)
#include "tolva/tolva_host.h"
#pragma GCC visibility pop

// The host's state of one request, allocated zero-filled from its pool.
struct tb_request_host {
    enum Source { none, memory, descriptor, reader };
    Source source;
    const char *data;  // memory body
    size_t length;
    size_t offset;
    size_t prefetched;   // memory body: asked for up to here ahead of the reads
    int fd;              // descriptor body
    tolva_read_fn read;  // adapter's reader
    void *read_data;
    bool source_failed;  // ended early, failed or timed out: every later read fails
    bool timed_out;      // the failure was the request's deadline
    bool read_started;
    long announced;  // the body length that Content-Length gave
    long received;   // body bytes delivered so far

    int timeout_seconds;  // what tb_hard_timeout allows
    bool timeout_armed;
    const char *timeout_label;
    int64_t deadline_ms;    // on the monotonic clock
    bool deadline_restart;  // bytes arrived since deadline_ms was set: it runs from the next wait

    tolva_log_fn log_fn;  // where log lines go; stderr when both are unset
    void *log_data;
    FILE *log_fp;
};

namespace tolva_host
{

// n bytes of p without alignment, for text.
char *pool_string(pool *p, size_t n);

// SipHash-2-4 of len bytes under a 16-byte key (its bytes in the order of the
// SipHash paper); with fold, the bytes A-Z are hashed as a-z.
uint64_t siphash24(const unsigned char key[16], const void *data, size_t len, bool fold);

// For tests: the most slots that a lookup of a key in t's index visits, or 0
// while t is scanned.
int table_longest_probe(const table *t);

}  // namespace tolva_host

#endif
