/*
 * Backs a test request with a pool of its own and a body held in memory. The constructor registers
 * two callbacks with the object itself as their data: one appends messages to log, the other
 * copies out the next part of body and advances delivered. Log and body belong to the object, not
 * the pool, so a test can still read them after release().
 */
#include "test_support.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace
{

void collect(void *data, const char *, int, int, const char *message)
{
    static_cast<TestRequest *>(data)->log.emplace_back(message);
}

long piecewise(void *data, char *buf, long n, int)
{
    auto *t = static_cast<TestRequest *>(data);
    size_t left = t->body.size() - t->delivered;
    // With a 10-byte body, piece 4 and a larger n, successive calls return 4, 4, 2, then 0.
    size_t count = std::min<size_t>({left, static_cast<size_t>(n), static_cast<size_t>(t->piece)});
    std::memcpy(buf, t->body.data() + t->delivered, count);
    t->delivered += count;
    return static_cast<long>(count);
}

}  // namespace

Pairs table_pairs(const table *t)
{
    Pairs out;
    tb_table_do(
        [](void *rec, const char *key, const char *val) {
            static_cast<Pairs *>(rec)->emplace_back(key, val);
            return 1;
        },
        &out, t, static_cast<const char *>(nullptr));
    return out;
}

TestRequest::TestRequest(const char *method, const char *target, Headers headers, std::string body_text,
                         const char *path_info)
    : body(std::move(body_text))
{
    p = tolva_pool_create();
    r = tolva_request_new(p, method, target, path_info);
    tolva_request_log_to(r, collect, this);
    bool has_length = false;
    for (const auto &h : headers) {
        tb_table_add(r->headers_in, h.first.c_str(), h.second.c_str());
        // Case is ignored, so "content-length" also counts as given.
        if (strcasecmp(h.first.c_str(), "Content-Length") == 0 || strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0)
            has_length = true;
    }
    if (!body.empty() && !has_length)
        tb_table_add(r->headers_in, "Content-Length", std::to_string(body.size()).c_str());
    // Served through a reader of our own, so that a test sees how much of
    // the body was asked for (delivered).
    piece = LONG_MAX;
    tolva_request_body_reader(r, piecewise, this);
}

TestRequest::~TestRequest()
{
    // Runs before the members are destroyed, so pool cleanups can still append to log.
    release();
}

void TestRequest::body_in_pieces(long piece_size)
{
    piece = piece_size;
    delivered = 0;
    tolva_request_body_reader(r, piecewise, this);
}

void TestRequest::release()
{
    // Null after an earlier release(), so the destructor does not destroy the pool twice.
    if (p) tolva_pool_destroy(p);
    p = nullptr;
    r = nullptr;
}
