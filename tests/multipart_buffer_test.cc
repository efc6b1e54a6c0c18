// The multipart reader: delimiter lines, header blocks, content chunks and
// the bytes it leaves with the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tolva/tibera_multipart_buffer.h"
#include "tolva_multipart.h"

using namespace std::string_literals;

// When above 0, every host read hands over at most this many bytes, as a host
// whose reads are not full would.
long g_read_cap = 0;
// When set, every host read hands over between 1 and g_read_cap bytes drawn
// from it, and the sizes asked for are noted.
std::mt19937 *g_read_draw = nullptr;
std::vector<long> *g_asked = nullptr;

extern "C" long __real_tb_get_client_block(request_rec *r, char *buf, long n);
extern "C" long __wrap_tb_get_client_block(request_rec *r, char *buf, long n)
{
    if (g_asked) g_asked->push_back(n);
    long cap = g_read_cap;
    if (g_read_draw && g_read_cap > 0)
        cap = 1 + static_cast<long>((*g_read_draw)() % static_cast<unsigned>(g_read_cap));
    return __real_tb_get_client_block(r, buf, cap > 0 && n > cap ? cap : n);
}

namespace
{

// A reader over body, as the parse makes it once the host agreed on a body.
struct Reader {
    explicit Reader(std::string body, long piece = 0, const char *boundary = "AaB03x")
        : t("POST", "/", {{"Content-Type", "multipart/form-data; boundary=AaB03x"}}, std::move(body))
    {
        if (piece > 0) t.body_in_pieces(piece);
        EXPECT_EQ(tb_setup_client_block(t.r, TB_REQUEST_CHUNKED_ERROR), 0);
        tb_should_client_block(t.r);
        mb = multipart_buffer_new(const_cast<char *>(boundary), t.r->remaining, t.r);
    }

    // The next part's headers in order; false when there is no part.
    bool headers(Pairs *out)
    {
        table *tab = multipart_buffer_headers(mb);
        *out = tab ? table_pairs(tab) : Pairs{};
        return tab != nullptr;
    }

    // The rest of the part's content through multipart_buffer_read, chunk by
    // chunk, checking that no chunk is longer than 5119 bytes.
    std::string content(std::vector<std::string> *chunks = nullptr)
    {
        std::string all;
        char buf[5120];
        int n;
        while ((n = multipart_buffer_read(mb, buf, 5120)) > 0) {
            EXPECT_LE(n, 5119);
            EXPECT_EQ(buf[n], '\0');
            all.append(buf, static_cast<size_t>(n));
            if (chunks) chunks->emplace_back(buf, static_cast<size_t>(n));
        }
        return all;
    }

    // The bytes at the end of the body that the host was never asked for.
    std::string never_asked() const { return t.body.substr(t.body.size() - static_cast<size_t>(t.r->remaining)); }

    TestRequest t;
    multipart_buffer *mb = nullptr;
};

std::string lines(const std::vector<std::string> &ls, const std::string &eol)
{
    std::string s;
    for (const auto &l : ls) s += l + eol;
    return s;
}

}  // namespace

TEST(MultipartBuffer, NewSizesStorageAndDelimiters)
{
    struct Case {
        size_t boundary_len;
        int bufsize;
    };
    constexpr Case kCases[] = {{6, 5120}, {5114, 5120}, {5115, 5121}, {6000, 6006}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.boundary_len);
        TestRequest t("POST", "/");
        std::string b(c.boundary_len, 'b');
        multipart_buffer *mb = multipart_buffer_new(&b[0], 42, t.r);
        EXPECT_EQ(mb->bufsize, c.bufsize);
        EXPECT_EQ(mb->request_length, 42);
        EXPECT_EQ(mb->buf_begin, mb->buffer);
        EXPECT_EQ(mb->bytes_in_buffer, 0);
        EXPECT_EQ(std::string(mb->boundary), "--" + b);
        EXPECT_EQ(std::string(mb->boundary_next), "\n--" + b);
        EXPECT_EQ(mb->boundary_end, nullptr);
    }
}

