// Words, escaping and path helpers.
#include <cstring>

#include "host_internal.h"
#include "tolva_bytes.h"

namespace
{

using tolva::is_space;

// Bytes that stand unescaped in a path and in a cookie: letters, digits and
//   - _ . ! ~ * ' ( ) / : @ & = + $
// Everything else (controls, blank, " # % , ; < > ? [ \ ] ^ ` { | }, DEL and
// bytes above it) becomes %XX.
bool path_safe(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("-_.!~*'()/:@&=+$", c) != nullptr;
}

// The text before the first stop (all of it when none); the cursor moves past
// that stop, and past the run of stops behind it when skip_run is set.
char *getword(pool *p, const char **line, char stop, bool skip_run)
{
    const char *start = *line;
    const char *end = std::strchr(start, stop);
    if (!end) {
        size_t len = std::strlen(start);
        *line = start + len;
        return tb_pstrndup(p, start, len);
    }
    char *word = tb_pstrndup(p, start, static_cast<size_t>(end - start));
    ++end;
    while (skip_run && *end == stop) ++end;
    *line = end;
    return word;
}

}  // namespace

extern "C" {

char *tb_getword(pool *p, const char **line, char stop)
{
    return getword(p, line, stop, true);
}

char *tb_getword_nulls(pool *p, const char **line, char stop)
{
    return getword(p, line, stop, false);
}

char *tb_getword_conf(pool *p, const char **line)
{
    const char *at = *line;
    while (*at && is_space(*at)) ++at;
    char *word;
    if (*at == '"' || *at == '\'') {
        char quote = *at++;
        const char *start = at;
        size_t kept = 0;
        // A backslash before the word's own quote escapes it (curl's
        // --form-escape); every other backslash is an ordinary byte.
        for (; *at && *at != quote; ++at, ++kept)
            if (at[0] == '\\' && at[1] == quote) ++at;
        word = static_cast<char *>(tb_palloc(p, kept + 1));
        size_t out = 0;
        for (const char *c = start; c < at; ++c) {
            if (c[0] == '\\' && c[1] == quote) ++c;
            word[out++] = *c;
        }
        word[out] = '\0';
        if (*at == quote) ++at;
    } else {
        const char *start = at;
        while (*at && !is_space(*at)) ++at;
        word = tb_pstrndup(p, start, static_cast<size_t>(at - start));
    }
    while (*at && is_space(*at)) ++at;
    *line = at;
    return word;
}

int tb_ind(const char *s, char c)
{
    const char *at = std::strchr(s, c);
    return (at && c != '\0') ? static_cast<int>(at - s) : -1;
}

int tb_unescape_url(char *s)
{
    // Up to the first '%' nothing changes; most names and values have none.
    s = std::strchr(s, '%');
    if (!s) return 0;
    bool malformed = false;
    char *out = s;
    for (const char *in = s; *in; ++in) {
        if (*in == '%') {
            int high = tolva::hex_value(in[1]);
            int low = high < 0 ? -1 : tolva::hex_value(in[2]);
            if (low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                in += 2;
                continue;
            }
            malformed = true;
        }
        *out++ = *in;
    }
    *out = '\0';
    return malformed ? 400 : 0;
}

char *tb_os_escape_path(pool *p, const char *s, int)
{
    if (!s) s = "";
    size_t len = 0;
    for (const char *c = s; *c; ++c) len += path_safe(static_cast<unsigned char>(*c)) ? 1 : 3;
    auto *out = static_cast<char *>(tb_palloc(p, len + 1));
    char *at = out;
    for (const char *c = s; *c; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        if (path_safe(byte)) {
            *at++ = *c;
        } else {
            *at++ = '%';
            *at++ = tolva::kHexUpper[byte >> 4];
            *at++ = tolva::kHexUpper[byte & 15];
        }
    }
    *at = '\0';
    return out;
}

int tb_find_path_info(const char *uri, const char *path_info)
{
    size_t uri_len = std::strlen(uri);
    size_t info_len = std::strlen(path_info);
    // A path_info that does not end the uri leaves the whole uri to the script.
    if (info_len <= uri_len && std::memcmp(uri + uri_len - info_len, path_info, info_len) == 0)
        return static_cast<int>(uri_len - info_len);
    return static_cast<int>(uri_len);
}

char *tb_make_dirstr_parent(pool *p, const char *s)
{
    const char *slash = std::strrchr(s, '/');
    if (!slash) return tb_pstrdup(p, "");
    return tb_pstrndup(p, s, static_cast<size_t>(slash - s) + 1);
}

const char tb_day_snames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char tb_month_snames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // extern "C"
