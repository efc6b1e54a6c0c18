// CGI meta-variables to a request: the path as the server decoded it, the
// query as sent, the headers, and what the library makes of them.
#include "cgi_variables.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

using Headers = std::vector<std::pair<std::string, std::string>>;

// A pool and a request made from "NAME=value" strings.
struct Variables {
    explicit Variables(std::vector<std::string> entries) : strings(std::move(entries))
    {
        for (std::string &s : strings) list.push_back(&s[0]);
        list.push_back(nullptr);
        p = tolva_pool_create();
        r = tolva_cgi_request_new(p, list.data(), &error);
    }
    ~Variables() { tolva_pool_destroy(p); }

    Headers headers() const { return table_pairs(r->headers_in); }

    std::vector<std::string> strings;
    std::vector<char *> list;
    pool *p;
    request_rec *r;
    const char *error = nullptr;
};

const char *or_null(const char *s)
{
    return s != nullptr ? s : "(null)";
}

TEST(CgiVariables, MakeTheRequest)
{
    struct Case {
        std::vector<std::string> variables;
        const char *method, *uri, *path_info, *args;
        Headers headers;
    };
    const Case kCases[] = {
        {{"REQUEST_METHOD=POST", "SCRIPT_NAME=/cgi-bin/app.cgi", "PATH_INFO=/extra/x%41", "QUERY_STRING=a=1&b=%20",
          "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=7", "HTTP_ACCEPT_LANGUAGE=en",
          "HTTP_X_FORWARDED_FOR=192.0.2.1", "HTTP_COOKIE=a=1; b=2", "SERVER_NAME=example.test",
          "REMOTE_ADDR=192.0.2.1"},
         "POST",
         "/cgi-bin/app.cgi/extra/x%41",  // decoded once by the server, never again
         "/extra/x%41",
         "a=1&b=%20",
         {{"Content-Type", "application/x-www-form-urlencoded"},
          {"Content-Length", "7"},
          {"Accept-Language", "en"},
          {"X-Forwarded-For", "192.0.2.1"},
          {"Cookie", "a=1; b=2"}}},
        // Empty variables are absent ones; no path at all is "/".
        {{"REQUEST_METHOD=GET", "SCRIPT_NAME=", "PATH_INFO=", "QUERY_STRING=", "CONTENT_TYPE=", "CONTENT_LENGTH="},
         "GET",
         "/",
         "(null)",
         "(null)",
         {}},
        {{"REQUEST_METHOD=GET", "SCRIPT_NAME=/app"}, "GET", "/app", "(null)", "(null)", {}},
        {{"REQUEST_METHOD=GET", "PATH_INFO=/only/info"}, "GET", "/only/info", "/only/info", "(null)", {}},
        // The server's CONTENT_* stand; a body with a length has no coding left.
        {{"REQUEST_METHOD=POST", "CONTENT_LENGTH=3", "HTTP_CONTENT_LENGTH=99", "HTTP_CONTENT_TYPE=text/plain",
          "HTTP_TRANSFER_ENCODING=chunked"},
         "POST",
         "/",
         "(null)",
         "(null)",
         {{"Content-Length", "3"}}},
        // Without a length the coding stays, so that the library says 411.
        {{"REQUEST_METHOD=POST", "HTTP_TRANSFER_ENCODING=chunked"},
         "POST",
         "/",
         "(null)",
         "(null)",
         {{"Transfer-Encoding", "chunked"}}},
        // The first of a name counts; entries without '=' and "HTTP_" alone go.
        {{"REQUEST_METHOD=PUT", "REQUEST_METHOD=GET", "QUERY_STRING=x", "QUERY_STRING=y", "NOEQUALS", "HTTP_=v",
          "HTTP_X=1", "HTTP_X_Y_Z=2", "HTTP_DNT=1"},
         "PUT",
         "/",
         "(null)",
         "x",
         {{"X", "1"}, {"X-Y-Z", "2"}, {"Dnt", "1"}}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.variables[0] + " " + c.variables[1]);
        Variables v(c.variables);
        ASSERT_NE(v.r, nullptr) << v.error;
        EXPECT_STREQ(v.r->method, c.method);
        EXPECT_STREQ(v.r->uri, c.uri);
        EXPECT_STREQ(or_null(v.r->path_info), c.path_info);
        EXPECT_STREQ(or_null(v.r->args), c.args);
        EXPECT_EQ(v.headers(), c.headers);
    }
}

TEST(CgiVariables, NotACgiRequest)
{
    for (const std::vector<std::string> &variables :
         {std::vector<std::string>{}, {"REQUEST_METHOD="}, {"PATH=/usr/bin", "HOME=/root"}}) {
        Variables v(variables);
        EXPECT_EQ(v.r, nullptr);
        EXPECT_STREQ(v.error, "no REQUEST_METHOD: not a CGI request");
    }
    pool *p = tolva_pool_create();
    const char *error = nullptr;
    EXPECT_EQ(tolva_cgi_request_new(p, nullptr, &error), nullptr);
    tolva_pool_destroy(p);
}

// The library reads the request as a module inside the server would: the
// query and the body, the script name without the path info.
TEST(CgiVariables, ThroughTheLibrary)
{
    Variables v({"REQUEST_METHOD=POST", "SCRIPT_NAME=/cgi-bin/app.cgi", "PATH_INFO=/a%2Fb", "QUERY_STRING=q=%41",
                 "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=7"});
    ASSERT_NE(v.r, nullptr);
    static const char kBody[] = "c=3&d=4";
    tolva_request_body_memory(v.r, kBody, 7);
    TiberaRequest *req = TiberaRequest_new(v.r);
    EXPECT_STREQ(TiberaRequest_params_as_string(req, nullptr), "A, 3, 4");
    EXPECT_EQ(req->status, 0);
    EXPECT_STREQ(TiberaRequest_script_name(req), "/cgi-bin/app.cgi");
    EXPECT_STREQ(v.r->unparsed_uri, "/cgi-bin/app.cgi/a%252Fb?q=%41");
}

TEST(CgiVariables, BodyLength)
{
    struct Case {
        const char *content_length;  // nullptr: none
        long want;
    };
    constexpr Case kCases[] = {
        {"7", 7},
        {" 12\t", 12},
        {"0", 0},
        {nullptr, 0},
        {"abc", 0},
        {"-1", 0},
        {"1e3", 0},
        {" ", 0},
        {"9223372036854775807", 9223372036854775807L},
        {"9223372036854775808", 0},  // past a long: no count
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(or_null(c.content_length));
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/", nullptr);
        if (c.content_length != nullptr) tb_table_add(r->headers_in, "Content-Length", c.content_length);
        EXPECT_EQ(tolva_cgi_body_length(r), c.want);
        tolva_pool_destroy(p);
    }
}

}  // namespace
