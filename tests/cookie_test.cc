// Cookie records, their attributes, "Set-Cookie" values and the parse of
// "Cookie" headers, with the clock held at midnight of 1 January 2004.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tolva/tibera_cookie.h"

// Pins the behaviour of cookie records from creation through attribute changes, text form and
// baking to parsing, mostly with tables of input and expected result. Each case builds its own
// TestRequest, makes a record on it with TiberaCookie_new, and then reads the record's fields, the
// request's header tables or its log. The helpers below copy library arrays and tables into
// standard containers, so one comparison covers content, order and count. The fixed clock stands
// in for time() when the linker wraps that symbol, which is why it needs an unmangled C name;
// relative expiry dates such as "+1d" have constant answers because of it.
extern "C" time_t __wrap_time(time_t *out)
{
    // 1970 to 2003 is 34 years with 8 leap days, so 34 * 365 + 8 = 12418 days, times 86400
    // seconds.
    constexpr time_t kNewYear2004 = 1072915200;
    // As with the standard time(), the caller may pass null and use the returned value alone.
    if (out) *out = kNewYear2004;
    return kNewYear2004;
}

namespace
{

// Lets literals go to parameters of type char *. The cast only removes const: a callee that wrote
// through the pointer would be changing a literal, which is undefined. Null passes through
// unchanged.
char *s(const char *text)
{
    return const_cast<char *>(text);
}

// Copies the values into strings so that they compare by text, not by pointer. A null element
// would be undefined behaviour in the string constructor, so this relies on null values not being
// stored.
std::vector<std::string> values_of(const TiberaCookie *c)
{
    std::vector<std::string> out;
    // The array keeps untyped storage and its element size apart. This cast holds only while
    // elt_size is the size of a char pointer, which the first CookieNew test asserts.
    auto **elts = reinterpret_cast<char **>(c->values->elts);
    for (int i = 0; i < c->values->nelts; ++i) out.emplace_back(elts[i]);
    return out;
}

using Parsed = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Flattens a jar into name and values pairs in jar order, so duplicates and order count in a
// comparison. Each name must be non-null, since it becomes a std::string; a cookie with no name
// text is expected as "".
Parsed contents(const TiberaCookieJar *jar)
{
    Parsed out;
    // The jar holds pointers to cookies, not the records themselves, hence the double indirection.
    auto **cookies = reinterpret_cast<TiberaCookie **>(jar->elts);
    for (int i = 0; i < jar->nelts; ++i) out.emplace_back(cookies[i]->name, values_of(cookies[i]));
    return out;
}

// Gathers every "Set-Cookie" entry in table order. A plain lookup gives one value, which could not
// show how many headers a bake had added.
std::vector<std::string> set_cookie_headers(const request_rec *r)
{
    std::vector<std::string> out;
    // The lambda captures nothing, so it can convert to a plain function pointer; the vector
    // travels through the void * argument instead. Returning 1 keeps the walk going to the next
    // entry.
    tb_table_do(
        [](void *rec, const char *, const char *val) {
            static_cast<std::vector<std::string> *>(rec)->emplace_back(val);
            return 1;
        },
        &out, r->err_headers_out, "Set-Cookie", nullptr);
    return out;
}

}  // namespace

/* ---------------------------------------------------------------------------
 * Record and attributes
 * ------------------------------------------------------------------------- */

TEST(CookieNew, DefaultsAndTheScriptsDirectory)
{
    // The last argument is the extra path after the script. "/cgi/app/extra/x" without "/extra/x"
    // leaves "/cgi/app", and cutting after its last '/' gives the default path "/cgi/".
    TestRequest t("GET", "/cgi/app/extra/x", {}, {}, "/extra/x");
    // A null in key position ends the argument list, so this call passes no pairs at all.
    TiberaCookie *c = TiberaCookie_new(t.r, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->r, t.r);
    EXPECT_EQ(c->name, nullptr);
    ASSERT_NE(c->values, nullptr);
    // A new record has an empty array, not a null one, so callers may loop over it without a
    // check.
    EXPECT_EQ(c->values->nelts, 0);
    EXPECT_EQ(c->values->elt_size, static_cast<int>(sizeof(char *)));
    EXPECT_EQ(c->domain, nullptr);
    EXPECT_EQ(c->expires, nullptr);
    EXPECT_EQ(c->secure, 0);
    EXPECT_STREQ(c->path, "/cgi/");
    EXPECT_TRUE(t.log.empty());
}

TEST(CookieNew, PairsInOrder)
{
    TestRequest t("GET", "/cgi/app");
    // The list is read in pairs and ends at a null key. The first of the two closing nulls is
    // therefore the value of the last "-value", which adds nothing, and the second one ends the
    // list.
    TiberaCookie *c =
        TiberaCookie_new(t.r, "-name", "first", "-value", "1", "-value", "2", "-name", "id", "-path", "/p/", "-domain",
                         "example.org", "-expires", "+1d", "-secure", "on", "-bogus", "x", "-value", nullptr, nullptr);
    EXPECT_STREQ(c->name, "id");  // a later pair overrides
    EXPECT_EQ(values_of(c), (std::vector<std::string>{"1", "2"}));
    EXPECT_STREQ(c->path, "/p/");
    EXPECT_STREQ(c->domain, "example.org");
    // One day is added to the fixed clock: 1 January 2004 was a Thursday, so the result is a
    // Friday.
    EXPECT_STREQ(c->expires, "Fri, 02-Jan-2004 00:00:00 GMT");
    EXPECT_EQ(c->secure, 1);
    ASSERT_EQ(t.log.size(), 1u);  // the unknown pair is logged and skipped
    EXPECT_EQ(t.log[0], "[libtolva] unknown cookie pair: `-bogus' => `x'");
}

