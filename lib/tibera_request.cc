// The request record, url-encoded parameters, the parse and its lookups,
// multipart requests, upload records and expiry dates.
#include "tolva/tibera_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tolva/tibera_multipart_buffer.h"
#include "tolva_bytes.h"
#include "tolva_log.h"
#include "tolva_multipart.h"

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

namespace
{

// The text of url-encoded parameters, in pieces as it was read, each piece
// with room for a NUL behind it; it ends at its first NUL, if any.  The
// split works in these pieces, so the body is stored once.
struct UrlText {
    struct Piece {
        char *data;
        size_t size;
    };
    Piece *pieces;
    int count;
    size_t length;  // up to the first NUL
    long last_amp;  // position of the last '&' before length, or -1
};

// A request over one of the module's limits: one log line that names it.
int over_limit(request_rec *r, const char *limit, long value)
{
    tolva_log(r, "request over %s (%ld)", limit, value);
    return 413;
}

// One word [start, end) of the text, where its bytes may be rewritten: in
// its own piece, or joined into a pool copy when it spans pieces.  Room for
// a NUL lies behind end.
char *word_bytes(pool *p, const UrlText &text, size_t start, size_t end, int *piece, size_t *piece_start)
{
    while (start >= *piece_start + text.pieces[*piece].size) *piece_start += text.pieces[(*piece)++].size;
    const UrlText::Piece &first = text.pieces[*piece];
    if (end <= *piece_start + first.size) return first.data + (start - *piece_start);
    auto *joined = static_cast<char *>(tb_palloc(p, end - start + 1));
    size_t out = 0, at = start;
    for (int i = *piece, from = static_cast<int>(*piece_start); at < end;
         from += static_cast<int>(text.pieces[i++].size)) {
        const size_t take_from = at - static_cast<size_t>(from);
        const size_t take = text.pieces[i].size - take_from < end - at ? text.pieces[i].size - take_from : end - at;
        std::memcpy(joined + out, text.pieces[i].data + take_from, take);
        out += take;
        at += take;
    }
    return joined;
}

// Decodes '+' as a blank and each %XX whose two digits are hex (as
// req_plustospace and then tb_unescape_url would) from [in, end) to out,
// which may be in; returns the end of what it wrote.
char *decode_into(char *out, const char *in, const char *end)
{
    // Up to the first '%' or '+' the bytes stay as they are: most words have
    // neither, and then nothing is written.
    if (out == in) {
        while (in < end && *in != '%' && *in != '+') ++in;
        out = const_cast<char *>(in);
    }
    for (; in < end; ++in) {
        if (*in == '%' && end - in > 2) {
            const int high = tolva::hex_value(in[1]);
            const int low = high < 0 ? -1 : tolva::hex_value(in[2]);
            if (low >= 0) {
                *out++ = static_cast<char>(high * 16 + low);
                in += 2;
                continue;
            }
        }
        *out++ = *in == '+' ? ' ' : *in;
    }
    return out;
}

// One word of length n at word, split at its first '=' (the value beginning
// after the run of '='), both decoded, added to parms.  The bytes are
// rewritten in place as the name, a NUL, the value and a NUL, which fit:
// decoding only shortens, and the '=' and the byte behind the word make room.
// A value longer than max_value (when above 0) is not added: false.
bool add_word(table *parms, char *word, size_t n, long max_value)
{
    const char *end = word + n;
    const char *eq = static_cast<const char *>(std::memchr(word, '=', n));
    const char *value = eq ? eq : end;
    while (value < end && *value == '=') ++value;
    char *name_end = decode_into(word, word, eq ? eq : end);
    *name_end = '\0';
    char *value_start = name_end + 1;
    if (value == end) {
        tb_table_addn(parms, word, name_end);
        return true;
    }
    char *value_end = decode_into(value_start, value, end);
    *value_end = '\0';
    if (max_value > 0 && value_end - value_start > max_value) return false;
    tb_table_addn(parms, word, value_start);
    return true;
}

// The bytes of a url-encoded word that end a run of plain text: its
// delimiter, '=', '%' and '+'.  A mask of 64 bytes at a time is kept, so
// that finding the next one costs a bit scan, and the plain runs between
// them are moved whole.
// Invariant: reads only [base_, end_).
class Specials
{
public:
    Specials(const char *end, char dlm) : end_(end), dlm_(dlm) {}

    // The first special byte in [from, end), or end.
    const char *next(const char *from)
    {
        for (;;) {
            if (base_ && from >= base_ && from - base_ < kBlock) {
                const uint64_t bits = mask_ >> (from - base_);
                if (bits) return from + __builtin_ctzll(bits);
                // The block ends at end_ when it is the last.
                if (end_ - base_ <= kBlock) return end_;
                from = base_ + kBlock;
            }
            if (from >= end_) return end_;
            load(from);
        }
    }

private:
    static constexpr long kBlock = 64;

