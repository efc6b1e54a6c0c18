/*
 * tibera_cookie.h - the cookies a client sends and the ones a module sets.
 *
 * A TiberaCookie belongs to one request; it and its strings come from the
 * request's pool and live as long as it.  Callers free nothing.
 */
#ifndef TIBERA_COOKIE_H
#define TIBERA_COOKIE_H

#include "tb_host.h"
#include "tolva_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TiberaCookie {
    tb_request_rec *r;       /* the request; its pool serves every allocation */
    char *name;              /* NULL: the cookie turns into an empty header value */
    tb_array_header *values; /* char * elements, in the order added; never NULL */
    char *domain;            /* NULL or empty: none */
    char *expires;           /* as sent: a cookie date or a module's own text */
    char *path;              /* default: the directory of the request's script, ';' as %3B */
    int secure;              /* non-zero: the secure flag */
    /* Added after the fields above, so that code built against the shorter
     * record keeps working; only TiberaCookie_new allocates one. */
    char *max_age;        /* NULL: none; else decimal seconds, as sent ("0" deletes) */
    int httponly;         /* non-zero: the httponly flag */
    const char *samesite; /* NULL: none; else the constant "Strict", "Lax" or "None" */
    int partitioned;      /* non-zero: the partitioned flag */
} TiberaCookie;

/* The cookies of a request: an array of TiberaCookie *, in header order. */
typedef tb_array_header TiberaCookieJar;

/* A new cookie of r, set from key/value pairs closed by a NULL key
 * ("-name", "id", "-value", "1", NULL); path defaults to the script's
 * directory, each ';' of it as %3B, so that a client's path cannot add
 * attributes to the header.  Never NULL. */
TOLVA_API TiberaCookie *TiberaCookie_new(tb_request_rec *r, ...);
/* Reads (val NULL) or sets the attribute that key selects.  The keys
 * httponly, samesite, max-age and partitioned, whole and in any case, with or
 * without one '-', come first; any other key selects by its first letter, or
 * its second after one '-' (d, e, n, p, s, v; case counts).  Setting gives
 * domain, name or path from before the call; expires, max-age and samesite
 * after it; "on" or "" for secure, httponly and partitioned (constants; "off"
 * and "0" in any case clear them); NULL for a value.  Max-age takes a count
 * of seconds in the range of an int, an optional '-' and digits only ("-0" is
 * refused), kept without leading zeros; samesite takes Strict, Lax or None in
 * any case.  Another value of either is logged and changes nothing.  NULL, after a log line, for a key that selects
 * nothing (a NULL key too); a NULL val is logged as "". */
TOLVA_API char *TiberaCookie_attr(TiberaCookie *c, char *key, char *val);
/* Sets expires from time_str ('+1d' or a date text); expires after the call. */
TOLVA_API char *TiberaCookie_expires(TiberaCookie *c, char *time_str);
/* The cookies of data or, when data is NULL, of every "Cookie" header of the
 * request in order, as if joined by "; " (an HTTP/2 front server may split
 * them; an empty header adds nothing); never NULL. */
TOLVA_API TiberaCookieJar *TiberaCookie_parse(tb_request_rec *r, const char *data);
/* The "Set-Cookie" value of c, from c's pool; the constant "" when c has no
 * name.  Name and values are %-escaped ('&' and '=' too); then domain, path,
 * expires, secure, max-age, httponly, samesite and partitioned as set.  Text
 * attributes are written as stored but for control characters (0-31, 127),
 * which become %XX so that no CR or LF can end the header. */
TOLVA_API char *TiberaCookie_as_string(TiberaCookie *c);
/* Adds a "Set-Cookie" header with c's value to r->err_headers_out.  A named
 * cookie with SameSite=None or partitioned but not secure, which a browser
 * would drop, is logged and gets c->secure set before it is written. */
TOLVA_API void TiberaCookie_bake(TiberaCookie *c);

#ifdef __cplusplus
}
#endif

#endif /* TIBERA_COOKIE_H */
