// The buffered reader of multipart/form-data bodies.
#include "tolva/tibera_multipart_buffer.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVA_AVX2_SEARCH 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tolva_bytes.h"
#include "tolva_multipart.h"

namespace
{

// The storage is this many times bufsize, so that the unread bytes move to
// its start once per several storages read instead of at every refill: a body
// of small parts refills after each of them.
constexpr int kStorageSpan = 8;

}  // namespace

multipart_buffer *multipart_buffer_new(char *boundary, long length, request_rec *r)
{
    auto *self = static_cast<multipart_buffer *>(tb_pcalloc(r->pool, sizeof(multipart_buffer)));
    const int boundary_length = static_cast<int>(std::strlen(boundary));
    int minsize = boundary_length + 6;
    // Room at the least for a long header line or a whole block of content.
    if (minsize < tolva::kBlockSize) minsize = tolva::kBlockSize;

    self->r = r;
    self->storage_size = minsize * kStorageSpan;
    self->buffer = static_cast<char *>(tb_palloc(r->pool, static_cast<size_t>(self->storage_size) + 1));
    self->buffer[0] = '\0';
    self->bufsize = minsize;
    self->request_length = length;
    self->boundary = tb_pstrcat(r->pool, "--", boundary, nullptr);
    self->boundary_next = tb_pstrcat(r->pool, "\n", self->boundary, nullptr);
    self->boundary_length = boundary_length + 2;
    self->buf_begin = self->buffer;
    self->bytes_in_buffer = 0;
    return self;
}

int fill_buffer(multipart_buffer *self)
{
    request_rec *r = self->r;
    long actual_read = 0;

    // Whatever is read, a whole storage from buf_begin on stays within the
    // allocation: the unread bytes move to its start only when it would not.
    if (self->bytes_in_buffer == 0) {
        self->buf_begin = self->buffer;
    } else if (self->buf_begin + self->bufsize > self->buffer + self->storage_size) {
        std::memmove(self->buffer, self->buf_begin, static_cast<size_t>(self->bytes_in_buffer));
        self->buf_begin = self->buffer;
    }

    // All of the body is read, its last bytes too: whether the close
    // delimiter is whole, or a line at the end is a delimiter line, only
    // they can tell.
    long bytes_to_read = self->bufsize - self->bytes_in_buffer;
    if (bytes_to_read > r->remaining) bytes_to_read = r->remaining;

    // The host is not asked for nothing: a full storage, or a body at its end.
    if (bytes_to_read > 0) {
        tb_hard_timeout("[libtolva] multipart_buffer:fill_buffer", r);
        actual_read = tb_get_client_block(r, self->buf_begin + self->bytes_in_buffer, bytes_to_read);
        tb_kill_timeout(r);
        if (actual_read > 0) self->bytes_in_buffer += static_cast<int>(actual_read);
        if (actual_read < 0) self->read_error = 1;
    }
    return static_cast<int>(actual_read);
}

char *next_line(multipart_buffer *self)
{
    char *line = self->buf_begin;
    auto *lf = static_cast<char *>(
        self->bytes_in_buffer > 0 ? std::memchr(line, '\n', static_cast<size_t>(self->bytes_in_buffer)) : nullptr);

    if (lf) {
        if (lf > line && lf[-1] == '\r')
            lf[-1] = '\0';
        else
            *lf = '\0';
        self->buf_begin = lf + 1;
        self->bytes_in_buffer -= static_cast<int>(self->buf_begin - line);
        self->line_cut = 0;
        return line;
    }
    if (self->bytes_in_buffer < self->bufsize) return nullptr;

    // A full storage without a line end: hand it out as one line, so that an
    // overlong line cannot stall the reader.
    line[self->bufsize] = '\0';
    self->bytes_in_buffer = 0;
    self->line_cut = 1;
    return line;
}