// The worked body, with CR LF and with bare LF line ends.
TEST(MultipartBuffer, WorkedBody)
{
    struct Case {
        const char *eol;
        const char *second;  // the second part's content
    };
    const Case kCases[] = {
        {"\r\n", "wor\rld\r"}, {"\n", "wor\rld"},  // the last CR now stands right before the delimiter's LF
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.eol == std::string("\n") ? "LF" : "CRLF");
        std::string eol = c.eol;
        std::string body = lines({"This is a preamble", "--AaB03x", "Content-Disposition: form-data; name=\"a\"", "",
                                  "hello", "--AaB03x", "Content-Disposition: form-data; name=\"b\"", ""},
                                 eol) +
                           "wor\rld\r" + eol +
                           lines({"--AaB03x", "Content-Disposition: form-data; name=\"c\"", "", "", "--AaB03x--"}, eol);
        Reader rd(body);
        Pairs h;
        ASSERT_TRUE(rd.headers(&h));
        EXPECT_EQ(h, (Pairs{{"Content-Disposition", "form-data; name=\"a\""}}));
        EXPECT_STREQ(multipart_buffer_read_body(rd.mb), "hello");

        ASSERT_TRUE(rd.headers(&h));
        EXPECT_EQ(h, (Pairs{{"Content-Disposition", "form-data; name=\"b\""}}));
        EXPECT_STREQ(multipart_buffer_read_body(rd.mb), c.second);

        ASSERT_TRUE(rd.headers(&h));
        EXPECT_EQ(h, (Pairs{{"Content-Disposition", "form-data; name=\"c\""}}));
        char buf[5120];
        EXPECT_EQ(multipart_buffer_read(rd.mb, buf, 5120), 0);
        EXPECT_STREQ(multipart_buffer_read_body(rd.mb), "");

        EXPECT_FALSE(rd.headers(&h));
        EXPECT_TRUE(rd.mb->close_seen);
        EXPECT_EQ(rd.never_asked(), "");  // the close delimiter was read whole
    }
}

// Framing that looks like a delimiter but is none.
TEST(MultipartBuffer, NearDelimiters)
{
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> contents;  // of the parts found, in order
    };
    const Case kCases[] = {
        // Blanks and tabs behind the delimiter are transport padding.
        {"blank behind delimiter",
         "--AaB03x \r\n\r\nA\r\n--AaB03x \t\r\n\r\nB\r\n--AaB03x\t\n\r\nC\r\n--AaB03x--\r\n",
         {"A", "B", "C"}},
        // A delimiter with text behind it is content, and so is a blank that
        // no line end follows.
        {"junk behind delimiter",
         "--AaB03x\r\n\r\nA1\r\n--AaB03xjunk\r\nA2\r\n--AaB03x -\r\n--AaB03x\r\n\r\nC\r\n--AaB03x--\r\n",
         {"A1\r\n--AaB03xjunk\r\nA2\r\n--AaB03x -", "C"}},
        // A boundary that begins with this one's: a nested body is content.
        {"longer boundary inside",
         "--AaB03x\r\n\r\n--AaB03x-in\r\n\r\nx\r\n--AaB03x-in--\r\n--AaB03x--\r\n",
         {"--AaB03x-in\r\n\r\nx\r\n--AaB03x-in--"}},
        // The close delimiter ends the parts, whatever follows it on its line.
        {"close delimiter with text behind",
         "--AaB03x\r\n\r\nA\r\n--AaB03x--junk\r\n--AaB03x\r\n\r\nB\r\n--AaB03x--\r\n",
         {"A"}},
        // A delimiter line followed at once by an empty line: a part without headers.
        {"no headers", "--AaB03x\r\n\r\nX\r\n--AaB03x--\r\n", {"X"}},
        // No delimiter line at all.
        {"no delimiter", "--AaB03\r\n\r\nX\r\n--AaB03--\r\n", {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Reader rd(c.body);
        std::vector<std::string> got;
        Pairs h;
        while (rd.headers(&h)) got.push_back(rd.content());
        EXPECT_EQ(got, c.contents);
    }
}

TEST(MultipartBuffer, HeaderLines)
{
    std::string body =
        "--AaB03x\r\nName:value\r\nName2:   value\r\nName : value\r\nNoColon\r\nT: v  \r\nE:\r\n"
        "C: a:b\r\n\r\nx\r\n--AaB03x--\r\n";
    Reader rd(body);
    Pairs h;
    ASSERT_TRUE(rd.headers(&h));
    EXPECT_EQ(h, (Pairs{{"Name", "value"},
                        {"Name2", "value"},
                        {"Name ", "value"},
                        {"NoColon", ""},
                        {"T", "v  "},  // trailing blanks stay
                        {"E", ""},
                        {"C", "a:b"}}));
    EXPECT_EQ(rd.content(), "x");
}

// A header line longer than the storage comes out in storage-sized pieces.
TEST(MultipartBuffer, HeaderLineLongerThanStorage)
{
    std::string body = "--AaB03x\r\nX-Long: " + std::string(6000, 'v') + "\r\n\r\nx\r\n--AaB03x--\r\n";
    Reader rd(body);
    Pairs h;
    ASSERT_TRUE(rd.headers(&h));
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-Long", std::string(5112, 'v')}));
    EXPECT_EQ(h[1], (std::pair<std::string, std::string>{std::string(888, 'v'), ""}));
    EXPECT_EQ(rd.content(), "x");
}

// 5118 'a', CR LF, 'QQQ', 100 'b' from a full 5120-byte storage: the CR is held
// back, since the LF at the end of the storage may begin a delimiter.
TEST(MultipartBuffer, CrHeldBackAtEndOfFullStorage)
{
    std::string content = std::string(5118, 'a') + "\r\nQQQ" + std::string(100, 'b');
    Reader rd("--AaB03x\r\n\r\n" + content + "\r\n--AaB03x--\r\n");
    Pairs h;
    ASSERT_TRUE(rd.headers(&h));
    std::vector<std::string> chunks;
    EXPECT_EQ(rd.content(&chunks), content);
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], std::string(5118, 'a'));
    EXPECT_EQ(chunks[1].substr(0, 3), "\r\nQ");
}

