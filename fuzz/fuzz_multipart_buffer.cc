// The multipart reader's own operations in an order the input chooses, over
// a body that the host reads in pieces of sizes the input chooses, with the
// reader's invariants checked after every step.
//
// Input: the boundary (first line); a byte of flags (bits 0-1: the body
// announced as it is, longer by 1 + bits 2-5, with a source that fails at its
// end, or half as long; bit 6 sets the header limits, bit 7 max_body); three
// bytes for max_header_lines, max_header_bytes in fours and max_body in
// sixteens; a count and that many operation bytes; a count and that many
// piece sizes; the rest is the body.  After the chosen operations the body is
// read to its end, part by part.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tolva/tibera_multipart_buffer.h"

namespace
{

// Read sizes a caller may pass to multipart_buffer_read, around the storage's.
constexpr int kReadSizes[] = {1, 2, 3, 4, 7, 8, 64, 100, 1000, 5118, 5119, 5120, 5121, 6000, 8192, 16384};

// A host source: the body in pieces whose sizes come from the input, in turn.
// With fail set, the source fails where the body ends instead of ending.
struct Source {
    const uint8_t *data;
    size_t size;
    size_t offset = 0;
    const uint8_t *pieces;
    size_t npieces;
    size_t next_piece = 0;
    bool fail = false;

    static long read(void *data, char *buf, long n, int)
    {
        auto *s = static_cast<Source *>(data);
        if (s->offset == s->size) return s->fail ? -1 : 0;
        long piece = n;
        if (s->npieces) {
            const uint8_t b = s->pieces[s->next_piece++ % s->npieces];
            piece = b < 128 ? b + 1 : (b - 127) * 64L;  // 1..128, then 64..8192 in steps of 64
        }
        size_t count = std::min<size_t>({s->size - s->offset, static_cast<size_t>(n), static_cast<size_t>(piece)});
        std::memcpy(buf, s->data + s->offset, count);
        s->offset += count;
        return static_cast<long>(count);
    }
};

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "multipart_buffer invariant broken: %s\n", what);
    __builtin_trap();
}

// The unread bytes are at most bufsize, anywhere in the storage_size bytes
// allocated (the reader moves them to the start only when it must).
void check(const multipart_buffer *mb)
{
    if (mb->bytes_in_buffer < 0 || mb->bytes_in_buffer > mb->bufsize) broken("bytes_in_buffer outside [0, bufsize]");
    if (mb->storage_size < mb->bufsize) broken("storage smaller than bufsize");
    if (mb->buf_begin < mb->buffer || mb->buf_begin + mb->bytes_in_buffer > mb->buffer + mb->storage_size)
        broken("unread bytes outside the storage");
    if (mb->r->remaining < 0) broken("remaining below 0");
}

// A line handed out lies in the storage, is NUL-terminated there and holds
// no line end.
void check_line(const multipart_buffer *mb, const char *line)
{
    if (!line) return;
    if (line < mb->buffer || line > mb->buffer + mb->storage_size) broken("line outside the storage");
    const size_t room = static_cast<size_t>(mb->buffer + mb->storage_size - line) + 1;
    const void *nul = std::memchr(line, '\0', room);
    if (!nul) broken("line without its NUL in the storage");
    if (std::memchr(line, '\n', static_cast<size_t>(static_cast<const char *>(nul) - line)))
        broken("line with a line feed");
}

// One chunk of content: at most bytes - 1 long, NUL-terminated, and never
// holding a whole delimiter line without padding, nor a close delimiter.
void check_chunk(const multipart_buffer *mb, const char *buf, int got, int bytes)
{
    if (got < 0 || got > bytes - 1) broken("chunk longer than bytes - 1");
    if (got > 0 && buf[got] != '\0') broken("chunk without its NUL");
    for (const char *end : {"\n", "\r\n", "--"}) {
        const std::string delimiter = mb->boundary_next + std::string(end);
        if (got > 0 && memmem(buf, static_cast<size_t>(got), delimiter.data(), delimiter.size()))
            broken("chunk holding a delimiter");
    }
}

int count_entry(void *data, const char *, const char *)
{
    ++*static_cast<int *>(data);
    return 1;
}

void check_headers(const multipart_buffer *mb, table *headers)
{
    if (!headers) return;
    int entries = 0;
    tb_table_do(count_entry, &entries, headers, nullptr);
    if (mb->max_header_lines > 0 && entries > mb->max_header_lines) broken("more headers than max_header_lines");
}

void check_body(const multipart_buffer *mb, const char *value)
{
    if (!value) broken("read_body gave NULL");
    if (mb->max_body > 0 && std::strlen(value) > static_cast<size_t>(mb->max_body)) broken("value over max_body");
}

