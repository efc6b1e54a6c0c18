// A request whose body a fuzzer's input supplies, in reads of a size the
// input chooses.
#ifndef TOLVA_FUZZ_SUPPORT_H
#define TOLVA_FUZZ_SUPPORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tolva/tolva_host.h"

namespace fuzz
{

struct Body {
    const uint8_t *data;
    size_t size;
    size_t offset;
    long piece;
};

inline long read_body(void *data, char *buf, long n, int)
{
    auto *b = static_cast<Body *>(data);
    size_t count = std::min<size_t>({b->size - b->offset, static_cast<size_t>(n), static_cast<size_t>(b->piece)});
    std::memcpy(buf, b->data + b->offset, count);
    b->offset += count;
    return static_cast<long>(count);
}

inline void quiet(void *, const char *, int, int, const char *) {}

// Read sizes that cross the multipart reader's storage in every way.
constexpr long kPieces[] = {1, 2, 3, 7, 64, 5119, 5120, 1L << 30};

// The first line of text, and the rest after it.
inline std::string first_line(const uint8_t *&data, size_t &size)
{
    const auto *end = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
    size_t len = end ? static_cast<size_t>(end - data) : size;
    std::string line(reinterpret_cast<const char *>(data), len);
    line.erase(std::find(line.begin(), line.end(), '\0'), line.end());
    data += end ? len + 1 : len;
    size -= end ? len + 1 : len;
    return line;
}

}  // namespace fuzz

#endif
