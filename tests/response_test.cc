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
