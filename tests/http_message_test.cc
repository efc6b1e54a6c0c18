// The raw HTTP message adapter: the request_rec it makes, its limits, and
// the body it streams from the descriptor.
#include "http_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

// A pool, and a descriptor that serves the given bytes from a temporary file.
struct Message {
    explicit Message(const std::string &bytes)
    {
        p = tolva_pool_create();
        file = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), file);
        fflush(file);
        rewind(file);
        fd = fileno(file);
    }
    ~Message()
    {
        tolva_pool_destroy(p);
        fclose(file);
    }
    request_rec *read(const char *script_name = nullptr)
    {
        error = nullptr;
        request_rec *r = tolva_http_message_read(p, fd, script_name, &error);
        if (r != nullptr) tolva_request_log_to(r, collect, this);
        return r;
    }
    static void collect(void *data, const char *, int, int, const char *message)
    {
        static_cast<Message *>(data)->log.emplace_back(message);
    }

    pool *p;
    FILE *file;
    int fd;
    const char *error = nullptr;
    std::vector<std::string> log;
};

// Every body byte, read through the host in blocks of piece bytes.
std::string read_body(request_rec *r, long piece)
{
    std::string body;
    if (tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR) != 0 || !tb_should_client_block(r)) return body;
    std::vector<char> buf(static_cast<size_t>(piece));
    long got;
    while ((got = tb_get_client_block(r, buf.data(), piece)) > 0) body.append(buf.data(), static_cast<size_t>(got));
    return body;
}

Pairs headers(request_rec *r)
{
    return table_pairs(r->headers_in);
}

TEST(HttpMessage, MakesTheRequestRecord)
{
    Message m(
        "\r\n"  // an empty line before the request line is skipped
        "POST /cgi/app/a%20b?x=1&y HTTP/1.0\r\n"
        "Host: example.test\r\n"
        "X-Twice: one\r\n"
        "x-twice:two  \r\n"  // no blank after ':', trailing blanks go
        "X-Empty:\r\n"
        "X-Tab: \tinner\ttab\t\r\n"
        "\r\n");
    request_rec *r = m.read("/cgi/app");
    ASSERT_NE(r, nullptr) << m.error;
    EXPECT_STREQ(r->method, "POST");
    EXPECT_EQ(r->method_number, TB_M_POST);
    EXPECT_STREQ(r->unparsed_uri, "/cgi/app/a%20b?x=1&y");
    EXPECT_STREQ(r->uri, "/cgi/app/a b");
    EXPECT_STREQ(r->args, "x=1&y");
    EXPECT_STREQ(r->path_info, "/a b");
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "example.test"}, {"X-Twice", "one"}, {"x-twice", "two"}, {"X-Empty", ""}, {"X-Tab", "inner\ttab"}};
    EXPECT_EQ(headers(r), want);
    TiberaRequest *req = TiberaRequest_new(r);
    EXPECT_STREQ(TiberaRequest_script_name(req), "/cgi/app");
}

TEST(HttpMessage, ScriptNameAndPathInfo)
{
    struct Case {
        const char *target;
        const char *script_name;
        const char *path_info;  // nullptr: refused
    };
    constexpr Case kCases[] = {
        {"/cgi/app/extra/x?a=1", "/cgi/app", "/extra/x"},
        {"/cgi/app?a=1", "/cgi/app", ""},
        {"/cgi/app/", "/cgi/app", "/"},
        {"/cgi/app/x", "/cgi/", "app/x"},     // a name ending in '/' ends a segment itself
        {"/cgi/a%70p/x", "/cgi/app", "/x"},   // compared with the decoded path
        {"/cgi/apple", "/cgi/app", nullptr},  // not at a segment's end
        {"/other/app", "/cgi/app", nullptr},
        {"/cgi", "/cgi/app", nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.target) + " with " + c.script_name);
        Message m(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        request_rec *r = m.read(c.script_name);
        if (c.path_info == nullptr) {
            EXPECT_EQ(r, nullptr);
            ASSERT_NE(m.error, nullptr);
            EXPECT_NE(std::string(m.error).find("does not begin with the script name"), std::string::npos) << m.error;
        } else {
            ASSERT_NE(r, nullptr) << m.error;
            EXPECT_STREQ(r->path_info, c.path_info);
        }
    }
    Message m("GET /x HTTP/1.1\r\n\r\n");
    request_rec *r = m.read();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->path_info, nullptr);
}