// The delimiter, and things that begin like it, at every position around the
// end of the first full storage: the line break before a delimiter (its CR
// held back across the refill) never reaches the content, and a beginning
// that does not go on as a delimiter is handed out whole.
TEST(MultipartBuffer, DelimiterAndLookAlikesAcrossRefill)
{
    const std::vector<std::string> kLookAlikes = {"", "\n--", "\n--A", "\r\n--Aa", "\r\n--AaB03Z", "\r", "\r\r\n-"};
    // After the header block, the first content read refills the storage from
    // its start with the content: position 5120 is where the refill cuts.
    for (const auto &look : kLookAlikes) {
        for (size_t pad = 5100; pad <= 5125; ++pad) {
            SCOPED_TRACE(testing::Message() << "look-alike " << testing::PrintToString(look) << " after " << pad);
            std::string content = std::string(pad, 'p') + look + (look.empty() ? "" : "tail");
            Reader rd("--AaB03x\r\n\r\n" + content + "\r\n--AaB03x\r\n\r\nnext\r\n--AaB03x--\r\n");
            Pairs h;
            ASSERT_TRUE(rd.headers(&h));
            ASSERT_EQ(rd.content(), content);
            ASSERT_TRUE(rd.headers(&h));
            ASSERT_EQ(rd.content(), "next");
            ASSERT_FALSE(rd.headers(&h));
        }
    }
}

TEST(MultipartBuffer, ReadBodyJoinsLongContent)
{
    // CR, LF and NUL inside the content; a chunk counts up to its first NUL.
    std::string content;
    for (int i = 0; i < 3000; ++i) content += "line " + std::to_string(i) + "\r\n";
    Reader rd("--AaB03x\r\n\r\n" + content + "\r\n--AaB03x\r\n\r\nab\0cd\r\n--AaB03x--\r\n"s);
    Pairs h;
    ASSERT_TRUE(rd.headers(&h));
    EXPECT_EQ(multipart_buffer_read_body(rd.mb), content);
    ASSERT_TRUE(rd.headers(&h));
    EXPECT_STREQ(multipart_buffer_read_body(rd.mb), "ab");
}

