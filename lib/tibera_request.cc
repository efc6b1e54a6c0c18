// The request record, url-encoded parameters, the parse and its lookups,
// multipart requests, upload records and expiry dates.
#include "tibera_request.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include <cstring>

#include "tibera_multipart_buffer.h"
#include "tolva_log.h"

/* ---------------------------------------------------------------------------
 * Request record
 * ------------------------------------------------------------------------- */

TiberaRequest *TiberaRequest_new(request_rec *r)
{
    auto *req = static_cast<TiberaRequest *>(tb_pcalloc(r->pool, sizeof(TiberaRequest)));
    req->parms = tb_make_table(r->pool, 10);
    req->post_max = -1;
    req->r = r;
    return req;
}

char *TiberaRequest_script_name(TiberaRequest *req)
{
    request_rec *r = req->r;
    if (r->path_info && *r->path_info)
        return tb_pstrndup(r->pool, r->uri, static_cast<size_t>(tb_find_path_info(r->uri, r->path_info)));
    return r->uri;
}

char *TiberaRequest_script_path(TiberaRequest *req)
{
    return tb_make_dirstr_parent(req->r->pool, TiberaRequest_script_name(req));
}


/* ---------------------------------------------------------------------------
 * URL-encoded parameters
 * ------------------------------------------------------------------------- */

namespace {

// Word delimiters in the order they are tried: as long as an '&' is left
// anywhere in the text, only '&' ends a word.
constexpr int urlword_dlm[] = {'&', ';', 0};

// The scanning state of one text: once no '&' is left in the rest, none will
// be found again, so the rest is not searched for one at every word.
struct UrlCursor {
    const char *at;
    int first_dlm;  // index in urlword_dlm of the first delimiter that may still occur
};

void req_plustospace(char *str)
{
    for (; *str; ++str)
        if (*str == '+') *str = ' ';
}

// The next word at c->at, a new pool string; c->at moves past the word and
// the run of its delimiter.  Linear over the whole text.
char *my_urlword(pool *p, UrlCursor *c)
{
    for (; urlword_dlm[c->first_dlm]; ++c->first_dlm) {
        char dlm = static_cast<char>(urlword_dlm[c->first_dlm]);
        const char *pos = std::strchr(c->at, dlm);
        if (!pos) continue;
        char *word = tb_pstrndup(p, c->at, static_cast<size_t>(pos - c->at));
        while (*pos == dlm) ++pos;
        c->at = pos;
        return word;
    }
    size_t len = std::strlen(c->at);
    char *word = tb_pstrndup(p, c->at, len);
    c->at += len;
    return word;
}

void split_to_parms(TiberaRequest *req, const char *data)
{
    pool *p = req->r->pool;
    UrlCursor cursor{data, 0};
    while (*cursor.at) {
        const char *word = my_urlword(p, &cursor);
        if (!word) break;
        char *name = tb_getword(p, &word, '=');
        char *value = const_cast<char *>(word);  // the rest of our own copy
        req_plustospace(name);
        tb_unescape_url(name);
        req_plustospace(value);
        tb_unescape_url(value);
        tb_table_add(req->parms, name, value);
    }
}

// Reads the body into a new pool string: what arrived, at most the announced
// length.  The buffer grows with what arrives rather than with what the client
// announced, so a false "Content-Length: 100000000000" costs nothing.
int util_read(TiberaRequest *req, const char **rbuf)
{
    request_rec *r = req->r;
    int rc = tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR);
    if (rc != 0) return rc;
    if (!tb_should_client_block(r)) return 0;

    long length = r->remaining;
    if (length > req->post_max && req->post_max > 0) {
        tolva_log(r, "entity too large (%ld, max=%d)", length, req->post_max);
        return 413;
    }

    char buff[8192];
    long capacity = length < static_cast<long>(sizeof buff) ? length : static_cast<long>(sizeof buff);
    auto *body = static_cast<char *>(tb_palloc(r->pool, static_cast<size_t>(capacity) + 1));
    long rpos = 0;
    tb_hard_timeout("[libtolva] util_read", r);
    long len_read;
    // Bytes beyond the announced length are read and dropped.
    while ((len_read = tb_get_client_block(r, buff, sizeof buff)) > 0) {
        long rsize = rpos + len_read > length ? length - rpos : len_read;
        if (rpos + rsize > capacity) {
            long grown = capacity * 2 < rpos + rsize ? rpos + rsize : capacity * 2;
            if (grown > length) grown = length;
            auto *bigger = static_cast<char *>(tb_palloc(r->pool, static_cast<size_t>(grown) + 1));
            std::memcpy(bigger, body, static_cast<size_t>(rpos));
            body = bigger;
            capacity = grown;
        }
        std::memcpy(body + rpos, buff, static_cast<size_t>(rsize));
        rpos += rsize;
    }
    tb_kill_timeout(r);
    body[rpos] = '\0';
    *rbuf = body;
    return rc;
}

}  // namespace

int TiberaRequest_parse_urlencoded(TiberaRequest *req)
{
    request_rec *r = req->r;
    if (r->method_number != TB_M_POST) return 0;
    const char *type = tb_table_get(r->headers_in, "Content-Type");
    if (!type || strncasecmp(type, "application/x-www-form-urlencoded", 33) != 0) return -1;
    const char *data = nullptr;
    int rc = util_read(req, &data);
    if (rc != 0) return rc;
    if (!data) return 0;
    split_to_parms(req, data);
    return 0;
}


/* ---------------------------------------------------------------------------
 * Parse dispatch and parameter access
 * ------------------------------------------------------------------------- */

