// Cookie records, the "Cookie" request header and "Set-Cookie" values.
#include "tolva/tibera_cookie.h"

#include <cstdarg>
#include <cstring>

#include "tolva/tibera_request.h"
#include "tolva_bytes.h"
#include "tolva_log.h"

/* ---------------------------------------------------------------------------
 * Cookie record and attributes
 * ------------------------------------------------------------------------- */

TiberaCookie *TiberaCookie_new(request_rec *r, ...)
{
    auto *c = static_cast<TiberaCookie *>(tb_pcalloc(r->pool, sizeof(TiberaCookie)));
    c->r = r;
    c->values = tb_make_array(r->pool, 1, sizeof(char *));
    c->secure = 0;
    c->expires = nullptr;
    c->name = nullptr;
    c->domain = nullptr;

    // The script's directory is worked out by the request family, which reads
    // only r of the record.
    TiberaRequest req{};
    req.r = r;
    c->path = TiberaRequest_script_path(&req);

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

char *TiberaCookie_attr(TiberaCookie *c, char *key, char *val)
{
    // Only one letter of the key counts: the first, or the second after a '-'.
    char selector = !key ? '\0' : key[0] == '-' ? key[1] : key[0];
    pool *p = c->r->pool;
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
        if (val) c->secure = tolva::ascii_casecmp(val, "off") != 0 && tolva::ascii_casecmp(val, "0") != 0;
        // Constants, not pool copies: callers must not change them.
        return const_cast<char *>(c->secure ? "on" : "");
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

TiberaCookieJar *TiberaCookie_parse(request_rec *r, const char *data)
{
    pool *p = r->pool;
    TiberaCookieJar *jar = tb_make_array(p, 1, sizeof(TiberaCookie *));
    if (!data) data = tb_table_get(r->headers_in, "Cookie");
    if (!data) return jar;

    // Names and values are split first and decoded after, each in its own
    // copy, so an escaped ';', '=' or '&' stays inside them.
    while (*data) {
        const char *pair = tb_getword(p, &data, ';');
        if (!pair) break;
        while (tolva::is_space(*data)) ++data;

        char *key = tb_getword(p, &pair, '=');
        tb_unescape_url(key);
        TiberaCookie *c = TiberaCookie_new(r, "-name", key, static_cast<char *>(nullptr));
        if (!*pair) {
            *static_cast<char **>(tb_push_array(c->values)) = tb_pstrdup(p, "");
        } else {
            while (*pair) {
                char *val = tb_getword_nulls(p, &pair, '&');
                if (!val) break;
                tb_unescape_url(val);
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

namespace {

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

    array_header *attrs = tb_make_array(p, 6, sizeof(char *));
    push_attribute(p, attrs, "domain", c->domain);
    push_attribute(p, attrs, "path", c->path);
    push_attribute(p, attrs, "expires", c->expires);
    if (c->secure) *static_cast<const char **>(tb_push_array(attrs)) = "secure";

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
    tb_table_add(c->r->err_headers_out, "Set-Cookie", TiberaCookie_as_string(c));
}