TEST(MultipartBuffer, ReadHandsOutNulAndAtMostBytesMinusOne)
{
    std::string content = std::string("a\0b", 3) + std::string(12000, 'z');
    Reader rd("--AaB03x\r\n\r\n" + content + "\r\n--AaB03x--\r\n");
    Pairs h;
    ASSERT_TRUE(rd.headers(&h));
    std::vector<std::string> chunks;
    EXPECT_EQ(rd.content(&chunks), content);
    EXPECT_EQ(chunks.size(), 3u);
}

TEST(MultipartBuffer, MyMemstr)
{
    struct Case {
        std::string hay;
        const char *needle;
        int partial;
        int want;  // position, -1 for none
    };
    const Case kCases[] = {
        {"abc\n--X", "\n--XY", 1, 3},     // cut short by the end of the haystack
        {"abc\n--X", "\n--XY", 0, -1},    // ... counts only when partial
        {"a\n-b\n--XY", "\n--XY", 0, 4},  // a false start before the match
        {"a\n-b\n--XY", "\n--XY", 1, 1 + 3},
        {"\n--XY\n--XY", "\n--XY", 0, 0},  // the first of two
        {"abc", "\n--XY", 1, -1},
        {"", "\n--XY", 1, -1},
        {"xx\n", "\n--XY", 1, 2},  // one byte of the needle at the end
        {"xx\n-", "\n--XY", 0, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.hay) + " partial " + std::to_string(c.partial));
        // The haystack sits in a block of exactly its size, so that ASan sees
        // any read beyond it.
        std::vector<char> hay(c.hay.begin(), c.hay.end());
        char *base = hay.empty() ? nullptr : hay.data();
        void *at = my_memstr(base, static_cast<int>(hay.size()), c.needle, c.partial);
        EXPECT_EQ(at ? static_cast<char *>(at) - base : -1, c.want);
    }
}

// A host that hands over one byte per client read: every line is read whole
// all the same.
TEST(MultipartBuffer, OneBytePerHostRead)
{
    Reader rd("--AaB03x\r\nA: 1\r\n\r\nx\r\n--AaB03x--\r\n");
    g_read_cap = 1;
    Pairs h;
    EXPECT_TRUE(rd.headers(&h));
    EXPECT_EQ(h, (Pairs{{"A", "1"}}));
    EXPECT_EQ(rd.mb->headers_ended, 1);
    EXPECT_EQ(rd.content(), "x");
    EXPECT_FALSE(rd.headers(&h));
    g_read_cap = 0;
    EXPECT_TRUE(rd.mb->close_seen);
}

/* ---------------------------------------------------------------------------
 * The fast reader against its short, literal form
 * ------------------------------------------------------------------------- */

namespace literal
{

// The delimiter search as first written: memchr for the needle's first byte,
// then a compare, at every occurrence.
void *my_memstr(char *haystack, int haystacklen, const char *needle, int partial)
{
    if (haystacklen <= 0) return nullptr;
    const size_t needlen = std::strlen(needle);
    const char *end = haystack + haystacklen;
    char *ptr = haystack;
    while (ptr < end) {
        ptr = static_cast<char *>(std::memchr(ptr, needle[0], static_cast<size_t>(end - ptr)));
        if (!ptr) return nullptr;
        const size_t len = static_cast<size_t>(end - ptr);
        const size_t cmp = len < needlen ? len : needlen;
        if (std::memcmp(needle, ptr, cmp) == 0 && (len >= needlen || partial)) return ptr;
        ++ptr;
    }
    return nullptr;
}

// The reader as first written: one storage of bufsize bytes, the unread
// bytes moved to its start at every refill, each chunk copied out, and the
// framing decided byte by byte on copies of the bytes.
struct Reader {
    enum Kind { kContent, kDelimiter, kClose, kUndecided };
    enum State { kReading, kStart, kDelimited, kClosed, kCut };

    request_rec *r;
    std::vector<char> storage;
    char *begin;
    int have = 0;
    int bufsize;
    std::string boundary, boundary_next;
    int line_cut = 0;
    bool closed = false;  // the close delimiter was read: no part follows
    bool headers_ended = false;
    State state = kReading;

