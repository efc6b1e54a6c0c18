// The same results whatever locale the server process has set.  A Turkish
// locale is the sharpest test there is: its tolower turns 'I' into a dotless
// i, so a locale-following strcasecmp finds "MULTIPART" unlike "multipart".
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "test_support.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"

namespace
{

// Makes the locale in a directory of the test's own with localedef and
// switches the process to it; the process's locale comes back at the end.
class TurkishLocale : public testing::Test
{
protected:
    void SetUp() override
    {
        const std::string made = dir.path + "/tr_TR.ISO-8859-9";
        const std::string command = "localedef -i tr_TR -f ISO-8859-9 '" + made + "' >/dev/null 2>&1";
        int rc = std::system(command.c_str());
        if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0)
            GTEST_SKIP() << "localedef cannot make tr_TR.ISO-8859-9 (Debian's locales package has it)";
        setenv("LOCPATH", dir.path.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.ISO-8859-9"), nullptr);
        // The locale really folds 'I' apart from 'i', or the test proves nothing.
        // (tolower, since ASan replaces strcasecmp with an ASCII one.)
        ASSERT_NE(std::tolower('I'), 'i');
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        for (const auto &name : dir.files()) {
            const std::string inner = dir.path + "/" + name;
            std::system(("rm -rf '" + inner + "'").c_str());
        }
    }
    TempDir dir;
};

std::string param(TiberaRequest *req, const char *key)
{
    const char *value = TiberaRequest_param(req, key);
    return value ? value : "(null)";
}

}  // namespace

TEST_F(TurkishLocale, UpperCaseNamesStillMatch)
{
    {
        TestRequest t("POST", "/", {{"Content-Type", "APPLICATION/X-WWW-FORM-URLENCODED"}}, "a=1");
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(param(req, "a"), "1");
        EXPECT_EQ(req->status, 0);
    }
    {
        TestRequest t("POST", "/", {{"Content-Type", "MULTIPART/FORM-DATA; boundary=B"}},
                      "--B\r\nCONTENT-DISPOSITION: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n");
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(param(req, "a"), "1");
        EXPECT_EQ(req->status, 0);
    }
    {
        // The host's own comparisons: the transfer coding and an absolute target.
        TestRequest t("POST", "HTTP://example.test/x?q=1",
                      {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Transfer-Encoding", "IDENTITY"},
                       {"Content-Length", "3"}},
                      "a=1");
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_STREQ(t.r->uri, "/x");
        EXPECT_EQ(param(req, "a"), "1");
        EXPECT_EQ(req->status, 0);
    }
    {
        TestRequest t("GET", "/");
        EXPECT_STRNE(TiberaUtil_expires(t.p, const_cast<char *>("NOW"), 1), "NOW");
        TiberaCookie *c = TiberaCookie_new(t.r, "-name", "a", "-secure", "on", "-secure", "OFF", nullptr);
        EXPECT_EQ(c->secure, 0);
        EXPECT_TRUE(t.log.empty());
    }
}
