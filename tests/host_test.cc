// The library's own host: pools, tables, arrays, words, escaping, paths,
// body reading, the request timeout and pool files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "colliding_names.h"
#include "host_internal.h"
#include "test_support.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

// Googletest builds a new fixture for each test, so each one starts with an empty pool. The tests
// free nothing they get from it, as the destructor drops it whole.
struct PoolTest : ::testing::Test {
    pool *p = tolva_pool_create();
    ~PoolTest() override { tolva_pool_destroy(p); }
};

// Shared by the cleanup tests, which clear it first; the entries are in the order in which the
// cleanups ran.
std::vector<int> g_ran;
void note_one(void *data)
{
    g_ran.push_back(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}
// Packs a small number into the data pointer of a cleanup, and note_one unpacks it. The pointer is
// only a label and must not be dereferenced.
void *key(int n)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(n));
}

TEST(Pool, CleanupsRunInReverseOrderAndKilledOnesDoNot)
{
    g_ran.clear();
    pool *p = tolva_pool_create();
    for (int i = 1; i <= 4; ++i) tb_register_cleanup(p, key(i), note_one, tb_null_cleanup);
    // The cleanup is picked out by its data and function together: all four share note_one, and
    // only the one registered with 2 goes.
    tb_kill_cleanup(p, key(2), note_one);
    tolva_pool_destroy(p);
    EXPECT_EQ(g_ran, (std::vector<int>{4, 3, 1}));
}

// Counts the call, then leaves by the exception, so control does not return to the allocation that
// failed.
void throw_bad_alloc(void *data, size_t)
{
    ++*static_cast<int *>(data);
    throw std::bad_alloc();
}

// An allocation that cannot be had calls the pool's failure handler, which
// a C++ caller makes throw; the pool stays whole, and its cleanups run when
// it goes, even one that fails the same way.
TEST(Pool, FailedAllocationCallsTheHandlerAndThePoolStillGoes)
{
    g_ran.clear();
    int failures = 0;
    pool *p = tolva_pool_create();
    tolva_pool_on_failure(p, throw_bad_alloc, &failures);
    tb_register_cleanup(p, key(1), note_one, tb_null_cleanup);
    // Registered after note_one and therefore run before it: if its exception ended the
    // destruction, note_one would not run and g_ran would stay empty. The size is more than half
    // the address space, which no allocator can provide.
    tb_register_cleanup(
        p, p, [](void *data) { tb_palloc(static_cast<pool *>(data), SIZE_MAX / 2 + 1); }, tb_null_cleanup);
    EXPECT_THROW(tb_palloc(p, SIZE_MAX / 2 + 1), std::bad_alloc);
    // A small allocation after the failed one shows that the pool can still be used.
    EXPECT_STREQ(tb_pstrdup(p, "still"), "still");
    tolva_pool_destroy(p);
    // One failure comes from the direct call above and one from the cleanup during the
    // destruction.
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(g_ran, std::vector<int>{1});
}

TEST_F(PoolTest, AllocationsAreAlignedZeroedAndDistinct)
{
    std::vector<char *> seen;
    // 16 and 17 lie on both sides of a common alignment step, and the last size, 0, must still
    // give a pointer of its own.
    for (size_t n : {1, 3, 16, 17, 100, 5000, 20000, 0}) {
        auto *m = static_cast<char *>(tb_pcalloc(p, n));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % alignof(std::max_align_t), 0u) << n;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(m[i], 0);
        // Dirties the block, so that a later one that reads as zero was cleared and did not just
        // happen to be untouched.
        std::memset(m, 'x', n);
        for (char *other : seen) EXPECT_NE(other, m);
        seen.push_back(m);
    }
}

TEST_F(PoolTest, Strings)
{
    EXPECT_STREQ(tb_pstrdup(p, "abc"), "abc");
    // A null string is passed through as null, not turned into an empty copy.
    EXPECT_EQ(tb_pstrdup(p, nullptr), nullptr);
    EXPECT_STREQ(tb_pstrndup(p, "abcdef", 3), "abc");
    // The count is an upper limit: the copy ends at the terminator after two characters and does
    // not read the ten asked for.
    EXPECT_STREQ(tb_pstrndup(p, "ab", 10), "ab");
    // A null pointer ends the argument list, while an empty string in the middle adds nothing and
    // lets the list go on.
    EXPECT_STREQ(tb_pstrcat(p, "a", "", "bc", "d", nullptr), "abcd");
    EXPECT_STREQ(tb_pstrcat(p, nullptr), "");
    EXPECT_STREQ(tb_psprintf(p, "%s=%d %ld", "x", 7, 10000000000L), "x=7 10000000000");
    // The result has 3001 characters, to show that formatted text is not cut at some fixed length.
    std::string big(3000, 'q');
    EXPECT_EQ(tb_psprintf(p, "%s!", big.c_str()), big + "!");
}

