// The request record, url-encoded parameters, the parse and its lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tolva/tibera_request.h"

namespace
{

Pairs parms_of(const TiberaRequest *req)
{
    // The pairs are read straight from the record's table, so the tests see entries in table
    // order, duplicates included, without going through a lookup that could start a parse.
    return table_pairs(req->parms);
}

std::vector<std::string> values_of(array_header *a)
{
    std::vector<std::string> out;
    // The elements are char pointers stored behind a plain byte pointer, hence the cast. Each one
    // is copied into a std::string, so a null entry is not allowed here, while an empty string is.
    for (int i = 0; i < a->nelts; ++i) out.emplace_back(reinterpret_cast<const char **>(a->elts)[i]);
    return out;
}

// Shared by many tests and left constant. A test that needs a further header copies it first, as
// the body limit test does for Content-Length.
const TestRequest::Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

TEST(RequestRecord, Defaults)
{
    TestRequest t("GET", "/");
    TiberaRequest *req = TiberaRequest_new(t.r);
    // A post_max of -1 stands for no limit: the body limit test reads a 10 byte body under it with
    // result 0.
    EXPECT_EQ(req->post_max, -1);
    EXPECT_EQ(req->disable_uploads, 0);
    EXPECT_EQ(req->upload_hook, nullptr);
    EXPECT_EQ(req->hook_data, nullptr);
    EXPECT_EQ(req->temp_dir, nullptr);
    EXPECT_EQ(req->upload, nullptr);
    EXPECT_EQ(req->status, 0);
    EXPECT_EQ(req->parsed, 0);
    EXPECT_EQ(req->r, t.r);
    // Creating the record parses nothing. The table exists but stays empty until a parse or a
    // first lookup.
    EXPECT_TRUE(parms_of(req).empty());
}

TEST(RequestRecord, ScriptNameAndPath)
{
    struct Case {
        const char *uri, *path_info, *name, *path;
    };
    // The name is the uri without its trailing path_info, and the path is the name up to and
    // including its last slash. For "/cgi/app/extra/x" the 8 bytes of "/extra/x" come off the 16
    // byte uri, which leaves "/cgi/app" and then "/cgi/".
    constexpr Case kCases[] = {
        {"/cgi/app/extra/x", "/extra/x", "/cgi/app", "/cgi/"},
        {"/cgi/app", "", "/cgi/app", "/cgi/"},
        {"/cgi/app", nullptr, "/cgi/app", "/cgi/"},
        {"/", nullptr, "/", "/"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.uri);
        TestRequest t("GET", c.uri, {}, {}, c.path_info);
        TiberaRequest req{};  // only r set, as a cookie does on its own stack
        req.r = t.r;
        char *name = TiberaRequest_script_name(&req);
        EXPECT_STREQ(name, c.name);
        // Null and empty path_info are treated alike, as there is nothing to take off the end. The
        // check compares addresses, not text.
        if (!c.path_info || !*c.path_info) {
            EXPECT_EQ(name, t.r->uri);  // the uri itself, not a copy
        }
        EXPECT_STREQ(TiberaRequest_script_path(&req), c.path);
    }
}

TEST(UrlEncoded, Splitting)
{
    struct Case {
        const char *text;
        Pairs want;
    };
    // A run of one separator counts once, but a run of mixed separators does not. In "a=1&;b=2"
    // the '&' ends the first word, the rest ";b=2" holds no '&', and its ';' at offset 0 yields an
    // empty word before "b=2". A leading separator therefore gives an empty pair, while a trailing
    // one gives nothing because no text follows it.
    const Case kCases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2&c=3", {{"a", "1;b=2"}, {"c", "3"}}},  // an '&' anywhere wins over a nearer ';'
        {"a=1&&&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&;b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"&a=1", {{"", ""}, {"a", "1"}}},
        {"a=1&", {{"a", "1"}}},
        {"", {}},
        {"a", {{"a", ""}}},
        {"=x", {{"", "x"}}},
        {"a==b", {{"a", "b"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c%20d%2B", {{"a b", "c d+"}}},
        {"a=%zz&b=100%", {{"a", "%zz"}, {"b", "100%"}}},     // malformed escapes stay
        {"x=1&x=2;y", {{"x", "1"}, {"x", "2"}, {"y", ""}}},  // no '&' left: ';' splits
        {"x=1;;y=2", {{"x", "1"}, {"y", "2"}}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        // The text travels as the query string of a GET, so the result depends on the split alone
        // and not on any reading of a body.
        TestRequest t("GET", (std::string("/?") + c.text).c_str());
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(TiberaRequest___parse(req), 0);
        EXPECT_EQ(parms_of(req), c.want);
    }
}

TEST(UrlEncoded, BodyWithNulIsSplitUpToIt)
{
    // The explicit length of 12 covers 7 bytes before the NUL, the NUL itself and 4 after it.
    // Without it the string would end at the NUL and "&c=3" would not be in the body at all.
    TestRequest t("POST", "/", kForm, std::string("a=1&b=2\0&c=3", 12));
    TiberaRequest *req = TiberaRequest_new(t.r);
    EXPECT_EQ(TiberaRequest_parse_urlencoded(req), 0);
    EXPECT_EQ(parms_of(req), (Pairs{{"a", "1"}, {"b", "2"}}));
}

TEST(UrlEncoded, BodyLimitAndLengths)
{
    // The declared length is kept apart from the body so that the two can disagree in either
    // direction.
    struct Case {
        const char *length;
        std::string body;
        int post_max;
        int result;
        Pairs want;
    };
    // The limit is inclusive: a declared length of 10 passes with post_max 10 and gives 413 with
    // 9. Zero and -1 both switch the limit off. In the surplus row the text has 12 bytes, but only
    // the first 10 belong to the request, so "&b" adds no parameter.
    const Case kCases[] = {
        {"10", "a=12345678", 10, 0, {{"a", "12345678"}}},
        {"10", "a=12345678", 9, 413, {}},
        {"10", "a=12345678", 0, 0, {{"a", "12345678"}}},
        {"10", "a=12345678", -1, 0, {{"a", "12345678"}}},
        {"10", "a=12345678&b", -1, 0, {{"a", "12345678"}}},  // surplus dropped
        // A body cut off by the client is not split: its last value may be cut.
        {"10", "a=123", -1, 400, {}},
        // A false length costs nothing: the buffer grows with what arrives.
        {"100000000000", "a=1&b=2345", -1, 400, {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.length) + " " + c.body);
        TestRequest::Headers headers = kForm;
        headers.emplace_back("Content-Length", c.length);
        TestRequest t("POST", "/", headers, c.body);
        TiberaRequest *req = TiberaRequest_new(t.r);
        req->post_max = c.post_max;
        EXPECT_EQ(TiberaRequest_parse_urlencoded(req), c.result);
        EXPECT_EQ(parms_of(req), c.want);
        if (c.result == 413) {
            // ASSERT rather than EXPECT, since the next line indexes the log and must not run when
            // it is empty.
            ASSERT_EQ(t.log.size(), 1u);
            EXPECT_EQ(t.log[0], "[libtolva] entity too large (10, max=9)");
            // The refusal rests on the declared length alone, before any byte of the body is taken
            // from the host.
            EXPECT_EQ(t.delivered, 0u);
        }
        if (c.result == 400) {
            ASSERT_EQ(t.log.size(), 2u);  // the host's reason, then the library's line
            EXPECT_EQ(t.log[1], "[libtolva] request body incomplete");
        }
    }
}

TEST(UrlEncoded, TooLargeMessageGivesLengthsBeyond32Bits)
{
    TestRequest t("POST", "/",
                  {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "5000000000"}});
    TiberaRequest *req = TiberaRequest_new(t.r);
    // 5000000000 cut to 32 bits would be 705032704, which is still over 1000. The result would be
    // 413 either way, so only the logged number shows that the full length was kept.
    req->post_max = 1000;
    EXPECT_EQ(TiberaRequest_parse_urlencoded(req), 413);
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.log[0], "[libtolva] entity too large (5000000000, max=1000)");
}

TEST(UrlEncoded, TypeAndMethodChecks)
{
    struct Case {
        const char *method;
        const char *type;  // nullptr: no header
        int result;
        size_t entries;
    };
    // A result of 0 with no entries means the method is not POST and the body is ignored, whatever
    // its type. A result of -1 means a POST whose type is not the url-encoded one. The type is
    // compared without regard to case, and parameters after a ';' do not matter, but a shortened
    // type does not match.
    constexpr Case kCases[] = {
        {"GET", "application/x-www-form-urlencoded", 0, 0},
        {"PUT", "application/x-www-form-urlencoded", 0, 0},
        {"POST", "multipart/form-data; boundary=x", -1, 0},
        {"POST", nullptr, -1, 0},
        {"POST", "application/x-www-form-urlencode", -1, 0},  // shorter than the type
        {"POST", "APPLICATION/X-WWW-FORM-URLENCODED", 0, 1},
        {"POST", "application/x-www-form-urlencoded; charset=utf-8", 0, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.type ? c.type : "(none)"));
        TestRequest::Headers headers;
        if (c.type) headers.emplace_back("Content-Type", c.type);
        TestRequest t(c.method, "/", headers, "a=1");
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(TiberaRequest_parse_urlencoded(req), c.result);
        EXPECT_EQ(parms_of(req).size(), c.entries);
    }
}

TEST(UrlEncoded, PostWithoutBodyAddsNothing)
{
    TestRequest t("POST", "/", kForm);
    TiberaRequest *req = TiberaRequest_new(t.r);
    EXPECT_EQ(TiberaRequest_parse_urlencoded(req), 0);
    EXPECT_TRUE(parms_of(req).empty());
}

TEST(UrlEncoded, ChunkedAndInvalidLengthAreRefused)
{
    struct Case {
        TestRequest::Headers headers;
        int result;
    };
    // A chunked body has no length to check beforehand and gives 411. A negative length gives 400.
    const Case kCases[] = {
        {{{"Content-Type", "application/x-www-form-urlencoded"}, {"Transfer-Encoding", "chunked"}}, 411},
        {{{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "-5"}}, 400},
    };
    for (const auto &c : kCases) {
        TestRequest t("POST", "/?q=1", c.headers, "a=1");
        TiberaRequest *req = TiberaRequest_new(t.r);
        // The first lookup runs the parse. The query string enters the table before the body is
        // looked at, so "q" is answered although the body is refused, and the lookup stores the
        // failure in status.
        EXPECT_EQ(TiberaRequest_param(req, "q"), std::string("1"));
        EXPECT_EQ(req->status, c.result);
        EXPECT_EQ(TiberaRequest_param(req, "a"), nullptr);
    }
}

TEST(UrlEncoded, ManySemicolonWordsAreSplitWhole)
{
    // Without an '&' anywhere, ';' separates every word.
    std::string body;
    // This makes 2000000 bytes. A split that searched the whole rest for '&' again at each word
    // would scan about a megabyte per word on average, so the search has to remember that none is
    // left.
    for (int i = 0; i < 500000; ++i) body += "a=1;";
    TestRequest t("POST", "/", kForm, body);
    TiberaRequest *req = TiberaRequest_new(t.r);
    EXPECT_EQ(TiberaRequest_parse_urlencoded(req), 0);
    // The lookup follows a direct call of the body parser and must not add the words a second
    // time, or the count would pass 500000.
    array_header *values = TiberaRequest_params(req, "a");
    EXPECT_EQ(values->nelts, 500000);
}

TEST(Parse, Dispatch)
{
    struct Case {
        const char *method, *target, *type, *body;
        int result;
        Pairs want;
        const char *log;
    };
    // The query string is parsed for every method, the body only for POST. An unknown type gives
    // 500 but keeps the query parameters already added, and a missing type is logged as an empty
    // one.
    const Case kCases[] = {
        {"GET", "/?a=1&b=2", nullptr, "", 0, {{"a", "1"}, {"b", "2"}}, nullptr},
        {"GET", "/", nullptr, "", 0, {}, nullptr},
        {"POST", "/?a=1", "application/x-www-form-urlencoded", "b=2", 0, {{"a", "1"}, {"b", "2"}}, nullptr},
        {"POST", "/?a=1", "text/plain", "b=2", 500, {{"a", "1"}}, "[libtolva] unknown content-type: `text/plain'"},
        {"POST", "/?a=1", nullptr, "b=2", 500, {{"a", "1"}}, "[libtolva] unknown content-type: `'"},
        {"POST", "/", "application/json", "{}", 500, {}, "[libtolva] unknown content-type: `application/json'"},
        {"PUT", "/?a=1", "application/x-www-form-urlencoded", "b=2", 0, {{"a", "1"}}, nullptr},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + (c.type ? c.type : "(none)"));
        TestRequest::Headers headers;
        // The name is spelled with a small 't' here, so the url-encoded row succeeds only if the
        // header is found without regard to case.
        if (c.type) headers.emplace_back("Content-type", c.type);
        TestRequest t(c.method, c.target, headers, c.body);
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(TiberaRequest___parse(req), c.result);
        // The flag is set after a failure as well, which is what keeps later lookups from trying
        // again.
        EXPECT_EQ(req->parsed, 1);
        EXPECT_EQ(req->status, 0);  // the parse itself does not store its result
        EXPECT_EQ(parms_of(req), c.want);
        if (c.log) {
            ASSERT_EQ(t.log.size(), 1u);
            EXPECT_EQ(t.log[0], c.log);
        } else {
            EXPECT_TRUE(t.log.empty());
        }
        if (c.result == 500) {
            EXPECT_EQ(t.delivered, 0u);  // the body is left unread
        }
    }
}

TEST(Parse, MultipartTypeGoesToTheMultipartParser)
{
    // The media type is in mixed case to show that the dispatch ignores case for multipart too.
    TestRequest t("POST", "/", {{"Content-Type", "Multipart/Form-Data; boundary=xyz"}},
                  "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--\r\n");
    TiberaRequest *req = TiberaRequest_new(t.r);
    EXPECT_EQ(TiberaRequest___parse(req), 0);
    EXPECT_EQ(parms_of(req), (Pairs{{"a", "1"}}));
    EXPECT_TRUE(t.log.empty());
}

TEST(Parse, SecondCallAppendsAgain)
{
    TestRequest t("GET", "/?a=1");
    TiberaRequest *req = TiberaRequest_new(t.r);
    // The parse itself does not look at the parsed flag. Code that calls it directly must do so
    // once, or go through the lookups, which do check.
    TiberaRequest___parse(req);
    TiberaRequest___parse(req);
    EXPECT_EQ(parms_of(req), (Pairs{{"a", "1"}, {"a", "1"}}));
}

TEST(Access, Lookups)
{
    TestRequest t("GET", "/?a=1&Name=x&a=2&name=y&NAME=z&b=&c=3");
    TiberaRequest *req = TiberaRequest_new(t.r);
    // This first lookup triggers the parse; the ones below reuse its table. Names match without
    // regard to case, so "name" collects the values of "Name", "name" and "NAME" in the order of
    // the query string.
    EXPECT_STREQ(TiberaRequest_param(req, "a"), "1");
    EXPECT_EQ(values_of(TiberaRequest_params(req, "a")), (std::vector<std::string>{"1", "2"}));
    EXPECT_STREQ(TiberaRequest_params_as_string(req, "a"), "1, 2");
    EXPECT_STREQ(TiberaRequest_params_as_string(req, "name"), "x, y, z");
    EXPECT_STREQ(TiberaRequest_param(req, "NAME"), "x");
    EXPECT_STREQ(TiberaRequest_params_as_string(req, "c"), "3");
    // A parameter present with an empty value gives "", while a missing one gives null. Callers
    // can tell the two apart only by checking for null.
    EXPECT_STREQ(TiberaRequest_params_as_string(req, "b"), "");
    EXPECT_EQ(TiberaRequest_param(req, "missing"), nullptr);
    EXPECT_EQ(TiberaRequest_params(req, "missing")->nelts, 0);
    EXPECT_EQ(TiberaRequest_params_as_string(req, "missing"), nullptr);
    // A null name selects every value, in table order and with the empty one included.
    EXPECT_EQ(values_of(TiberaRequest_params(req, nullptr)),
              (std::vector<std::string>{"1", "x", "2", "y", "z", "", "3"}));
    // Values point at the table's own strings.
    EXPECT_EQ(reinterpret_cast<const char **>(TiberaRequest_params(req, "c")->elts)[0], TiberaRequest_param(req, "c"));
    // Parsed once: the query string was not added again.
    EXPECT_EQ(TiberaRequest_params(req, "a")->nelts, 2);
}

TEST(Access, FailedParseStillAnswersTheQueryStringAndIsNotRetried)
{
    // The body is 10 bytes, over the limit of 5 set below, while the query string is well formed.
    TestRequest t("POST", "/?q=1", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=12345678");
    TiberaRequest *req = TiberaRequest_new(t.r);
    req->post_max = 5;
    EXPECT_STREQ(TiberaRequest_param(req, "q"), "1");
    EXPECT_EQ(req->status, 413);
    EXPECT_EQ(req->parsed, 1);
    req->post_max = -1;  // too late: the settings are read during the parse only
    EXPECT_EQ(TiberaRequest_param(req, "a"), nullptr);
    EXPECT_EQ(TiberaRequest_params(req, "q")->nelts, 1);
    // A single line in the log shows that the later lookups did not run into the limit again.
    EXPECT_EQ(t.log.size(), 1u);
}

}  // namespace

// The limits on fields count the words of a url-encoded body, not those of
// the query string.
TEST(UrlEncoded, LimitsOnFields)
{
    struct Case {
        int max_fields;
        int max_field_size;
        int result;
        Pairs want;
        const char *says;
    };
    // With max_fields 2, "a" and "b" are added and the third word gives 413. With max_field_size
    // 2, the value "22" just fits and "333" does not. Fields added before the failure stay in the
    // table. The first row ends with five pairs under a limit of 3, since the two "q" of the query
    // string are not counted. Zero and negative values mean no limit.
    const Case kCases[] = {
        {3, 3, 0, {{"q", "1"}, {"q", "2"}, {"a", "1"}, {"b", "22"}, {"c", "333"}}, nullptr},
        {2, 0, 413, {{"q", "1"}, {"q", "2"}, {"a", "1"}, {"b", "22"}}, "[libtolva] request over max_fields (2)"},
        {0, 2, 413, {{"q", "1"}, {"q", "2"}, {"a", "1"}, {"b", "22"}}, "[libtolva] request over max_field_size (2)"},
        {-1, -1, 0, {{"q", "1"}, {"q", "2"}, {"a", "1"}, {"b", "22"}, {"c", "333"}}, nullptr},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.max_fields << " " << c.max_field_size);
        // The size is that of the decoded value: "%33%33%33" is 3 bytes.
        TestRequest t("POST", "/?q=1&q=2", kForm, "a=1&b=22&c=%33%33%33");
        TiberaRequest *req = TiberaRequest_new(t.r);
        req->max_fields = c.max_fields;
        req->max_field_size = c.max_field_size;
        EXPECT_EQ(TiberaRequest___parse(req), c.result);
        EXPECT_EQ(parms_of(req), c.want);
        // The whole log is compared, so an extra line fails as well as a missing one.
        EXPECT_EQ(t.log, c.says ? std::vector<std::string>{c.says} : std::vector<std::string>{});
    }
}