char *get_line(multipart_buffer *self)
{
    // A host may hand over less than it was asked for (a server's reads come
    // as the client's packets do): refills go on until a line is whole, the
    // storage is full or the body has ended.
    char *line;
    while (!(line = next_line(self)) && fill_buffer(self) > 0) {
    }
    return line;
}

namespace
{

// What the bytes at the start of a line are to the framing.
enum class Line {
    kContent,    // anything but the two below
    kDelimiter,  // "--" boundary, blanks and tabs, CR LF or LF
    kClose,      // "--" boundary "--", whatever follows
    kUndecided,  // a beginning of either, which more bytes must decide
};

// What the `have` bytes at `at`, where a line begins, are for the delimiter
// text (length bytes: "--" and the boundary).  A delimiter line longer than
// longest bytes, its line end counted as two, is content: the reader must be
// able to hold it whole to decide.
// Invariant: reads only [at, at + have).
Line line_kind(const char *text, long length, long longest, const char *at, long have)
{
    if (std::memcmp(at, text, static_cast<size_t>(have < length ? have : length)) != 0) return Line::kContent;
    if (have <= length) return Line::kUndecided;
    if (at[length] == '-') {
        if (have == length + 1) return Line::kUndecided;
        return at[length + 1] == '-' ? Line::kClose : Line::kContent;
    }
    long end = length;  // where the line end begins, once the blanks are passed
    while (end < have && end + 2 <= longest && tolva::is_blank(at[end])) ++end;
    if (end + 2 > longest) return Line::kContent;
    if (end == have) return Line::kUndecided;
    if (at[end] == '\n') return Line::kDelimiter;
    if (at[end] != '\r') return Line::kContent;
    if (end + 1 == have) return Line::kUndecided;
    return at[end + 1] == '\n' ? Line::kDelimiter : Line::kContent;
}

// The longest delimiter line: with a CR LF before it, it fits the storage
// wherever the content before it ended.
long longest_delimiter(const multipart_buffer *self)
{
    return self->bufsize - 2;
}

// line_kind for the line at buf_begin and the reader's own delimiter, with
// refills while more bytes must decide; at the body's end a beginning is
// content.
Line kind_ahead(multipart_buffer *self, const char *text, long length)
{
    for (;;) {
        Line kind = line_kind(text, length, longest_delimiter(self), self->buf_begin, self->bytes_in_buffer);
        if (kind != Line::kUndecided) return kind;
        if (fill_buffer(self) <= 0) return Line::kContent;
    }
}

}  // namespace

int find_boundary(multipart_buffer *self, char *boundary)
{
    // What follows the close delimiter is the epilogue, which holds no parts:
    // a part there is one that a proxy reading the body by the rules would
    // not see, and could not check.
    if (self->close_seen) return 0;
    const long length = static_cast<long>(std::strlen(boundary));
    // The rest of a line that was too long for the storage begins no line.
    bool line_start = true;
    for (;;) {
        if (line_start) {
            const Line kind = kind_ahead(self, boundary, length);
            if (kind == Line::kClose) {
                self->close_seen = 1;
                return 0;
            }
            if (kind == Line::kDelimiter) {
                next_line(self);
                self->content_state = MULTIPART_CONTENT_READING;
                return 1;
            }
        }
        if (!get_line(self)) return 0;
        line_start = !self->line_cut;
    }
}

namespace
{

constexpr size_t kBadHeaderCopy = 256;

// A header line is a name of token characters, a colon right behind it, and
// a value; a CR anywhere in it would end the line for one reader and not for
// another.
bool well_formed(const char *line)
{
    const char *at = line;
    while (tolva::is_tchar(*at)) ++at;
    if (at == line || *at != ':') return false;
    return std::strchr(at, '\r') == nullptr;
}

}  // namespace