    bool special(char c) const { return c == dlm_ || c == '=' || c == '%' || c == '+'; }

    void load(const char *at)
    {
        base_ = at;
        mask_ = 0;
        const long n = end_ - at < kBlock ? end_ - at : kBlock;
        long i = 0;
#if defined(__SSE2__)
        const __m128i dlm = _mm_set1_epi8(dlm_), eq = _mm_set1_epi8('='), pct = _mm_set1_epi8('%'),
                      plus = _mm_set1_epi8('+');
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + i));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dlm), _mm_cmpeq_epi8(v, eq)),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, pct), _mm_cmpeq_epi8(v, plus)));
            mask_ |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << i;
        }
#endif
        for (; i < n; ++i)
            if (special(at[i])) mask_ |= uint64_t{1} << i;
    }

    const char *base_ = nullptr;
    const char *end_;
    uint64_t mask_ = 0;
    char dlm_;
};

// The words counted against a body's limits.
struct Split {
    TiberaRequest *req;
    long max_fields;
    long max_value;
    long words = 0;
};

// Splits [at, stop) of one piece into words at dlm, decoding each in place as
// add_word does, and adds them: every word there ends at dlm or at stop, which
// is a word's end, with room for a NUL behind it.  Each word becomes name NUL
// value NUL within its own bytes: decoding only shortens, so the bytes
// written never pass the bytes still to be read.  0, or the 413 of a limit.
int split_piece(Split &s, char *at, char *stop, char dlm)
{
    Specials specials(stop, dlm);
    char *in = at, *out;
    while (in < stop) {
        // Each word is decoded within its own bytes: one without '%' and
        // '+' stays where it is, and only a word that shortens moves.
        out = in;
        char *const name = out;
        char *name_nul = nullptr;  // set at the word's first '='
        for (;;) {
            char *special = const_cast<char *>(specials.next(in));
            // The plain run moves left once the word has shortened.
            if (out != in) std::memmove(out, in, static_cast<size_t>(special - in));
            out += special - in;
            in = special;
            if (in == stop || *in == dlm) break;
            if (*in == '+') {
                *out++ = ' ';
                ++in;
            } else if (*in == '%') {
                const int high = stop - in > 2 ? tolva::hex_value(in[1]) : -1;
                const int low = high < 0 ? -1 : tolva::hex_value(in[2]);
                if (low >= 0) {
                    *out++ = static_cast<char>(high * 16 + low);
                    in += 3;
                } else {
                    *out++ = *in++;
                }
            } else if (name_nul) {
                *out++ = *in++;  // a '=' of the value is a byte like another
            } else {
                // The name ends at the first '='; the value begins behind
                // the run of them (read before the NUL may overwrite one).
                for (++in; in < stop && *in == '=';) ++in;
                name_nul = out;
                *out++ = '\0';
            }
        }
        const bool at_dlm = in < stop;
        if (s.max_fields > 0 && ++s.words > s.max_fields) return over_limit(s.req->r, "max_fields", s.max_fields);
        *out = '\0';
        char *value = name_nul ? name_nul + 1 : out;
        if (s.max_value > 0 && out - value > s.max_value) return over_limit(s.req->r, "max_field_size", s.max_value);
        tb_table_addn(s.req->parms, name, value);
        ++out;
        // The NUL may stand where the delimiter stood: the first one is
        // passed whatever it holds now.
        if (at_dlm)
            for (++in; in < stop && *in == dlm;) ++in;
    }
    return 0;
}

