// The request record, url-encoded parameters, the parse and its lookups,
// multipart requests, upload records and expiry dates.
#include "tibera_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tibera_multipart_buffer.h"
#include "tolva_log.h"

/* ---------------------------------------------------------------------------
 * Request record
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * URL-encoded parameters
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * Parse dispatch and parameter access
 * ------------------------------------------------------------------------- */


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
#include <strings.h>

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