TEST(HttpMessage, RefusesWhatIsNotAnHttp1Request)
{
    struct Case {
        const char *in;
        const char *message;  // a piece of the error
    };
    const Case kCases[] = {
        {"", "empty input"},
        {"\r\n\n", "only empty lines"},
        {"GET / HTTP/1.1", "ends inside the header block"},
        {"GET  / HTTP/1.1\r\n\r\n", "blank or control character in the request target"},
        {"GET /a b HTTP/1.1\r\n\r\n", "blank or control character in the request target"},
        {"GET /\x01 HTTP/1.1\r\n\r\n", "blank or control character in the request target"},
        {"GET  HTTP/1.1\r\n\r\n", "request target is empty"},
        {"GET / HTTP/1.1 \r\n\r\n", "not an HTTP request"},
        {"GET /\r\n\r\n", "not an HTTP request"},
        {"GET / http/1.1\r\n\r\n", "not an HTTP request"},
        {"GET / HTTP/1.10\r\n\r\n", "only HTTP/1.x"},
        {"GET / HTTP/2\r\n\r\n", "only HTTP/1.x"},
        {"G(T / HTTP/1.1\r\n\r\n", "not an HTTP request"},
        {"GET foo HTTP/1.1\r\n\r\n", "malformed request target"},
        {"GET http:///x HTTP/1.1\r\n\r\n", "malformed request target"},
        {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "line 2: not a header field"},
        {"GET / HTTP/1.1\r\n: no name\r\n\r\n", "line 2: header field without a name"},
        {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n\r\n", "line 3: obsolete line folding"},
        {"GET / HTTP/1.1\r\nBad\x01: 1\r\n\r\n", "line 2: not a header field"},
        {"GET / HTTP/1.1\r\nX-Bell: a\x07z\r\n\r\n", "line 2: control character in the value of header 'X-Bell'"},
        {"GET / HTTP/1.1\r\nX-Cr: a\rb\r\n\r\n", "line 2: a carriage return"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.in);
        Message m(c.in);
        EXPECT_EQ(m.read(), nullptr);
        ASSERT_NE(m.error, nullptr);
        EXPECT_NE(std::string(m.error).find(c.message), std::string::npos) << m.error;
        EXPECT_EQ(std::string(m.error).find('\n'), std::string::npos);
    }
    // A NUL in a value would cut it short where the library reads it.
    Message m(std::string("GET / HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n", 30));
    EXPECT_EQ(m.read(), nullptr);
    // Binary input without a line end is refused as it arrives, not after
    // the header block's limit.
    Message binary(std::string(100000, '\x01'));
    EXPECT_EQ(binary.read(), nullptr);
    EXPECT_STREQ(binary.error, "not an HTTP request: the first line is not 'METHOD target HTTP/1.x'");
}

TEST(HttpMessage, AcceptedForms)
{
    const char *kInputs[] = {
        "GET / HTTP/1.1\n\n",                                     // bare LF
        "GET / HTTP/1.1\nA: 1\r\n\n",                             // mixed line ends
        "OPTIONS * HTTP/1.1\r\n\r\n",                             // asterisk form
        "GET http://example.test HTTP/1.1\r\n\r\n",               // absolute form, no path
        "M-SEARCH /\xc3\xa9 HTTP/1.1\r\nX-Obs: caf\xe9\r\n\r\n",  // token method, non-ASCII bytes
    };
    for (const char *in : kInputs) {
        SCOPED_TRACE(in);
        Message m(in);
        EXPECT_NE(m.read(), nullptr) << m.error;
    }
}

// Limits count the whole block, the final empty line included.
TEST(HttpMessage, HeaderBlockAndFieldLimits)
{
    auto block_of = [](size_t size) {
        std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
        std::string tail = "\r\n\r\n";
        return head + std::string(size - head.size() - tail.size(), 'v') + tail;
    };
    {
        Message m(block_of(TOLVA_HTTP_MAX_HEADER_BLOCK) + "body");
        EXPECT_NE(m.read(), nullptr) << m.error;
    }
    {
        Message m(block_of(TOLVA_HTTP_MAX_HEADER_BLOCK + 1));
        EXPECT_EQ(m.read(), nullptr);
        EXPECT_STREQ(m.error, "the header block is longer than 65536 bytes");
    }
    auto fields = [](int count) {
        std::string in = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < count; ++i) in += "X-" + std::to_string(i) + ": v\r\n";
        return in + "\r\n";
    };
    {
        Message m(fields(TOLVA_HTTP_MAX_HEADERS));
        EXPECT_NE(m.read(), nullptr) << m.error;
    }
    {
        Message m(fields(TOLVA_HTTP_MAX_HEADERS + 1));
        EXPECT_EQ(m.read(), nullptr);
        EXPECT_STREQ(m.error, "more than 256 header fields");
    }
}