// Splits the text into words and adds them.  As long as an '&' is left
// anywhere in the rest, only '&' ends a word, and the run of '&' behind it
// is passed; after the last '&' a ';' does, with its run; a text with neither
// left is one word.  Returns 0, or 413 when the words of a body go over the
// module's limits on fields (the query string has none).  The words that lie
// within one piece are split there by split_piece; one that spans pieces is
// joined into a copy first.
int split_text(TiberaRequest *req, const UrlText &text, bool body = false)
{
    Split s{req, body ? req->max_fields : 0, body ? req->max_field_size : 0};
    pool *p = req->r->pool;
    int piece = 0;
    size_t piece_start = 0;
    size_t at = 0;
    const size_t length = text.length;
    // Finds byte c in [from, length), or length.
    auto find = [&](size_t from, char c) {
        int i = piece;
        size_t base = piece_start;
        while (from >= base + text.pieces[i].size) base += text.pieces[i++].size;
        for (; base < length; base += text.pieces[i++].size) {
            const size_t offset = from > base ? from - base : 0;
            const size_t stop = length - base < text.pieces[i].size ? length - base : text.pieces[i].size;
            if (offset >= stop) continue;
            const void *hit = std::memchr(text.pieces[i].data + offset, c, stop - offset);
            if (hit) return base + static_cast<size_t>(static_cast<const char *>(hit) - text.pieces[i].data);
        }
        return length;
    };
    auto byte_at = [&](size_t pos) {
        int i = piece;
        size_t base = piece_start;
        while (pos >= base + text.pieces[i].size) base += text.pieces[i++].size;
        return text.pieces[i].data[pos - base];
    };
    const size_t last_amp = static_cast<size_t>(text.last_amp);  // only read while one is left
    char dlm = text.last_amp >= 0 ? '&' : ';';
    bool after_word = false;  // a run of the delimiter is passed only behind a word
    while (at < length) {
        // The run behind a word is of the delimiter that ended it; a new one
        // holds from the next word on.
        if (after_word) {
            while (at < length && byte_at(at) == dlm) ++at;
            if (at == length) break;
        }
        if (dlm == '&' && at > last_amp) dlm = ';';
        while (at >= piece_start + text.pieces[piece].size) piece_start += text.pieces[piece++].size;
        char *const data = text.pieces[piece].data;
        const size_t piece_end =
            piece_start + text.pieces[piece].size < length ? piece_start + text.pieces[piece].size : length;
        // The words of this piece that end in it: up to its last delimiter,
        // or to the text's end.
        const size_t region_end = dlm == '&' && last_amp + 1 < piece_end ? last_amp + 1 : piece_end;
        size_t stop = region_end;
        if (region_end != length) {
            const void *last = ::memrchr(data + (at - piece_start), dlm, region_end - at);
            stop = last ? static_cast<size_t>(static_cast<const char *>(last) - data) + piece_start + 1 : at;
        }
        if (stop > at) {
            const int rc = split_piece(s, data + (at - piece_start), data + (stop - piece_start), dlm);
            if (rc != 0) return rc;
            at = stop;
            after_word = true;
            continue;
        }
        // A word that spans pieces.
        size_t word_end = find(at, dlm);
        if (dlm == ';' && word_end == length) dlm = '\0';
        if (s.max_fields > 0 && ++s.words > s.max_fields) return over_limit(req->r, "max_fields", s.max_fields);
        char *word = word_bytes(p, text, at, word_end, &piece, &piece_start);
        if (!add_word(req->parms, word, word_end - at, s.max_value))
            return over_limit(req->r, "max_field_size", s.max_value);
        // The word may have ended itself with a NUL where its delimiter stood.
        at = word_end;
        if (dlm && at < length) ++at;
        after_word = dlm != '\0';
    }
    return 0;
}

// The parameters of a query string: a copy, split in place.
void split_to_parms(TiberaRequest *req, const char *data)
{
    const size_t length = std::strlen(data);
    UrlText::Piece piece{tb_pstrndup(req->r->pool, data, length), length};
    const char *amp = static_cast<const char *>(::memrchr(piece.data, '&', length));
    split_text(req, UrlText{&piece, 1, length, amp ? amp - piece.data : -1});
}

// The first piece of a body, and the largest; pieces double in between.
constexpr size_t kFirstPiece = 16384;
constexpr size_t kLargestPiece = size_t{1} << 22;

// Reads the body into text: what arrived, at most the announced length.  The
// pieces grow with what arrives rather than with what the client announced,
// so a false "Content-Length: 100000000000" costs nothing, and none is copied
// into a larger one.
int util_read(TiberaRequest *req, UrlText *text)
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

    array_header *pieces = tb_make_array(r->pool, 8, sizeof(UrlText::Piece));
    size_t next_size = kFirstPiece;
    long rpos = 0;
    bool ended = false;  // a NUL ends the text
    text->length = 0;
    text->last_amp = -1;
    tb_hard_timeout("[libtolva] util_read", r);
    long len_read = 0;
    while (rpos < length) {
        const size_t size =
            static_cast<size_t>(length - rpos) < next_size ? static_cast<size_t>(length - rpos) : next_size;
        if (next_size < kLargestPiece) next_size *= 2;
        auto *data = static_cast<char *>(tb_palloc(r->pool, size + 1));
        size_t filled = 0;
        while (filled < size &&
               (len_read = tb_get_client_block(r, data + filled, static_cast<long>(size - filled))) > 0)
            filled += static_cast<size_t>(len_read);
        if (filled > 0) {
            data[filled] = '\0';
            if (!ended) {
                const void *nul = std::memchr(data, '\0', filled);
                const size_t kept = nul ? static_cast<size_t>(static_cast<const char *>(nul) - data) : filled;
                const void *amp = ::memrchr(data, '&', kept);
                if (amp)
                    text->last_amp =
                        static_cast<long>(text->length + static_cast<size_t>(static_cast<const char *>(amp) - data));
                text->length += kept;
                ended = nul != nullptr;
            }
            *static_cast<UrlText::Piece *>(tb_push_array(pieces)) = UrlText::Piece{data, filled};
            rpos += static_cast<long>(filled);
        }
        if (filled < size) break;
    }
    tb_kill_timeout(r);
    // A body that could not be read whole is not split: its last word may be
    // cut anywhere and would look complete.
    if (len_read < 0) {
        tolva_log(r, "request body incomplete");
        return 400;
    }
    text->pieces = reinterpret_cast<UrlText::Piece *>(pieces->elts);
    text->count = pieces->nelts;
    return rc;
}

}  // namespace

