// The CGI adapter around a module: the response it writes, the body's rest
// taken off the input by its own count, 408 for a client that stalls, 500
// for what is not a CGI request.
#include "cgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"

namespace
{

// What the test module does.
struct ModuleSettings {
    int post_max = -1;
    long read_first = -1;  // >= 0: read only this many body bytes itself, and parse nothing
    const char *temp_dir = nullptr;
};

// Parses, and answers the parameters joined by ", " and the uploads' sizes,
// with the parse's status (200 for 0).
int params_module(request_rec *r, tolva_response_body *out, void *data)
{
    const auto &settings = *static_cast<const ModuleSettings *>(data);
    tb_table_add(r->headers_out, "Content-Type", "text/plain");
    if (settings.read_first >= 0) {
        std::vector<char> buf(static_cast<size_t>(settings.read_first) + 1);
        tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR);
        long got = tb_get_client_block(r, buf.data(), settings.read_first);
        out->data = tb_pstrndup(r->pool, buf.data(), got > 0 ? static_cast<size_t>(got) : 0);
        out->length = std::strlen(out->data);
        return 200;
    }
    TiberaRequest *req = TiberaRequest_new(r);
    req->post_max = settings.post_max;
    if (settings.temp_dir != nullptr) req->temp_dir = tb_pstrdup(r->pool, settings.temp_dir);
    const char *params = TiberaRequest_params_as_string(req, nullptr);
    std::string text = params != nullptr ? params : "";
    for (TiberaUpload *u = req->upload; u != nullptr; u = u->next) text += "; " + std::to_string(u->size);
    TiberaCookie_bake(TiberaCookie_new(r, "-name", "seen", "-value", "1", nullptr));
    out->data = tb_pstrdup(r->pool, text.c_str());
    out->length = text.size();
    return req->status == 0 ? 200 : req->status;
}

// One run of the adapter: variables, a body in a file (so that the test can
// see how far the adapter read it) and the response from another.
struct CgiRun {
    CgiRun(std::vector<std::string> vars, const std::string &input) : strings(std::move(vars))
    {
        for (std::string &s : strings) variables.push_back(&s[0]);
        variables.push_back(nullptr);
        in = tmpfile();
        out = tmpfile();
        fwrite(input.data(), 1, input.size(), in);
        fflush(in);
        rewind(in);
    }
    ~CgiRun()
    {
        fclose(in);
        fclose(out);
    }
    int answer(ModuleSettings module_settings, int timeout = 0, int in_fd = -1)
    {
        tolva_cgi_settings settings{};
        settings.timeout_seconds = timeout;
        settings.log = collect;
        settings.log_data = this;
        return tolva_cgi_answer(variables.data(), in_fd >= 0 ? in_fd : fileno(in), fileno(out), params_module,
                                &module_settings, &settings);
    }
    std::string response()
    {
        std::string all;
        rewind(out);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out)) > 0) all.append(buf, n);
        return all;
    }
    long input_read() const { return lseek(fileno(in), 0, SEEK_CUR); }
    static void collect(void *data, const char *, int, int, const char *message)
    {
        static_cast<CgiRun *>(data)->log.emplace_back(message);
    }

    std::vector<std::string> strings;
    std::vector<char *> variables;
    FILE *in;
    FILE *out;
    std::vector<std::string> log;
};

std::vector<std::string> form_post(size_t length)
{
    return {"REQUEST_METHOD=POST", "SCRIPT_NAME=/cgi-bin/app", "QUERY_STRING=q=1",
            "CONTENT_TYPE=application/x-www-form-urlencoded", "CONTENT_LENGTH=" + std::to_string(length)};
}

TEST(Cgi, WritesTheResponse)
{
    CgiRun run(form_post(7), "a=1&b=2");
    EXPECT_EQ(run.answer({}), 200);
    EXPECT_EQ(run.response(),
              "Status: 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: seen=1; path=/cgi-bin/\r\n"
              "Content-Length: 7\r\n\r\n1, 1, 2");
    EXPECT_TRUE(run.log.empty());
}

// After the module the adapter takes the rest of the body off its input, by
// the length announced and not a byte further: all of it after a 413, which
// reads nothing, and what a module left unread.
TEST(Cgi, TakesTheUnreadRestOfTheBody)
{
    std::string body = "a=" + std::string(5000, 'x');
    struct Case {
        ModuleSettings module;
        int status;
    };
    const Case kCases[] = {
        {{1000, -1, nullptr}, 413},  // over post_max: the library reads nothing
        {{-1, 10, nullptr}, 200},    // the module reads ten bytes and stops
        {{-1, 0, nullptr}, 200},     // and none at all
        {{-1, -1, nullptr}, 200},    // the whole body is parsed
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.status);
        CgiRun run(form_post(body.size()), body + "bytes behind the body");
        EXPECT_EQ(run.answer(c.module), c.status);
        EXPECT_EQ(run.input_read(), static_cast<long>(body.size()));
    }
}

// A client that stops sending meets the deadline: the library answers 400,
// the adapter 408, and the upload's temporary file is gone.
TEST(Cgi, StalledClientGets408)
{
    TempDir uploads;
    std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n";
    std::string part = head + std::string(8000, 'y');
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    CgiRun run({"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=b", "CONTENT_LENGTH=100000"}, "");
    auto start = std::chrono::steady_clock::now();
    ModuleSettings module;
    module.temp_dir = uploads.path.c_str();
    EXPECT_EQ(run.answer(module, 1, fds[0]), 408);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(run.response().rfind("Status: 408 Request Timeout\r\n", 0), 0u);
    ASSERT_FALSE(run.log.empty());
    EXPECT_NE(run.log[0].find("timed out"), std::string::npos) << run.log[0];
    EXPECT_TRUE(uploads.files().empty());
    close(fds[0]);
    close(fds[1]);
}

// A body that ends early is the library's 400, not a timeout.
TEST(Cgi, BodyCutOffStays400)
{
    CgiRun run(form_post(100), "a=1");
    EXPECT_EQ(run.answer({}, 1), 400);
    EXPECT_EQ(run.response().rfind("Status: 400 Bad Request\r\n", 0), 0u);
}

TEST(Cgi, NotACgiRequest)
{
    CgiRun run({"PATH=/usr/bin"}, "");
    EXPECT_EQ(run.answer({}), 500);
    EXPECT_EQ(run.response(),
              "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 37\r\n\r\n"
              "no REQUEST_METHOD: not a CGI request\n");
    EXPECT_EQ(run.log, std::vector<std::string>{"no REQUEST_METHOD: not a CGI request"});
}

TEST(Cgi, OutputThatCannotBeWritten)
{
    CgiRun run(form_post(3), "a=1");
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    tolva_cgi_settings settings{};
    ModuleSettings module;
    EXPECT_EQ(tolva_cgi_answer(run.variables.data(), fileno(run.in), full, params_module, &module, &settings), -1);
    close(full);
}

}  // namespace