/* ---------------------------------------------------------------------------
 * The split in place against its short, literal form
 * ------------------------------------------------------------------------- */

namespace literal
{

// The split as first written: each word a new string, cut at '&' while one
// is left in the rest, then at ';', split at its first '=', '+' made blanks
// and then unescaped, and added to the table.
Pairs split(pool *p, const char *data)
{
    table *t = tb_make_table(p, 10);
    const char *at = data;
    const char dlms[] = {'&', ';', '\0'};
    // The index only moves forward. Once no '&' is left in the rest, none can turn up later, so
    // the search goes on with ';' alone, and after that with no separator.
    int first = 0;
    while (*at) {
        char *word = nullptr;
        for (; dlms[first]; ++first) {
            const char *pos = std::strchr(at, dlms[first]);
            if (!pos) continue;
            // The length is 0 when the separator stands first in the rest, which yields an empty
            // word and so a pair of empty strings.
            word = tb_pstrndup(p, at, static_cast<size_t>(pos - at));
            while (*pos == dlms[first]) ++pos;
            at = pos;
            break;
        }
        if (!word) {
            // No separator is left, so the rest is the last word, and moving to its terminating
            // NUL ends the outer loop.
            word = tb_pstrdup(p, at);
            at += std::strlen(at);
        }
        // The word is a copy from the pool, so cutting and unescaping it in place leaves the input
        // untouched.
        char *value = std::strchr(word, '=');
        if (value) {
            *value++ = '\0';
            while (*value == '=') ++value;
        } else {
            // Without an '=' the value points at the word's own NUL: an empty string, not null.
            value = word + std::strlen(word);
        }
        // The '+' must become a blank before the unescaping, or a "%2B" would first turn into '+'
        // and then into a blank. "c%20d%2B" has to end as "c d+".
        for (char *c = word; *c; ++c)
            if (*c == '+') *c = ' ';
        for (char *c = value; *c; ++c)
            if (*c == '+') *c = ' ';
        // Unescaping comes after the cuts, so an escaped '&', ';' or '=' stays part of the name or
        // value.
        tb_unescape_url(word);
        tb_unescape_url(value);
        tb_table_add(t, word, value);
    }
    return table_pairs(t);
}

}  // namespace literal

