// Byte classes and block sizes that the library, its host, the adapters and
// the command share (private, not installed: common/ belongs to none of them,
// so that none includes another's private headers for these).
//
// Every class here is that of the "C" locale, whatever locale the process
// runs in: a server may call setlocale, and a parse must not change with it
// (in a Turkish locale strcasecmp takes 'I' for no 'i', so
// "MULTIPART/FORM-DATA" would stop being multipart).
#ifndef TOLVA_BYTES_H
#define TOLVA_BYTES_H

#include <climits>
#include <cstddef>

namespace tolva
{

// The block through which multipart content passes: the smallest storage of
// the multipart reader, and the size of the blocks its callers read into.
constexpr int kBlockSize = 5120;
// A chunk of content is at most one byte less, so that it is NUL-terminated.
constexpr int kMaxChunk = kBlockSize - 1;

// Blank, tab, LF, VT, FF and CR: what isspace accepts in the "C" locale.
constexpr bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blank and tab: the white space inside an HTTP header line.
constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Bytes below a blank, and DEL.
constexpr bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
}

constexpr char to_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Digits for %XX escapes (upper case) and for hex dumps (lower case).
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// tchar of RFC 9110: the bytes of a method or a header field name.
constexpr bool is_tchar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    for (const char *t = "!#$%&'*+-.^_`|~"; *t; ++t)
        if (c == *t) return true;
    return false;
}

// A Content-Length value: digits with blanks around them and nothing else,
// within a long.  false for anything else, *length then untouched.
inline bool read_content_length(const char *text, long *length)
{
    while (is_blank(*text)) ++text;
    if (!is_digit(*text)) return false;
    long value = 0;
    for (; is_digit(*text); ++text) {
        int digit = *text - '0';
        if (value > (LONG_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    while (is_blank(*text)) ++text;
    if (*text != '\0') return false;
    *length = value;
    return true;
}

// strncasecmp of the "C" locale: 0 when the first n bytes of a and b are
// equal without regard to ASCII case (both may end earlier, at the same place).
inline int ascii_ncasecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char la = static_cast<unsigned char>(to_lower(a[i]));
        unsigned char lb = static_cast<unsigned char>(to_lower(b[i]));
        if (la != lb) return la < lb ? -1 : 1;
        if (la == '\0') return 0;
    }
    return 0;
}

// strcasecmp of the "C" locale.
inline int ascii_casecmp(const char *a, const char *b)
{
    return ascii_ncasecmp(a, b, static_cast<size_t>(-1));
}

}  // namespace tolva

#endif