int multipart_buffer_header_lines(multipart_buffer *self, void (*add)(void *data, const char *name, const char *value),
                                  void *data)
{
    if (!find_boundary(self, self->boundary)) return 0;
    self->long_header = 0;
    self->limit_hit = MULTIPART_LIMIT_NONE;
    self->headers_ended = 0;
    self->bad_header = nullptr;
    long lines = 0;
    long bytes = 0;
    for (;;) {
        char *line = get_line(self);
        if (!line) break;
        // The bytes the line took, its line end included: a line cut by the
        // storage's end took all of it.
        const long taken = self->line_cut ? self->bufsize : static_cast<long>(self->buf_begin - line);
        bytes += taken;
        if (line[0] == '\0') {
            self->headers_ended = 1;
            break;
        }
        if (self->max_header_lines > 0 && ++lines > self->max_header_lines) {
            self->limit_hit = MULTIPART_LIMIT_HEADER_LINES;
            break;
        }
        if (self->max_header_bytes > 0 && bytes > self->max_header_bytes) {
            self->limit_hit = MULTIPART_LIMIT_HEADER_BYTES;
            break;
        }
        // A line longer than the storage is cut; one that would be with a CR
        // LF counts the same, whatever its line end (next_line leaves the LF
        // of a CR LF in place).
        const long text = taken - (line[taken - 1] == '\n' ? 2 : 1);
        if (self->line_cut || text + 2 > self->bufsize)
            self->long_header = 1;
        else if (!self->bad_header && !well_formed(line))
            self->bad_header = tb_pstrndup(self->r->pool, line, kBadHeaderCopy);

        const char *value = "";
        char *colon = std::strchr(line, ':');
        if (colon) {
            *colon = '\0';
            char *v = colon + 1;
            while (tolva::is_space(*v)) ++v;
            value = v;
        }
        add(data, line, value);
    }
    self->content_state = self->headers_ended ? MULTIPART_CONTENT_START : MULTIPART_CONTENT_READING;
    return 1;
}

table *multipart_buffer_headers(multipart_buffer *self)
{
    table *tab = tb_make_table(self->r->pool, 10);
    // The line lives in the storage until the next refill; the table copies.
    auto add = [](void *data, const char *name, const char *value) {
        tb_table_add(static_cast<table *>(data), name, value);
    };
    return multipart_buffer_header_lines(self, add, tab) ? tab : nullptr;
}

namespace
{

// The first whole needle (needlen >= 2) that begins in [haystack, haystack +
// positions), or null; every byte it reads lies below haystack + positions +
// needlen - 1.  Sixteen positions at a time are tested on the needle's first
// and last bytes, so the compare runs only where both match: in text the
// line breaks that begin a delimiter are common, the two together are not.
const char *whole_needle(const char *haystack, size_t positions, const char *needle, size_t needlen)
{
    size_t at = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[needlen - 1]);
    while (at + 16 <= positions) {
        unsigned mask = 0;
        for (; at + 16 <= positions; at += 16) {
            const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(haystack + at));
            const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(haystack + at + needlen - 1));
            mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
            if (mask) break;
        }
        for (; mask; mask &= mask - 1) {
            const char *candidate = haystack + at + __builtin_ctz(mask);
            if (std::memcmp(candidate + 1, needle + 1, needlen - 2) == 0) return candidate;
        }
        if (at + 16 <= positions) at += 16;
    }
#endif
    for (; at < positions; ++at) {
        const char *candidate = static_cast<const char *>(std::memchr(haystack + at, needle[0], positions - at));
        if (!candidate) return nullptr;
        at = static_cast<size_t>(candidate - haystack);
        if (candidate[needlen - 1] == needle[needlen - 1] && std::memcmp(candidate, needle, needlen - 1) == 0)
            return candidate;
    }
    return nullptr;
}

