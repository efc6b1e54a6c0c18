// The tolva command's JSON strings: valid UTF-8 as it is, every other byte
// as \u00NN, and nothing lost.
#include "json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace
{

std::string quoted(const std::string &bytes)
{
    std::string out;
    append_json_string(out, bytes);
    return out;
}

// The bytes a JSON string of the writer stands for: \u0000..\u00ff escapes
// are single bytes, everything else is copied.  Empty on anything that the
// writer must not produce (a raw control byte, a stray quote, an unknown
// escape).
bool decode(const std::string &json, std::string &bytes)
{
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    bytes.clear();
    for (size_t i = 1; i + 1 < json.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            bytes += static_cast<char>(c);
            continue;
        }
        if (++i + 1 >= json.size()) return false;
        switch (json[i]) {
            case '"':
                bytes += '"';
                break;
            case '\\':
                bytes += '\\';
                break;
            case 'b':
                bytes += '\b';
                break;
            case 'f':
                bytes += '\f';
                break;
            case 'n':
                bytes += '\n';
                break;
            case 'r':
                bytes += '\r';
                break;
            case 't':
                bytes += '\t';
                break;
            case 'u':
                if (i + 5 >= json.size() || json.compare(i + 1, 2, "00") != 0) return false;
                bytes += static_cast<char>(std::stoi(json.substr(i + 3, 2), nullptr, 16));
                i += 4;
                break;
            default:
                return false;
        }
    }
    return true;
}

// Every byte outside the escapes is valid UTF-8 (so any JSON reader takes it).
bool valid_utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80                 ? 1
                   : c >= 0xc2 && c <= 0xdf ? 2
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xf0 && c <= 0xf4 ? 4
                                            : 0;
        if (n == 0 || i + n > s.size()) return false;
        unsigned long cp = n == 1 ? c : c & (0x7f >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3f);
        }
        static constexpr unsigned long kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLowest[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n;
    }
    return true;
}

TEST(JsonWriter, Strings)
{
    struct Case {
        std::string in;
        const char *want;
    };
    const Case kCases[] = {
        {"plain", R"("plain")"},
        {"\"\\/", R"("\"\\/")"},  // '/' needs no escape
        {std::string("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                           "\x7f\""},  // DEL is no JSON control
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},  // U+FFFF, U+10FFFF pass
        {"\xff", R"("\u00ff")"},
        {"\x80", R"("\u0080")"},                                // a continuation byte alone
        {"\xc0\x80", R"("\u00c0\u0080")"},                      // overlong NUL
        {"\xe0\x9f\xbf", R"("\u00e0\u009f\u00bf")"},            // overlong three bytes
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},            // a surrogate
        {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
        {"\xf5\x80", R"("\u00f5\u0080")"},
        {"\xe2\x82", R"("\u00e2\u0082")"},                     // cut short at the end
        {"\xe2\x82z\xc3\xa9", "\"\\u00e2\\u0082z\xc3\xa9\""},  // a broken sequence does not eat what follows
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(quoted(c.in), c.want);
    }
}

// Every string of one or two bytes, and every three-byte string that starts
// with a byte above 0x7f, comes back byte for byte, as valid UTF-8.
TEST(JsonWriter, NoByteIsLost)
{
    std::string back;
    auto check = [&](const std::string &in) {
        std::string json = quoted(in);
        return valid_utf8(json) && decode(json, back) && back == in;
    };
    int failures = 0;
    for (int a = 0; a < 256; ++a) {
        if (!check(std::string(1, static_cast<char>(a)))) ++failures;
        for (int b = 0; b < 256; ++b) {
            std::string two{static_cast<char>(a), static_cast<char>(b)};
            if (!check(two)) ++failures;
            if (a < 0x80) continue;
            for (int c : {0x00, 0x41, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff})
                if (!check(two + static_cast<char>(c))) ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(JsonWriter, Documents)
{
    JsonWriter json;
    json.begin_object();
    json.key("status");
    json.number(-1);
    json.key("params");
    json.begin_array();
    json.begin_array();
    json.string("a");
    json.string("1");
    json.end_array();
    json.begin_array();
    json.string("");
    json.string_or_null(nullptr);
    json.end_array();
    json.end_array();
    json.key("empty");
    json.begin_array();
    json.end_array();
    json.key("flags");
    json.begin_object();
    json.key("x");
    json.boolean(true);
    json.end_object();
    json.end_object();
    EXPECT_EQ(json.text(), R"({"status": -1, "params": [["a", "1"], ["", null]], "empty": [], "flags": {"x": true}})");
}

// A writer with a sink passes its text on in pieces of about kPiece bytes,
// a long value too, so that it holds no more than a piece; the pieces
// together are the same document, and once the sink refuses one the rest
// is dropped and finish says so.
TEST(JsonWriter, PassesItsTextOnInPieces)
{
    struct Sink {
        std::string text;
        size_t largest = 0;
        size_t refuse_after = SIZE_MAX;  // pieces taken before the sink refuses
        size_t pieces = 0;
    };
    auto take = [](void *data, const char *bytes, size_t length) {
        auto &sink = *static_cast<Sink *>(data);
        if (sink.pieces++ >= sink.refuse_after) return false;
        sink.text.append(bytes, length);
        sink.largest = std::max(sink.largest, length);
        return true;
    };
    const std::string value(1000000, '\x01');
    JsonWriter whole;
    whole.begin_array();
    whole.string(value);
    whole.string("tail");
    whole.end_array();

    Sink sink;
    JsonWriter json(take, &sink);
    json.begin_array();
    json.string(value);
    json.string("tail");
    json.end_array();
    EXPECT_TRUE(json.finish());
    EXPECT_TRUE(sink.text == whole.text());
    EXPECT_LE(sink.largest, JsonWriter::kPiece + 6);
    EXPECT_GT(sink.pieces, 50u);

    Sink refusing;
    refusing.refuse_after = 2;
    JsonWriter cut(take, &refusing);
    cut.string(value);
    EXPECT_FALSE(cut.finish());
    EXPECT_EQ(refusing.pieces, 3u);  // the writer stopped at the refusal
}

}  // namespace