// Records what a table walk visits. With the default stop_after the walk is not cut short.
struct Collected {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t stop_after = SIZE_MAX;
};
int collect(void *data, const char *k, const char *v)
{
    auto *c = static_cast<Collected *>(data);
    c->entries.emplace_back(k, v);
    // The walk goes on while the callback returns nonzero. With stop_after 2, the first entry
    // gives 1 and the second gives 0, which ends it.
    return c->entries.size() < c->stop_after;
}

TEST_F(PoolTest, TableKeepsOrderAndDuplicatesAndIgnoresCase)
{
    // The number given is no limit, as four entries follow.
    table *t = tb_make_table(p, 2);
    char key_buf[] = "Name";
    tb_table_add(t, key_buf, "1");
    key_buf[0] = 'X';  // the table holds its own copy
    tb_table_add(t, "other", "o");
    tb_table_add(t, "NAME", "2");
    tb_table_add(t, "name", "3");
    // Of the three entries that match without regard to case, a lookup returns the one added
    // first.
    EXPECT_STREQ(tb_table_get(t, "nAmE"), "1");
    EXPECT_EQ(tb_table_get(t, "Xame"), nullptr);
    EXPECT_EQ(tb_table_get(t, "missing"), nullptr);

    Collected some;
    // The keys to visit end with a null pointer. Entries come with the spelling they were added
    // under, not the one asked for.
    tb_table_do(collect, &some, t, "name", nullptr);
    EXPECT_EQ(some.entries, (decltype(some.entries){{"Name", "1"}, {"NAME", "2"}, {"name", "3"}}));

    Collected all;
    // With no key named before the null pointer, the walk visits the whole table in the order of
    // adding.
    tb_table_do(collect, &all, t, nullptr);
    ASSERT_EQ(all.entries.size(), 4u);
    EXPECT_EQ(all.entries[1].first, "other");

    Collected two_keys;
    // Keys are walked in the order they are named, not in table order: "other" was added after
    // "Name", yet its value comes first. One entry for it and three for "name" make four.
    tb_table_do(collect, &two_keys, t, "OTHER", "name", nullptr);
    EXPECT_EQ(two_keys.entries.size(), 4u);
    EXPECT_EQ(two_keys.entries[0].second, "o");

    Collected stopped;
    stopped.stop_after = 2;
    // The stop falls inside the entries of "name" and must end the whole walk; moving on to
    // "other" would add a third entry.
    tb_table_do(collect, &stopped, t, "name", "other", nullptr);
    EXPECT_EQ(stopped.entries.size(), 2u);
}

