// The head of a response as the adapters write it.
#include <gtest/gtest.h>

#include <string>

#include "response.h"
#include "test_support.h"

namespace
{

std::string head(request_rec *r, int status, tolva_head_form form, long content_length)
{
    size_t length = 0;
    char *text = tolva_response_head(r, status, form, content_length, &length);
    return std::string(text, length);
}

}  // namespace

TEST(ResponseHead, StatusLineHeadersAndLength)
{
    struct Case {
        int status;
        tolva_head_form form;
        long content_length;
        const char *want;
    };
    const Case kCases[] = {
        {200, TOLVA_HEAD_HTTP, 5,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Twice: 1\r\nX-Twice: 2\r\nSet-Cookie: a=1\r\n"
         "Content-Length: 5\r\n\r\n"},
        {413, TOLVA_HEAD_CGI, -1,
         "Status: 413 Content Too Large\r\nContent-Type: text/plain\r\nX-Twice: 1\r\nContent-Length: 12\r\n"
         "X-Twice: 2\r\nSet-Cookie: a=1\r\n\r\n"},
        {299, TOLVA_HEAD_HTTP, 0,
         "HTTP/1.1 299 Unknown\r\nContent-Type: text/plain\r\nX-Twice: 1\r\nX-Twice: 2\r\nSet-Cookie: a=1\r\n"
         "Content-Length: 0\r\n\r\n"},
        {-1, TOLVA_HEAD_CGI, 0,  // no status at all is the module's fault
         "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\nX-Twice: 1\r\nX-Twice: 2\r\n"
         "Set-Cookie: a=1\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.want);
        TestRequest t("GET", "/");
        tb_table_add(t.r->headers_out, "Content-Type", "text/plain");
        tb_table_add(t.r->headers_out, "X-Twice", "1");
        tb_table_add(t.r->headers_out, "Content-Length", "12");  // the adapter's own count wins when it gives one
        tb_table_add(t.r->headers_out, "X-Twice", "2");
        tb_table_add(t.r->err_headers_out, "Set-Cookie", "a=1");
        EXPECT_EQ(head(t.r, c.status, c.form, c.content_length), c.want);
    }
}

// Whatever a module copied from the request into a header, no byte of it can
// start a header or a body of its own.
TEST(ResponseHead, HeadersThatCouldSplitTheHeadAreLeftOut)
{
    TestRequest t("GET", "/");
    tb_table_add(t.r->headers_out, "Location", "/x\r\nSet-Cookie: forged=1");
    tb_table_add(t.r->headers_out, "X-Nul-Free", "a\nb");
    tb_table_add(t.r->headers_out, "Bad Name", "1");
    tb_table_add(t.r->headers_out, "", "empty name");
    tb_table_add(t.r->headers_out, "X:Colon", "1");
    tb_table_add(t.r->headers_out, "X-Tab", "a\tb");
    tb_table_add(t.r->err_headers_out, "Set-Cookie", "id=1\r\n\r\n<html>");
    EXPECT_EQ(head(t.r, 302, TOLVA_HEAD_HTTP, -1), "HTTP/1.1 302 Found\r\nX-Tab: a\tb\r\n\r\n");
}

// A server that takes the headers as records is handed what the head would
// carry, in its order, without the Content-Length that it writes itself.
TEST(ResponseHead, RecordsForAServerAreThoseOfTheHead)
{
    TestRequest t("GET", "/");
    tb_table_add(t.r->headers_out, "Content-Type", "text/plain");
    tb_table_add(t.r->headers_out, "Location", "/x\r\nSet-Cookie: forged=1");
    tb_table_add(t.r->headers_out, "content-length", "12");
    tb_table_add(t.r->headers_out, "X-Tab", "a\tb");
    tb_table_add(t.r->err_headers_out, "Set-Cookie", "a=1");
    tb_table_add(t.r->err_headers_out, "Set-Cookie", "b=2");
    struct Handed {
        std::string text;
        int left;  // records taken before the walk is stopped
    };
    auto take = [](void *data, const char *name, const char *value) {
        auto *handed = static_cast<Handed *>(data);
        handed->text.append(name).append(": ").append(value).append("\n");
        return --handed->left > 0 ? 1 : 0;
    };
    Handed all{"", 100};
    tolva_response_headers_do(t.r, take, &all);
    EXPECT_EQ(all.text, "Content-Type: text/plain\nX-Tab: a\tb\nSet-Cookie: a=1\nSet-Cookie: b=2\n");
    Handed two{"", 2};
    tolva_response_headers_do(t.r, take, &two);
    EXPECT_EQ(two.text, "Content-Type: text/plain\nX-Tab: a\tb\n");
}