// Two rules pick the attribute. A whole key such as "samesite" is matched in any case, with at
// most one leading '-'. Failing that, one '-' is skipped and the next character decides, in lower
// case only: "-samesite2" is not a whole key, so its 's' selects secure, and "-partition" falls to
// 'p' for path.
TEST(CookieAttr, KeysSelect)
{
    // Names the one field a key should change; kNone stands for a key that is refused and logged.
    enum Field { kNone, kDomain, kExpires, kName, kPath, kSecure, kValue, kMaxAge, kHttpOnly, kSameSite, kPartitioned };
    struct Case {
        const char *key;
        Field field;
    };
    constexpr Case kCases[] = {
        {"-domain", kDomain},
        {"domain", kDomain},
        {"d", kDomain},
        {"dx", kDomain},
        {"-d", kDomain},
        {"-expires", kExpires},
        {"e", kExpires},
        {"-name", kName},
        {"nickname", kName},
        {"-path", kPath},
        {"p", kPath},
        {"-secure", kSecure},
        {"s", kSecure},
        {"-value", kValue},
        {"values", kValue},
        // Upper case, an empty key, a lone '-', and '-' as the selecting letter.
        {"-Domain", kNone},
        {"Name", kNone},
        {"", kNone},
        {"-", kNone},
        {"--name", kNone},
        {"-x", kNone},
        {"x", kNone},
        // Whole keys, in any case, with or without one '-'.
        {"-httponly", kHttpOnly},
        {"httponly", kHttpOnly},
        {"-HttpOnly", kHttpOnly},
        {"HTTPONLY", kHttpOnly},
        {"-samesite", kSameSite},
        {"SameSite", kSameSite},
        {"-SAMESITE", kSameSite},
        {"-max-age", kMaxAge},
        {"Max-Age", kMaxAge},
        {"-MAX-AGE", kMaxAge},
        {"-partitioned", kPartitioned},
        {"Partitioned", kPartitioned},
        {"-PARTITIONED", kPartitioned},
        // Keys that only look like them keep the letter rule.
        {"-h", kNone},
        {"-http", kNone},
        {"--httponly", kNone},
        {"-httponly ", kNone},
        {"-sam", kSecure},
        {"-samesite2", kSecure},
        {"--samesite", kNone},
        {"samesite=Lax", kSecure},
        {"-max", kNone},
        {"-maxage", kNone},
        {"-max_age", kNone},
        {"-partition", kPath},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.key);
        // Each new attribute is given a value it takes; "V" for the rest.
        const char *val = c.field == kMaxAge ? "007" : c.field == kSameSite ? "lax" : "V";
        // This request gives the default path "/a/", which differs from "V", so a key that sets
        // the path can be told from one that leaves it.
        TestRequest t("GET", "/a/b");
        TiberaCookie *k = TiberaCookie_new(t.r, nullptr);
        char *got = TiberaCookie_attr(k, s(c.key), s(val));
        // All ten fields are checked for each key, so a key that set the right field and also
        // disturbed another would fail. EXPECT_STREQ takes null as equal only to null, so unset
        // and empty stay distinct.
        EXPECT_STREQ(k->domain, c.field == kDomain ? "V" : nullptr);
        EXPECT_STREQ(k->expires, c.field == kExpires ? "V" : nullptr);  // no expression: as given
        EXPECT_STREQ(k->name, c.field == kName ? "V" : nullptr);
        EXPECT_STREQ(k->path, c.field == kPath ? "V" : "/a/");
        // "V" is neither "off" nor "0", so it turns a flag on.
        EXPECT_EQ(k->secure, c.field == kSecure ? 1 : 0);
        EXPECT_EQ(values_of(k), c.field == kValue ? std::vector<std::string>{"V"} : std::vector<std::string>{});
        // "007" comes back as "7": the number is stored in its shortest form, not as it was typed.
        EXPECT_STREQ(k->max_age, c.field == kMaxAge ? "7" : nullptr);
        EXPECT_EQ(k->httponly, c.field == kHttpOnly ? 1 : 0);
        EXPECT_STREQ(k->samesite, c.field == kSameSite ? "Lax" : nullptr);
        EXPECT_EQ(k->partitioned, c.field == kPartitioned ? 1 : 0);
        // A refused key returns null and leaves exactly one log line, which quotes the key as
        // given, its '-' included.
        if (c.field == kNone) {
            EXPECT_EQ(got, nullptr);
            ASSERT_EQ(t.log.size(), 1u);
            EXPECT_EQ(t.log[0], std::string("[libtolva] unknown cookie pair: `") + c.key + "' => `V'");
        } else {
            EXPECT_TRUE(t.log.empty());
        }
    }
}

// The null value must be turned into empty text before it is formatted into the message.
TEST(CookieAttr, UnknownKeyWithoutValueLogsAnEmptyText)
{
    TestRequest t("GET", "/");
    TiberaCookie *c = TiberaCookie_new(t.r, nullptr);
    EXPECT_EQ(TiberaCookie_attr(c, s("-Domain"), nullptr), nullptr);
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.log[0], "[libtolva] unknown cookie pair: `-Domain' => `'");
}