    Reader(request_rec *rec, const std::string &b) : r(rec), boundary("--" + b), boundary_next("\n--" + b)
    {
        bufsize = std::max<int>(static_cast<int>(b.size()) + 6, 5120);
        storage.resize(static_cast<size_t>(bufsize) + 1);
        begin = storage.data();
    }
    int fill()
    {
        if (have > 0 && begin != storage.data()) std::memmove(storage.data(), begin, static_cast<size_t>(have));
        begin = storage.data();
        long want = std::min<long>(bufsize - have, r->remaining);
        long got = 0;
        if (want > 0) {
            got = tb_get_client_block(r, begin + have, want);
            if (got > 0) have += static_cast<int>(got);
        }
        return static_cast<int>(got);
    }
    // What the bytes s at the start of a line are, when more bytes may
    // follow them or none will.  A delimiter line of more than bufsize - 2
    // bytes, counting its line end as two, is content.
    Kind kind(const std::string &s, bool more) const
    {
        const size_t n = boundary.size();
        if (s.size() < n) return boundary.compare(0, s.size(), s) == 0 && more ? kUndecided : kContent;
        if (s.compare(0, n, boundary) != 0) return kContent;
        const std::string rest = s.substr(n);
        if (rest.compare(0, 2, "--") == 0) return kClose;
        if (rest == "-" || rest.empty()) return more ? kUndecided : kContent;
        const size_t longest = static_cast<size_t>(bufsize) - 2;
        size_t pad = rest.find_first_not_of(" \t");
        if (pad == std::string::npos) return n + rest.size() + 2 <= longest && more ? kUndecided : kContent;
        if (n + pad + 2 > longest) return kContent;
        if (rest[pad] == '\n') return kDelimiter;
        if (rest[pad] != '\r') return kContent;
        if (pad + 1 == rest.size()) return more ? kUndecided : kContent;
        return rest[pad + 1] == '\n' ? kDelimiter : kContent;
    }
    Kind kind_ahead()
    {
        for (;;) {
            Kind k = kind(std::string(begin, static_cast<size_t>(have)), true);
            if (k != kUndecided) return k;
            if (fill() <= 0) return kind(std::string(begin, static_cast<size_t>(have)), false);
        }
    }
    char *next_line()
    {
        char *line = begin;
        auto *lf = static_cast<char *>(have > 0 ? std::memchr(line, '\n', static_cast<size_t>(have)) : nullptr);
        if (lf) {
            if (lf > line && lf[-1] == '\r')
                lf[-1] = '\0';
            else
                *lf = '\0';
            begin = lf + 1;
            have -= static_cast<int>(begin - line);
            line_cut = 0;
            return line;
        }
        if (have < bufsize) return nullptr;
        storage[static_cast<size_t>(bufsize)] = '\0';
        have = 0;
        line_cut = 1;
        return line;
    }
    char *get_line()
    {
        char *line;
        while (!(line = next_line()) && fill() > 0) {
        }
        return line;
    }
    bool headers(Pairs *out)
    {
        out->clear();
        if (closed) return false;
        for (bool line_start = true;;) {
            if (line_start) {
                const Kind k = kind_ahead();
                if (k == kClose) {
                    closed = true;
                    return false;
                }
                if (k == kDelimiter) {
                    next_line();
                    break;
                }
            }
            if (!get_line()) return false;
            line_start = !line_cut;
        }
        headers_ended = false;
        for (;;) {
            char *line = get_line();
            if (!line) break;
            if (line[0] == '\0') {
                headers_ended = true;
                break;
            }
            const char *value = "";
            char *colon = std::strchr(line, ':');
            if (colon) {
                *colon = '\0';
                value = colon + 1;
                while (*value == ' ' || *value == '\t') ++value;
            }
            out->emplace_back(line, value);
        }
        state = headers_ended ? kStart : kReading;
        return true;
    }
    int end_content(Kind k)
    {
        state = k == kClose ? kClosed : kDelimited;
        if (k == kClose) closed = true;
        return 0;
    }
    // The content that can be handed out: up to the line break of the first
    // delimiter, close delimiter or undecided beginning of one.
    int ahead(bool more, Kind *k)
    {
        for (int i = 0; i < have; ++i) {
            if (begin[i] != '\n') continue;
            *k = kind(std::string(begin + i + 1, static_cast<size_t>(have - i - 1)), more);
            if (*k != kContent) return i > 0 && begin[i - 1] == '\r' ? i - 1 : i;
        }
        if (more && have > 0 && begin[have - 1] == '\r') {
            *k = kUndecided;
            return have - 1;
        }
        *k = kContent;
        return have;
    }
    int read(char *buf, int bytes)
    {
        if (state >= kDelimited) return 0;
        if (bytes > have) fill();
        if (state == kStart) {
            state = kReading;
            const Kind k = kind_ahead();
            if (k != kContent) return end_content(k);
        }
        Kind k;
        int len = ahead(true, &k);
        while (k == kUndecided && len == 0) len = fill() > 0 ? ahead(true, &k) : ahead(false, &k);
        if (len == 0) {
            if (k != kContent) return end_content(k);
            state = kCut;
            return 0;
        }
        int max = std::min(len, bytes - 1);
        std::memcpy(buf, begin, static_cast<size_t>(max));
        buf[max] = '\0';
        begin += max;
        have -= max;
        return max;
    }
};

}  // namespace literal

