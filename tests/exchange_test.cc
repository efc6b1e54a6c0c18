// The exchange over a source of its own: what the named settings of a
// source change (the drain limit, the order of pool and response, the head's
// form), a source that takes the response as records, a refusal, a body made
// while it is sent, and a module that runs out of memory.
#include "exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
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
    int chunked_response = 0;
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
    made->chunked_response = source.chunked_response;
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

// A body of a given length, made while it is sent in pieces of 1000 bytes
// of 'a' to 'z' in turn; with fail_at, the maker gives up there.
struct made_body {
    size_t length;
    size_t fail_at = SIZE_MAX;
};

std::string made_text(size_t length)
{
    std::string text;
    for (size_t at = 0; at < length; at += 1000) text.append(std::min<size_t>(1000, length - at), 'a' + at / 1000 % 26);
    return text;
}

int make_pieces(void *data, tolva_body_writer *writer)
{
    const auto &body = *static_cast<const made_body *>(data);
    const std::string text = made_text(body.length);
    for (size_t at = 0; at < text.size(); at += 1000) {
        if (at >= body.fail_at) return -1;
        if (!tolva_body_write(writer, text.data() + at, std::min<size_t>(1000, text.size() - at))) return -1;
    }
    return 0;
}

int made_module(request_rec *r, tolva_response_body *out, void *data)
{
    tb_table_add(r->headers_out, "Content-Type", "text/plain");
    out->make = make_pieces;
    out->make_data = data;
    return 200;
}

// The body of an HTTP/1.1 chunked message, or "!" when its framing is wrong.
std::string unchunk(std::string text, bool *ended)
{
    std::string out;
    *ended = false;
    for (;;) {
        size_t line = text.find("\r\n");
        if (line == std::string::npos) return out;
        size_t size = std::stoul(text.substr(0, line), nullptr, 16);
        if (text.size() < line + 2 + size + 2 || text.compare(line + 2 + size, 2, "\r\n") != 0) return "!";
        if (size == 0) {
            *ended = text.size() == line + 4;
            return out;
        }
        out += text.substr(line + 2, size);
        text.erase(0, line + 2 + size + 2);
    }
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

TEST(Exchange, BodyMadeWhileItIsSent)
{
    constexpr size_t kLong = 700 * 1000;  // more than the exchange holds
    struct Case {
        const char *name;
        enum tolva_head_form form;
        enum tolva_pool_order order;
        const char *method;
        size_t length;
        int chunked_response;
        const char *head;  // how the head ends
        int kept;
    };
    const Case kCases[] = {
        {"short: as any body", TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, "GET", 2500, 1,
         "Content-Length: 2500\r\n\r\n", 1},
        {"long, HTTP/1.1: chunked", TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, "GET", kLong, 1,
         "Transfer-Encoding: chunked\r\n\r\n", 1},
        {"long, HTTP/1.0: to the connection's end", TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, "GET", kLong, 0,
         "Content-Type: text/plain\r\n\r\n", 0},
        {"long, CGI: the server frames it", TOLVA_HEAD_CGI, TOLVA_DESTROY_THEN_WRITE, "GET", kLong, 0,
         "Content-Type: text/plain\r\n\r\n", -1},
        {"HEAD: the length its GET would have", TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, "HEAD", kLong, 1,
         "Content-Length: 700000\r\n\r\n", 1},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        memory_source source;
        source.method = c.method;
        source.chunked_response = c.chunked_response;
        made_body body{c.length};
        tolva_source_ops ops = ops_of(c.form, c.order, 0);
        if (c.form == TOLVA_HEAD_CGI) ops.keep_or_close = nullptr;
        EXPECT_EQ(tolva_exchange_answer(&ops, &source, nullptr, made_module, &body), 200);
        size_t end = source.written.find("\r\n\r\n") + 4;
        std::string head = source.written.substr(0, end), sent = source.written.substr(end);
        EXPECT_EQ(head.substr(head.size() - strlen(c.head)), c.head);
        EXPECT_EQ(source.kept, c.kept);
        bool ended = false;
        if (strcmp(c.method, "HEAD") == 0)
            EXPECT_EQ(sent, "");
        else if (c.chunked_response && c.length == kLong)
            EXPECT_TRUE(unchunk(sent, &ended) == made_text(c.length) && ended);
        else
            EXPECT_TRUE(sent == made_text(c.length));
    }

    // A source that takes records takes the body whole.
    memory_source records;
    tolva_source_ops ops = ops_of(TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, 0);
    ops.write = nullptr;
    ops.respond = respond_records;
    made_body whole{kLong};
    EXPECT_EQ(tolva_exchange_answer(&ops, &records, nullptr, made_module, &whole), 200);
    EXPECT_TRUE(records.written == "text/plain|" + made_text(kLong));
}

// A maker that gives up: a short body becomes a 500, a long one goes without
// its last chunk, so that it cannot look whole, and the exchange says -1.
TEST(Exchange, BodyThatCannotBeMadeWhole)
{
    tolva_source_ops ops = ops_of(TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, 0);
    memory_source short_one;
    made_body early{2500, 1000};
    EXPECT_EQ(tolva_exchange_answer(&ops, &short_one, nullptr, made_module, &early), 500);
    EXPECT_EQ(short_one.written.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");
    memory_source long_one;
    long_one.chunked_response = 1;
    made_body late{700 * 1000, 600 * 1000};
    EXPECT_EQ(tolva_exchange_answer(&ops, &long_one, nullptr, made_module, &late), -1);
    bool ended = true;
    std::string sent = long_one.written.substr(long_one.written.find("\r\n\r\n") + 4);
    EXPECT_NE(unchunk(sent, &ended), "!");
    EXPECT_FALSE(ended);
}

// A module that runs out of memory, in its own code or in its pool: 500 of
// the exchange's own, without the module's headers, and the pool goes.
TEST(Exchange, FailedAllocationIsAnswered500)
{
    struct Case {
        const char *name;
        tolva_module module;
    };
    const Case kCases[] = {
        {"std::bad_alloc",
         [](request_rec *r, tolva_response_body *, void *data) -> int {
             tb_register_cleanup(r->pool, data, pool_destroyed, tb_null_cleanup);
             tb_table_add(r->headers_out, "X-Half", "done");
             throw std::bad_alloc();
         }},
        {"the pool",
         [](request_rec *r, tolva_response_body *, void *data) -> int {
             tb_register_cleanup(r->pool, data, pool_destroyed, tb_null_cleanup);
             tb_table_add(r->headers_out, "X-Half", "done");
             tb_palloc(r->pool, SIZE_MAX / 2 + 1);
             return 200;
         }},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        memory_source source;
        tolva_source_ops ops = ops_of(TOLVA_HEAD_HTTP, TOLVA_WRITE_THEN_DESTROY, 0);
        EXPECT_EQ(tolva_exchange_answer(&ops, &source, nullptr, c.module, &source), 500);
        EXPECT_EQ(source.written,
                  "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Length: 26\r\n\r\n500 Internal Server Error\n");
        EXPECT_TRUE(source.pool_gone);
    }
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