#if defined(TOLVA_AVX2_SEARCH)
// whole_needle, 64 positions at a time, on a processor that has AVX2.  The
// scan that finds candidates calls nothing, so its registers stay put.
__attribute__((target("avx2"))) const char *whole_needle_avx2(const char *haystack, size_t positions,
                                                              const char *needle, size_t needlen)
{
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[needlen - 1]);
    const char *at = haystack;
    const char *const stop = haystack + (positions & ~size_t{63});
    while (at < stop) {
        uint64_t mask = 0;
        for (; at < stop; at += 64) {
            const auto *head = reinterpret_cast<const __m256i *>(at);
            const auto *tail = reinterpret_cast<const __m256i *>(at + needlen - 1);
            const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(head), first),
                                                 _mm256_cmpeq_epi8(_mm256_loadu_si256(tail), last));
            const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(head + 1), first),
                                                  _mm256_cmpeq_epi8(_mm256_loadu_si256(tail + 1), last));
            if (!_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
                mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                       static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
                break;
            }
        }
        for (; mask; mask &= mask - 1) {
            const char *candidate = at + __builtin_ctzll(mask);
            if (std::memcmp(candidate + 1, needle + 1, needlen - 2) == 0) return candidate;
        }
        if (at < stop) at += 64;
    }
    return whole_needle(at, positions - static_cast<size_t>(at - haystack), needle, needlen);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// Invariant: a non-null result lies within [haystack, haystack + length).
// A whole needle can begin only where needlen bytes are left; a beginning of
// one cut off by the end only in the last needlen - 1 bytes, so those alone
// are compared byte by byte.  The reader knows its needle's length, so only
// my_memstr takes it with strlen.
char *find_needle(char *haystack, size_t length, const char *needle, size_t needlen, bool partial)
{
    if (length == 0) return nullptr;
    if (needlen < 2) return static_cast<char *>(std::memchr(haystack, needle[0], length));  // empty: the first NUL

    const size_t whole = length >= needlen ? length - needlen + 1 : 0;
    if (whole > 0) {
#if defined(TOLVA_AVX2_SEARCH)
        const char *found = kHasAvx2 ? whole_needle_avx2(haystack, whole, needle, needlen)
                                     : whole_needle(haystack, whole, needle, needlen);
#else
        const char *found = whole_needle(haystack, whole, needle, needlen);
#endif
        if (found) return const_cast<char *>(found);
    }
    if (!partial) return nullptr;
    for (size_t at = whole; at < length; ++at)
        if (haystack[at] == needle[0] && std::memcmp(haystack + at, needle, length - at) == 0) return haystack + at;
    return nullptr;
}

}  // namespace

void *my_memstr(char *haystack, int haystacklen, const char *needle, int partial)
{
    if (haystacklen <= 0) return nullptr;
    return find_needle(haystack, static_cast<size_t>(haystacklen), needle, std::strlen(needle), partial != 0);
}

namespace
{

// Where the content in the unread bytes ends: before the line break of the
// first delimiter line or close delimiter (kind kDelimiter or kClose), before
// a beginning of one that more bytes must decide (kUndecided), or nowhere
// (kContent: all the unread bytes are content).  A hit of the search that is
// neither is content, and the search goes on behind it.
struct Ahead {
    int length;  // of the content before that line break
    Line kind;
};

Ahead content_in(const multipart_buffer *self, char *begin, char *end, bool body_ended)
{
    const long longest = longest_delimiter(self);
    for (char *from = begin; from < end;) {
        char *lf = find_needle(from, static_cast<size_t>(end - from), self->boundary_next,
                               static_cast<size_t>(self->boundary_length) + 1, true);
        if (!lf) break;
        Line kind = line_kind(self->boundary, self->boundary_length, longest, lf + 1, end - lf - 1);
        if (kind == Line::kUndecided && body_ended) kind = Line::kContent;
        if (kind != Line::kContent) {
            // A CR right before belongs to the line break, not to the content.
            const int length = static_cast<int>(lf - begin) - (lf > begin && lf[-1] == '\r' ? 1 : 0);
            return {length, kind};
        }
        from = lf + 1;
    }
    // A CR last may begin the line break of a delimiter.
    const int length = static_cast<int>(end - begin);
    if (!body_ended && end > begin && end[-1] == '\r') return {length - 1, Line::kUndecided};
    return {length, Line::kContent};
}

Ahead content_ahead(multipart_buffer *self, bool body_ended)
{
    return content_in(self, self->buf_begin, self->buf_begin + self->bytes_in_buffer, body_ended);
}

// The content has ended before a delimiter line or the close delimiter.
int content_ends(multipart_buffer *self, Line kind)
{
    self->content_state = kind == Line::kClose ? MULTIPART_CONTENT_CLOSED : MULTIPART_CONTENT_DELIMITED;
    if (kind == Line::kClose) self->close_seen = 1;
    return 0;
}

}  // namespace