int TiberaRequest_parse_urlencoded(TiberaRequest *req)
{
    request_rec *r = req->r;
    if (r->method_number != TB_M_POST) return 0;
    const char *type = tb_table_get(r->headers_in, "Content-Type");
    if (!type || tolva::ascii_ncasecmp(type, "application/x-www-form-urlencoded", 33) != 0) return -1;
    UrlText text{nullptr, 0, 0, -1};
    int rc = util_read(req, &text);
    if (rc != 0) return rc;
    return text.count > 0 ? split_text(req, text, true) : 0;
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
        if (type && tolva::ascii_ncasecmp(type, "application/x-www-form-urlencoded", 33) == 0) {
            result = TiberaRequest_parse_urlencoded(req);
        } else if (type && tolva::ascii_ncasecmp(type, "multipart/form-data", 19) == 0) {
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

namespace
{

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

namespace
{

// The closing quote of the double-quoted word that opens at open, by the rule
// of tb_getword_conf (a backslash before a quote keeps it inside), or null
// when the word never closes.
const char *closing_quote(const char *open)
{
    const char *end = open + 1;
    while (*end && *end != '"') {
        if (end[0] == '\\' && end[1] == '"')
            end += 2;
        else
            ++end;
    }
    return *end == '"' ? end : nullptr;
}

// The next item of a Content-Disposition value: the text before the next ';'
// that lies outside the item's quoted value, moving *cd past that ';' and every
// ';' right behind it.  The value is quoted when a double quote opens it, right
// after the item's first run of '=' and any white space, which is where
// tb_getword_conf will read it as one word; browsers send a file name such as
// "report;v2.pdf" that way.  A quote that never closes quotes nothing, so such
// items split as they always have.
char *cd_item(pool *p, const char **cd)
{
    const char *start = *cd;
    const char *pos = start;
    bool value_seen = false;
    while (*pos && *pos != ';') {
        if (*pos != '=' || value_seen) {
            ++pos;
            continue;
        }
        value_seen = true;
        while (*pos == '=') ++pos;
        while (tolva::is_space(*pos)) ++pos;
        if (*pos == '"') {
            const char *close = closing_quote(pos);
            pos = close ? close + 1 : pos + 1;
        }
    }
    char *item = tb_pstrndup(p, start, static_cast<size_t>(pos - start));
    while (*pos == ';') ++pos;
    *cd = pos;
    return item;
}

// Bytes of a header line the log shows; the reader keeps a few more, so
// that a longer line is marked as cut.
constexpr size_t kBadHeaderShown = 200;

// The text of a log line, whatever the host's log does with it: every
// control byte, DEL, byte above 127, '"' and '%' as %XX, so that the line
// stays one line of ASCII and reads back to the bytes.
char *log_text(pool *p, const char *text)
{
    const size_t length = strnlen(text, kBadHeaderShown);
    auto *out = static_cast<char *>(tb_palloc(p, 3 * length + 1));
    char *at = out;
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (tolva::is_control(text[i]) || c >= 0x80 || c == '"' || c == '%') {
            *at++ = '%';
            *at++ = tolva::kHexUpper[c >> 4];
            *at++ = tolva::kHexUpper[c & 15];
        } else {
            *at++ = text[i];
        }
    }
    *at = '\0';
    return out;
}

// The checks before any byte of the body is read: 0 to go on, kNoBody when
// there is nothing to read, or the status that ends the parse.
constexpr int kNoBody = -2;

int check_body(TiberaRequest *req)
{
    request_rec *r = req->r;
    int rc = tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR);
    if (rc != 0) return rc;
    if (!tb_should_client_block(r)) return kNoBody;
    if (req->post_max > 0 && r->remaining > req->post_max) {
        tolva_log(r, "entity too large (%ld, max=%d)", r->remaining, req->post_max);
        return 413;
    }
    return 0;
}

// The field name and file name of a part's Content-Disposition value; each
// stays null when its item is missing, and the later of two items wins.
void read_disposition(pool *p, const char *cd, char **param, char **filename)
{
    *param = nullptr;
    *filename = nullptr;
    while (*cd) {
        char *pair = cd_item(p, &cd);
        while (tolva::is_space(*cd)) ++cd;
        if (tb_ind(pair, '=') == 0) continue;

        const char *value = pair;
        char *key = tb_getword(p, &value, '=');
        if (std::strcmp(key, "name") == 0)
            *param = tb_getword_conf(p, &value);
        else if (std::strcmp(key, "filename") == 0)
            *filename = tb_getword_conf(p, &value);
    }
}

// The value of the boundary parameter of a Content-Type value (its name
// without regard to case, wherever it stands), or null when there is none or
// it is empty.  The value is a token, ended by ';', a blank or the end, or a
// quoted string, which tb_getword_conf reads as it reads a configuration word.
char *multipart_boundary(pool *p, const char *ct)
{
    const char *at = std::strchr(ct, ';');
    while (at) {
        ++at;
        while (tolva::is_space(*at)) ++at;
        const char *name = at;
        while (*at && *at != '=' && *at != ';' && !tolva::is_space(*at)) ++at;
        const size_t name_length = static_cast<size_t>(at - name);
        while (tolva::is_space(*at)) ++at;
        if (*at != '=') {
            at = std::strchr(at, ';');
            continue;
        }
        ++at;
        while (tolva::is_space(*at)) ++at;
        char *value;
        if (*at == '"' || *at == '\'') {
            value = tb_getword_conf(p, &at);
        } else {
            const char *start = at;
            while (*at && *at != ';' && !tolva::is_space(*at)) ++at;
            value = tb_pstrndup(p, start, static_cast<size_t>(at - start));
        }
        if (name_length == 8 && tolva::ascii_ncasecmp(name, "boundary", 8) == 0) return *value ? value : nullptr;
        // A quoted value may hold a ';' of its own, so the search goes on
        // behind the value.
        at = std::strchr(at, ';');
    }
    return nullptr;
}

// File content reaches its temporary file in blocks, which stdio writes
// through at once: in stdio's own 4 KiB buffer, every chunk of 5119 bytes
// would become writes of 4096.  Larger blocks write faster, up to about a
// MiB; a block costs its request that much while it lasts, so a body gets
// one of an eighth of its length, within these bounds.
constexpr size_t kSmallestFileBlock = size_t{64} << 10;
constexpr size_t kLargestFileBlock = size_t{1} << 20;

size_t file_block_size(long body_length)
{
    const size_t eighth = body_length > 0 ? static_cast<size_t>(body_length) / 8 : 0;
    return eighth < kSmallestFileBlock ? kSmallestFileBlock : eighth > kLargestFileBlock ? kLargestFileBlock : eighth;
}

// The state of one multipart parse.
struct MultipartParse {
    TiberaRequest *req;
    multipart_buffer *mbuff;
    TiberaUpload *last = nullptr;  // the last upload this parse linked
    int parts = 0;                 // parts, files and plain fields met so far
    int files = 0;
    int fields = 0;
    char *file_block = nullptr;  // file_block_size bytes once a file is written
    size_t file_block_size = 0;
};

// A new upload record at the end of the chain this parse began.
TiberaUpload *link_upload(MultipartParse &parse)
{
    TiberaUpload *added = TiberaUpload_new(parse.req);
    if (parse.last)
        parse.last->next = added;
    else
        parse.req->upload = added;
    parse.last = added;
    return added;
}

int write_failed(TiberaRequest *req, TiberaUpload *upload)
{
    tolva_log(req->r, "cannot write '%s': %s", upload->tempname, std::strerror(errno));
    return 500;
}

// The content of a file part to its temporary file or the hook: 0, 500 when
// either takes fewer bytes than it was given, or 413 for a file over the
// module's limit, which is written up to it and no further.
int write_content(MultipartParse &parse, TiberaUpload *upload)
{
    TiberaRequest *req = parse.req;
    const long limit = req->max_file_size;
    bool over = false;
    // The part of a chunk that the limit leaves room for.
    auto within = [&](int blen) {
        if (limit <= 0 || upload->size + blen <= limit) return blen;
        over = true;
        return static_cast<int>(limit - upload->size);
    };
    int blen;
    if (req->upload_hook) {
        // The hook reads each chunk where it lies in the reader's storage,
        // NUL-terminated as a copy of it would be.
        char *chunk;
        while (!over && (blen = multipart_buffer_take(parse.mbuff, tolva::kBlockSize, &chunk)) > 0) {
            if ((blen = within(blen)) == 0) break;
            const char behind = chunk[blen];
            chunk[blen] = '\0';
            const int taken = req->upload_hook(req->hook_data, chunk, blen, upload);
            chunk[blen] = behind;
            if (taken != blen) return 500;
            upload->size += blen;
        }
        return over ? over_limit(req->r, "max_file_size", limit) : 0;
    }
    if (!parse.file_block) {
        parse.file_block_size = file_block_size(parse.mbuff->request_length);
        parse.file_block = static_cast<char *>(tb_palloc(req->r->pool, parse.file_block_size));
    }
    // The content is read straight into the block (from the host itself
    // where the reader holds nothing), and each full block goes to the file
    // descriptor in one write, past stdio, which would only copy it again.
    // size counts what the file took: the bytes of a block that could not be
    // written are taken off again.
    const int fd = fileno(upload->fp);
    size_t used = 0;
    auto write_block = [&] {
        size_t written = 0;
        while (written < used) {
            const ssize_t n = ::write(fd, parse.file_block + written, used - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        const bool whole = written == used;
        upload->size -= static_cast<long>(used - written);
        used = 0;
        return whole;
    };
    while (!over && (blen = multipart_buffer_read_direct(parse.mbuff, parse.file_block + used,
                                                         static_cast<int>(parse.file_block_size - used))) > 0) {
        blen = within(blen);
        used += static_cast<size_t>(blen);
        upload->size += blen;
        if (used == parse.file_block_size && !write_block()) return write_failed(req, upload);
    }
    if (used > 0 && !write_block()) return write_failed(req, upload);
    // The stream never held the bytes: setting it back to the start makes it
    // read the file as written.
    if (std::fseek(upload->fp, 0, SEEK_SET) != 0) return write_failed(req, upload);
    return over ? over_limit(req->r, "max_file_size", limit) : 0;
}

// The header lines of the part being read, name NUL value NUL one after the
// other, in a block that the next part reuses: a field needs only its
// Content-Disposition, and only a file keeps a table of its headers.
struct HeaderLines {
    pool *p;
    char *text = nullptr;
    size_t used = 0;
    size_t size = 0;
    int count = 0;
};

void add_header_line(void *data, const char *name, const char *value)
{
    auto *lines = static_cast<HeaderLines *>(data);
    const size_t name_size = std::strlen(name) + 1, value_size = std::strlen(value) + 1;
    if (lines->used + name_size + value_size > lines->size) {
        size_t grown = lines->size ? lines->size * 2 : 256;
        while (grown < lines->used + name_size + value_size) grown *= 2;
        auto *text = static_cast<char *>(tb_palloc(lines->p, grown));
        if (lines->used) std::memcpy(text, lines->text, lines->used);
        lines->text = text;
        lines->size = grown;
    }
    std::memcpy(lines->text + lines->used, name, name_size);
    std::memcpy(lines->text + lines->used + name_size, value, value_size);
    lines->used += name_size + value_size;
    ++lines->count;
}

// The value of the first header named name (as tb_table_get finds it), or null.
const char *header_value(const HeaderLines &lines, const char *name)
{
    const char *at = lines.text;
    for (int i = 0; i < lines.count; ++i) {
        const char *value = at + std::strlen(at) + 1;
        if (tolva::ascii_casecmp(at, name) == 0) return value;
        at = value + std::strlen(value) + 1;
    }
    return nullptr;
}

// The header lines as the table multipart_buffer_headers would make.
table *header_table(const HeaderLines &lines)
{
    table *tab = tb_make_table(lines.p, 10);
    const char *at = lines.text;
    for (int i = 0; i < lines.count; ++i) {
        const char *value = at + std::strlen(at) + 1;
        tb_table_add(tab, at, value);
        at = value + std::strlen(value) + 1;
    }
    return tab;
}

// One file part whose header block has been read: 0, or the status that
// ends the parse.
int read_file_part(MultipartParse &parse, const HeaderLines &header, const char *param, const char *filename)
{
    TiberaRequest *req = parse.req;
    request_rec *r = req->r;
    if (req->disable_uploads) {
        tolva_log(r, "file upload forbidden");
        return 403;
    }
    // A browser sends a part with an empty file name and no content for
    // every file input left empty: such a part is no file chosen, and counts
    // towards max_files only once it brings content after all.
    const bool unnamed = *filename == '\0';
    if (req->max_files > 0 && !unnamed && ++parse.files > req->max_files)
        return over_limit(r, "max_files", req->max_files);
    tb_table_add(req->parms, param, filename);

    TiberaUpload *upload = link_upload(parse);
    if (!req->upload_hook && !TiberaRequest_tmpfile(req, upload)) return 500;
    upload->info = header_table(header);
    upload->filename = tb_pstrdup(r->pool, filename);
    upload->name = tb_pstrdup(r->pool, param);
    int rc = write_content(parse, upload);
    if (rc == 0 && unnamed && upload->size > 0 && req->max_files > 0 && ++parse.files > req->max_files)
        return over_limit(r, "max_files", req->max_files);
    return rc;
}

// One part whose header block has been read: 0, or the status that ends the
// parse.  A part without a name is passed over; its content is skipped by the
// next delimiter search.
int read_part(MultipartParse &parse, const HeaderLines &header)
{
    TiberaRequest *req = parse.req;
    const char *cd = header_value(header, "Content-Disposition");
    if (!cd) return 0;
    char *param;
    char *filename;
    read_disposition(req->r->pool, cd, &param, &filename);
    if (!param) return 0;
    if (filename) return read_file_part(parse, header, param, filename);
    if (req->max_fields > 0 && ++parse.fields > req->max_fields)
        return over_limit(req->r, "max_fields", req->max_fields);

    // The value is read into a block behind a copy of the name, which the
    // table keeps as it is.
    char *value = multipart_buffer_read_value(parse.mbuff, param);
    if (parse.mbuff->limit_hit == MULTIPART_LIMIT_BODY)
        return over_limit(req->r, "max_field_size", req->max_field_size);
    // A value that the end of the body cut off is not added: only one that
    // its delimiter ends is known whole.
    if (!multipart_buffer_content_whole(parse.mbuff)) return 0;
    tb_table_addn(req->parms, value - std::strlen(param) - 1, value);
    return 0;
}

}  // namespace

int TiberaRequest_parse_multipart(TiberaRequest *req)
{
    request_rec *r = req->r;
    pool *p = r->pool;

    const char *ct = tb_table_get(r->headers_in, "Content-Type");
    if (!ct) {
        tolva_log(r, "no Content-type header!");
        return 500;
    }
    int rc = check_body(req);
    if (rc == kNoBody) return 0;
    if (rc != 0) return rc;

    // Without a boundary every line that begins with "--" would be a
    // delimiter: nothing can be read right.
    char *boundary = multipart_boundary(p, ct);
    if (!boundary) {
        tolva_log(r, "no boundary in Content-Type: `%s'", ct);
        return 400;
    }

    MultipartParse parse;
    parse.req = req;
    parse.mbuff = multipart_buffer_new(boundary, r->remaining, r);
    if (!parse.mbuff) return -1;
    parse.mbuff->max_header_lines = req->max_header_lines > 0 ? req->max_header_lines : 0;
    parse.mbuff->max_header_bytes = req->max_header_bytes > 0 ? req->max_header_bytes : 0;
    parse.mbuff->max_body = req->max_field_size > 0 ? req->max_field_size : 0;

    // A well-formed body ends when no delimiter line is left, since its close
    // delimiter is none; the rest of the body is read and dropped.
    HeaderLines header;
    header.p = p;
    while (!multipart_buffer_eof(parse.mbuff)) {
        header.used = 0;
        header.count = 0;
        if (!multipart_buffer_header_lines(parse.mbuff, add_header_line, &header)) break;
        if (req->max_parts > 0 && ++parse.parts > req->max_parts) return over_limit(r, "max_parts", req->max_parts);
        if (parse.mbuff->limit_hit == MULTIPART_LIMIT_HEADER_LINES)
            return over_limit(r, "max_header_lines", req->max_header_lines);
        if (parse.mbuff->limit_hit == MULTIPART_LIMIT_HEADER_BYTES)
            return over_limit(r, "max_header_bytes", req->max_header_bytes);
        // Its pieces would be read as headers of their own (a file name cut
        // short, and a header named after the rest).
        if (parse.mbuff->long_header) {
            tolva_log(r, "multipart header line longer than %d bytes", parse.mbuff->bufsize);
            return 400;
        }
        // A line that is not "name: value" is read one way here and another
        // way by the next reader; what it meant cannot be known.
        if (parse.mbuff->bad_header) {
            tolva_log(r, "malformed multipart header line \"%s\"%s", log_text(p, parse.mbuff->bad_header),
                      std::strlen(parse.mbuff->bad_header) > kBadHeaderShown ? "..." : "");
            return 400;
        }
        // The body ended inside the header block: no content follows.
        if (!parse.mbuff->headers_ended) break;
        rc = read_part(parse, header);
        if (rc != 0) return rc;
    }
    const bool closed = multipart_buffer_drain(parse.mbuff);
    if (closed) return 0;
    if (parse.mbuff->read_error) {
        tolva_log(r, "request body incomplete");
        return 400;
    }
    // What was read so far stays, but the last part may be cut anywhere.
    tolva_log(r, "multipart body ends without its close delimiter");
    return 400;
}

/* ---------------------------------------------------------------------------
 * Upload records and temporary files
 * ------------------------------------------------------------------------- */

namespace
{

// Attempts at a fresh name before giving up; each can only lose to a file that
// exists already or a directory that cannot be written.
constexpr int kTempAttempts = 99;

// The pool cleanup of an upload's temporary file: close, remove, release the
// path, each whatever the one before gave.
void remove_tmpfile(void *data)
{
    auto *upload = static_cast<TiberaUpload *>(data);
    request_rec *r = upload->req->r;
    if (tb_pfclose(r->pool, upload->fp) != 0) tolva_log(r, "close error on '%s'", upload->tempname);
    // A module keeps an upload by moving its file away; that is no error.
    if (std::remove(upload->tempname) != 0 && errno != ENOENT)
        tolva_log(r, "remove error on '%s': %s", upload->tempname, std::strerror(errno));
    std::free(upload->tempname);
}

// One step of splitmix64: spreads any seed over all 64 bits.
uint64_t mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A fresh path "<dir>/tolva<6 characters>", malloc'd so that the cleanup
// releases it with free; null when out of memory.  glibc's tempnam ignores
// its directory whenever TMPDIR is set, so names are made here and a
// module's temp_dir is honoured.  The exclusive create of the caller makes a
// name that another process took meanwhile merely cost an attempt.
char *temp_path(const char *dir, uint64_t seed)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    char suffix[7];
    uint64_t bits = mix(seed);
    for (int i = 0; i < 6; ++i) {
        suffix[i] = kAlphabet[bits % 62];
        bits /= 62;
    }
    suffix[6] = '\0';

    const size_t dirlen = std::strlen(dir);
    const char *slash = dirlen > 0 && dir[dirlen - 1] == '/' ? "" : "/";
    const size_t size = dirlen + 1 + 5 + 6 + 1;
    auto *path = static_cast<char *>(std::malloc(size));
    if (path) std::snprintf(path, size, "%s%stolva%s", dir, slash, suffix);
    return path;
}

// The directory the system chooses when the module names none, as tempnam
// does: TMPDIR when it is a writable directory (not for a set-user-ID
// program), else P_tmpdir, else /tmp.
const char *system_temp_dir()
{
    const char *env = secure_getenv("TMPDIR");
    if (env && *env && access(env, W_OK | X_OK) == 0) return env;
    if (access(P_tmpdir, W_OK | X_OK) == 0) return P_tmpdir;
    return "/tmp";
}

// A seed that differs between processes, requests, uploads and moments.
uint64_t temp_seed(const TiberaUpload *upload)
{
    uint64_t seed = 0;
    if (getentropy(&seed, sizeof seed) != 0) seed = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seed ^= mix(static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec));
    seed ^= mix(static_cast<uint64_t>(getpid()) ^ reinterpret_cast<uintptr_t>(upload));
    return seed;
}

}  // namespace

TiberaUpload *TiberaUpload_new(TiberaRequest *req)
{
    auto *upload = static_cast<TiberaUpload *>(tb_pcalloc(req->r->pool, sizeof(TiberaUpload)));
    upload->req = req;
    return upload;
}

TiberaUpload *TiberaUpload_find(TiberaUpload *upload, const char *name)
{
    if (!name) return nullptr;
    // A record without a name (a parse that could not make its file) is passed.
    for (; upload; upload = upload->next)
        if (upload->name && std::strcmp(upload->name, name) == 0) return upload;
    return nullptr;
}

FILE *TiberaRequest_tmpfile(TiberaRequest *req, TiberaUpload *upload)
{
    request_rec *r = req->r;
    pool *p = r->pool;
    // A record has one file: a second one would give it two cleanups of the
    // same path, and the second would free it again.
    if (upload->tempname) return upload->fp;
    // An empty temp_dir names no directory; it leaves the choice to the
    // system, as tempnam does with it.
    const char *dir = req->temp_dir && req->temp_dir[0] ? req->temp_dir : system_temp_dir();
    const uint64_t seed = temp_seed(upload);

    char *name = nullptr;
    int fd = -1;
    int error = 0;  // errno of the last attempt, for the log line
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        name = temp_path(dir, seed + static_cast<uint64_t>(attempt));
        if (!name) {
            error = ENOMEM;
            continue;
        }
        fd = tb_popenf(p, name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) break;
        error = errno;
        std::free(name);
        name = nullptr;
    }

    // The record names its file from the moment it exists, so that a program
    // ending on a signal can remove it before any cleanup could run.
    upload->tempname = name;
    FILE *fp = nullptr;
    if (fd >= 0) {
        fp = tb_pfdopen(p, fd, "w+b");
        if (!fp) error = errno;
    }
    if (!fp) {
        // A full descriptor table, a missing or read-only directory: the
        // line says which directory and what the system answered.
        tolva_log(r, "could not create/open temp file in '%s': %s", dir, std::strerror(error));
        upload->tempname = nullptr;
        if (name) {
            // The file was made and only its stream failed.
            std::remove(name);
            std::free(name);
        }
        return nullptr;
    }

    upload->fp = fp;
    tb_register_cleanup(p, upload, remove_tmpfile, tb_null_cleanup);
    return fp;
}

/* ---------------------------------------------------------------------------
 * Expiry dates
 * ------------------------------------------------------------------------- */

namespace
{

// Room for 255 digits of a count and the NUL; a longer run is no expression.
constexpr int kCountRoom = 256;

// Seconds of one unit; any other character, the NUL included, is a second.
int expire_mult(char s)
{
    switch (s) {
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'M':
            return 2592000;  // a month of 30 days
        case 'y':
            return 31536000;  // a year of 365 days
        default:
            return 1;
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
    } else if (tolva::ascii_casecmp(time_str, "now") != 0) {
        return 0;
    }

    char buf[kCountRoom];
    int digits = 0;
    while (tolva::is_digit(*cursor)) {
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