TEST_F(PoolTest, TableWithManyKeysFindsEach)
{
    table *t = tb_make_table(p, 10);
    for (int i = 0; i < 100000; ++i) tb_table_add(t, ("k" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    // Steps of 997 make 101 lookups spread over the whole range, each with a capital K so that it
    // has to match by folding case.
    for (int i = 0; i < 100000; i += 997)
        EXPECT_EQ(tb_table_get(t, ("K" + std::to_string(i)).c_str()), std::to_string(i));
}

// Adds, lookups and walks by key in a random order, against a list searched
// from its start: the table scans its new entries for the first lookups and
// indexes them later, and must answer the same either way.
TEST_F(PoolTest, TableMatchesAListSearchedInOrder)
{
    // The seed is fixed, so each run draws the same operations and a failure can be repeated.
    std::mt19937 draw(3);
    auto folded = [](std::string s) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    for (int round = 0; round < 12; ++round) {
        table *t = tb_make_table(p, 10);
        std::vector<std::pair<std::string, std::string>> list;
        // Runs parallel to list, with the same index for the same entry. It has to be extended
        // with each add, or the expected answers below would come from the wrong entries.
        std::vector<std::string> folded_keys;
        // Between 1 and 300 names per round: few names give long runs of duplicates, many give
        // lookups that find nothing yet.
        const int names = 1 + static_cast<int>(draw() % 300);
        auto name = [&] {
            std::string n = "k" + std::to_string(draw() % static_cast<unsigned>(names));
            // About half of the names get a capital K, so adds and lookups of one name differ in
            // case.
            if (draw() % 2) n[0] = 'K';
            return n;
        };
        for (int step = 0; step < 3000; ++step) {
            // Of ten values, 0 to 5 add, 6 to 8 look up and 9 walks, so a round of 3000 steps
            // makes about 1800 adds with the other operations mixed in.
            const unsigned what = draw() % 10;
            if (what < 6) {
                const std::string k = name(), v = std::to_string(step);
                tb_table_add(t, k.c_str(), v.c_str());
                list.emplace_back(k, v);
                folded_keys.push_back(folded(k));
            } else if (what < 9) {
                const std::string k = name();
                const char *got = tb_table_get(t, k.c_str());
                // std::find stops at the first match, which is the entry the table must return
                // when a name was added more than once.
                const auto want = std::find(folded_keys.begin(), folded_keys.end(), folded(k));
                ASSERT_EQ(
                    got ? std::string(got) : "(none)",
                    want == folded_keys.end() ? "(none)" : list[static_cast<size_t>(want - folded_keys.begin())].second)
                    << k;
            } else {
                const std::string k = name();
                Collected got;
                tb_table_do(collect, &got, t, k.c_str(), nullptr);
                // Unlike a lookup, a walk must give each entry with the name, in the order of
                // adding and in its own spelling.
                std::vector<std::pair<std::string, std::string>> want;
                for (size_t i = 0; i < list.size(); ++i)
                    if (folded_keys[i] == folded(k)) want.push_back(list[i]);
                ASSERT_EQ(got.entries, want) << k;
            }
        }
    }
}

TEST(TableHash, SipHashVectors)
{
    unsigned char key[16], message[64];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
    // The bytes 0, 1, ... len - 1 under the key 0, 1, ... 15, as in the SipHash
    // paper's appendix and its reference implementation's vectors.
    struct Case {
        size_t len;
        uint64_t want;
    };
    // SipHash reads its input in words of eight bytes, so the lengths cover no input, one byte, a
    // word less one byte, whole words, and words with seven bytes left over.
    constexpr Case kCases[] = {
        {0, 0x726fdb47dd0e0e31u},  {1, 0x74f839c593dc67fdu},  {7, 0xab0200f58b01d137u},
        {8, 0x93f5f5799a932462u},  {15, 0xa129ca6149be45e5u},  // the SipHash paper's own vector
        {16, 0x3f2acc7f57c29bdbu}, {63, 0x958a324ceb064572u},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(tolva_host::siphash24(key, message, c.len, false), c.want);
        // The largest byte hashed here is 62, below 'A' at 65, so folding changes nothing and the
        // same vectors hold.
        EXPECT_EQ(tolva_host::siphash24(key, message, c.len, true), c.want);  // no capitals among them
    }
    // Both strings have 17 characters without the terminator and differ only in case: they must
    // hash alike with folding on and differently with it off.
    const char mixed[] = "Content-TYPE: x/Y", lower[] = "content-type: x/y";
    EXPECT_EQ(tolva_host::siphash24(key, mixed, sizeof mixed - 1, true),
              tolva_host::siphash24(key, lower, sizeof lower - 1, false));
    EXPECT_NE(tolva_host::siphash24(key, mixed, sizeof mixed - 1, false),
              tolva_host::siphash24(key, lower, sizeof lower - 1, false));
}

TEST_F(PoolTest, TableIndexKeepsProbesShortForNamesOfOneUnkeyedHash)
{
    const std::vector<std::string> names = colliding_names::make(12);
    ASSERT_EQ(names.size(), 4096u);
    // Checks the premise of the test: if the names did not share one hash, a short probe would
    // prove nothing about the table.
    for (const auto &name : names) ASSERT_EQ(colliding_names::fnv1a(name), colliding_names::fnv1a(names[0])) << name;

    table *t = tb_make_table(p, 10);
    for (size_t i = 0; i < names.size(); ++i) tb_table_add(t, names[i].c_str(), std::to_string(i).c_str());
    // With a hash that a client can compute, every name lands in one chain
    // and the longest probe is the whole table; under a random key at half
    // load it is a few dozen slots (past 60 for one key in 20,000).
    EXPECT_LE(tolva_host::table_longest_probe(t), 128);
    // Looking up in capitals shows that the index folds case when it hashes. As the first match is
    // returned, each name must also come back with its own number and not that of a neighbour.
    for (size_t i = 0; i < names.size(); ++i) {
        std::string upper = names[i];
        for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ASSERT_EQ(tb_table_get(t, upper.c_str()), std::to_string(i)) << names[i];
    }
}

TEST_F(PoolTest, ArrayGrowsAndKeepsElements)
{
    // Starts with room for one element, so the pushes below have to enlarge the array.
    array_header *a = tb_make_array(p, 1, sizeof(int));
    for (int i = 0; i < 1000; ++i) {
        // The slot is filled before the next push, since growing may move the elements and leave
        // the pointer stale; the check at the end goes through elts for the same reason.
        auto *slot = static_cast<int *>(tb_push_array(a));
        EXPECT_EQ(*slot, 0);
        *slot = i;
    }
    ASSERT_EQ(a->nelts, 1000);
    EXPECT_GE(a->nalloc, 1000);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(reinterpret_cast<int *>(a->elts)[i], i);
}

TEST_F(PoolTest, Words)
{
    // Both functions split at the stop character but differ on a run of it: tb_getword skips the
    // whole run, tb_getword_nulls just one. For "a===b" the rest is "b" with the first and "==b"
    // with the second.
    struct Case {
        const char *in;
        char stop;
        const char *word, *rest, *word_nulls, *rest_nulls;
    };
    constexpr Case kCases[] = {
        {"a=b", '=', "a", "b", "a", "b"},   {"a===b", '=', "a", "b", "a", "==b"},
        {"abc", '=', "abc", "", "abc", ""}, {"=x", '=', "", "x", "", "x"},
        {"", '=', "", "", "", ""},          {"a;;", ';', "a", "", "a", ";"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        // The call moves this pointer past the word and leaves the text itself alone, which is why
        // string literals will do.
        const char *line = c.in;
        EXPECT_STREQ(tb_getword(p, &line, c.stop), c.word);
        EXPECT_STREQ(line, c.rest);
        // The first call has moved the pointer on, so the second function needs it back at the
        // start.
        line = c.in;
        EXPECT_STREQ(tb_getword_nulls(p, &line, c.stop), c.word_nulls);
        EXPECT_STREQ(line, c.rest_nulls);
    }
}

TEST_F(PoolTest, ConfigurationWords)
{
    struct Case {
        const char *in, *word, *rest;
    };
    // A quoted word may hold blanks and the other kind of quote. A backslash is dropped only
    // before a quote, a missing closing quote makes the word run to the end, and blanks after a
    // word are skipped before the rest.
    constexpr Case kCases[] = {
        {"xyz", "xyz", ""},
        {"  xyz  next", "xyz", "next"},
        {"\"xyz\"", "xyz", ""},
        {"\"a b\" c", "a b", "c"},
        {"'a b'", "a b", ""},
        {"\"a\\\"b\"", "a\"b", ""},  // curl --form-escape
        {"'it\\'s'", "it's", ""},
        {"\"C:\\dir\\a.txt\"", "C:\\dir\\a.txt", ""},  // other backslashes stay
        {"\"a'b\"", "a'b", ""},
        {"\"unterminated", "unterminated", ""},
        {"xyz; charset=utf-8", "xyz;", "charset=utf-8"},
        {"", "", ""},
        {"   ", "", ""},
        {"\"\"", "", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        const char *line = c.in;
        EXPECT_STREQ(tb_getword_conf(p, &line), c.word);
        EXPECT_STREQ(line, c.rest);
    }
    EXPECT_EQ(tb_ind("abc", 'c'), 2);
    // The result is a position counted from 0, so a character that does not occur needs -1 to
    // differ from a match at the start.
    EXPECT_EQ(tb_ind("abc", 'x'), -1);
    EXPECT_EQ(tb_ind("=abc", '='), 0);
}

TEST(Escaping, UnescapeUrl)
{
    struct Case {
        const char *in, *out;
        int result;
    };
    // A malformed escape gives 400 but does not stop the decoding: in "%zz%41" the first stays as
    // it is and the second still becomes A. A plus sign is not turned into a space here.
    constexpr Case kCases[] = {
        {"a%20b", "a b", 0},
        {"%41%62%2b", "Ab+", 0},
        {"100%", "100%", 400},
        {"%zz%41", "%zzA", 400},
        {"%4", "%4", 400},
        {"plain+text", "plain+text", 0},
        {"%e2%98%83", "\xe2\x98\x83", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        // Decoding happens in place, which works because three characters become one and the text
        // cannot grow. The string object keeps its old size, so the result is compared as a C
        // string.
        std::string buf = c.in;
        EXPECT_EQ(tb_unescape_url(&buf[0]), c.result);
        EXPECT_STREQ(buf.c_str(), c.out);
    }
}

TEST_F(PoolTest, EscapePathEscapesWhatMayNotStandAndKeepsAmpersandAndEquals)
{
    EXPECT_STREQ(tb_os_escape_path(p, "/a b/c&d=e", 1), "/a%20b/c&d=e");
    // The line break that would start a new header becomes %0D%0A, while the colon may stay.
    EXPECT_STREQ(tb_os_escape_path(p, "x\r\nSet-Cookie: y", 1), "x%0D%0ASet-Cookie:%20y");
    EXPECT_STREQ(tb_os_escape_path(p, "\"q\",;\\%", 1), "%22q%22%2C%3B%5C%25");
    EXPECT_STREQ(tb_os_escape_path(p, "\xc3\xa9\x7f", 1), "%C3%A9%7F");
    // No byte that could end or split a header or a cookie stays as it is.
    for (int b = 1; b < 256; ++b) {
        // Starts at 1 because a zero byte would end the string.
        char in[2] = {static_cast<char>(b), 0};
        const char *out = tb_os_escape_path(p, in, 1);
        bool kept = std::strcmp(out, in) == 0;
        // The listed characters are the space, quote, comma, semicolon, backslash and percent
        // sign. Bytes in neither this list nor the next may go either way, as long as they decode
        // back.
        if (b < 32 || b >= 127 || std::strchr(" \";,\\%", b)) {
            EXPECT_FALSE(kept) << b;
        }
        if (std::strchr("&=/", b)) {
            EXPECT_TRUE(kept) << b;
        }
        // Whatever was escaped must decode to the same byte, including the percent sign itself,
        // which goes through %25.
        std::string back = out;
        tb_unescape_url(&back[0]);
        EXPECT_STREQ(back.c_str(), in) << b;
    }
}

TEST_F(PoolTest, Paths)
{
    // The result is the position at which the path info starts: 16 characters less the 8 of
    // "/extra/x" leave 8, the length of "/cgi/app". If the path does not end in the given text,
    // the result is its full length.
    EXPECT_EQ(tb_find_path_info("/cgi/app/extra/x", "/extra/x"), 8);
    EXPECT_EQ(tb_find_path_info("/cgi/app", ""), 8);
    EXPECT_EQ(tb_find_path_info("/cgi/app", "/other"), 8);
    // The parent is all up to and including the last slash; a path without a slash has an empty
    // one.
    EXPECT_STREQ(tb_make_dirstr_parent(p, "/cgi/app"), "/cgi/");
    EXPECT_STREQ(tb_make_dirstr_parent(p, "/"), "/");
    EXPECT_STREQ(tb_make_dirstr_parent(p, "app"), "");
}

TEST_F(PoolTest, RequestFromTarget)
{
    struct Case {
        const char *method, *target;
        int method_number;
        const char *uri, *args;
    };
    // A question mark with nothing behind it gives empty args, and no question mark gives null. A
    // path with %00 or a broken escape is kept wholly undecoded, a full address loses its scheme
    // and host, and an empty path becomes "/".
    constexpr Case kCases[] = {
        {"GET", "/a/b?x=1&y=2", TB_M_GET, "/a/b", "x=1&y=2"},
        {"POST", "/a%20b/c%0d%0a", TB_M_POST, "/a b/c\r\n", nullptr},
        {"PUT", "/p?", TB_M_PUT, "/p", ""},
        {"post", "/", TB_M_INVALID, "/", nullptr},  // methods are case-sensitive
        {"GET", "/x%00y%2", TB_M_GET, "/x%00y%2", nullptr},
        {"GET", "http://example.test:8080/abs?q", TB_M_GET, "/abs", "q"},
        {"GET", "?only", TB_M_GET, "/", "only"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.target);
        request_rec *r = tolva_request_new(p, c.method, c.target, nullptr);
        EXPECT_EQ(r->method_number, c.method_number);
        EXPECT_STREQ(r->uri, c.uri);
        // The target is kept as it came, whatever was decoded or cut off for uri.
        EXPECT_STREQ(r->unparsed_uri, c.target);
        if (c.args) {
            EXPECT_STREQ(r->args, c.args);
        } else {
            EXPECT_EQ(r->args, nullptr);
        }
        EXPECT_EQ(r->path_info, nullptr);
        EXPECT_EQ(r->remaining, 0);
    }
}

// A path a server decoded already is never decoded again.
TEST_F(PoolTest, RequestFromADecodedPath)
{
    request_rec *r = tolva_request_new_decoded(p, "POST", "/cgi/app/x%41 y", "/x%41 y", "a=%2541&b");
    EXPECT_STREQ(r->uri, "/cgi/app/x%41 y");
    EXPECT_STREQ(r->path_info, "/x%41 y");
    EXPECT_STREQ(r->args, "a=%2541&b");
    // Built back from the decoded path: the percent sign becomes %25 and the space %20, so
    // decoding it gives the same path again. The query is appended untouched, as it was not
    // decoded.
    EXPECT_STREQ(r->unparsed_uri, "/cgi/app/x%2541%20y?a=%2541&b");
    EXPECT_EQ(r->method_number, TB_M_POST);
    request_rec *bare = tolva_request_new_decoded(p, "GET", "", nullptr, nullptr);
    EXPECT_STREQ(bare->uri, "/");
    EXPECT_EQ(bare->args, nullptr);
    EXPECT_EQ(bare->path_info, nullptr);
}

TEST(Body, ContentLengthAndTransferEncoding)
{
    struct Case {
        TestRequest::Headers headers;
        int policy;
        int result;
        long remaining;
    };
    // Two equal lengths count as one, while two different ones give 400, as does a number too
    // large for a long. A chunked body gives 411 even beside a length, other encodings 501, and
    // policy 0 refuses a body with 413. After each refusal nothing remains to read.
    const Case kCases[] = {
        {{}, 1, 0, 0},
        {{{"Content-Length", "10"}}, 1, 0, 10},
        {{{"Content-Length", " 10 "}}, 1, 0, 10},
        {{{"Content-Length", "0"}}, 1, 0, 0},
        {{{"Content-Length", "-1"}}, 1, 400, 0},
        {{{"Content-Length", "1x"}}, 1, 400, 0},
        {{{"Content-Length", ""}}, 1, 400, 0},
        {{{"Content-Length", "99999999999999999999"}}, 1, 400, 0},
        {{{"Content-Length", "100000000000"}}, 1, 0, 100000000000L},
        {{{"Content-Length", "5"}, {"content-length", "6"}}, 1, 400, 0},
        {{{"Content-Length", "5"}, {"content-length", "5"}}, 1, 0, 5},
        {{{"Transfer-Encoding", "chunked"}}, 1, 411, 0},
        {{{"Transfer-Encoding", "gzip, Chunked"}, {"Content-Length", "5"}}, 1, 411, 0},
        {{{"Transfer-Encoding", "gzip"}}, 1, 501, 0},
        {{{"Content-Length", "5"}}, 0, 413, 0},
    };
    for (const auto &c : kCases) {
        TestRequest t("POST", "/", c.headers);
        SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[0].second);
        EXPECT_EQ(tb_setup_client_block(t.r, c.policy), c.result);
        EXPECT_EQ(t.r->remaining, c.remaining);
        // There is a body to read only if the setup succeeded and announced more than zero bytes.
        EXPECT_EQ(tb_should_client_block(t.r), c.remaining > 0 && c.result == 0);
    }
}

TEST(Body, FullReadsWhateverTheClientsPacketSize)
{
    std::string body;
    for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
    for (long piece : {1L, 2L, 3L, 7L, 64L, 5119L, 5120L, 100000L}) {
        SCOPED_TRACE(piece);
        TestRequest t("POST", "/", {}, body);
        t.body_in_pieces(piece);
        ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
        std::string got;
        char buf[1000];
        // With 3000 bytes and a buffer of 1000 there are three full reads, then a 0 that ends the
        // loop, even if the source hands over one byte at a time. A negative result ends it too,
        // and the comparison below then fails.
        for (long n; (n = tb_get_client_block(t.r, buf, sizeof buf)) > 0;) {
            // Every read is full until the body's end.
            if (got.size() + sizeof buf <= body.size()) {
                EXPECT_EQ(n, static_cast<long>(sizeof buf));
            }
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, body);
        EXPECT_EQ(t.r->remaining, 0);
    }
}

TEST(Body, NeverPastTheAnnouncedLengthAndNothingForZero)
{
    TestRequest t("POST", "/", {{"Content-Length", "5"}}, "0123456789");
    ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
    char buf[16] = {};
    // Asking for zero or fewer bytes gives 0 and uses up nothing: the next read still starts at
    // the first byte.
    EXPECT_EQ(tb_get_client_block(t.r, buf, 0), 0);
    EXPECT_EQ(tb_get_client_block(t.r, buf, -3), 0);
    EXPECT_EQ(tb_get_client_block(t.r, buf, 3), 3);
    // Of the five bytes announced, three are gone, so a request for 16 gets two and the other five
    // the source holds are left alone.
    EXPECT_EQ(tb_get_client_block(t.r, buf, 16), 2);
    EXPECT_EQ(std::string(buf, 2), "34");
    EXPECT_EQ(tb_get_client_block(t.r, buf, 16), 0);
    t.r->remaining = -2;  // a module may set it below zero
    EXPECT_EQ(tb_get_client_block(t.r, buf, 16), 0);
}

TEST(Body, MemorySource)
{
    TestRequest t("POST", "/", {{"Content-Length", "11"}});
    // Longer than the length given below, so that reading past the 11 bytes would show up as extra
    // text.
    static const char kBody[] = "hello world and more";
    tolva_request_body_memory(t.r, kBody, 11);
    ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
    char buf[32];
    EXPECT_EQ(tb_get_client_block(t.r, buf, 4), 4);
    EXPECT_EQ(tb_get_client_block(t.r, buf + 4, 32), 7);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(tb_get_client_block(t.r, buf, 32), 0);
}

// A body given from memory without a Content-Length header is as long as
// the length given, as a module that makes its own request expects: the
// parse reads it, instead of taking it for no body at all.  A header, where
// there is one, still says what the client announced.
TEST(Body, MemoryBodyWithoutAHeaderHasTheLengthGiven)
{
    static const char kForm[] = "a=1&b=2";
    struct Case {
        const char *header;  // Content-Length, or none
        size_t given;
        int status;
        const char *b;  // the value of b, or none
    };
    // A length of 5 cuts the form to "a=1&b", which makes b present with an empty value. When the
    // body is short of its header, the parse fails and not even a, which did arrive, is handed
    // out.
    const Case kCases[] = {
        {nullptr, 7, 0, "2"},
        {nullptr, 5, 0, ""},  // "a=1&b"
        {"7", 7, 0, "2"},
        {"9", 7, 400, nullptr},  // the client announced more than came
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.header ? c.header : "no header");
        pool *p = tolva_pool_create();
        request_rec *r = tolva_request_new(p, "POST", "/", nullptr);
        tb_table_add(r->headers_in, "Content-Type", "application/x-www-form-urlencoded");
        if (c.header) tb_table_add(r->headers_in, "Content-Length", c.header);
        tolva_request_log_to(
            r, [](void *, const char *, int, int, const char *) {}, nullptr);
        tolva_request_body_memory(r, kForm, c.given);
        TiberaRequest *req = TiberaRequest_new(r);
        // Asking for a parameter sets off the parse, so this has to come before status is read.
        const char *b = TiberaRequest_param(req, "b");
        EXPECT_EQ(req->status, c.status);
        EXPECT_STREQ(TiberaRequest_param(req, "a"), c.status == 0 ? "1" : nullptr);
        // EXPECT_STREQ takes two null pointers as equal, so a null in the table stands for a
        // parameter that is not there.
        EXPECT_STREQ(b, c.b);
        tolva_pool_destroy(p);
    }
}

// The counter behind data tells the first call from later ones. The first delivers three bytes,
// less than was asked for, and each later one reports an error.
long failing_after_three(void *data, char *buf, long, int)
{
    int &calls = *static_cast<int *>(data);
    if (calls++ == 0) {
        std::memcpy(buf, "abc", 3);
        return 3;
    }
    return -1;
}

// A body that ends before its Content-Length, or whose source fails, hands
// over what arrived and then fails every read, with one log line.
TEST(Body, CutOffOrFailingBodyFailsTheRead)
{
    static const char kAbc[] = "abc";
    enum Source { ending_reader, short_memory, failing_reader };
    struct Case {
        const char *name;
        Source source;
        const char *says;
    };
    const Case kCases[] = {
        {"reader that ends early", ending_reader, "request body ended after 3 of 10 bytes"},
        {"memory body shorter than its length", short_memory, "request body ended after 3 of 10 bytes"},
        {"reader that fails", failing_reader, "request body read failed after 3 of 10 bytes"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TestRequest t("POST", "/", {{"Content-Length", "10"}}, "abc");
        int calls = 0;
        // The request starts out with a reader that yields "abc" and then ends; the other two
        // sources take its place before the setup.
        if (c.source == short_memory) tolva_request_body_memory(t.r, kAbc, 3);
        if (c.source == failing_reader) tolva_request_body_reader(t.r, failing_after_three, &calls);
        ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
        char buf[16];
        EXPECT_EQ(tb_get_client_block(t.r, buf, 16), 3);  // what arrived first
        EXPECT_EQ(std::string(buf, 3), "abc");
        // Read twice to show that the failure lasts and that the second attempt adds no log line.
        EXPECT_LT(tb_get_client_block(t.r, buf, 16), 0);
        EXPECT_LT(tb_get_client_block(t.r, buf, 16), 0);
        EXPECT_EQ(t.log, std::vector<std::string>{c.says});
        // A body that was cut off or failed must not count as a timeout.
        EXPECT_EQ(tolva_request_timed_out(t.r), 0);
    }
}

TEST(Body, DescriptorSource)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Eleven bytes fit into the pipe's buffer, so the write does not wait for a reader that starts
    // only later.
    ASSERT_EQ(write(fds[1], "hello world", 11), 11);
    close(fds[1]);
    TestRequest t("POST", "/", {{"Content-Length", "11"}});
    tolva_request_body_fd(t.r, fds[0]);
    ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
    char buf[32];
    EXPECT_EQ(tb_get_client_block(t.r, buf, 32), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    close(fds[0]);
}

TEST(Body, DeadlineFailsTheReadOfAStalledDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The write end stays open until the end of the test; closing it here would end the body, and
    // the read would fail as cut off instead of timing out.
    ASSERT_EQ(write(fds[1], "ab", 2), 2);  // then the client goes quiet
    TestRequest t("POST", "/", {{"Content-Length", "10"}});
    tolva_request_body_fd(t.r, fds[0]);
    tolva_request_set_timeout(t.r, 1);
    ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
    char buf[16];
    // The name given here turns up in brackets in the log line, which tells which step ran out of
    // time.
    tb_hard_timeout("[libtolva] util_read", t.r);
    // The two bytes that came are handed over first, although the buffer could not be filled; the
    // timeout shows in the next read.
    EXPECT_EQ(tb_get_client_block(t.r, buf, 16), 2);
    EXPECT_LT(tb_get_client_block(t.r, buf, 16), 0);
    tb_kill_timeout(t.r);
    EXPECT_EQ(t.log,
              std::vector<std::string>{"request body read timed out ([libtolva] util_read) after 2 of 10 bytes"});
    // Still set after tb_kill_timeout, so a caller can ask for the cause once the read is over.
    EXPECT_EQ(tolva_request_timed_out(t.r), 1);
    close(fds[0]);
    close(fds[1]);
}

// A reader whose own deadline cut a read off (a whole request's time, a
// least rate) says so, and the host takes it as its own deadline.
TEST(Body, ReadersOwnDeadlineIsATimeout)
{
    TestRequest t("POST", "/", {{"Content-Length", "10"}});
    // The request gets no timeout of its own, so the message and the flag can only come from the
    // value the reader returns.
    tolva_request_body_reader(
        t.r, [](void *, char *, long, int) -> long { return TOLVA_READ_TIMED_OUT; }, nullptr);
    ASSERT_EQ(tb_setup_client_block(t.r, 1), 0);
    char buf[16];
    tb_hard_timeout("[libtolva] util_read", t.r);
    EXPECT_LT(tb_get_client_block(t.r, buf, 16), 0);
    EXPECT_EQ(t.log,
              std::vector<std::string>{"request body read timed out ([libtolva] util_read) after 0 of 10 bytes"});
    EXPECT_EQ(tolva_request_timed_out(t.r), 1);
}

// Asking for the descriptor's flags fails on a number that is not open and changes nothing on one
// that is.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(PoolFiles, ClosedByThePoolUnlessClosedBefore)
{
    // An array, not a pointer to a literal, because mkdtemp writes the name it chose over the six
    // X's.
    char dir[] = "/tmp/tolva-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b", c = std::string(dir) + "/c";
    pool *p = tolva_pool_create();
    int fd_a = tb_popenf(p, a.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd_a, 0);
    EXPECT_EQ(tb_popenf(p, a.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600), -1);  // exclusive
    int fd_b = tb_popenf(p, b.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    // Descriptor and stream share one open file. This pair is left for the pool to close, while a
    // and c are closed early.
    FILE *fp_b = tb_pfdopen(p, fd_b, "w+b");
    ASSERT_NE(fp_b, nullptr);
    int fd_c = tb_popenf(p, c.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    FILE *fp_c = tb_pfdopen(p, fd_c, "w+b");
    EXPECT_EQ(tb_pfclose(p, fp_c), 0);
    EXPECT_EQ(tb_pclosef(p, fd_a), 0);
    // A descriptor number reused after an early close must survive the pool.
    int reused = open(a.c_str(), O_RDONLY);
    ASSERT_GE(reused, 0);
    tolva_pool_destroy(p);
    EXPECT_FALSE(fd_open(fd_b));
    EXPECT_TRUE(fd_open(reused));
    close(reused);
    // Closing does not delete the files, and rmdir needs an empty directory.
    for (const auto &f : {a, b, c}) unlink(f.c_str());
    rmdir(dir);
}

TEST(Log, GoesToTheRequestsCallbackOrStream)
{
    TestRequest t("GET", "/");
    // The callback's text is the bare message. File name, line number and the closing newline are
    // added for a stream only.
    tb_log_rerror("file.cc", 12, 11, t.r, "[libtolva] %s %d", "x", 1);
    ASSERT_EQ(t.log.size(), 1u);
    EXPECT_EQ(t.log[0], "[libtolva] x 1");

    char *text = nullptr;
    size_t size = 0;
    // The buffer and its size are valid only once the stream is flushed or closed, so text is read
    // after fclose; the memory is then the test's to free.
    FILE *mem = open_memstream(&text, &size);
    tolva_request_log_file(t.r, mem);
    std::string big(2000, 'y');
    tb_log_rerror("file.cc", 34, 11, t.r, "%s", big.c_str());
    fclose(mem);
    EXPECT_EQ(std::string(text), "file.cc:34: " + big + "\n");
    free(text);
}

// A caller that points the lines elsewhere for a while can point them back.
TEST(Log, TheSinkCanBeReadAndSetBack)
{
    TestRequest t("GET", "/");
    tolva_log_fn fn = nullptr;
    void *data = nullptr;
    // Starts as a real stream, so that the null found afterwards must have been written by the
    // call.
    FILE *fp = stdout;
    tolva_request_log_sink(t.r, &fn, &data, &fp);
    EXPECT_NE(fn, nullptr);
    EXPECT_EQ(data, &t);
    EXPECT_EQ(fp, nullptr);
    // Setting a stream drops the callback, so only one of the two is in force at a time.
    tolva_request_log_file(t.r, stderr);
    tolva_request_log_sink(t.r, &fn, &data, &fp);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(fp, stderr);
}

TEST(Log, ControlBytesAreEscapedSoEachMessageStaysOneLine)
{
    struct Case {
        std::string in, out;
    };
    const std::string long_path(600, 'p');
    // Bytes below 32 and 127 become a backslash, x and two hex digits, so a line feed takes four
    // characters. Bytes from 128 up pass unchanged, which keeps UTF-8 readable.
    const Case kCases[] = {
        {"GET /a\r\n[forged] x", "GET /a\\x0d\\x0a[forged] x"},
        {"tab\there\vand\fmore", "tab\\x09here\\x0band\\x0cmore"},
        {"\x1b[31mred\x7f\x01", "\\x1b[31mred\\x7f\\x01"},
        {"C:\\dir\\x0d", "C:\\\\dir\\\\x0d"},                     // a doubled backslash keeps this apart from an escape
        {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},                       // UTF-8 and printable bytes stay
        {long_path + "\n[forged]", long_path + "\\x0a[forged]"},  // past the short buffer
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.out);
        TestRequest t("GET", "/");
        tb_log_rerror("file.cc", 7, 11, t.r, "%s", c.in.c_str());
        ASSERT_EQ(t.log.size(), 1u);
        EXPECT_EQ(t.log[0], c.out);

        char *text = nullptr;
        size_t size = 0;
        FILE *mem = open_memstream(&text, &size);
        // The same message goes to a stream as well, since both kinds of sink must get the escaped
        // text, with the one real newline at the end.
        tolva_request_log_file(t.r, mem);
        tb_log_rerror("file.cc", 7, 11, t.r, "%s", c.in.c_str());
        fclose(mem);
        EXPECT_EQ(std::string(text), "file.cc:7: " + c.out + "\n");
        free(text);
    }
}

TEST(Log, ForgedContentTypeFromTheClientGivesOneEscapedLine)
{
    TestRequest t("POST", "/", {{"Content-Type", "text/plain\r\n[forged] admin logged in"}}, "a=b");
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    tolva_request_log_file(t.r, mem);
    TiberaRequest *req = TiberaRequest_new(t.r);
    EXPECT_EQ(TiberaRequest___parse(req), 500);
    // Closed before text is read, as the stream may still hold the line in its buffer.
    fclose(mem);
    std::string out = text;
    free(text);
    // The two line breaks in the header must not reach the log: the only newline is the one that
    // ends the message, which the search below includes.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("[libtolva] unknown content-type: `text/plain\\x0d\\x0a[forged] admin logged in'\n"),
              std::string::npos)
        << out;
}

}  // namespace
