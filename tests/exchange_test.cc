// The exchange over a source of its own: what the named settings of a
// source change (the drain limit, the order of pool and response, the head's
// form), a source that takes the response as records, and a refusal.
#include "exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// A request from memory: the method, a body announced whole, and what the
// exchange did with it.
struct memory_source {
    const char *method = "POST";
    std::string body;
    long announced = 0;
    int refusal = 0;
    size_t offset = 0;
    std::string written;
    int kept = -1;  // keep_or_close's keep
    bool module_ran = false;
    bool pool_gone = false;  // the request's pool cleanups have run
    bool pool_gone_at_write = false;
    int status_seen = 0;  // respond's status
};

request_rec *make_request(void *data, pool *p, tolva_source_request *made)
{
    auto &source = *static_cast<memory_source *>(data);
    request_rec *r = tolva_request_new(p, source.method, "/x", nullptr);
    tb_table_add(r->headers_in, "Content-Length", std::to_string(source.announced).c_str());
    made->announced = source.announced;
    made->refusal = source.refusal;
    return r;
}

long read_memory(void *data, char *buf, long n, int)
{
    auto &source = *static_cast<memory_source *>(data);
    size_t count = std::min(static_cast<size_t>(n), source.body.size() - source.offset);
    std::memcpy(buf, source.body.data() + source.offset, count);
    source.offset += count;
    return static_cast<long>(count);
}

void keep_or_close(void *data, request_rec *, int keep)
{
    static_cast<memory_source *>(data)->kept = keep;
}

int write_memory(void *data, const char *bytes, size_t length)
{
    auto &source = *static_cast<memory_source *>(data);
    source.written.append(bytes, length);
    source.pool_gone_at_write = source.pool_gone;
    return 1;
}

int respond_records(void *data, request_rec *r, int status, const tolva_response_body *body)
{
    auto &source = *static_cast<memory_source *>(data);
    source.status_seen = status;
    source.written =
        std::string(tb_table_get(r->headers_out, "Content-Type")) + "|" + std::string(body->data, body->length);
    return 1;
}

void pool_destroyed(void *data)
{
    static_cast<memory_source *>(data)->pool_gone = true;
}

// Reads the first byte of the body, notes when its pool goes (as the
// request's temporary files do), and answers 200 "ok" (204 for a DELETE).
int module(request_rec *r, tolva_response_body *out, void *data)
{
    auto &source = *static_cast<memory_source *>(data);
    char first;
    tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR);
    if (source.announced > 0) tb_get_client_block(r, &first, 1);
    source.module_ran = true;
    tb_register_cleanup(r->pool, &source, pool_destroyed, tb_null_cleanup);
    tb_table_add(r->headers_out, "Content-Type", "text/plain");
    out->data = "ok";
    out->length = 2;
    return std::strcmp(r->method, "DELETE") == 0 ? 204 : 200;
}

tolva_source_ops ops_of(enum tolva_head_form form, enum tolva_pool_order order, long drain_max)
{
    return {form,    order,         drain_max,    0,       make_request, read_memory,
            nullptr, keep_or_close, write_memory, nullptr, nullptr};
}

TEST(Exchange, DrainsWithinTheSourcesLimit)
{
    struct Case {
        long drain_max;
        long announced;
        size_t taken;  // bytes taken off the source in all; the module takes one
        int kept;
    };
    constexpr Case kCases[] = {
        {TOLVA_DRAIN_ALL, 100000, 100000, 1},
        {1000, 1001, 1001, 1},  // 1000 left: within the limit
        {1000, 1002, 1, 0},     // 1001 left: none of it is read
        {0, 1, 1, 1},           // the module took it all
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.announced);
        memory_source source;
        source.announced = c.announced;
        source.body.assign(static_cast<size_t>(c.announced), 'a');
        tolva_source_ops ops = ops_of(TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, c.drain_max);
        EXPECT_EQ(tolva_exchange_answer(&ops, &source, nullptr, module, &source), 200);
        EXPECT_EQ(source.offset, c.taken);
        EXPECT_EQ(source.kept, c.kept);
    }
}

TEST(Exchange, PoolOrderAndHeadForm)
{
    memory_source cgi;
    tolva_source_ops destroy_first = ops_of(TOLVA_HEAD_CGI, TOLVA_DESTROY_THEN_WRITE, TOLVA_DRAIN_ALL);
    EXPECT_EQ(tolva_exchange_answer(&destroy_first, &cgi, nullptr, module, &cgi), 200);
    EXPECT_TRUE(cgi.pool_gone_at_write);
    EXPECT_EQ(cgi.written, "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");

    memory_source head;
    head.method = "HEAD";
    tolva_source_ops write_first = ops_of(TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, 0);
    EXPECT_EQ(tolva_exchange_answer(&write_first, &head, nullptr, module, &head), 200);
    EXPECT_FALSE(head.pool_gone_at_write);
    EXPECT_EQ(head.written, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");

    memory_source no_content;
    no_content.method = "DELETE";
    EXPECT_EQ(tolva_exchange_answer(&write_first, &no_content, nullptr, module, &no_content), 204);
    EXPECT_EQ(no_content.written, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\n\r\n");
}

TEST(Exchange, RecordsAndRefusals)
{
    memory_source records;
    tolva_source_ops ops = ops_of(TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, 0);
    ops.write = nullptr;
    ops.respond = respond_records;
    EXPECT_EQ(tolva_exchange_answer(&ops, &records, nullptr, module, &records), 200);
    EXPECT_EQ(records.status_seen, 200);
    EXPECT_EQ(records.written, "text/plain|ok");

    memory_source refused;
    refused.refusal = 417;
    EXPECT_EQ(tolva_exchange_answer(&ops, &refused, nullptr, module, &refused), 417);
    EXPECT_EQ(refused.written, "text/plain; charset=utf-8|417 Expectation Failed\n");
    EXPECT_FALSE(refused.module_ran);
}

}  // namespace

namespace
{

long read_times_out(void *, char *, long, int)
{
    return TOLVA_SOURCE_TIMED_OUT;
}

long read_fails(void *, char *, long, int)
{
    return TOLVA_SOURCE_FAILED;
}

// Reads the whole body through the library's host, as a parse does: 400 when
// it cannot be had whole.
int read_all(request_rec *r, tolva_response_body *out, void *)
{
    tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR);
    char buf[64];
    long got;
    tb_hard_timeout("test", r);
    while ((got = tb_get_client_block(r, buf, sizeof buf)) > 0) {
    }
    tb_kill_timeout(r);
    out->data = "read";
    out->length = 4;
    return got < 0 ? 400 : 200;
}

}  // namespace

// A deadline of the source's own (a whole request's time) that passes is the
// request's timeout: 408, as for the host's; any other failed read stays 400.
TEST(Exchange, SourcesOwnDeadlineIs408)
{
    for (auto read : {read_times_out, read_fails}) {
        memory_source source;
        source.announced = 10;
        tolva_source_ops ops = ops_of(TOLVA_HEAD_CGI, TOLVA_DESTROY_THEN_WRITE, TOLVA_DRAIN_ALL);
        ops.read = read;
        tolva_exchange_settings settings{60, [](void *, const char *, int, int, const char *) {}, nullptr};
        EXPECT_EQ(tolva_exchange_answer(&ops, &source, &settings, read_all, nullptr),
                  read == read_times_out ? 408 : 400);
    }
}