int multipart_buffer_take(multipart_buffer *self, int bytes, char **chunk)
{
    if (bytes <= 1) return 0;
    if (self->content_state >= MULTIPART_CONTENT_DELIMITED) return 0;
    if (bytes > self->bytes_in_buffer) fill_buffer(self);

    // The delimiter line may follow the header block at once, without a line
    // break of its own: the part has no content.
    if (self->content_state == MULTIPART_CONTENT_START) {
        self->content_state = MULTIPART_CONTENT_READING;
        const Line kind = kind_ahead(self, self->boundary, self->boundary_length);
        if (kind != Line::kContent) return content_ends(self, kind);
    }

    // Only a beginning of a delimiter stands before any content (with its
    // CR): whether it is one, more bytes must tell.  The storage always has
    // room for the longest delimiter line, so refills can bring them.
    Ahead ahead = content_ahead(self, false);
    while (ahead.kind == Line::kUndecided && ahead.length == 0)
        ahead = fill_buffer(self) > 0 ? content_ahead(self, false) : content_ahead(self, true);
    if (ahead.length == 0) {
        if (ahead.kind != Line::kContent) return content_ends(self, ahead.kind);
        self->content_state = MULTIPART_CONTENT_CUT;  // nothing is left of the body
        return 0;
    }

    const int max = ahead.length < bytes - 1 ? ahead.length : bytes - 1;
    *chunk = self->buf_begin;
    self->buf_begin += max;
    self->bytes_in_buffer -= max;
    return max;
}

int multipart_buffer_read_direct(multipart_buffer *self, char *dest, int room)
{
    if (room <= 0 || self->content_state >= MULTIPART_CONTENT_DELIMITED) return 0;
    request_rec *r = self->r;
    // Bytes buffered, or a part just begun: as a chunk is handed out.
    // Within a part, the content the storage holds goes out without a read
    // into the storage, so that it empties and the host's bytes go straight
    // to dest again: topping it up at each call would copy every byte twice.
    if (self->bytes_in_buffer > 0 && self->content_state == MULTIPART_CONTENT_READING && r->remaining > 0) {
        const Ahead ahead = content_ahead(self, false);
        if (ahead.length > 0) {
            const int n = ahead.length < room ? ahead.length : room;
            std::memcpy(dest, self->buf_begin, static_cast<size_t>(n));
            self->buf_begin += n;
            self->bytes_in_buffer -= n;
            return n;
        }
    }
    if (self->bytes_in_buffer > 0 || self->content_state == MULTIPART_CONTENT_START || r->remaining <= 0) {
        char *chunk = nullptr;
        const int got = multipart_buffer_take(self, room < tolva::kBlockSize ? room + 1 : tolva::kBlockSize, &chunk);
        if (got > 0) std::memcpy(dest, chunk, static_cast<size_t>(got));
        return got;
    }
    // Nothing buffered: the host's bytes go to dest at once, and what begins
    // a possible delimiter goes back to the storage, which has room for a
    // whole read.
    long want = room < self->bufsize ? room : self->bufsize;
    if (want > r->remaining) want = r->remaining;
    tb_hard_timeout("[libtolva] multipart_buffer:fill_buffer", r);
    const long got = tb_get_client_block(r, dest, want);
    tb_kill_timeout(r);
    if (got <= 0) {
        if (got < 0) self->read_error = 1;
        self->content_state = MULTIPART_CONTENT_CUT;
        return 0;
    }
    const Ahead ahead = content_in(self, dest, dest + got, false);
    if (ahead.length < got) {
        self->buf_begin = self->buffer;
        self->bytes_in_buffer = static_cast<int>(got) - ahead.length;
        std::memcpy(self->buffer, dest + ahead.length, static_cast<size_t>(self->bytes_in_buffer));
        // A delimiter at once: the content ends; a beginning of one: the
        // next read decides, from the storage.
        if (ahead.length == 0 && ahead.kind != Line::kUndecided) return content_ends(self, ahead.kind);
        if (ahead.length == 0) return multipart_buffer_read_direct(self, dest, room);
    }
    return ahead.length;
}