// The calls build on each other, so their order matters: each expected result depends on what
// earlier calls stored in the same record.
TEST(CookieAttr, WhatEachReturns)
{
    TestRequest t("GET", "/a/b");
    TiberaCookie *c = TiberaCookie_new(t.r, nullptr);
    // Null means never set. Returning "0" here would confuse an absent max-age with one that
    // expires the cookie at once.
    EXPECT_EQ(TiberaCookie_attr(c, s("-max-age"), nullptr), nullptr);  // unset, which is not 0
    EXPECT_EQ(TiberaCookie_attr(c, s("-samesite"), nullptr), nullptr);
    // A flag has no unset state to report: off reads as "" and on reads as "on", whatever text was
    // used to set it.
    EXPECT_STREQ(TiberaCookie_attr(c, s("-httponly"), nullptr), "");
    // Domain, name and path give the value from before the call.
    EXPECT_EQ(TiberaCookie_attr(c, s("-domain"), s("one.org")), nullptr);
    EXPECT_STREQ(TiberaCookie_attr(c, s("-domain"), s("two.org")), "one.org");
    EXPECT_EQ(TiberaCookie_attr(c, s("-name"), s("a")), nullptr);
    EXPECT_STREQ(TiberaCookie_attr(c, s("-name"), s("b")), "a");
    // The path already had a value from the request, so the first set returns that default, where
    // domain and name returned null.
    EXPECT_STREQ(TiberaCookie_attr(c, s("-path"), s("/x/")), "/a/");
    // Expiry, max-age, samesite and the flags give the value after it.
    EXPECT_STREQ(TiberaCookie_attr(c, s("-expires"), s("+1d")), "Fri, 02-Jan-2004 00:00:00 GMT");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-secure"), s("yes")), "on");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-max-age"), s("0")), "0");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-samesite"), s("strict")), "Strict");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-httponly"), s("1")), "on");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-partitioned"), s("off")), "");
    // Values accumulate, so there is no single old or new one to give back; "-value" returns null
    // whether or not it stored something.
    EXPECT_EQ(TiberaCookie_attr(c, s("-value"), s("v")), nullptr);
    // With a null value nothing changes.
    EXPECT_STREQ(TiberaCookie_attr(c, s("-domain"), nullptr), "two.org");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-name"), nullptr), "b");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-path"), nullptr), "/x/");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-expires"), nullptr), "Fri, 02-Jan-2004 00:00:00 GMT");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-secure"), nullptr), "on");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-max-age"), nullptr), "0");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-samesite"), nullptr), "Strict");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-httponly"), nullptr), "on");
    EXPECT_STREQ(TiberaCookie_attr(c, s("-partitioned"), nullptr), "");
    EXPECT_EQ(TiberaCookie_attr(c, s("-value"), nullptr), nullptr);
    EXPECT_STREQ(c->domain, "two.org");
    EXPECT_STREQ(c->name, "b");
    EXPECT_EQ(c->secure, 1);
    EXPECT_EQ(values_of(c), std::vector<std::string>{"v"});
    // Reading an attribute with a null value is normal use and must not be logged as an error.
    EXPECT_TRUE(t.log.empty());
}

// The record must own its strings, because callers may reuse their buffers after the call.
TEST(CookieAttr, SetsCopies)
{
    TestRequest t("GET", "/");
    TiberaCookie *c = TiberaCookie_new(t.r, nullptr);
    char name[] = "id", domain[] = "d.org", path[] = "/p/", value[] = "v";
    TiberaCookie_attr(c, s("n"), name);
    TiberaCookie_attr(c, s("d"), domain);
    TiberaCookie_attr(c, s("p"), path);
    TiberaCookie_attr(c, s("v"), value);
    // Changes the first byte of each buffer. If the record had kept the pointers, the name would
    // now read "Xd" and not "id".
    name[0] = domain[0] = path[0] = value[0] = 'X';
    EXPECT_STREQ(c->name, "id");
    EXPECT_STREQ(c->domain, "d.org");
    EXPECT_STREQ(c->path, "/p/");
    EXPECT_EQ(values_of(c), std::vector<std::string>{"v"});
}

// Only "0" and "off" in any case turn a flag off. Everything else turns it on, including "", "no"
// and "false", and the match is exact: " 0" and "00" both mean on.
TEST(CookieAttr, Flags)
{
    struct Case {
        const char *val;
        int on;
    };
    constexpr Case kCases[] = {
        {"OFF", 0}, {"Off", 0}, {"off", 0}, {"0", 0}, {"no", 1}, {"false", 1}, {"00", 1}, {" 0", 1}, {"", 1}, {"on", 1},
    };
    constexpr const char *kKeys[] = {"-secure", "-httponly", "-partitioned"};
    for (const char *key : kKeys) {
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(key) + " " + c.val);
            TestRequest t("GET", "/");
            TiberaCookie *k = TiberaCookie_new(t.r, nullptr);
            // The letter after '-' is enough to tell the three keys apart. The field is then
            // preset to the opposite of the expected result, so a call that did nothing would
            // fail.
            int *field = key[1] == 's' ? &k->secure : key[1] == 'h' ? &k->httponly : &k->partitioned;
            *field = 1 - c.on;
            EXPECT_STREQ(TiberaCookie_attr(k, s(key), s(c.val)), c.on ? "on" : "");
            EXPECT_EQ(*field, c.on);
            // The other two flags start at 0, so the sum equals the expected flag only if both are
            // still 0.
            EXPECT_EQ(k->secure + k->httponly + k->partitioned, c.on);  // no other flag moved
        }
    }
}

