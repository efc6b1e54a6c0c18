// Cookie records, the "Cookie" request header and "Set-Cookie" values.
#include "tolva/tibera_cookie.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "tolva/tibera_request.h"
#include "tolva_bytes.h"
#include "tolva_log.h"

/* ---------------------------------------------------------------------------
 * Cookie record and attributes
 * ------------------------------------------------------------------------- */

namespace
{

// text with each ';' as %3B (text itself when it has none).
char *escape_semicolons(pool *p, char *text)
{
    size_t count = 0;
    size_t length = 0;
    for (; text[length]; ++length)
        if (text[length] == ';') ++count;
    if (count == 0) return text;
    auto *escaped = static_cast<char *>(tb_palloc(p, length + 2 * count + 1));
    char *out = escaped;
    for (const char *in = text; *in; ++in) {
        if (*in == ';') {
            std::memcpy(out, "%3B", 3);
            out += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return escaped;
}

}  // namespace

TiberaCookie *TiberaCookie_new(request_rec *r, ...)
{
    auto *c = static_cast<TiberaCookie *>(tb_pcalloc(r->pool, sizeof(TiberaCookie)));
    c->r = r;
    c->values = tb_make_array(r->pool, 1, sizeof(char *));
    c->secure = 0;
    c->expires = nullptr;
    c->name = nullptr;
    c->domain = nullptr;
    c->max_age = nullptr;
    c->httponly = 0;
    c->samesite = nullptr;
    c->partitioned = 0;

    // The script's directory is worked out by the request family, which reads
    // only r of the record.  It comes from the client's path, where a ';'
    // would end the attribute and let the client add attributes of its own.
    TiberaRequest req{};
    req.r = r;
    c->path = escape_semicolons(r->pool, TiberaRequest_script_path(&req));

    va_list pairs;
    va_start(pairs, r);
    for (;;) {
        char *key = va_arg(pairs, char *);
        if (!key) break;
        char *val = va_arg(pairs, char *);
        TiberaCookie_attr(c, key, val);
    }
    va_end(pairs);
    return c;
}

namespace
{

// Sets a flag from val, if given, and gives it after: constants, not pool
// copies, so callers must not change them.
char *flag(int *field, const char *val)
{
    if (val) *field = tolva::ascii_casecmp(val, "off") != 0 && tolva::ascii_casecmp(val, "0") != 0;
    return const_cast<char *>(*field ? "on" : "");
}

// The stored spelling of a SameSite value, or NULL for a value it has not.
const char *samesite_of(const char *val)
{
    constexpr const char *kValues[] = {"Strict", "Lax", "None"};
    for (const char *known : kValues)
        if (tolva::ascii_casecmp(val, known) == 0) return known;
    return nullptr;
}

// The decimal text of an int count of seconds without leading zeros, or NULL.
// Only an optional '-' and digits are taken, so that "+5", " 5" or "5s" are
// refused rather than read in part; "-0" is refused as no count a module means.
char *max_age_of(pool *p, const char *val)
{
    bool negative = val[0] == '-';
    const char *digits = negative ? val + 1 : val;
    if (!*digits) return nullptr;
    // The magnitude of INT_MIN, one more than INT_MAX, bounds the scan.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (const char *d = digits; *d; ++d) {
        if (!tolva::is_digit(*d)) return nullptr;
        magnitude = magnitude * 10 + (*d - '0');
        if (magnitude > kLimit) return nullptr;
    }
    if (negative ? magnitude == 0 : magnitude == kLimit) return nullptr;
    if (magnitude == 0) return tb_pstrdup(p, "0");
    while (*digits == '0') ++digits;
    return tb_pstrcat(p, negative ? "-" : "", digits, nullptr);
}

char *set_httponly(TiberaCookie *c, char *val)
{
    return flag(&c->httponly, val);
}

char *set_partitioned(TiberaCookie *c, char *val)
{
    return flag(&c->partitioned, val);
}

char *set_samesite(TiberaCookie *c, char *val)
{
    if (val) {
        const char *known = samesite_of(val);
        if (known)
            c->samesite = known;
        else
            tolva_log(c->r, "unknown SameSite value: `%s'", val);
    }
    return const_cast<char *>(c->samesite);
}

char *set_max_age(TiberaCookie *c, char *val)
{
    if (val) {
        char *seconds = max_age_of(c->r->pool, val);
        if (seconds)
            c->max_age = seconds;
        else
            tolva_log(c->r, "invalid Max-Age value: `%s'", val);
    }
    return c->max_age;
}

// The attributes of a "Set-Cookie" value, in the order they are written.
// Those with a setter are selected by their whole key (in any case, with or
// without one '-') before the letter rule, and only whole, so that a key
// such as "-sam" or "-maxage" keeps selecting what it selected before; the
// others are the older ones of the letter rule.
struct cookie_attribute {
    const char *name;                             // as written, and the whole key
    bool is_flag;                                 // written as its name alone
    const char *(*value)(const TiberaCookie *c);  // a flag's: non-NULL when set
    char *(*set)(TiberaCookie *c, char *val);     // TiberaCookie_attr of the whole key; NULL: by its letter
};

constexpr cookie_attribute kAttributes[] = {
    {"domain", false, [](const TiberaCookie *c) -> const char * { return c->domain; }, nullptr},
    {"path", false, [](const TiberaCookie *c) -> const char * { return c->path; }, nullptr},
    {"expires", false, [](const TiberaCookie *c) -> const char * { return c->expires; }, nullptr},
    {"secure", true, [](const TiberaCookie *c) { return c->secure ? "" : nullptr; }, nullptr},
    {"max-age", false, [](const TiberaCookie *c) -> const char * { return c->max_age; }, set_max_age},
    {"httponly", true, [](const TiberaCookie *c) { return c->httponly ? "" : nullptr; }, set_httponly},
    {"samesite", false, [](const TiberaCookie *c) { return c->samesite; }, set_samesite},
    {"partitioned", true, [](const TiberaCookie *c) { return c->partitioned ? "" : nullptr; }, set_partitioned},
};

const cookie_attribute *whole_key(const char *key)
{
    if (!key) return nullptr;
    const char *name = key[0] == '-' ? key + 1 : key;
    for (const cookie_attribute &attribute : kAttributes)
        if (attribute.set && tolva::ascii_casecmp(name, attribute.name) == 0) return &attribute;
    return nullptr;
}

}  // namespace

char *TiberaCookie_attr(TiberaCookie *c, char *key, char *val)
{
    pool *p = c->r->pool;
    if (const cookie_attribute *whole = whole_key(key)) return whole->set(c, val);

    // Only one letter of the key counts: the first, or the second after a '-'.
    char selector = !key ? '\0' : key[0] == '-' ? key[1] : key[0];
    char *before;
    switch (selector) {
        case 'd':
            before = c->domain;
            if (val) c->domain = tb_pstrdup(p, val);
            return before;
        case 'e':
            return TiberaCookie_expires(c, val);
        case 'n':
            before = c->name;
            if (val) c->name = tb_pstrdup(p, val);
            return before;
        case 'p':
            before = c->path;
            if (val) c->path = tb_pstrdup(p, val);
            return before;
        case 's':
            return flag(&c->secure, val);
        case 'v':
            if (val) *static_cast<char **>(tb_push_array(c->values)) = tb_pstrdup(p, val);
            return nullptr;
        default:
            tolva_log(c->r, "unknown cookie pair: `%s' => `%s'", key ? key : "", val ? val : "");
            return nullptr;
    }
}

char *TiberaCookie_expires(TiberaCookie *c, char *time_str)
{
    char *when = TiberaUtil_expires(c->r->pool, time_str, 2);
    if (when) c->expires = when;
    return c->expires;
}

/* ---------------------------------------------------------------------------
 * Cookie header parsing
 * ------------------------------------------------------------------------- */

namespace
{

// Every non-empty "Cookie" header of r, in order, joined by "; " (an HTTP/2
// front server may send one header per cookie); NULL when there is none.
const char *request_cookies(request_rec *r)
{
    pool *p = r->pool;
    array_header *headers = tb_make_array(p, 1, sizeof(const char *));
    tb_table_do(
        [](void *rec, const char *, const char *val) {
            if (*val) *static_cast<const char **>(tb_push_array(static_cast<array_header *>(rec))) = val;
            return 1;
        },
        headers, r->headers_in, "Cookie", nullptr);
    auto **texts = reinterpret_cast<const char **>(headers->elts);
    if (headers->nelts <= 1) return headers->nelts ? texts[0] : nullptr;

    size_t length = 0;
    for (int i = 0; i < headers->nelts; ++i) length += std::strlen(texts[i]) + 2;
    char *joined = static_cast<char *>(tb_palloc(p, length - 2 + 1));
    char *out = joined;
    for (int i = 0; i < headers->nelts; ++i) {
        if (i > 0) {
            std::memcpy(out, "; ", 2);
            out += 2;
        }
        size_t n = std::strlen(texts[i]);
        std::memcpy(out, texts[i], n);
        out += n;
    }
    *out = '\0';
    return joined;
}

}  // namespace

namespace
{

// A cookie of the jar named by name, a string the record keeps as it is; path
// is the script's directory, worked out once for all of them.
TiberaCookie *parsed_cookie(request_rec *r, char *name, char *path)
{
    auto *c = static_cast<TiberaCookie *>(tb_pcalloc(r->pool, sizeof(TiberaCookie)));
    c->r = r;
    c->values = tb_make_array(r->pool, 1, sizeof(char *));
    c->name = name;
    c->path = path;
    return c;
}

// The next place of one byte at or after a point of a text, searched again
// only once the point has passed it: a header with no '%' or '&' at all is
// searched for each of them once, not once a cookie.
class NextByte
{
public:
    NextByte(char byte, char *from, char *stop) : byte_(byte), stop_(stop) { find(from); }

