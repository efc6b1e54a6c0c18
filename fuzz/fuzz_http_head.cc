// The request head grammar, fed whole and in pieces: both parses must come
// to the same result and the same spans, every span inside the input, every
// fault with its status and message, and a whole head's framing judged.  The first byte picks the piece
// size and the room for fields; the rest is the head.
#include <cstdint>
#include <cstring>
#include <vector>

#include "http_head.h"
#include "tolva/tolva_host.h"

namespace
{

int parse(const char *data, size_t size, size_t piece, tolva_http_head &head)
{
    int result = TOLVA_HTTP_HEAD_PARTIAL;
    for (size_t have = piece; have < size && result == TOLVA_HTTP_HEAD_PARTIAL; have += piece)
        result = tolva_http_head_parse(&head, data, have, 0);
    if (result == TOLVA_HTTP_HEAD_PARTIAL) result = tolva_http_head_parse(&head, data, size, 1);
    return result;
}

void check_span(tolva_http_span span, const char *data, size_t size)
{
    if (span.length == 0) return;
    if (span.data < data || span.data + span.length > data + size) __builtin_trap();
}

bool same_span(tolva_http_span a, tolva_http_span b)
{
    return a.data == b.data && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1) return 0;
    constexpr size_t kPieces[] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 20};
    size_t piece = kPieces[bytes[0] & 7];
    size_t capacity = bytes[0] & 8 ? 4 : TOLVA_HTTP_MAX_HEADERS;
    ++bytes;
    --size;
    // A copy of its own, so that an over-read shows.
    std::vector<char> input(bytes, bytes + size);
    const char *data = input.data();

    std::vector<tolva_http_field> whole_fields(capacity), piece_fields(capacity);
    tolva_http_head whole, pieces;
    tolva_http_head_init(&whole, whole_fields.data(), capacity);
    tolva_http_head_init(&pieces, piece_fields.data(), capacity);
    int result = parse(data, size, size == 0 ? 1 : size, whole);
    if (parse(data, size, piece, pieces) != result) __builtin_trap();
    if (result == TOLVA_HTTP_HEAD_PARTIAL) __builtin_trap();  // the end of input settles it

    int status = tolva_http_head_status(result);
    pool *p = tolva_pool_create();
    char *message = tolva_http_head_message(p, &whole, result);
    if (result == TOLVA_HTTP_HEAD_COMPLETE) {
        if (status != 0 || message != nullptr) __builtin_trap();
        if (whole.length == 0 || whole.length > size || whole.length > TOLVA_HTTP_MAX_HEADER_BLOCK) __builtin_trap();
        if (whole.length != pieces.length || whole.field_count != pieces.field_count) __builtin_trap();
        if (!same_span(whole.method, pieces.method) || !same_span(whole.target, pieces.target)) __builtin_trap();
        check_span(whole.method, data, whole.length);
        check_span(whole.target, data, whole.length);
        for (size_t i = 0; i < whole.field_count; ++i) {
            check_span(whole.fields[i].name, data, whole.length);
            check_span(whole.fields[i].value, data, whole.length);
            if (!same_span(whole.fields[i].name, pieces.fields[i].name) ||
                !same_span(whole.fields[i].value, pieces.fields[i].value))
                __builtin_trap();
            if (whole.fields[i].name.length == 0) __builtin_trap();
        }
        // A server's judgement of Host and framing: a status it answers,
        // with a reason that is one line.
        const char *reason = nullptr;
        int framing = tolva_http_head_framing(&whole, &reason);
        if (framing != 0 && framing != 400 && framing != 501) __builtin_trap();
        if ((framing != 0) != (reason != nullptr)) __builtin_trap();
        if (reason != nullptr && std::strchr(reason, '\n') != nullptr) __builtin_trap();
    } else {
        if (status != 400 && status != 431 && status != 505) __builtin_trap();
        if (message == nullptr || std::strchr(message, '\n') != nullptr) __builtin_trap();
        if (std::strcmp(message, tolva_http_head_message(p, &pieces, result)) != 0) __builtin_trap();
    }
    tolva_pool_destroy(p);
    return 0;
}
