// The HTTP/1.x request head grammar: its results and statuses, its spans,
// and the same result whatever pieces the bytes arrive in.
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolva/tolva_host.h"

namespace
{

std::string text(tolva_http_span span)
{
    return std::string(span.data, span.length);
}

// A parse of one head, whole or fed in pieces of a given size.
struct Parse {
    explicit Parse(size_t capacity = TOLVA_HTTP_MAX_HEADERS) : fields(capacity)
    {
        tolva_http_head_init(&head, fields.data(), capacity);
    }
    // Feeds in bytes, piece bytes at a time (0: all at once), then the end.
    int run(const std::string &in, size_t piece = 0, bool end = true)
    {
        bytes = in;
        size_t step = piece == 0 ? in.size() : piece;
        int result = TOLVA_HTTP_HEAD_PARTIAL;
        for (size_t have = step; have < in.size() && result == TOLVA_HTTP_HEAD_PARTIAL; have += step)
            result = tolva_http_head_parse(&head, bytes.data(), have, 0);
        if (result == TOLVA_HTTP_HEAD_PARTIAL) result = tolva_http_head_parse(&head, bytes.data(), in.size(), end);
        return result;
    }

    std::string bytes;
    std::vector<tolva_http_field> fields;
    tolva_http_head head;
};

TEST(HttpHead, SpansOfAWholeHead)
{
    std::string in =
        "\r\nPOST /cgi/app?x=1 HTTP/1.0\r\nHost: example.test\r\nX-Tab: \tinner\ttab\t\r\nX-Empty:\r\n"
        "x-lf:bare\n\r\nbody";
    Parse parse;
    ASSERT_EQ(parse.run(in, 0, false), TOLVA_HTTP_HEAD_COMPLETE);
    const tolva_http_head &h = parse.head;
    EXPECT_EQ(text(h.method), "POST");
    EXPECT_EQ(text(h.target), "/cgi/app?x=1");
    EXPECT_EQ(h.minor_version, 0);
    ASSERT_EQ(h.field_count, 4u);
    std::vector<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i < h.field_count; ++i) got.emplace_back(text(h.fields[i].name), text(h.fields[i].value));
    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "example.test"}, {"X-Tab", "inner\ttab"}, {"X-Empty", ""}, {"x-lf", "bare"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(in.substr(h.length), "body");
    EXPECT_EQ(h.line, 7);
    // Spans point into the caller's bytes, which stay as they were.
    EXPECT_EQ(h.method.data, parse.bytes.data() + 2);
    EXPECT_EQ(parse.bytes, in);
}