// A value either attribute does not take is logged and leaves the one before.
TEST(CookieAttr, SameSiteAndMaxAgeValues)
{
    struct Case {
        const char *key, *val;
        const char *want;  // NULL: refused
    };
    // SameSite takes three words in any case and stores them in one fixed spelling; nothing is
    // trimmed. Max-Age takes an optional '-' and digits, drops leading zeros and must fit an int.
    // The limit is on the number and not its length: "0002147483647" has 13 digits yet is
    // accepted, while "2147483648" is one too many. A negative zero is refused.
    constexpr Case kCases[] = {
        {"-samesite", "Strict", "Strict"},
        {"-samesite", "lax", "Lax"},
        {"-samesite", "NONE", "None"},
        {"-samesite", "nOnE", "None"},
        {"-samesite", "", nullptr},
        {"-samesite", "Laxx", nullptr},
        {"-samesite", " Lax", nullptr},
        {"-samesite", "Lax ", nullptr},
        {"-samesite", "none;", nullptr},
        {"-samesite", "Secure", nullptr},
        {"-max-age", "0", "0"},
        {"-max-age", "3600", "3600"},
        {"-max-age", "-1", "-1"},
        {"-max-age", "007", "7"},
        {"-max-age", "00", "0"},
        {"-max-age", "-007", "-7"},
        {"-max-age", "2147483647", "2147483647"},
        {"-max-age", "-2147483648", "-2147483648"},
        {"-max-age", "0002147483647", "2147483647"},
        {"-max-age", "2147483648", nullptr},  // past the range of an int
        {"-max-age", "-2147483649", nullptr},
        {"-max-age", "99999999999999999999", nullptr},
        {"-max-age", "-0", nullptr},
        {"-max-age", "-00", nullptr},
        {"-max-age", "+5", nullptr},
        {"-max-age", " 5", nullptr},
        {"-max-age", "5 ", nullptr},
        {"-max-age", "5s", nullptr},
        {"-max-age", "", nullptr},
        {"-max-age", "-", nullptr},
        {"-max-age", "--5", nullptr},
        {"-max-age", "1e3", nullptr},
        {"-max-age", "0x10", nullptr},
        {"-max-age", "5.0", nullptr},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.val);
        // The second character is 's' for "-samesite" and 'm' for "-max-age", which tells which of
        // the two attributes the case is about.
        bool samesite = c.key[1] == 's';
        TestRequest t("GET", "/");
        // Both attributes start with a known value, so a refusal can be seen to keep the old one,
        // and a success to leave the other alone.
        TiberaCookie *k = TiberaCookie_new(t.r, "-samesite", "None", "-max-age", "60", nullptr);
        const char *before = samesite ? "None" : "60";
        // The return value is what the record holds after the call: the new text when accepted,
        // the earlier one when refused. A caller cannot tell a refusal from the return value being
        // non-null.
        EXPECT_STREQ(TiberaCookie_attr(k, s(c.key), s(c.val)), c.want ? c.want : before);
        EXPECT_STREQ(k->samesite, samesite && c.want ? c.want : "None");
        EXPECT_STREQ(k->max_age, !samesite && c.want ? c.want : "60");
        if (c.want) {
            EXPECT_TRUE(t.log.empty());
        } else {
            ASSERT_EQ(t.log.size(), 1u);
            EXPECT_EQ(t.log[0], std::string(samesite ? "[libtolva] unknown SameSite value: `"
                                                     : "[libtolva] invalid Max-Age value: `") +
                                    c.val + "'");
        }
    }
}

TEST(CookieAttr, ValuesAreAppended)
{
    TestRequest t("GET", "/");
    // Four pairs give three values. The null in value position neither ends the list nor adds
    // anything, the repeated "x" is kept, and "" counts as a value of its own.
    TiberaCookie *c = TiberaCookie_new(t.r, "-value", "x", "-value", nullptr, "-value", "x", "-value", "", nullptr);
    EXPECT_EQ(values_of(c), (std::vector<std::string>{"x", "x", ""}));
}

// Text that is not a relative expression is stored untouched, even if it is no date at all, and
// null reads the current value without changing it.
TEST(CookieExpires, RelativeDatesTextAndNull)
{
    TestRequest t("GET", "/");
    TiberaCookie *c = TiberaCookie_new(t.r, nullptr);
    EXPECT_EQ(TiberaCookie_expires(c, nullptr), nullptr);
    EXPECT_STREQ(TiberaCookie_expires(c, s("+1d")), "Fri, 02-Jan-2004 00:00:00 GMT");
    EXPECT_STREQ(TiberaCookie_expires(c, nullptr), "Fri, 02-Jan-2004 00:00:00 GMT");
    EXPECT_STREQ(TiberaCookie_expires(c, s("Thu, 01-Jan-2004 00:00:00 GMT")), "Thu, 01-Jan-2004 00:00:00 GMT");
    EXPECT_STREQ(TiberaCookie_expires(c, s("whenever")), "whenever");
    EXPECT_STREQ(c->expires, "whenever");
}

/* ---------------------------------------------------------------------------
 * Serialisation
 * ------------------------------------------------------------------------- */