// The bytes read along with the header block come first, then the file; the
// result is the same body whatever the host's read size, and never more
// than Content-Length.
TEST(HttpMessage, StreamsTheBodyFromTheDescriptor)
{
    std::string body;
    for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i * 7919) + '&';
    std::string head = "PUT /upload HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    for (long piece : {1L, 7L, 8192L, 65536L, 1000000L}) {
        SCOPED_TRACE(piece);
        Message m(head + body + "surplus that is not read");
        request_rec *r = m.read();
        ASSERT_NE(r, nullptr) << m.error;
        EXPECT_EQ(read_body(r, piece), body);
    }
}

TEST(HttpMessage, BodyThroughTheLibrary)
{
    Message m(
        "POST /f?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 7\r\n\r\na=1&b=2");
    request_rec *r = m.read();
    ASSERT_NE(r, nullptr) << m.error;
    TiberaRequest *req = TiberaRequest_new(r);
    EXPECT_STREQ(TiberaRequest_params_as_string(req, nullptr), "1, 1, 2");
    EXPECT_EQ(req->status, 0);
}

// A message that arrives one byte per write reads like one that arrives at
// once: a line end split between "\r" and "\n" included.
TEST(HttpMessage, MessageInOneBytePieces)
{
    std::string in = "\r\nPOST /p?q=1 HTTP/1.1\r\nContent-Length: 3\r\nX-A: b\r\n\r\nxyz";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        for (char c : in) {
            if (write(fds[1], &c, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        close(fds[1]);
    });
    pool *p = tolva_pool_create();
    const char *error = nullptr;
    request_rec *r = tolva_http_message_read(p, fds[0], nullptr, &error);
    std::string body = r != nullptr ? read_body(r, 100) : std::string();
    writer.join();
    ASSERT_NE(r, nullptr) << error;
    EXPECT_STREQ(tb_table_get(r->headers_in, "x-a"), "b");
    EXPECT_EQ(body, "xyz");
    tolva_pool_destroy(p);
    close(fds[0]);
}

// A client that stops sending has its read failed at the request deadline,
// and the label is logged.
TEST(HttpMessage, StalledBodyMeetsTheDeadline)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string in = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_EQ(write(fds[1], in.data(), in.size()), static_cast<ssize_t>(in.size()));
    pool *p = tolva_pool_create();
    const char *error = nullptr;
    request_rec *r = tolva_http_message_read(p, fds[0], nullptr, &error);
    ASSERT_NE(r, nullptr) << error;
    std::vector<std::string> log;
    tolva_request_log_to(
        r,
        [](void *data, const char *, int, int, const char *message) {
            static_cast<std::vector<std::string> *>(data)->emplace_back(message);
        },
        &log);
    tolva_request_set_timeout(r, 1);
    ASSERT_EQ(tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR), 0);
    tb_hard_timeout("[test] stalled body", r);
    char buf[16];
    auto start = std::chrono::steady_clock::now();
    long got = tb_get_client_block(r, buf, sizeof buf);
    auto waited = std::chrono::steady_clock::now() - start;
    tb_kill_timeout(r);
    // The three bytes that came are handed over; the next read fails.
    EXPECT_EQ(got, 3);
    EXPECT_LT(tb_get_client_block(r, buf, sizeof buf), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("[test] stalled body"), std::string::npos);
    tolva_pool_destroy(p);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