// Random texts of the bytes that matter to the split, as a body read in
// random pieces and as a query string: the same parameters as the literal
// split, in the same order.
TEST(UrlEncoded, SplitMatchesTheLiteralSplit)
{
    // The fixed seed gives the same sequence of draws on each run, so a failing round can be
    // repeated.
    std::mt19937 draw(5);
    static const char kBytes[] = "ab=&;%2F+";
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Every hundredth text has 40000 to 79999 bytes. Of the others, those in rounds divisible
        // by three have up to 399 bytes and the rest up to 39, so empty texts occur too.
        const size_t n = round % 100 == 0 ? 40000 + draw() % 40000 : draw() % (round % 3 ? 40 : 400);
        // Every third text has plain runs longer than the split's 64-byte
        // mask, with a special byte only now and then.
        const unsigned sparse = round % 3 ? 0 : 20 + draw() % 200;
        // In a sparse text a byte is drawn from kBytes only when the draw is a multiple of sparse,
        // about once in 20 to 219 bytes. The size less one leaves out the array's terminating NUL.
        for (size_t i = 0; i < n; ++i) text += sparse && draw() % sparse ? 'a' : kBytes[draw() % (sizeof kBytes - 1)];
        if (round % 7 == 0 && !text.empty()) text[draw() % text.size()] = '\0';  // the text ends there
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 200)));

        TestRequest body("POST", "/", kForm, text);
        // The argument lies between 1 and 20000, so words and escapes of the long texts can be cut
        // at the edge of a piece.
        body.body_in_pieces(1 + static_cast<long>(draw() % 20000));
        TiberaRequest *req = TiberaRequest_new(body.r);
        ASSERT_EQ(TiberaRequest_parse_urlencoded(req), 0);
        // c_str() makes the literal split stop at the first NUL, which is where the library has to
        // stop as well.
        const Pairs want = literal::split(body.p, text.c_str());
        ASSERT_EQ(parms_of(req), want);
        // A lookup finds the first value of a name.
        for (const auto &pair : want) {
            // Taking the last pair's name makes the lookup pass over the others, and an earlier
            // pair of the same name must win. An exact comparison is enough although lookups
            // ignore case, since kBytes cannot produce one letter in both cases. With no pairs the
            // loop body does not run, so back() is not called on an empty list.
            if (pair.first != want.back().first) continue;
            EXPECT_EQ(TiberaRequest_param(req, pair.first.c_str()), pair.second);
            break;
        }

        // The target is passed as a C string, so the query is cut at the first NUL beforehand to
        // keep the later comparison exact.
        const std::string query = text.substr(0, std::strlen(text.c_str()));
        const std::string target = "/?" + query;
        TestRequest get("GET", target.c_str());
        TiberaRequest *greq = TiberaRequest_new(get.r);
        TiberaRequest___parse(greq);
        // A null args counts as an empty query string, for which both sides must give no pairs.
        ASSERT_EQ(parms_of(greq), literal::split(get.p, get.r->args ? get.r->args : ""));
        // The query string itself is left as it was.
        ASSERT_EQ(std::string(get.r->args ? get.r->args : ""), query);
    }
}
