// The echo of the tolva command's servers: where its log lines go while it
// parses and after, what a client sees of them, and its document.
#include "echo_document.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "multipart_forms.h"
#include "temp_dir.h"
#include "test_support.h"

namespace
{

// remove() of a temporary file fails as a disk with errors fails it (the
// file goes all the same, so that nothing is left behind).
bool g_remove_fails = false;

}  // namespace

extern "C" int __real_remove(const char *path);
extern "C" int __wrap_remove(const char *path)
{
    if (!g_remove_fails) return __real_remove(path);
    __real_remove(path);
    errno = EIO;
    return -1;
}

namespace
{

std::string upload_body()
{
    return form({field("a", "1"), file("f", "x.txt", "hello")});
}

TestRequest::Headers upload_headers()
{
    return {{"Content-Type", "multipart/form-data; boundary=AaB03x"}};
}

// A line logged after the parse, when the pool goes and a temporary file
// cannot be removed, reaches the request's own log again, not the lines the
// echo took while it parsed (whose frame is long gone by then).
TEST(EchoDocument, LinesAfterTheParseGoWhereTheyWentBefore)
{
    TempDir dir;
    TestRequest t("POST", "/parse", upload_headers(), upload_body());
    EchoSettings settings;
    settings.temp_dir = dir.path.c_str();
    {
        EchoResult result = echo_request(t.r, settings);
        ASSERT_EQ(result.req->status, 0);
        EXPECT_TRUE(result.log.empty());
        ASSERT_EQ(dir.files().size(), 1u);
    }
    g_remove_fails = true;
    t.release();
    g_remove_fails = false;
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_NE(t.log[0].find("[libtolva] remove error on '" + dir.path + "/tolva"), std::string::npos) << t.log[0];
    EXPECT_NE(t.log[0].find("Input/output error"), std::string::npos) << t.log[0];
}

// A server's echo shows the client its log lines without the path of its
// temporary directory; tolva parse, whose user is the machine's, keeps it.
TEST(EchoDocument, AServersLinesHideTheTemporaryDirectory)
{
    for (bool hide : {true, false}) {
        SCOPED_TRACE(hide);
        TestRequest t("POST", "/parse", upload_headers(), upload_body());
        EchoSettings settings;
        const std::string missing = "/nonexistent-tolva-dir/below";
        settings.temp_dir = missing.c_str();
        settings.hide_temp_dir = hide;
        EchoResult result = echo_request(t.r, settings);
        EXPECT_EQ(result.req->status, 500);
        const std::string shown = hide ? "<temp-dir>" : missing;
        EXPECT_EQ(result.log, std::vector<std::string>{"[libtolva] could not create/open temp file in '" + shown +
                                                       "': No such file or directory"});
    }
}

// The document written through a sink is the document kept whole.
TEST(EchoDocument, TheSameDocumentWholeOrPassedOn)
{
    TestRequest t("POST", "/parse?q=%01", upload_headers(), upload_body());
    TempDir dir;
    EchoSettings settings;
    settings.temp_dir = dir.path.c_str();
    EchoResult result = echo_request(t.r, settings);
    JsonWriter whole;
    write_echo_document(whole, result);
    EXPECT_EQ(whole.text(),
              "{\"status\": 0, \"params\": [[\"q\", \"\\u0001\"], [\"a\", \"1\"], [\"f\", \"x.txt\"]], \"uploads\": "
              "[{\"name\": \"f\", \"filename\": \"x.txt\", \"size\": 5, \"sha256\": "
              "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\", \"headers\": "
              "[[\"Content-Disposition\", \"form-data; name=\\\"f\\\"; filename=\\\"x.txt\\\"\"], "
              "[\"Content-Type\", \"text/plain\"]]}], \"cookies\": [], \"log\": []}");
    std::string passed;
    JsonWriter json(
        [](void *data, const char *bytes, size_t length) {
            static_cast<std::string *>(data)->append(bytes, length);
            return true;
        },
        &passed);
    write_echo_document(json, result);
    EXPECT_TRUE(json.finish());
    EXPECT_EQ(passed, whole.text());
}

}  // namespace