int TiberaRequest___parse(TiberaRequest *req)
{
    request_rec *r = req->r;
    int result;
    if (r->args) split_to_parms(req, r->args);
    if (r->method_number == TB_M_POST) {
        const char *type = tb_table_get(r->headers_in, "Content-type");
        if (type && strncasecmp(type, "application/x-www-form-urlencoded", 33) == 0) {
            result = TiberaRequest_parse_urlencoded(req);
        } else if (type && strncasecmp(type, "multipart/form-data", 19) == 0) {
            result = TiberaRequest_parse_multipart(req);
        } else {
            tolva_log(r, "unknown content-type: `%s'", type ? type : "");
            result = 500;
        }
    } else {
        result = TiberaRequest_parse_urlencoded(req);
    }
    req->parsed = 1;
    return result;
}

namespace {

// A failed parse is not tried again: the caller learns of it from status.
void parse_once(TiberaRequest *req)
{
    if (!req->parsed) req->status = TiberaRequest___parse(req);
}

int make_params(void *data, const char *, const char *val)
{
    *static_cast<const char **>(tb_push_array(static_cast<array_header *>(data))) = val;
    return 1;
}

}  // namespace

const char *TiberaRequest_param(TiberaRequest *req, const char *key)
{
    parse_once(req);
    return tb_table_get(req->parms, key);
}

array_header *TiberaRequest_params(TiberaRequest *req, const char *key)
{
    array_header *values = tb_make_array(req->r->pool, 4, sizeof(const char *));
    parse_once(req);
    tb_table_do(make_params, values, req->parms, key, nullptr);
    return values;
}

char *TiberaRequest_params_as_string(TiberaRequest *req, const char *key)
{
    array_header *values = TiberaRequest_params(req, key);
    if (values->nelts == 0) return nullptr;
    auto **list = reinterpret_cast<const char **>(values->elts);
    // One allocation for the whole list, so many values cost linear time.
    size_t total = 0;
    for (int i = 0; i < values->nelts; ++i) total += std::strlen(list[i]) + 2;
    auto *out = static_cast<char *>(tb_palloc(req->r->pool, total + 1));
    char *at = out;
    for (int i = 0; i < values->nelts; ++i) {
        size_t len = std::strlen(list[i]);
        std::memcpy(at, list[i], len);
        at += len;
        if (i + 1 < values->nelts) {
            *at++ = ',';
            *at++ = ' ';
        }
    }
    *at = '\0';
    return out;
}


/* ---------------------------------------------------------------------------
 * Multipart requests
 * ------------------------------------------------------------------------- */

int TiberaRequest_parse_multipart(TiberaRequest *req)
{
    tolva_log(req->r, "multipart bodies are not handled yet");
    return 501;
}


/* ---------------------------------------------------------------------------
 * Upload records and temporary files
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * Expiry dates
 * ------------------------------------------------------------------------- */

// Only the expiry dates need the clock, the integer limits and these checks.
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>

namespace {

// Room for 255 digits of a count and the NUL; a longer run is no expression.
constexpr int kCountRoom = 256;

// Seconds of one unit; any other character, the NUL included, is a second.
int expire_mult(char s)
{
    switch (s) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'M': return 2592000;   // a month of 30 days
    case 'y': return 31536000;  // a year of 365 days
    default: return 1;
    }
}

// The absolute time of "now", "+<digits><unit>" or "-<digits><unit>", or 0
// when time_str is no expression or its time cannot be held in a time_t.
time_t expire_calc(const char *time_str)
{
    const char *cursor = time_str;
    bool is_neg = false;
    if (*cursor == '-') {
        is_neg = true;
        ++cursor;
    } else if (*cursor == '+') {
        ++cursor;
    } else if (strcasecmp(time_str, "now") != 0) {
        return 0;
    }

    char buf[kCountRoom];
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(*cursor))) {
        // The run must fit buf with its NUL; past that it is refused whole.
        if (digits == kCountRoom - 1) return 0;
        buf[digits++] = *cursor++;
    }
    buf[digits] = '\0';

    // atoi has no defined result beyond int, so the count is read checked.
    errno = 0;
    long long count = digits ? strtoll(buf, nullptr, 10) : 0;
    if (errno == ERANGE || count > INT_MAX) return 0;

    // The count fits int and the factor is at most a year, so the product
    // fits 64 bits; only the sum with the present can leave time_t.
    long long offset = count * expire_mult(*cursor);
    if (is_neg) offset = -offset;
    time_t when;
    if (__builtin_add_overflow(time(nullptr), offset, &when)) return 0;
    return when;
}

}  // namespace

char *TiberaUtil_expires(pool *p, char *time_str, int type)
{
    if (!time_str) return nullptr;
    time_t when = expire_calc(time_str);
    // gmtime_r, because the static breakdown of gmtime is shared with every
    // other thread of the server.
    struct tm tms;
    // A time that cannot be broken down, or whose year overflows int once
    // 1900 is added, is treated like text that is no expression.
    if (when == 0 || !gmtime_r(&when, &tms) || tms.tm_year > INT_MAX - 1900) return tb_pstrdup(p, time_str);
    char sep = type == 1 ? ' ' : '-';
    return tb_psprintf(p, "%s, %.2d%c%s%c%.2d %.2d:%.2d:%.2d GMT", tb_day_snames[tms.tm_wday], tms.tm_mday, sep,
                       tb_month_snames[tms.tm_mon], sep, tms.tm_year + 1900, tms.tm_hour, tms.tm_min, tms.tm_sec);
}

char *TiberaRequest_expires(TiberaRequest *req, char *time_str)
{
    return TiberaUtil_expires(req->r->pool, time_str, 1);
}
