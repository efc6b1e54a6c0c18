// Expiry expressions and the two date forms, with the clock held still.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <limits>
#include <string>

#include "test_support.h"
#include "tolva/tibera_request.h"

namespace
{

// Sun, 09 Sep 2001 01:46:40 GMT.
constexpr time_t kPresent = 1000000000;
time_t fixed_now = kPresent;

class Expires : public ::testing::Test
{
protected:
    void SetUp() override { fixed_now = kPresent; }
    void TearDown() override { fixed_now = kPresent; }

    const char *expires(const char *in, int type = 1) { return TiberaUtil_expires(t.p, const_cast<char *>(in), type); }

    TestRequest t{"GET", "/"};
};

}  // namespace

extern "C" time_t __wrap_time(time_t *out)
{
    if (out) *out = fixed_now;
    return fixed_now;
}

TEST_F(Expires, WorkedTableInBothForms)
{
    struct Case {
        const char *in;
        const char *http;
        const char *cookie;
    };
    constexpr Case kCases[] = {
        {"now", "Sun, 09 Sep 2001 01:46:40 GMT", "Sun, 09-Sep-2001 01:46:40 GMT"},
        {"+30", "Sun, 09 Sep 2001 01:47:10 GMT", "Sun, 09-Sep-2001 01:47:10 GMT"},
        {"+30s", "Sun, 09 Sep 2001 01:47:10 GMT", "Sun, 09-Sep-2001 01:47:10 GMT"},
        {"+10m", "Sun, 09 Sep 2001 01:56:40 GMT", "Sun, 09-Sep-2001 01:56:40 GMT"},
        {"+3h", "Sun, 09 Sep 2001 04:46:40 GMT", "Sun, 09-Sep-2001 04:46:40 GMT"},
        {"+1d", "Mon, 10 Sep 2001 01:46:40 GMT", "Mon, 10-Sep-2001 01:46:40 GMT"},
        {"-1d", "Sat, 08 Sep 2001 01:46:40 GMT", "Sat, 08-Sep-2001 01:46:40 GMT"},
        {"+1M", "Tue, 09 Oct 2001 01:46:40 GMT", "Tue, 09-Oct-2001 01:46:40 GMT"},
        {"-1M", "Fri, 10 Aug 2001 01:46:40 GMT", "Fri, 10-Aug-2001 01:46:40 GMT"},
        {"+1y", "Mon, 09 Sep 2002 01:46:40 GMT", "Mon, 09-Sep-2002 01:46:40 GMT"},
        {"Thu, 01-Jan-2004 00:00:00 GMT", "Thu, 01-Jan-2004 00:00:00 GMT", "Thu, 01-Jan-2004 00:00:00 GMT"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(expires(c.in, 1), c.http);
        EXPECT_STREQ(expires(c.in, 2), c.cookie);
    }
}

TEST_F(Expires, ReadingOfTheExpression)
{
    struct Case {
        const char *in;
        const char *want;
    };
    constexpr Case kCases[] = {
        {"", ""},  // a copy, not null
        {"NOW", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"Now", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"now ", "now "},  // the whole text must be "now"
        {"now+1d", "now+1d"},
        {"3d", "3d"},
        {"tomorrow", "tomorrow"},
        {"+", "Sun, 09 Sep 2001 01:46:40 GMT"},  // no digits: a count of 0
        {"-", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"+1m", "Sun, 09 Sep 2001 01:47:40 GMT"},
        {"+1w", "Sun, 09 Sep 2001 01:46:41 GMT"},    // 'w' is no unit: one second
        {"+1D", "Sun, 09 Sep 2001 01:46:41 GMT"},    // units are told apart by case
        {"+1d2h", "Mon, 10 Sep 2001 01:46:40 GMT"},  // what follows the unit is ignored
        {"+ 1d", "Sun, 09 Sep 2001 01:46:40 GMT"},   // the blank is the unit
        {"+-1d", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"+007d", "Sun, 16 Sep 2001 01:46:40 GMT"},
        {"-1000000000s", "-1000000000s"},  // exactly the time 0 reads as no date
        {"-999999999s", "Thu, 01 Jan 1970 00:00:01 GMT"},
        {"-1000000001s", "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(expires(c.in), c.want);
    }
}

TEST_F(Expires, OnlyTypeOneHasBlanks)
{
    for (int type : {0, 2, 3, -1, INT_MAX}) {
        SCOPED_TRACE(type);
        EXPECT_STREQ(expires("now", type), "Sun, 09-Sep-2001 01:46:40 GMT");
    }
}

TEST_F(Expires, SmallFieldsHaveLeadingZeros)
{
    fixed_now = 978310861;  // Mon, 01 Jan 2001 01:01:01 GMT
    EXPECT_STREQ(expires("now"), "Mon, 01 Jan 2001 01:01:01 GMT");
    EXPECT_STREQ(expires("+1s", 2), "Mon, 01-Jan-2001 01:01:02 GMT");
}

TEST_F(Expires, NullGivesNull)
{
    EXPECT_EQ(expires(nullptr), nullptr);
    EXPECT_EQ(expires(nullptr, 2), nullptr);
}

TEST_F(Expires, CopiesAreFromThePool)
{
    char text[] = "Thu, 01-Jan-2004 00:00:00 GMT";
    char *got = TiberaUtil_expires(t.p, text, 1);
    EXPECT_NE(got, text);
    EXPECT_STREQ(got, text);
}

TEST_F(Expires, RequestFormIsTheHttpDate)
{
    TiberaRequest *req = TiberaRequest_new(t.r);
    EXPECT_STREQ(TiberaRequest_expires(req, const_cast<char *>("+1d")), "Mon, 10 Sep 2001 01:46:40 GMT");
    EXPECT_STREQ(TiberaRequest_expires(req, const_cast<char *>("soon")), "soon");
    EXPECT_EQ(TiberaRequest_expires(req, nullptr), nullptr);
}

// Where no date can be made, the text comes back as for no expression.
TEST_F(Expires, ExpressionsOutOfRangeComeBackUnchanged)
{
    const std::string digits255 = "+" + std::string(254, '0') + "1d";
    const std::string digits256 = "+" + std::string(255, '0') + "1d";
    const std::string digits5000 = "-" + std::string(5000, '9') + "s";
    struct Case {
        std::string in;
        const char *want;  // null: the text itself
    };
    const Case kCases[] = {
        {digits255, "Mon, 10 Sep 2001 01:46:40 GMT"},  // 255 digits still fit
        {digits256, nullptr},                          // one more does not
        {digits5000, nullptr},
        {"+2147483647s", "Fri, 27 Sep 2069 05:00:47 GMT"},  // the largest count
        {"+2147483648s", nullptr},                          // a count beyond int
        {"+99999999999999999999d", nullptr},                // beyond long long, too
        // Count times unit is reckoned in 64 bits, beyond int.
        {"+69y", "Sat, 23 Aug 2070 01:46:40 GMT"},
        {"-69y", "Mon, 26 Sep 1932 01:46:40 GMT"},
        {"+2147483647y", "Mon, 20 Feb 2146059843 01:46:40 GMT"},
        {"-2147483647y", "Sat, 29 Mar -2146055840 01:46:40 GMT"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_STREQ(expires(c.in.c_str()), c.want ? c.want : c.in.c_str());
        if (!c.want) {
            EXPECT_STREQ(expires(c.in.c_str(), 2), c.in.c_str());
        }
    }
}

TEST_F(Expires, TimesThatCannotBeBrokenDownComeBackUnchanged)
{
    if (sizeof(time_t) < 8) GTEST_SKIP() << "needs a 64-bit time_t";
    // The last second whose year gmtime can hold in tm_year (INT_MAX), so
    // that adding 1900 for the full year would overflow an int.
    constexpr long long kLastYearSecond = 67768036191676799LL;
    fixed_now = static_cast<time_t>(kLastYearSecond);
    EXPECT_STREQ(expires("now"), "now");
    fixed_now = static_cast<time_t>(kLastYearSecond + 1);  // gmtime fails
    EXPECT_STREQ(expires("now", 2), "now");
    fixed_now = std::numeric_limits<time_t>::max() - 10;
    EXPECT_STREQ(expires("+1y"), "+1y");  // the sum leaves time_t
    fixed_now = std::numeric_limits<time_t>::min() + 10;
    EXPECT_STREQ(expires("-1y"), "-1y");
    EXPECT_STREQ(expires("+5s"), "+5s");
}