// Bytes that make delimiters, their beginnings, look-alikes, transport
// padding and line breaks common.
std::string random_text(std::mt19937 &draw, size_t n, const std::string &boundary)
{
    static const char kBytes[] = "\r\n-xAB \t";
    static const char *const kBehind[] = {"\r\n", "\n", "x", "\r", "\rx", "--", "--junk", "-", "-x", ""};
    std::string s;
    while (s.size() < n) {
        switch (draw() % 10) {
            case 0:
                s += "\r\n--" + boundary.substr(0, draw() % (boundary.size() + 1));
                break;
            case 1:
                s += std::string(draw() % 600, 'p');
                break;
            case 2: {
                // A delimiter line or a look-alike of one: padding, then what ends it.
                const size_t pad = draw() % 8 == 0 ? draw() % 6000 : draw() % 3;
                std::string padding;
                for (size_t i = 0; i < pad; ++i) padding += " \t"[draw() % 2];
                s += (draw() % 2 ? "\r\n--" : "\n--") + boundary + padding + kBehind[draw() % 10];
                break;
            }
            default:
                s += kBytes[draw() % (sizeof kBytes - 1)];
        }
    }
    return s;
}

TEST(MultipartBuffer, MyMemstrMatchesTheLiteralSearch)
{
    std::mt19937 draw(7);
    const std::vector<std::string> kNeedles = {"\n", "\n-", "\n--AB", "\n--" + std::string(40, 'A') + "B",
                                               "\n--ABABAB"};
    for (int round = 0; round < 20000; ++round) {
        const std::string &needle = kNeedles[draw() % kNeedles.size()];
        const std::string text = random_text(draw, draw() % 200, needle.size() > 3 ? needle.substr(3) : "AB");
        // In a block of exactly its size, so that ASan sees a read beyond it.
        std::vector<char> hay(text.begin(), text.end());
        char *base = hay.empty() ? nullptr : hay.data();
        const int partial = static_cast<int>(draw() % 2);
        void *want = literal::my_memstr(base, static_cast<int>(hay.size()), needle.c_str(), partial);
        void *got = my_memstr(base, static_cast<int>(hay.size()), needle.c_str(), partial);
        ASSERT_EQ(got, want) << testing::PrintToString(text) << " needle " << testing::PrintToString(needle)
                             << " partial " << partial;
    }
}

