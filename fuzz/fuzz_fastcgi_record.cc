// The FastCGI record layer on any bytes, as a worker reads them from its
// connection: records one after the other, each checked and taken by the
// conversation.  The first byte picks the room for the params.  Every reply
// must be a whole record of the worker's own, every event must point into
// the input, and the params of PARAMS_ENDED must walk to their end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fastcgi_record.h"

namespace
{

constexpr size_t kParamsRoom[] = {0, 1, 8, 64, 1024, 65536};

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

void check_reply(const tolva_fcgi_conversation &c)
{
    tolva_fcgi_record reply;
    check(c.reply_length >= TOLVA_FCGI_HEADER_SIZE && c.reply_length <= TOLVA_FCGI_REPLY_SIZE);
    check(tolva_fcgi_record_read(c.reply, c.reply_length, &reply) == 1 && reply.length == c.reply_length);
    check(reply.type == TOLVA_FCGI_GET_VALUES_RESULT || reply.type == TOLVA_FCGI_END_REQUEST ||
          reply.type == TOLVA_FCGI_UNKNOWN_TYPE);
    if (reply.type == TOLVA_FCGI_GET_VALUES_RESULT) {
        size_t offset = 0, pairs = 0;
        tolva_fcgi_pair pair;
        int more;
        while ((more = tolva_fcgi_pair_next(reply.content, reply.content_length, &offset, &pair)) == 1) ++pairs;
        check(more == 0 && pairs <= 3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    std::vector<unsigned char> params(kParamsRoom[data[0] % 6]);
    ++data;
    --size;
    tolva_fcgi_conversation c;
    tolva_fcgi_conversation_init(&c, params.data(), params.size());
    size_t at = 0;
    long body = 0;
    for (;;) {
        tolva_fcgi_record record;
        int read = tolva_fcgi_record_read(data + at, size - at, &record);
        if (read <= 0) break;
        check(record.length <= size - at && record.length <= TOLVA_FCGI_MAX_RECORD);
        check(record.content + record.content_length <= data + at + record.length);
        at += record.length;
        int event = tolva_fcgi_take(&c, &record);
        if (event == TOLVA_FCGI_REPLY) check_reply(c);
        if (event == TOLVA_FCGI_STDIN_BYTES) {
            check(record.content_length > 0 && c.phase == TOLVA_FCGI_IN_STDIN);
            body += static_cast<long>(record.content_length);
        }
        if (event == TOLVA_FCGI_PARAMS_ENDED) {
            check(c.params_length <= c.params_capacity);
            size_t offset = 0, pairs = 0;
            tolva_fcgi_pair pair;
            int more;
            while ((more = tolva_fcgi_pair_next(c.params, c.params_length, &offset, &pair)) == 1) {
                check(pair.name_length > 0 && pair.value + pair.value_length <= c.params + c.params_length);
                ++pairs;
            }
            check(more == 0 && pairs == c.param_count);
        }
        if (event == TOLVA_FCGI_FAULT) {
            check(c.fault != nullptr && c.phase == TOLVA_FCGI_ENDED);
            check(tolva_fcgi_take(&c, &record) == TOLVA_FCGI_FAULT);
            break;
        }
    }
    return body < 0 ? 1 : 0;
}