int read_chunk(multipart_buffer *mb, int bytes)
{
    // A buffer of exactly bytes, so that AddressSanitizer sees a write past it.
    std::vector<char> buf(static_cast<size_t>(bytes));
    int got = multipart_buffer_read(mb, buf.data(), bytes);
    check_chunk(mb, buf.data(), got, bytes);
    return got;
}

// Every step ends after a bounded number of rounds; a reader that stops
// making progress would otherwise hang here rather than in a parse.
constexpr int kMaxRounds = 1 << 16;

void step(multipart_buffer *mb, uint8_t op)
{
    const int arg = op >> 4;
    switch (op & 15) {
        case 0:
            check_headers(mb, multipart_buffer_headers(mb));
            break;
        case 1:
            read_chunk(mb, kReadSizes[arg]);
            break;
        case 2:
            check_body(mb, multipart_buffer_read_body(mb));
            break;
        case 3:
            multipart_buffer_eof(mb);
            break;
        case 4:
            if (fill_buffer(mb) < 0 && !mb->read_error) broken("failed refill without read_error");
            break;
        case 5:
            check_line(mb, next_line(mb));
            break;
        case 6:
            check_line(mb, get_line(mb));
            break;
        case 7:
            find_boundary(mb, mb->boundary);
            break;
        case 8: {
            // Another text to look for: a prefix of the delimiter line, or none.
            std::string text(mb->boundary, std::strlen(mb->boundary) * static_cast<size_t>(arg) / 15);
            find_boundary(mb, &text[0]);
            break;
        }
        case 9:
            for (int round = 0; round < kMaxRounds && read_chunk(mb, kReadSizes[arg]) > 0; ++round) {
            }
            break;
        case 10: {
            const char *at =
                static_cast<const char *>(my_memstr(mb->buf_begin, mb->bytes_in_buffer, mb->boundary_next, arg & 1));
            if (at && (at < mb->buf_begin || at >= mb->buf_begin + mb->bytes_in_buffer))
                broken("my_memstr outside its haystack");
            break;
        }
        default:
            check_line(mb, get_line(mb));
            break;
    }
    check(mb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string boundary = fuzz::first_line(data, size);
    if (size < 5) return 0;
    const uint8_t flags = data[0];
    const int max_lines = data[1];
    const int max_bytes = data[2] * 4;
    const long max_body = data[3] * 16L;
    data += 4;
    size -= 4;
    const size_t nops = std::min<size_t>(data[0], size - 1);
    const uint8_t *ops = data + 1;
    data += 1 + nops;
    size -= 1 + nops;
    size_t npieces = 0;
    const uint8_t *pieces = data;
    if (size > 0) {
        npieces = std::min<size_t>(data[0], size - 1);
        pieces = data + 1;
        data += 1 + npieces;
        size -= 1 + npieces;
    }

    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "POST", "/", nullptr);
    tolva_request_log_to(r, fuzz::quiet, nullptr);
    // The body announced as it is, longer (the client stops early) or shorter.
    size_t announced = size;
    if ((flags & 3) == 1) announced = size + 1 + ((flags >> 2) & 15);
    if ((flags & 3) == 3) announced = size / 2;
    tb_table_add(r->headers_in, "Content-Length", std::to_string(announced).c_str());
    Source source{data, size, 0, pieces, npieces, 0, (flags & 3) == 2};
    tolva_request_body_reader(r, Source::read, &source);
    if (tb_setup_client_block(r, TB_REQUEST_CHUNKED_ERROR) == 0 && tb_should_client_block(r)) {
        multipart_buffer *mb = multipart_buffer_new(&boundary[0], r->remaining, r);
        mb->max_header_lines = (flags & 0x40) ? max_lines : 0;
        mb->max_header_bytes = (flags & 0x40) ? max_bytes : 0;
        mb->max_body = (flags & 0x80) ? max_body : 0;
        check(mb);
        for (size_t i = 0; i < nops; ++i) step(mb, ops[i]);
        // Then the rest, part by part, as a parse reads it.
        for (int parts = 0; parts < kMaxRounds; ++parts) {
            table *headers = multipart_buffer_headers(mb);
            check(mb);
            // No delimiter line is left only after the close delimiter or at
            // the body's end.  The host hands over all it is asked for or
            // fails, so a short read was the client's last, and the next read
            // must fail.
            if (!headers && !mb->close_seen && !mb->read_error && r->remaining > 0 &&
                (fill_buffer(mb) >= 0 || !mb->read_error))
                broken("no delimiter line found with the body unread");
            if (!headers) break;
            check_headers(mb, headers);
            if (parts & 1) {
                check_body(mb, multipart_buffer_read_body(mb));
            } else {
                for (int round = 0; round < kMaxRounds && read_chunk(mb, 5120) > 0; ++round) check(mb);
            }
            check(mb);
        }
    }
    tolva_pool_destroy(p);
    return 0;
}