// Every fault, with the status a server answers and its message; each input
// gives the same result whole, in pieces of 1 and 3 bytes, and fed by line.
TEST(HttpHead, FaultsStatusesAndMessages)
{
    struct Case {
        const char *in;
        int result;
        int status;
        const char *message;
    };
    const Case kCases[] = {
        {"", TOLVA_HTTP_HEAD_EMPTY_INPUT, 400, "empty input: no HTTP request line"},
        {"\r\n\n", TOLVA_HTTP_HEAD_ONLY_EMPTY_LINES, 400, "no HTTP request line, only empty lines"},
        {"GET / HTTP/1.1\r\nA: b\r\n", TOLVA_HTTP_HEAD_CUT_OFF, 400,
         "the input ends inside the header block: no empty line after the headers"},
        {"GET / HTTP/1.1", TOLVA_HTTP_HEAD_CUT_OFF, 400, nullptr},
        {"GET /\r\n\r\n", TOLVA_HTTP_HEAD_NOT_HTTP, 400,
         "not an HTTP request: the first line is not 'METHOD target HTTP/1.x'"},
        {"G(T / HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_NOT_HTTP, 400, nullptr},
        {" GET / HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_NOT_HTTP, 400, nullptr},
        {"GET / http/1.1\r\n\r\n", TOLVA_HTTP_HEAD_NOT_HTTP, 400, nullptr},
        {"GET / HTTP/2\r\n\r\n", TOLVA_HTTP_HEAD_VERSION, 505,
         "unsupported HTTP version: only HTTP/1.x requests are read"},
        {"GET / HTTP/1.10\r\n\r\n", TOLVA_HTTP_HEAD_VERSION, 505, nullptr},
        {"GET / HTTP/1.x\r\n\r\n", TOLVA_HTTP_HEAD_VERSION, 505, nullptr},
        {"GET  HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_EMPTY_TARGET, 400,
         "malformed request line: the request target is empty"},
        {"GET /a b HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_TARGET_BYTE, 400,
         "malformed request line: blank or control character in the request target"},
        {"GET /\x7f HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_TARGET_BYTE, 400, nullptr},
        {"GET foo HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_TARGET_FORM, 400,
         "malformed request target: neither a path beginning with '/' nor an http URL"},
        {"GET http://?x HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_TARGET_FORM, 400, nullptr},
        {"GET /\rx HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_BARE_CR, 400,
         "line 1: a carriage return that does not end the line"},
        {"GET\rx / HTTP/1.1\r\n\r\n", TOLVA_HTTP_HEAD_NOT_HTTP, 400, nullptr},  // the method is judged first
        {"GET /\x01 HTTP/2\r\n\r\n", TOLVA_HTTP_HEAD_VERSION, 505, nullptr},
        {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n\r\n", TOLVA_HTTP_HEAD_FOLDED, 400,
         "line 3: obsolete line folding (a header line that begins with a blank) is not accepted"},
        {"GET / HTTP/1.1\r\nName : v\r\n\r\n", TOLVA_HTTP_HEAD_BLANK_BEFORE_COLON, 400,
         "line 2: blank between a header field name and its ':'"},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", TOLVA_HTTP_HEAD_NOT_A_FIELD, 400,
         "line 2: not a header field ('Name: value')"},
        {"GET / HTTP/1.1\r\n: v\r\n\r\n", TOLVA_HTTP_HEAD_NO_NAME, 400, "line 2: header field without a name"},
        {"\nGET / HTTP/1.1\r\nX-Bell: a\x07z\r\n\r\n", TOLVA_HTTP_HEAD_VALUE_BYTE, 400,
         "line 3: control character in the value of header 'X-Bell'"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.in);
        for (size_t piece : {0, 1, 3}) {
            SCOPED_TRACE(piece);
            Parse parse;
            int result = parse.run(c.in, piece);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(tolva_http_head_status(result), c.status);
            if (c.message != nullptr) {
                pool *p = tolva_pool_create();
                EXPECT_STREQ(tolva_http_head_message(p, &parse.head, result), c.message);
                tolva_pool_destroy(p);
            }
            // The result stands.
            EXPECT_EQ(tolva_http_head_parse(&parse.head, parse.bytes.data(), parse.bytes.size(), 1), result);
        }
    }
    EXPECT_EQ(tolva_http_head_status(TOLVA_HTTP_HEAD_COMPLETE), 0);
    EXPECT_EQ(tolva_http_head_status(TOLVA_HTTP_HEAD_PARTIAL), 0);
    Parse partial;
    EXPECT_EQ(partial.run("GET", 0, false), TOLVA_HTTP_HEAD_PARTIAL);
    EXPECT_EQ(tolva_http_head_message(nullptr, &partial.head, TOLVA_HTTP_HEAD_PARTIAL), nullptr);
    // A NUL in a value would cut it short where the value is a C string.
    Parse nul;
    EXPECT_EQ(nul.run(std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 25)), TOLVA_HTTP_HEAD_VALUE_BYTE);
}

// A first line that cannot become a request line is refused as it arrives;
// one that still can waits for more, a CR at the end included.
TEST(HttpHead, FirstLineCheckedAsItArrives)
{
    struct Case {
        const char *in;
        int result;
    };
    const Case kCases[] = {
        {"\x01\x02\x03", TOLVA_HTTP_HEAD_NOT_HTTP},
        {"GET\t/", TOLVA_HTTP_HEAD_NOT_HTTP},
        {"GE\rT", TOLVA_HTTP_HEAD_NOT_HTTP},
        // Behind the method a fault depends on the rest of the line (505 for
        // "HTTP/2" at its end, 400 else), so the line is judged whole.
        {"GET /\x01", TOLVA_HTTP_HEAD_PARTIAL},
        {"GET /\rx", TOLVA_HTTP_HEAD_PARTIAL},
        {"GET / HTTP/1.1\r", TOLVA_HTTP_HEAD_PARTIAL},
        {"GET\r", TOLVA_HTTP_HEAD_PARTIAL},
        {"GET /caf\xc3\xa9", TOLVA_HTTP_HEAD_PARTIAL},
        {"\r\n\r\nPOST", TOLVA_HTTP_HEAD_PARTIAL},
        {"GET / HTTP/1.1\r\nX-Half: \x01", TOLVA_HTTP_HEAD_PARTIAL},  // a header line is judged whole
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.in);
        for (size_t piece : {0, 1}) {
            Parse parse;
            EXPECT_EQ(parse.run(c.in, piece, false), c.result);
        }
    }
}

// The limits count the whole block, the final empty line included; the field
// limit is the room the caller gives.
TEST(HttpHead, BlockAndFieldLimits)
{
    auto block_of = [](size_t size) {
        std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
        std::string tail = "\r\n\r\n";
        return head + std::string(size - head.size() - tail.size(), 'v') + tail;
    };
    {
        Parse parse;
        std::string in = block_of(TOLVA_HTTP_MAX_HEADER_BLOCK) + "body";
        EXPECT_EQ(parse.run(in, 4096, false), TOLVA_HTTP_HEAD_COMPLETE);
        EXPECT_EQ(parse.head.length, static_cast<size_t>(TOLVA_HTTP_MAX_HEADER_BLOCK));
    }
    {
        Parse parse;
        int result = parse.run(block_of(TOLVA_HTTP_MAX_HEADER_BLOCK + 1), 4096, false);
        EXPECT_EQ(result, TOLVA_HTTP_HEAD_TOO_LONG);
        EXPECT_EQ(tolva_http_head_status(result), 431);
        pool *p = tolva_pool_create();
        EXPECT_STREQ(tolva_http_head_message(p, &parse.head, result), "the header block is longer than 65536 bytes");
        tolva_pool_destroy(p);
    }
    {
        // Empty lines before the request line count too, and the parse stops
        // at the limit however much more the caller holds.
        Parse parse;
        EXPECT_EQ(parse.run(std::string(100000, '\n'), 0, false), TOLVA_HTTP_HEAD_TOO_LONG);
    }
    auto fields = [](int count) {
        std::string in = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < count; ++i) in += "X-" + std::to_string(i) + ": v\r\n";
        return in + "\r\n";
    };
    for (size_t capacity : {0, 3, 256}) {
        SCOPED_TRACE(capacity);
        Parse fits(capacity);
        EXPECT_EQ(fits.run(fields(static_cast<int>(capacity))), TOLVA_HTTP_HEAD_COMPLETE);
        EXPECT_EQ(fits.head.field_count, capacity);
        Parse over(capacity);
        int result = over.run(fields(static_cast<int>(capacity) + 1));
        EXPECT_EQ(result, TOLVA_HTTP_HEAD_TOO_MANY_FIELDS);
        EXPECT_EQ(tolva_http_head_status(result), 431);
        pool *p = tolva_pool_create();
        EXPECT_EQ(std::string(tolva_http_head_message(p, &over.head, result)),
                  "more than " + std::to_string(capacity) + " header fields");
        tolva_pool_destroy(p);
    }
}