    // The byte's first place at or after from, or the text's end.
    char *at(char *from)
    {
        if (at_ < from) find(from);
        return at_;
    }

private:
    void find(char *from)
    {
        at_ = static_cast<char *>(std::memchr(from, byte_, static_cast<size_t>(stop_ - from)));
        if (!at_) at_ = stop_;
    }

    char byte_;
    char *stop_;
    char *at_ = nullptr;
};

}  // namespace

TiberaCookieJar *TiberaCookie_parse(request_rec *r, const char *data)
{
    pool *p = r->pool;
    TiberaCookieJar *jar = tb_make_array(p, 1, sizeof(TiberaCookie *));
    if (!data) data = request_cookies(r);
    if (!data || !*data) return jar;

    TiberaRequest req{};
    req.r = r;
    char *path = TiberaRequest_script_path(&req);

    // One copy of the header, cut in place: each pair ends at its ';', its
    // name at its first '=' (the values begin behind the run of '='), each
    // value at its '&'.  Names and values are split first and decoded after,
    // so an escaped ';', '=' or '&' stays inside them.
    size_t length = std::strlen(data);
    char *at = static_cast<char *>(tb_palloc(p, length + 1));
    std::memcpy(at, data, length + 1);
    char *const stop = at + length;
    NextByte equals('=', at, stop), ampersand('&', at, stop), percent('%', at, stop);
    // Decodes the text from s to its end in place; most hold no '%'.
    auto unescape = [&percent](char *s, char *end) {
        if (percent.at(s) < end) tb_unescape_url(s);
    };
    while (at < stop) {
        char *pair = at;
        char *end = static_cast<char *>(std::memchr(pair, ';', static_cast<size_t>(stop - pair)));
        if (!end) end = stop;
        char *value = equals.at(pair);
        if (value >= end) value = nullptr;
        if (end < stop) {
            *end = '\0';
            for (at = end + 1; *at == ';';) ++at;
        } else {
            at = end;
        }
        while (tolva::is_space(*at)) ++at;

        char *key = pair;
        char *key_end = value ? value : end;
        if (value) {
            *value++ = '\0';
            while (*value == '=') ++value;
        } else {
            value = end;
        }
        unescape(key, key_end);
        TiberaCookie *c = parsed_cookie(r, key, path);
        if (value == end) {
            *static_cast<char **>(tb_push_array(c->values)) = value;
        } else {
            while (value < end) {
                char *val = value;
                char *amp = ampersand.at(val);
                if (amp < end) {
                    *amp = '\0';
                    value = amp + 1;
                } else {
                    value = amp = end;
                }
                unescape(val, amp);
                *static_cast<char **>(tb_push_array(c->values)) = val;
            }
        }
        *static_cast<TiberaCookie **>(tb_push_array(jar)) = c;
    }
    return jar;
}

/* ---------------------------------------------------------------------------
 * Cookie serialisation
 * ------------------------------------------------------------------------- */

namespace
{

// One name or value with '&' and '=' escaped besides what the host escapes,
// so that the parse of a "Cookie" header splits nowhere inside it.
char *escape_url(pool *p, char *val)
{
    char *result = tb_os_escape_path(p, val ? val : "", 1);
    size_t replacements = 0;
    size_t length = 0;
    for (; result[length]; ++length)
        if (result[length] == '&' || result[length] == '=') ++replacements;
    if (replacements == 0) return result;

    // The host's copy may end at its NUL, so the longer text gets its own block.
    char *escaped = static_cast<char *>(tb_palloc(p, length + 2 * replacements + 1));
    char *out = escaped;
    for (const char *in = result; *in; ++in) {
        if (*in == '&') {
            std::memcpy(out, "%26", 3);
            out += 3;
        } else if (*in == '=') {
            std::memcpy(out, "%3d", 3);
            out += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return escaped;
}

// An attribute value as stored, but with each control character as %XX, so
// that no CR or LF of a path taken from the request's URI reaches the header.
const char *escape_controls(pool *p, const char *val)
{
    size_t controls = 0;
    size_t length = 0;
    for (; val[length]; ++length)
        if (tolva::is_control(val[length])) ++controls;
    if (controls == 0) return val;

    char *escaped = static_cast<char *>(tb_palloc(p, length + 2 * controls + 1));
    char *out = escaped;
    for (const char *in = val; *in; ++in) {
        auto ch = static_cast<unsigned char>(*in);
        if (tolva::is_control(*in)) {
            *out++ = '%';
            *out++ = tolva::kHexUpper[ch >> 4];
            *out++ = tolva::kHexUpper[ch & 0xF];
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return escaped;
}

void push_attribute(pool *p, array_header *attrs, const char *key, const char *val)
{
    if (!val || !*val) return;
    *static_cast<const char **>(tb_push_array(attrs)) = tb_pstrcat(p, key, "=", escape_controls(p, val), nullptr);
}

}  // namespace

char *TiberaCookie_as_string(TiberaCookie *c)
{
    if (!c->name) return const_cast<char *>("");
    pool *p = c->r->pool;

    array_header *attrs = tb_make_array(p, 8, sizeof(char *));
    for (const cookie_attribute &attribute : kAttributes) {
        const char *value = attribute.value(c);
        if (!attribute.is_flag)
            push_attribute(p, attrs, attribute.name, value);
        else if (value)
            *static_cast<const char **>(tb_push_array(attrs)) = attribute.name;
    }

    // The pieces are escaped first and joined once, so that many values cost
    // one copy each rather than a new string per value.
    auto **values = reinterpret_cast<char **>(c->values->elts);
    int nvalues = c->values->nelts;
    auto **escaped = static_cast<char **>(tb_palloc(p, sizeof(char *) * (nvalues ? nvalues : 1)));
    char *name = escape_url(p, c->name);
    size_t length = std::strlen(name) + 1;
    for (int i = 0; i < nvalues; ++i) {
        escaped[i] = escape_url(p, values[i]);
        length += std::strlen(escaped[i]) + (i + 1 < nvalues ? 1 : 0);
    }
    auto **entries = reinterpret_cast<const char **>(attrs->elts);
    for (int i = 0; i < attrs->nelts; ++i) length += 2 + std::strlen(entries[i]);

    char *result = static_cast<char *>(tb_palloc(p, length + 1));
    char *out = result;
    auto append = [&out](const char *text) {
        size_t n = std::strlen(text);
        std::memcpy(out, text, n);
        out += n;
    };
    append(name);
    append("=");
    for (int i = 0; i < nvalues; ++i) {
        append(escaped[i]);
        if (i + 1 < nvalues) append("&");
    }
    for (int i = 0; i < attrs->nelts; ++i) {
        append("; ");
        append(entries[i]);
    }
    *out = '\0';
    return result;
}

void TiberaCookie_bake(TiberaCookie *c)
{
    // A browser drops a SameSite=None or partitioned cookie that is not
    // secure, so it is sent secure, and the record says so: a later bake of
    // the same cookie is silent.
    bool samesite_none = c->samesite && tolva::ascii_casecmp(c->samesite, "None") == 0;
    if (c->name && !c->secure && (samesite_none || c->partitioned)) {
        tolva_log(c->r, "cookie `%s' with %s but not secure: sent with secure", c->name,
                  samesite_none && c->partitioned ? "SameSite=None and Partitioned"
                  : samesite_none                 ? "SameSite=None"
                                                  : "Partitioned");
        c->secure = 1;
    }
    tb_table_add(c->r->err_headers_out, "Set-Cookie", TiberaCookie_as_string(c));
}
