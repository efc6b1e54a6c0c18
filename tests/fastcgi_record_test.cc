// The FastCGI record layer: what each record, or order of records, brings
// about, whatever lengths and ids a peer writes into them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fastcgi_record.h"

namespace
{

using bytes = std::string;

// Builds one whole record: an 8-byte header, the content and the padding. The id and the content's
// length get two bytes each, high byte first, so content has to stay below 65536 bytes. A padding
// of 0 or more is taken as given, which lets a case choose an unusual one.
bytes record(int type, unsigned id, const bytes &content, int padding = -1)
{
    // Fills the content up to a multiple of 8: 3 bytes get 5 of padding. The outer remainder makes
    // 8 bytes get 0 instead of 8.
    if (padding < 0) padding = static_cast<int>((8 - content.size() % 8) % 8);
    bytes out = {1,
                 static_cast<char>(type),
                 static_cast<char>(id >> 8),
                 static_cast<char>(id),
                 static_cast<char>(content.size() >> 8),
                 static_cast<char>(content.size()),
                 static_cast<char>(padding),
                 0};
    return out + content + bytes(static_cast<size_t>(padding), '\0');
}

// A name's or value's length in the form the params use: one byte below 128, otherwise four bytes,
// high byte first, with the top bit set as the mark of the long form. So 5 is 05 and 200 is 80 00
// 00 c8. Lengths from 2^31 up do not fit.
bytes length(size_t n)
{
    if (n < 128) return bytes(1, static_cast<char>(n));
    return {static_cast<char>(0x80 | (n >> 24)), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
            static_cast<char>(n)};
}

// Both lengths come before both texts: pair("A", "1") is 01 01 'A' '1'. Cases that need a length
// that lies put the parts together by hand.
bytes pair(const bytes &name, const bytes &value)
{
    return length(name.size()) + length(value.size()) + name + value;
}

// Role 1 (responder) for request 1. The explicit 8 is needed because the literal starts with a
// NUL, which would otherwise leave the string empty.
const bytes kBegin = record(1, 1, bytes("\0\1\0\0\0\0\0\0", 8));
// Two records: the pairs, then the empty PARAMS record that ends them. In the expected events they
// give "np".
const bytes kParams = record(4, 1, pair("REQUEST_METHOD", "POST") + pair("CONTENT_LENGTH", "3")) + record(4, 1, "");

// The events of a stream of records, one letter each: n nothing, r reply,
// p params ended, s stdin bytes, e stdin end, a aborted, f fault; and the
// fault's message.
struct run_result {
    // One letter for each record taken, in order, with a 'v' at the end if the reader refused the
    // version.
    std::string events;
    // Stays empty when no fault came, which is what the cases with "" compare against.
    std::string fault;
    std::vector<bytes> replies;
};

// Feeds a stream through the reader and the conversation as a worker would, until no whole record
// is left or a fault ends it. Bytes of a cut record at the end leave no letter.
run_result run(const bytes &stream, size_t params_room = 4096)
{
    // The conversation is given this buffer to work in, so it has to live as long as c does.
    std::vector<unsigned char> params(params_room);
    tolva_fcgi_conversation c;
    tolva_fcgi_conversation_init(&c, params.data(), params.size());
    run_result result;
    const auto *at = reinterpret_cast<const unsigned char *>(stream.data());
    size_t left = stream.size();
    tolva_fcgi_record r;
    int read;
    while ((read = tolva_fcgi_record_read(at, left, &r)) == 1) {
        // The record's length counts header, content and padding, so this lands on the next
        // header.
        at += r.length;
        left -= r.length;
        int event = tolva_fcgi_take(&c, &r);
        // The event's number is the index of its letter, so the string has to follow the order of
        // the event constants.
        result.events += "nrpseaf"[event];
        // Copied now, as the reply lies in the conversation, which goes on to take further
        // records.
        if (event == TOLVA_FCGI_REPLY) result.replies.emplace_back(reinterpret_cast<char *>(c.reply), c.reply_length);
        if (event == TOLVA_FCGI_FAULT) {
            result.fault = c.fault;
            break;
        }
    }
    if (read < 0) result.events += 'v';  // a record of another version
    return result;
}

TEST(FastcgiRecord, OrderOfRecords)
{
    struct Case {
        const char *what;
        bytes stream;
        const char *events;
        const char *fault;
    };
    // The letters show at which record a fault comes. A malformed pair gives "nnf": it is found
    // only at the empty PARAMS record, since a pair may be split across records. Params over the
    // room give "nf", at the record that overflows it. In "nrnnp" the r is the refusal of request
    // 2 and the n after it is that request's PARAMS, passed over while request 1 goes on.
    const Case cases[] = {
        {"a request as nginx sends it", kBegin + kParams + record(5, 1, "a=1") + record(5, 1, ""), "nnpse", ""},
        {"padding of any length is passed",
         kBegin + record(4, 1, pair("A", "1"), 255) + record(4, 1, "") + record(5, 1, "x", 0) + record(5, 1, ""),
         "nnpse", ""},
        {"params across records",
         kBegin + record(4, 1, pair("REQUEST_METHOD", "GET").substr(0, 5)) +
             record(4, 1, pair("REQUEST_METHOD", "GET").substr(5)) + record(4, 1, ""),
         "nnnp", ""},
        {"a version other than 1", bytes("\2\1\0\1\0\0\0\0", 8), "v", ""},
        {"STDIN before BEGIN_REQUEST", record(5, 1, "x"), "f", "a request record before BEGIN_REQUEST"},
        {"BEGIN_REQUEST of 7 bytes", record(1, 1, bytes(7, '\0')), "f", "a BEGIN_REQUEST whose body is not 8 bytes"},
        {"STDIN before the params end", kBegin + record(5, 1, "x"), "nf", "STDIN before the params ended"},
        {"PARAMS after their end", kBegin + kParams + record(4, 1, "x"), "nnpf", "PARAMS after the params ended"},
        {"STDIN after its end", kBegin + kParams + record(5, 1, "") + record(5, 1, "x"), "nnpef",
         "STDIN after its end"},
        {"STDOUT from the front server", kBegin + record(6, 1, "x"), "nf",
         "a record type that a front server does not send"},
        {"a type FastCGI 1.0 lacks, with an id", kBegin + record(12, 1, ""), "nf",
         "a record type that a front server does not send"},
        {"a request record with id 0", record(1, 0, bytes(8, '\0')), "f", "a request record with request id 0"},
        {"GET_VALUES with an id", record(9, 1, ""), "f", "a record type that a front server does not send"},
        {"a second BEGIN_REQUEST for the request", kBegin + kBegin, "nf",
         "a second BEGIN_REQUEST for the same request"},
        {"another request on the connection is refused, its records passed",
         kBegin + record(1, 2, bytes("\0\1\0\0\0\0\0\0", 8)) + record(4, 2, "x") + kParams, "nrnnp", ""},
        // The refusal goes out, and the conversation ends with it.
        {"an authorizer is refused", record(1, 1, bytes("\0\2\0\0\0\0\0\0", 8)) + kParams, "rf",
         "a role other than responder"},
        {"ABORT_REQUEST", kBegin + kParams + record(2, 1, ""), "nnpa", ""},
        {"a record after an abort", kBegin + record(2, 1, "") + record(5, 1, "x"), "naf",
         "a record after the request ended"},
        {"params over the room given", kBegin + record(4, 1, pair("A", bytes(5000, 'x'))), "nf",
         "the request's params are longer than the worker takes"},
        // libfcgi 2.4.2 fails its allocation assertion on this one.
        {"a name length of 0x7ffffffe",
         kBegin + record(4, 1, length(0x7ffffffe) + length(1) + "abc") + record(4, 1, ""), "nnf",
         "a param's length runs past the params"},
        {"a value length past the params", kBegin + record(4, 1, length(1) + length(200) + "Ax") + record(4, 1, ""),
         "nnf", "a param's length runs past the params"},
        {"a cut length", kBegin + record(4, 1, bytes("\x80\0", 2)) + record(4, 1, ""), "nnf",
         "a param's length runs past the params"},
        {"a name with '='", kBegin + record(4, 1, pair("A=B", "1")) + record(4, 1, ""), "nnf",
         "a param name with '=' or NUL in it"},
        {"a value with NUL", kBegin + record(4, 1, pair("A", bytes("x\0y", 3))) + record(4, 1, ""), "nnf",
         "a param value with NUL in it"},
        {"an empty name", kBegin + record(4, 1, pair("", "1")) + record(4, 1, ""), "nnf", "a param without a name"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The default room of 4096 bytes is what the case with a value of 5000 bytes overruns.
        run_result got = run(c.stream);
        EXPECT_EQ(got.events, c.events);
        EXPECT_EQ(got.fault, c.fault);
    }
}

// libfcgi 2.4.2 smashes its stack when GET_VALUES names FCGI_MAX_CONNS four
// times: each name is answered once, within the reply's room.
TEST(FastcgiRecord, GetValuesAnswersEachNameOnce)
{
    bytes asked;
    for (int i = 0; i < 4; ++i) asked += pair("FCGI_MAX_CONNS", "");
    // FCGI_UNKNOWN is expected to be left out of the answer, and the names are asked in another
    // order than the answer has them.
    asked += pair("FCGI_MPXS_CONNS", "") + pair("FCGI_UNKNOWN", "") + pair("FCGI_MAX_REQS", "");
    // The request that follows shows that a management record leaves the conversation ready for a
    // BEGIN_REQUEST.
    run_result got = run(record(9, 0, asked) + kBegin);
    EXPECT_EQ(got.events, "rn");
    ASSERT_EQ(got.replies.size(), 1u);
    const bytes &reply = got.replies[0];
    // The three pairs take 17 + 16 + 18 = 51 bytes, so 5 of padding and the header make 64.
    EXPECT_EQ(reply.size() % 8, 0u);
    tolva_fcgi_record r;
    ASSERT_EQ(tolva_fcgi_record_read(reinterpret_cast<const unsigned char *>(reply.data()), reply.size(), &r), 1);
    EXPECT_EQ(r.type, TOLVA_FCGI_GET_VALUES_RESULT);
    EXPECT_EQ(r.request_id, 0u);
    EXPECT_EQ(bytes(reinterpret_cast<const char *>(r.content), r.content_length),
              pair("FCGI_MAX_CONNS", "1") + pair("FCGI_MAX_REQS", "1") + pair("FCGI_MPXS_CONNS", "0"));
    // A pair that runs past its record is a fault, not a read past it.
    EXPECT_EQ(run(record(9, 0, length(40) + length(0) + "FCGI")).fault, "a GET_VALUES pair runs past its record");
    // An unknown management type gets UNKNOWN_TYPE with its number.
    run_result unknown = run(record(200, 0, "x"));
    ASSERT_EQ(unknown.events, "r");
    // The type 200 comes back as 0xc8 in the first byte of an 8-byte body, the rest zero.
    EXPECT_EQ(unknown.replies[0], record(11, 0, bytes("\xc8\0\0\0\0\0\0\0", 8)));
}

TEST(FastcgiRecord, RecordsArriveInPieces)
{
    bytes stream = kBegin + kParams + record(5, 1, "abc") + record(5, 1, "");
    // Every prefix short of a whole record asks for more, never reads past it.
    for (size_t n = 0; n < kBegin.size(); ++n) {
        // A copy of exactly n bytes, so that a memory checker can notice a read beyond them. Below
        // 8 the header itself is cut, from 8 to 15 the content is.
        std::vector<unsigned char> prefix(stream.begin(), stream.begin() + static_cast<long>(n));
        tolva_fcgi_record r;
        EXPECT_EQ(tolva_fcgi_record_read(prefix.data(), prefix.size(), &r), 0) << n;
    }
    run_result got = run(stream);
    EXPECT_EQ(got.events, "nnpse");
}

TEST(FastcgiRecord, WritesRecords)
{
    unsigned char out[16];
    // The return value is the padding the caller still has to send: 13 bytes of content need 3 to
    // reach 16.
    EXPECT_EQ(tolva_fcgi_header_write(out, TOLVA_FCGI_STDOUT, 0x1234, 13), 3u);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(out), 8), bytes("\1\6\x12\x34\0\x0d\3\0", 8));
    EXPECT_EQ(tolva_fcgi_end_request_write(out, 1, 0x01020304, TOLVA_FCGI_REQUEST_COMPLETE), 16u);
    // The application status goes high byte first, followed by the protocol status, 0 for a
    // complete request, and three reserved bytes.
    EXPECT_EQ(bytes(reinterpret_cast<char *>(out), 16), record(3, 1, bytes("\1\2\3\4\0\0\0\0", 8)));
}

}  // namespace