// A head split at every point reads as it does whole.
TEST(HttpHead, EverySplitGivesTheSameHead)
{
    std::string in = "\r\nPUT http://example.test/a?b HTTP/1.1\r\nA: 1\r\nB:  two words \r\nC:\n\r\nrest";
    Parse whole;
    ASSERT_EQ(whole.run(in, 0, false), TOLVA_HTTP_HEAD_COMPLETE);
    for (size_t split = 0; split <= in.size(); ++split) {
        SCOPED_TRACE(split);
        Parse parse;
        int first = tolva_http_head_parse(&parse.head, in.data(), split, 0);
        int result =
            first == TOLVA_HTTP_HEAD_PARTIAL ? tolva_http_head_parse(&parse.head, in.data(), in.size(), 0) : first;
        ASSERT_EQ(result, TOLVA_HTTP_HEAD_COMPLETE);
        EXPECT_EQ(parse.head.length, whole.head.length);
        EXPECT_EQ(text(parse.head.target), "http://example.test/a?b");
        ASSERT_EQ(parse.head.field_count, 3u);
        EXPECT_EQ(text(parse.head.fields[1].value), "two words");
    }
}

// What a server must refuse of a whole head before it reads a body: each
// row a head's version and fields, and the status (0: sound).
TEST(HttpHead, HostAndFramingAsAServerJudgesThem)
{
    struct Case {
        const char *fields;  // the lines after "POST / HTTP/1.x"
        int minor;
        int status;
    };
    constexpr Case kCases[] = {
        {"Host: a.example\r\nContent-Length: 5\r\n", 1, 0},
        {"Host: [::1]:8080\r\n", 1, 0},
        {"Host:\r\n", 1, 0},  // a target without authority sends an empty Host
        {"", 0, 0},           // HTTP/1.0 needs none
        {"Content-Length: 5\r\n", 1, 400},
        {"Host: a\r\nhost: b\r\n", 1, 400},
        {"Host: a b\r\n", 1, 400},
        {"Host: a/b\r\n", 1, 400},
        {"Host: a:80x\r\n", 1, 400},
        {"Host: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n", 1, 400},  // even two alike
        {"Host: a\r\nContent-Length: 5, 5\r\n", 1, 400},
        {"Host: a\r\nContent-Length: +5\r\n", 1, 400},
        {"Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", 1, 400},
        {"Host: a\r\nTransfer-Encoding: chunked\r\n", 1, 0},
        {"Host: a\r\nTransfer-Encoding: Chunked \r\n", 1, 0},
        {"Transfer-Encoding: chunked\r\n", 0, 400},  // HTTP/1.0 knows none
        {"Host: a\r\nTransfer-Encoding: chunked, gzip\r\n", 1, 400},
        {"Host: a\r\nTransfer-Encoding: identity\r\n", 1, 400},
        {"Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", 1, 501},
        {"Host: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 1, 501},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.fields);
        Parse parse;
        std::string in = std::string("POST / HTTP/1.") + static_cast<char>('0' + c.minor) + "\r\n" + c.fields + "\r\n";
        ASSERT_EQ(parse.run(in), TOLVA_HTTP_HEAD_COMPLETE);
        const char *reason = nullptr;
        EXPECT_EQ(tolva_http_head_framing(&parse.head, &reason), c.status);
        EXPECT_EQ(reason != nullptr, c.status != 0);
    }
}

}  // namespace
