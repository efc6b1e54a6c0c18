// The buffered reader of multipart/form-data bodies.
#include "tolva/tibera_multipart_buffer.h"

#include <cstring>

#include "tolva_bytes.h"

multipart_buffer *multipart_buffer_new(char *boundary, long length, request_rec *r)
{
    auto *self = static_cast<multipart_buffer *>(tb_pcalloc(r->pool, sizeof(multipart_buffer)));
    int minsize = static_cast<int>(std::strlen(boundary)) + 6;
    // Room at the least for a long header line or a whole block of content.
    if (minsize < tolva::kBlockSize) minsize = tolva::kBlockSize;

    self->r = r;
    self->buffer = static_cast<char *>(tb_pcalloc(r->pool, static_cast<size_t>(minsize) + 1));
    self->bufsize = minsize;
    self->request_length = length;
    self->boundary = tb_pstrcat(r->pool, "--", boundary, nullptr);
    self->boundary_next = tb_pstrcat(r->pool, "\n", self->boundary, nullptr);
    self->buf_begin = self->buffer;
    self->bytes_in_buffer = 0;
    return self;
}

int fill_buffer(multipart_buffer *self)
{
    request_rec *r = self->r;
    long actual_read = 0;

    if (self->bytes_in_buffer > 0 && self->buf_begin != self->buffer)
        std::memmove(self->buffer, self->buf_begin, static_cast<size_t>(self->bytes_in_buffer));
    self->buf_begin = self->buffer;

    long bytes_to_read = self->bufsize - self->bytes_in_buffer;
    // Once the rest of the body fits, stop a delimiter's length short of its
    // end: those bytes belong to the close delimiter or the epilogue, and the
    // parse drains them.  Later refills then ask for nothing.
    if (bytes_to_read >= r->remaining) bytes_to_read = r->remaining - static_cast<long>(std::strlen(self->boundary));

    // A remaining count lowered by the parse may leave no room, or less than
    // none; the host is then not asked at all.
    if (bytes_to_read > 0) {
        tb_hard_timeout("[libtolva] multipart_buffer:fill_buffer", r);
        actual_read = tb_get_client_block(r, self->buffer + self->bytes_in_buffer, bytes_to_read);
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
    self->buffer[self->bufsize] = '\0';
    self->bytes_in_buffer = 0;
    self->line_cut = 1;
    return line;
}

char *get_line(multipart_buffer *self)
{
    char *line = next_line(self);
    if (!line) {
        fill_buffer(self);
        line = next_line(self);
    }
    return line;
}

int find_boundary(multipart_buffer *self, char *boundary)
{
    // What follows the close delimiter is the epilogue, which holds no parts:
    // a part there is one that a proxy reading the body by the rules would
    // not see, and could not check.
    if (self->close_seen) return 0;
    const size_t length = std::strlen(boundary);
    for (;;) {
        char *line = get_line(self);
        if (!line) return 0;
        if (std::strncmp(line, boundary, length) != 0) continue;
        if (line[length] == '\0') return 1;
        if (std::strcmp(line + length, "--") == 0) {
            self->close_seen = 1;
            return 0;
        }
    }
}

table *multipart_buffer_headers(multipart_buffer *self)
{
    if (!find_boundary(self, self->boundary)) return nullptr;

    table *tab = tb_make_table(self->r->pool, 10);
    self->long_header = 0;
    self->limit_hit = MULTIPART_LIMIT_NONE;
    long lines = 0;
    long bytes = 0;
    for (;;) {
        char *line = get_line(self);
        if (!line) break;
        // The bytes the line took, its line end included: a line cut by the
        // storage's end took all of it.
        bytes += self->line_cut ? self->bufsize : static_cast<long>(self->buf_begin - line);
        if (line[0] == '\0') break;
        if (self->max_header_lines > 0 && ++lines > self->max_header_lines) {
            self->limit_hit = MULTIPART_LIMIT_HEADER_LINES;
            break;
        }
        if (self->max_header_bytes > 0 && bytes > self->max_header_bytes) {
            self->limit_hit = MULTIPART_LIMIT_HEADER_BYTES;
            break;
        }
        if (self->line_cut) self->long_header = 1;

        const char *value = "";
        char *colon = std::strchr(line, ':');
        if (colon) {
            *colon = '\0';
            char *v = colon + 1;
            while (tolva::is_space(*v)) ++v;
            value = v;
        }
        // The line lives in the storage until the next refill; the table copies.
        tb_table_add(tab, line, value);
    }
    return tab;
}

// Invariant: a non-null result lies within [haystack, haystack + haystacklen).
void *my_memstr(char *haystack, int haystacklen, const char *needle, int partial)
{
    if (haystacklen <= 0) return nullptr;
    const size_t needlen = std::strlen(needle);
    const char *end = haystack + haystacklen;
    char *ptr = haystack;

    while (ptr < end) {
        ptr = static_cast<char *>(std::memchr(ptr, needle[0], static_cast<size_t>(end - ptr)));
        if (!ptr) return nullptr;
        const size_t len = static_cast<size_t>(end - ptr);
        const size_t cmp = len < needlen ? len : needlen;
        if (std::memcmp(needle, ptr, cmp) == 0 && (len >= needlen || partial)) return ptr;
        ++ptr;
    }
    return nullptr;
}

namespace
{

// The length of the content that can be handed out from the unread bytes:
// all of them up to the first possible delimiter.  *bound is that delimiter,
// or null; *cut tells whether it is only a beginning of one, cut off by the
// end of what is buffered.
int content_ahead(multipart_buffer *self, char **bound, bool *cut)
{
    *bound = static_cast<char *>(my_memstr(self->buf_begin, self->bytes_in_buffer, self->boundary_next, 1));
    if (!*bound) {
        *cut = false;
        return self->bytes_in_buffer;
    }
    const long tail = self->buf_begin + self->bytes_in_buffer - *bound;
    *cut = tail < static_cast<long>(std::strlen(self->boundary_next));
    return static_cast<int>(*bound - self->buf_begin);
}

}  // namespace

int multipart_buffer_read(multipart_buffer *self, char *buf, int bytes)
{
    if (bytes > self->bytes_in_buffer) fill_buffer(self);

    char *bound;
    bool cut;
    int len = content_ahead(self, &bound, &cut);
    // Only a beginning of the delimiter stands before any content (with its
    // CR): whether it is one, more bytes must tell.  The storage always has
    // room for a whole delimiter, so refills can bring them, and without them
    // a look-alike cut by the end of a full storage would end the content.
    while (cut && len - (len > 0 && self->buf_begin[len - 1] == '\r' ? 1 : 0) <= 0 && fill_buffer(self) > 0)
        len = content_ahead(self, &bound, &cut);

    int max = len < bytes - 1 ? len : bytes - 1;
    if (max <= 0) return max;

    std::memcpy(buf, self->buf_begin, static_cast<size_t>(max));
    buf[max] = '\0';

    // A CR right before a (possible) delimiter belongs to its line break, not
    // to the content; if the delimiter turns out to lie further on, the CR
    // comes out as the first byte of the next chunk.
    if (bound && buf[max - 1] == '\r') buf[--max] = '\0';

    self->buf_begin += max;
    self->bytes_in_buffer -= max;
    return max;
}

char *multipart_buffer_read_body(multipart_buffer *self)
{
    pool *p = self->r->pool;
    char buf[tolva::kBlockSize];
    // The value grows in a pool block that doubles when full, so a long field
    // costs linear time and at most about three times its size in the pool;
    // the first block is the first chunk's size, so that a short field does
    // not take a whole chunk of the pool (100,000 fields would take 500 MB).
    char *out = nullptr;
    size_t used = 0;
    size_t cap = 0;

    long taken = 0;
    self->limit_hit = MULTIPART_LIMIT_NONE;
    int got;
    while ((got = multipart_buffer_read(self, buf, tolva::kBlockSize)) > 0) {
        taken += got;
        if (self->max_body > 0 && taken > self->max_body) {
            self->limit_hit = MULTIPART_LIMIT_BODY;
            break;
        }
        // A chunk counts up to its first NUL, as the value is a C string.
        const size_t n = std::strlen(buf);
        if (used + n + 1 > cap) {
            size_t grown = cap ? cap * 2 : n + 1;
            while (grown < used + n + 1) grown *= 2;
            auto *block = static_cast<char *>(tb_palloc(p, grown));
            if (used) std::memcpy(block, out, used);
            out = block;
            cap = grown;
        }
        std::memcpy(out + used, buf, n);
        used += n;
    }
    if (!out) return tb_pstrdup(p, "");
    out[used] = '\0';
    return out;
}

int multipart_buffer_eof(multipart_buffer *self)
{
    if (self->bytes_in_buffer == 0) return fill_buffer(self) <= 0 ? 1 : 0;
    return 0;
}