int multipart_buffer_read(multipart_buffer *self, char *buf, int bytes)
{
    char *chunk = nullptr;
    int max = multipart_buffer_take(self, bytes, &chunk);
    if (!chunk) return max;
    std::memcpy(buf, chunk, static_cast<size_t>(max));
    buf[max] = '\0';
    return max;
}

int multipart_buffer_content_whole(const multipart_buffer *self)
{
    return self->content_state == MULTIPART_CONTENT_DELIMITED || self->content_state == MULTIPART_CONTENT_CLOSED;
}

int multipart_buffer_drain(multipart_buffer *self)
{
    request_rec *r = self->r;
    self->buf_begin = self->buffer;
    self->bytes_in_buffer = 0;
    tb_hard_timeout("[libtolva] parse_multipart", r);
    long got;
    while ((got = tb_get_client_block(r, self->buffer, self->storage_size)) > 0) {
    }
    tb_kill_timeout(r);
    if (got < 0) self->read_error = 1;
    return self->close_seen;
}

char *multipart_buffer_read_value(multipart_buffer *self, const char *prefix)
{
    pool *p = self->r->pool;
    const size_t before = std::strlen(prefix) + 1;
    // The value grows in a pool block that doubles when full, so a long field
    // costs linear time and at most about three times its size in the pool;
    // the first block is the first chunk's size, so that a short field does
    // not take a whole chunk of the pool (100,000 fields would take 500 MB).
    char *out = nullptr;
    size_t used = 0;
    size_t cap = 0;
    char *chunk = nullptr;
    int got;
    long taken = 0;
    bool nul_seen = false;
    self->limit_hit = MULTIPART_LIMIT_NONE;
    while ((got = multipart_buffer_take(self, tolva::kBlockSize, &chunk)) > 0) {
        taken += got;
        if (self->max_body > 0 && taken > self->max_body) {
            self->limit_hit = MULTIPART_LIMIT_BODY;
            break;
        }
        // The value is a C string: its first NUL ends it, wherever the
        // chunks that follow were cut.
        if (nul_seen) continue;
        const size_t n = strnlen(chunk, static_cast<size_t>(got));
        nul_seen = n < static_cast<size_t>(got);
        if (before + used + n + 1 > cap) {
            size_t grown = cap ? cap * 2 : before + n + 1;
            while (grown < before + used + n + 1) grown *= 2;
            auto *block = static_cast<char *>(tb_palloc(p, grown));
            std::memcpy(block, out ? out : prefix, out ? before + used : before);
            out = block;
            cap = grown;
        }
        std::memcpy(out + before + used, chunk, n);
        used += n;
    }
    if (!out) {
        out = static_cast<char *>(tb_palloc(p, before + 1));
        std::memcpy(out, prefix, before);
    }
    out[before + used] = '\0';
    return out + before;
}

char *multipart_buffer_read_body(multipart_buffer *self)
{
    return multipart_buffer_read_value(self, "");
}

int multipart_buffer_eof(multipart_buffer *self)
{
    if (self->bytes_in_buffer == 0) return fill_buffer(self) <= 0 ? 1 : 0;
    return 0;
}