TEST(CookieAsString, Shapes)
{
    struct Case {
        const char *what;
        const char *name;
        std::vector<const char *> values;
        const char *domain, *path, *expires;
        // Not limited to 0 and 1: one row stores 5, so the writer must test for non-zero and not
        // compare with 1.
        int secure;
        const char *want;
    };
    // A null name yields an empty string, while an empty name is still written out. '&' joins
    // values, so one inside a value becomes "%26", and '=' becomes "%3d": "a&b=c" turns into
    // "a%26b%3dc". Printable text in domain, path and expires is written as stored, with no
    // escaping, and empty or null attributes are left out.
    const Case kCases[] = {
        {"null name", nullptr, {"x"}, "d.org", "/", nullptr, 1, ""},
        {"empty name", "", {"x"}, nullptr, "/", nullptr, 0, "=x; path=/"},
        {"no values", "id", {}, nullptr, "/", nullptr, 0, "id=; path=/"},
        {"no attributes", "id", {"1"}, nullptr, nullptr, nullptr, 0, "id=1"},
        {"'&' and '='", "n", {"a&b=c"}, nullptr, nullptr, nullptr, 0, "n=a%26b%3dc"},
        {"empty first value", "n", {"", "x"}, nullptr, nullptr, nullptr, 0, "n=&x"},
        {"empty last value", "n", {"x", ""}, nullptr, nullptr, nullptr, 0, "n=x&"},
        {"empty attributes", "n", {"1"}, "", "", "", 0, "n=1"},
        {"attribute order",
         "n",
         {"1"},
         "d.org",
         "/p/",
         "never",
         5,
         "n=1; domain=d.org; path=/p/; expires=never; secure"},
        {"escaped name and value", "a b;c%", {"\"q\",\\"}, nullptr, nullptr, nullptr, 0, "a%20b%3Bc%25=%22q%22%2C%5C"},
        {"attributes as stored",
         "n",
         {},
         "a b;c",
         "/x y;z/%41",
         "Thu, 01-Jan-2004 00:00:00 GMT",
         0,
         "n=; domain=a b;c; path=/x y;z/%41; expires=Thu, 01-Jan-2004 00:00:00 GMT"},
        {"worked example",
         "prefs",
         {"lang=en", "tz"},
         nullptr,
         "/app/",
         "Thu, 01-Jan-2004 00:00:00 GMT",
         1,
         "prefs=lang%3den&tz; path=/app/; expires=Thu, 01-Jan-2004 00:00:00 GMT; secure"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        TestRequest t("GET", "/");
        TiberaCookie *k = TiberaCookie_new(t.r, nullptr);
        // The fields are written directly because TiberaCookie_attr could not produce these
        // states: a null value only reads, so it could not clear the default path, and it does not
        // store flag values such as 5.
        k->name = s(c.name);
        for (const char *v : c.values) TiberaCookie_attr(k, s("-value"), s(v));
        k->domain = s(c.domain);
        k->path = s(c.path);
        k->expires = s(c.expires);
        k->secure = c.secure;
        EXPECT_STREQ(TiberaCookie_as_string(k), c.want);
    }
}

TEST(CookieAsString, NewAttributesAfterTheOthers)
{
    using Pairs = std::vector<std::pair<const char *, const char *>>;
    struct Case {
        Pairs pairs;
        const char *want;
    };
    // The output order is fixed by the writer. The long rows set the attributes in another order,
    // with partitioned first, and still expect partitioned at the end.
    const Case kCases[] = {
        {{{"-max-age", "3600"}}, "n=1; path=/; max-age=3600"},
        {{{"-max-age", "0"}}, "n=1; path=/; max-age=0"},
        {{{"-max-age", "-1"}}, "n=1; path=/; max-age=-1"},
        {{{"-httponly", "on"}}, "n=1; path=/; httponly"},
        {{{"-samesite", "strict"}}, "n=1; path=/; samesite=Strict"},
        {{{"-samesite", "LAX"}}, "n=1; path=/; samesite=Lax"},
        {{{"-samesite", "none"}}, "n=1; path=/; samesite=None"},  // made secure at bake, not here
        {{{"-partitioned", "on"}}, "n=1; path=/; partitioned"},
        {{{"-partitioned", "on"}, {"-samesite", "Lax"}, {"-httponly", "on"}, {"-max-age", "60"}, {"-secure", "on"}},
         "n=1; path=/; secure; max-age=60; httponly; samesite=Lax; partitioned"},
        {{{"-partitioned", "1"},
          {"-samesite", "None"},
          {"-httponly", "1"},
          {"-max-age", "60"},
          {"-secure", "1"},
          {"-expires", "+1d"},
          {"-domain", "d.org"},
          {"-path", "/p/"}},
         "n=1; domain=d.org; path=/p/; expires=Fri, 02-Jan-2004 00:00:00 GMT; secure; max-age=60; httponly; "
         "samesite=None; partitioned"},
        // Flags turned off again and refused values write nothing.
        {{{"-httponly", "on"},
          {"-httponly", "off"},
          {"-partitioned", "on"},
          {"-partitioned", "0"},
          {"-samesite", "bogus"},
          {"-max-age", "soon"}},
         "n=1; path=/"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.want);
        TestRequest t("GET", "/");
        TiberaCookie *k = TiberaCookie_new(t.r, "-name", "n", "-value", "1", nullptr);
        // Pairs are applied in sequence, so a later "off" undoes an earlier "on" in the last row.
        for (const auto &pair : c.pairs) TiberaCookie_attr(k, s(pair.first), s(pair.second));
        EXPECT_STREQ(TiberaCookie_as_string(k), c.want);
    }
}

// No control character of an attribute reaches the header as such.
TEST(CookieAsString, ControlCharactersOfAttributesAreEscaped)
{
    TestRequest t("GET", "/");
    TiberaCookie *k = TiberaCookie_new(t.r, "-name", "n", "-domain", "a\r\nb", "-path", "/\x01\x1f\x7f\x80\xff/",
                                       "-expires", "x\ty", nullptr);
    // Bytes below 0x20 and 0x7f are escaped, while 0x80 and 0xff pass through unchanged. Escaping
    // happens as the text is written, so the stored fields keep their raw bytes.
    EXPECT_STREQ(TiberaCookie_as_string(k), "n=; domain=a%0D%0Ab; path=/%01%1F%7F\x80\xff/; expires=x%09y");
    EXPECT_STREQ(k->domain, "a\r\nb");  // the record keeps what was stored

    // Nor of a max-age or samesite that a module stored itself.
    TiberaCookie *direct = TiberaCookie_new(t.r, "-name", "n", "-path", "", nullptr);
    // These assignments bypass the checks in TiberaCookie_attr, which would have refused both
    // texts, so the writer has to escape these fields too. The empty path keeps that attribute out
    // of the result.
    direct->max_age = s("1\r\nX");
    direct->samesite = "Lax\n";
    EXPECT_STREQ(TiberaCookie_as_string(direct), "n=; max-age=1%0D%0AX; samesite=Lax%0A");
}

TEST(CookieAsString, CrLfInTheRequestPathCannotForgeAHeader)
{
    TestRequest t("GET", "/app%0d%0aSet-Cookie:%20admin=1/x");
    // Checks the precondition: the request's uri holds the decoded CR and LF. If it still held
    // "%0d%0a", the rest of the test would pass without proving anything.
    ASSERT_STREQ(t.r->uri, "/app\r\nSet-Cookie: admin=1/x");
    TiberaCookie *c = TiberaCookie_new(t.r, "-name", "id", "-value", "1", nullptr);
    TiberaCookie_bake(c);
    auto headers = set_cookie_headers(t.r);
    ASSERT_EQ(headers.size(), 1u);
    // The default path ends at the last '/', so "x" is dropped, and the line break survives only
    // as "%0D%0A" within a single header.
    EXPECT_EQ(headers[0], "id=1; path=/app%0D%0ASet-Cookie: admin=1/");
    EXPECT_EQ(headers[0].find_first_of("\r\n"), std::string::npos);
}

// A ';' of the client's path would end the default path's attribute, and
// what follows it would be read as attributes of the client's choosing.
TEST(CookieAsString, SemicolonInTheRequestPathCannotAddAnAttribute)
{
    TestRequest t("GET", "/a;domain=evil.example;max-age=0/x");
    TiberaCookie *c = TiberaCookie_new(t.r, "-name", "id", "-value", "1", nullptr);
    // The escape is already present in the new record, not added on writing. It has to happen here
    // because the writer leaves ';' alone in a path: a script may set one on purpose, as the
    // "attributes as stored" row shows.
    EXPECT_STREQ(c->path, "/a%3Bdomain=evil.example%3Bmax-age=0/");
    TiberaCookie_bake(c);
    EXPECT_EQ(set_cookie_headers(t.r), (std::vector<std::string>{"id=1; path=/a%3Bdomain=evil.example%3Bmax-age=0/"}));
}

// Baking appends and does not replace, so the same cookie baked twice gives two headers. A record
// with a null name still adds a header, with an empty value.
TEST(CookieBake, EveryCallAddsOneHeader)
{
    TestRequest t("GET", "/");
    TiberaCookie *c = TiberaCookie_new(t.r, "-name", "id", "-value", "1", nullptr);
    TiberaCookie *nameless = TiberaCookie_new(t.r, "-value", "1", nullptr);
    TiberaCookie_bake(c);
    TiberaCookie_bake(nameless);
    TiberaCookie_bake(c);
    EXPECT_EQ(set_cookie_headers(t.r), (std::vector<std::string>{"id=1; path=/", "", "id=1; path=/"}));
    // The cookies go to err_headers_out; this confirms that the ordinary table did not get a copy.
    EXPECT_EQ(tb_table_get(t.r->headers_out, "Set-Cookie"), nullptr);
}

// A browser drops a SameSite=None or partitioned cookie without secure, so
// the first bake logs it and sets the flag; later bakes are silent.
TEST(CookieBake, SecureAddedWhereABrowserNeedsIt)
{
    using Pairs = std::vector<std::pair<const char *, const char *>>;
    struct Case {
        Pairs pairs;
        const char *want;
        const char *log;  // NULL: none
    };
    // The message names the reasons that apply, joined by "and" when both do. Nothing is logged if
    // secure is already on, or if neither attribute calls for it. An empty name counts as a name
    // here, so that row is mended like the others.
    const Case kCases[] = {
        {{{"-samesite", "None"}},
         "n=1; path=/; secure; samesite=None",
         "[libtolva] cookie `n' with SameSite=None but not secure: sent with secure"},
        {{{"-partitioned", "on"}},
         "n=1; path=/; secure; partitioned",
         "[libtolva] cookie `n' with Partitioned but not secure: sent with secure"},
        {{{"-samesite", "none"}, {"-partitioned", "on"}},
         "n=1; path=/; secure; samesite=None; partitioned",
         "[libtolva] cookie `n' with SameSite=None and Partitioned but not secure: sent with secure"},
        {{{"-samesite", "None"}, {"-secure", "on"}}, "n=1; path=/; secure; samesite=None", nullptr},
        {{{"-samesite", "Lax"}, {"-partitioned", "off"}}, "n=1; path=/; samesite=Lax", nullptr},
        {{{"-name", ""}, {"-partitioned", "on"}},
         "=1; path=/; secure; partitioned",
         "[libtolva] cookie `' with Partitioned but not secure: sent with secure"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.want);
        TestRequest t("GET", "/");
        TiberaCookie *k = TiberaCookie_new(t.r, "-name", "n", "-value", "1", nullptr);
        for (const auto &pair : c.pairs) TiberaCookie_attr(k, s(pair.first), s(pair.second));
        TiberaCookie_bake(k);
        // The first bake leaves secure set in the record, so this one finds nothing to mend: same
        // header, no second log line.
        TiberaCookie_bake(k);
        EXPECT_EQ(set_cookie_headers(t.r), (std::vector<std::string>{c.want, c.want}));
        // Derives the expected flag from the header text, so the record and what was sent must
        // agree.
        EXPECT_EQ(k->secure, std::string(c.want).find("; secure") != std::string::npos ? 1 : 0);
        EXPECT_EQ(t.log, c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{});
    }

    // A cookie without a name sends nothing, so there is nothing to mend.
    TestRequest t("GET", "/");
    TiberaCookie *nameless = TiberaCookie_new(t.r, "-samesite", "None", "-partitioned", "on", nullptr);
    TiberaCookie_bake(nameless);
    EXPECT_EQ(set_cookie_headers(t.r), std::vector<std::string>{""});
    EXPECT_EQ(nameless->secure, 0);
    EXPECT_TRUE(t.log.empty());
}

/* ---------------------------------------------------------------------------
 * Parsing
 * ------------------------------------------------------------------------- */

TEST(CookieParse, Rules)
{
    struct Case {
        const char *in;
        Parsed want;
    };
    // A run of ';' counts as one cut, but "; ;" does not: after the first ';' and the space, the
    // next ';' ends an empty pair, which becomes a cookie named "" with one empty value. Extra '='
    // right after the first are skipped, so "a==1" gives "1", while later ones belong to the
    // value. An empty value is kept at the start or between two '&', but not after a final '&'.
    const Case kCases[] = {
        {"", {}},
        {"a=1; b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a=1;;;b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a=1; ;b=2", {{"a", {"1"}}, {"", {""}}, {"b", {"2"}}}},
        {"a", {{"a", {""}}}},
        {"a=", {{"a", {""}}}},
        {"a==1", {{"a", {"1"}}}},
        {"a=b=c", {{"a", {"b=c"}}}},
        {"a=1&2&&3", {{"a", {"1", "2", "", "3"}}}},
        {"a=1&", {{"a", {"1"}}}},
        {"a=&1", {{"a", {"", "1"}}}},
        {"a=1 ; b=2", {{"a", {"1 "}}, {"b", {"2"}}}},  // only white space after a ';' is skipped
        {"  a=1", {{"  a", {"1"}}}},
        {"a=1;\t\n\v\f\r b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a%3Db=x%26y", {{"a=b", {"x&y"}}}},  // split first, decoded after
        {"a%3bb=x%3By", {{"a;b", {"x;y"}}}},
        {"a=x+y", {{"a", {"x+y"}}}},
        {"a=%zz%4", {{"a", {"%zz%4"}}}},  // malformed escapes stay
        {"a=1, b=2", {{"a", {"1, b=2"}}}},
        {"$Version=1; a=1; $Path=/", {{"$Version", {"1"}}, {"a", {"1"}}, {"$Path", {"/"}}}},
        {"a=1; a=2", {{"a", {"1"}}, {"a", {"2"}}}},
        {"a=1;", {{"a", {"1"}}}},
        {"a=1;  ", {{"a", {"1"}}}},
        {";a=1", {{"", {""}}, {"a", {"1"}}}},
        {"=1", {{"", {"1"}}}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        TestRequest t("GET", "/");
        // Keeps a copy of the text to show afterwards that the parse did not write into its input.
        std::string before = c.in;
        TiberaCookieJar *jar = TiberaCookie_parse(t.r, c.in);
        ASSERT_NE(jar, nullptr);
        EXPECT_EQ(jar->elt_size, static_cast<int>(sizeof(TiberaCookie *)));
        EXPECT_EQ(contents(jar), c.want);
        EXPECT_EQ(before, c.in);
    }
}

namespace literal
{

// The parse in its plain form: a byte loop to each ';' that notes the first
// '=', the values cut at each '&', and every name and value unescaped.
Parsed parse(const char *data)
{
    Parsed out;
    // The cuts below write NUL bytes into the text and unescape it in place, so the work is done
    // on a private copy.
    std::string copy = data;
    char *at = &copy[0];
    while (*at) {
        char *pair = at, *end = pair, *value = nullptr;
        // Stops at the ';' or the end of the text, noting only the first '=' so that "a=b=c"
        // splits into "a" and "b=c".
        for (; *end && *end != ';'; ++end)
            if (*end == '=' && !value) value = end;
        // Cuts the pair off and moves on before anything is decoded. An escaped ';' or '=' is
        // still in its "%" form at this point and cannot be taken for a separator.
        if (*end) {
            *end = '\0';
            for (at = end + 1; *at == ';';) ++at;
        } else {
            at = end;
        }
        while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
        // Overwriting the '=' ends the name. Any '=' that follow directly are stepped over, so
        // "a==1" has the value "1".
        if (value) {
            *value++ = '\0';
            while (*value == '=') ++value;
        } else {
            // Without '=' the value points at the NUL that ends the pair, so it reads as empty.
            value = end;
        }
        tb_unescape_url(pair);
        std::vector<std::string> values;
        // The loop below does not run for an empty value, so the single "" is added here: "a" and
        // "a=" both yield one empty value.
        if (!*value) values.emplace_back();
        while (*value) {
            char *val = value;
            char *amp = std::strchr(val, '&');
            if (amp) {
                *amp = '\0';
                // For "1&" this lands on the closing NUL and the loop ends, which is why a final
                // '&' adds no empty value. For "2&&3" it lands on the second '&', and the next
                // turn yields "".
                value = amp + 1;
            } else {
                value = end;
            }
            // Decoding comes after the cut and after value has moved on, so a "%26" that becomes
            // '&' stays part of this value.
            tb_unescape_url(val);
            values.emplace_back(val);
        }
        out.emplace_back(pair, values);
    }
    return out;
}

}  // namespace literal

// Random headers of the bytes that matter to the cut: the same cookies and
// values as the plain form, in the same order.
TEST(CookieParse, MatchesThePlainForm)
{
    // The fixed seed makes each run draw the same headers, so a failure can be repeated.
    std::mt19937 draw(6);
    // '=' and ';' appear twice to be drawn twice as often. The '%', digit and letters can combine
    // into valid escapes such as "%2F" as well as broken ones.
    static const char kBytes[] = "ab==&;;% 2F\t";
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Every hundredth round, starting with round 0, uses a long text of 2000 to 9999 bytes;
        // the others use 0 to 39, where edge cases are dense.
        const size_t n = round % 100 == 0 ? 2000 + draw() % 8000 : draw() % 40;
        // sizeof counts the closing NUL, so one is taken off: a drawn NUL would cut the text short
        // for both parsers.
        for (size_t i = 0; i < n; ++i) text += kBytes[draw() % (sizeof kBytes - 1)];
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 200)));
        TestRequest t("GET", "/");
        ASSERT_EQ(contents(TiberaCookie_parse(t.r, text.c_str())), literal::parse(text.c_str()));
    }
}