// Random bodies, read part by part and chunk by chunk, at random read sizes
// of the host: the fast reader gives the same headers, the same chunks, asks
// the host for the same sizes and leaves it the same bytes as the literal one.
TEST(MultipartBuffer, ReaderMatchesTheLiteralReader)
{
    std::mt19937 draw(11);
    long parts_seen = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const std::string boundary = round % 3 ? "AaB03x" : std::string(5200, 'b');
        std::string body = random_text(draw, draw() % 100, boundary);
        const int parts = static_cast<int>(draw() % 6);
        for (int i = 0; i < parts; ++i)
            body += "\r\n--" + boundary + "\r\nName: " + std::to_string(i) + "\r\n\r\n" +
                    random_text(draw, draw() % 20000, boundary);
        if (draw() % 4) body += "\r\n--" + boundary + "--\r\n";
        const long cap = draw() % 3 ? static_cast<long>(1 + draw() % 9000) : 0;
        const unsigned seed = draw();

        struct Run {
            std::vector<std::string> events;
            std::vector<long> asked;
            long remaining;
        };
        // fast: the reader's own operations; direct: its content through
        // multipart_buffer_read_direct, into rooms of random sizes.
        auto run = [&](bool fast, bool direct = false) {
            Run out;
            std::mt19937 rooms(seed + 1);
            std::vector<char> room(70000);
            std::mt19937 reads(seed);
            TestRequest t("POST", "/", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
            EXPECT_EQ(tb_setup_client_block(t.r, TB_REQUEST_CHUNKED_ERROR), 0);
            g_read_cap = cap;
            g_read_draw = &reads;
            g_asked = &out.asked;
            multipart_buffer *mb =
                fast ? multipart_buffer_new(const_cast<char *>(boundary.c_str()), t.r->remaining, t.r) : nullptr;
            literal::Reader slow(t.r, boundary);
            Pairs h;
            char buf[5120];
            for (;;) {
                bool more;
                if (fast) {
                    table *tab = multipart_buffer_headers(mb);
                    more = tab != nullptr;
                    h = tab ? table_pairs(tab) : Pairs{};
                } else {
                    more = slow.headers(&h);
                }
                if (!more) break;
                const bool ended = fast ? mb->headers_ended != 0 : slow.headers_ended;
                out.events.push_back("part " + testing::PrintToString(h) + (ended ? "" : " (unended)"));
                int n;
                if (direct) {
                    std::string content;
                    const int size = 1 + static_cast<int>(rooms() % (rooms() % 2 ? 70000 : 16));
                    while ((n = multipart_buffer_read_direct(mb, room.data(), size)) > 0) {
                        EXPECT_LE(n, size);
                        content.append(room.data(), static_cast<size_t>(n));
                    }
                    if (!content.empty()) out.events.push_back(content);
                }
                while ((n = fast ? multipart_buffer_read(mb, buf, 5120) : slow.read(buf, 5120)) > 0)
                    out.events.emplace_back(buf, static_cast<size_t>(n));
                out.events.push_back("end " + std::to_string(fast ? mb->content_state : slow.state));
            }
            out.events.push_back(std::string("closed ") + ((fast ? mb->close_seen != 0 : slow.closed) ? "1" : "0"));
            g_read_cap = 0;
            g_read_draw = nullptr;
            g_asked = nullptr;
            out.remaining = t.r->remaining;
            return out;
        };
        const Run want = run(false), got = run(true), direct = run(true, true);
        ASSERT_EQ(got.events, want.events);
        ASSERT_EQ(got.asked, want.asked);
        ASSERT_EQ(got.remaining, want.remaining);
        // The direct reads give the same content, in pieces of their own.
        std::vector<std::string> joined;
        for (size_t i = 0; i < want.events.size(); ++i) {
            const std::string &e = want.events[i];
            const bool mark =
                e.compare(0, 5, "part ") == 0 || e.compare(0, 4, "end ") == 0 || e.compare(0, 7, "closed ") == 0;
            if (!mark && i > 0 && !joined.empty() && joined.back().compare(0, 5, "part ") != 0)
                joined.back() += e;
            else
                joined.push_back(e);
        }
        ASSERT_EQ(direct.events, joined);
        parts_seen += std::count_if(want.events.begin(), want.events.end(),
                                    [](const std::string &e) { return e.compare(0, 5, "part ") == 0; });
    }
    EXPECT_GT(parts_seen, 300);  // the bodies are read, not passed over
}