// Every "Cookie" header counts, in order, as if joined by "; ": an HTTP/2
// front server may pass one header per cookie.
TEST(CookieParse, RequestHeaders)
{
    struct Case {
        const char *what;
        TestRequest::Headers headers;
        Parsed want;
    };
    // Plain joining would not give all of these results. "a=1", "" and "b=2" would join to "a=1; ;
    // b=2", which the rules above read as having an empty cookie in the middle, so empty headers
    // have to be left out. "a=1;" joined to "b=2" gives ";; ", a single cut.
    const Case kCases[] = {
        {"none", {{"X-Cookie", "a=1"}}, {}},
        {"one", {{"Cookie", "a=1; b=%41"}}, {{"a", {"1"}}, {"b", {"A"}}}},
        {"only an empty one", {{"Cookie", ""}}, {}},
        {"two, names in any case",
         {{"cookie", "a=1; b=%41"}, {"COOKIE", "c=3"}},
         {{"a", {"1"}}, {"b", {"A"}}, {"c", {"3"}}}},
        {"others between", {{"Cookie", "a=1"}, {"X", "y=2"}, {"Cookie", "b=2"}}, {{"a", {"1"}}, {"b", {"2"}}}},
        {"an empty one adds no cookie",
         {{"Cookie", "a=1"}, {"Cookie", ""}, {"Cookie", "b=2"}},
         {{"a", {"1"}}, {"b", {"2"}}}},
        {"first ends in ';'", {{"Cookie", "a=1;"}, {"Cookie", "b=2"}}, {{"a", {"1"}}, {"b", {"2"}}}},
        {"values do not run on", {{"Cookie", "a=1&2"}, {"Cookie", "a=3"}}, {{"a", {"1", "2"}}, {"a", {"3"}}}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        TestRequest t("GET", "/", c.headers);
        // A null text asks the parser to read the request's own headers.
        TiberaCookieJar *jar = TiberaCookie_parse(t.r, nullptr);
        ASSERT_NE(jar, nullptr);
        EXPECT_EQ(contents(jar), c.want);
    }

    // Two headers are needed here: if the parser joined them inside the request's table, the
    // lookup would no longer give "a=1".
    TestRequest t("GET", "/", {{"Cookie", "a=1"}, {"Cookie", "b=2"}});
    TiberaCookie_parse(t.r, nullptr);
    EXPECT_STREQ(tb_table_get(t.r->headers_in, "Cookie"), "a=1");  // the headers stay as they were
}

TEST(CookieParse, ParsedCookiesHaveTheDefaults)
{
    TestRequest t("GET", "/cgi/app/x", {}, {}, "/x");
    // Names starting with '$' get no special treatment. "$Path=/" becomes a cookie of its own and
    // does not change the path of "a", which keeps the script's directory.
    TiberaCookieJar *jar = TiberaCookie_parse(t.r, "$Version=1; a=1; $Path=/");
    ASSERT_EQ(jar->nelts, 3);
    TiberaCookie *a = reinterpret_cast<TiberaCookie **>(jar->elts)[1];
    EXPECT_STREQ(a->path, "/cgi/");
    EXPECT_EQ(a->domain, nullptr);
    EXPECT_EQ(a->expires, nullptr);
    EXPECT_EQ(a->secure, 0);
    EXPECT_EQ(a->r, t.r);
    EXPECT_STREQ(TiberaCookie_as_string(a), "a=1; path=/cgi/");
    EXPECT_TRUE(t.log.empty());
}

// Whatever bytes a name or value holds, its header value parses back to it.
TEST(CookieRoundTrip, EveryByteValue)
{
    std::string all;
    // Starts at 1 because names and values are C strings, which a zero byte would end.
    for (int b = 1; b <= 255; ++b) all += static_cast<char>(b);
    const std::string reversed(all.rbegin(), all.rend());
    TestRequest t("GET", "/");
    // The empty value sits between others because a trailing one would be lost in the parse. ";
    // =&%" packs the separators and the escape character side by side.
    TiberaCookie *c =
        TiberaCookie_new(t.r, "-name", all.c_str(), "-value", all.c_str(), "-value", "", "-value", reversed.c_str(),
                         "-value", "; =&%", "-domain", "d.org", "-expires", "+1d", "-secure", "on", nullptr);
    std::string header = TiberaCookie_as_string(c);
    EXPECT_EQ(header.find_first_of(std::string("\r\n\0", 3)), std::string::npos);

    TiberaCookieJar *jar = TiberaCookie_parse(t.r, header.c_str());
    // Stops the test before element 0 is read from an empty jar.
    ASSERT_GE(jar->nelts, 1);
    TiberaCookie *back = reinterpret_cast<TiberaCookie **>(jar->elts)[0];
    EXPECT_EQ(std::string(back->name), all);
    EXPECT_EQ(values_of(back), (std::vector<std::string>{all, "", reversed, "; =&%"}));
    // The attributes follow as cookies of their own.
    Parsed parsed = contents(jar);
    // To the parser the attributes look like further pairs after the first cookie. "secure" has no
    // '=', so it comes back with one empty value, and the comma and spaces of the date split
    // nothing.
    Parsed rest(parsed.begin() + 1, parsed.end());
    EXPECT_EQ(
        rest,
        (Parsed{
            {"domain", {"d.org"}}, {"path", {"/"}}, {"expires", {"Fri, 02-Jan-2004 00:00:00 GMT"}}, {"secure", {""}}}));
}

// What a browser sends back of a baked cookie is its name=value part, in a
// "Cookie" header of its own or with others; it parses back to the cookie.
TEST(CookieRoundTrip, BakedCookiesComeBack)
{
    TestRequest t("GET", "/");
    TiberaCookie *session =
        TiberaCookie_new(t.r, "-name", "id; x", "-value", "a=b&c", "-value", "", "-value", "z", "-max-age", "3600",
                         "-httponly", "on", "-samesite", "None", "-partitioned", "on", nullptr);
    TiberaCookie *prefs = TiberaCookie_new(t.r, "-name", "prefs", "-value", "lang=en", "-samesite", "Lax", nullptr);
    TiberaCookie_bake(session);
    TiberaCookie_bake(prefs);
    auto headers = set_cookie_headers(t.r);
    ASSERT_EQ(headers.size(), 2u);
    // The first ';' is a reliable end of the name=value part because a ';' in the name is written
    // as "%3B". Both cookies have a path, so there is a ';' to find.
    std::string first = headers[0].substr(0, headers[0].find(';'));
    std::string second = headers[1].substr(0, headers[1].find(';'));
    // The middle value is empty, hence "&&", while the '&' within the first value is "%26", so the
    // three values stay distinguishable.
    EXPECT_EQ(first, "id%3B%20x=a%3db%26c&&z");

    TestRequest back("GET", "/", {{"Cookie", first}, {"Cookie", second}});
    EXPECT_EQ(contents(TiberaCookie_parse(back.r, nullptr)),
              (Parsed{{"id; x", {"a=b&c", "", "z"}}, {"prefs", {"lang=en"}}}));
    // The same cookies in one header must give the same jar as two separate headers.
    TestRequest joined("GET", "/", {{"Cookie", first + "; " + second}});
    EXPECT_EQ(contents(TiberaCookie_parse(joined.r, nullptr)), contents(TiberaCookie_parse(back.r, nullptr)));
}
