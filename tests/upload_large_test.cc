// An upload beyond 2^31 bytes: its size must count on past the range of a
// 32-bit int, with every chunk handed to the hook.  The body is generated
// while it is read, so the test needs no memory or disk for it.
#include <gtest/gtest.h>

#include "generated_body.h"
#include "lib/tibera_request.h"
#include "test_support.h"

namespace
{

struct Seen {
    long long bytes = 0;
    long calls = 0;
    int max_chunk = 0;
    long size_out_of_step = 0;  // calls where size did not count the chunks before
};

int count_chunk(void *hook_data, const char *, int length, TiberaUpload *upload)
{
    auto *seen = static_cast<Seen *>(hook_data);
    if (upload->size != seen->bytes) ++seen->size_out_of_step;
    seen->bytes += length;
    ++seen->calls;
    seen->max_chunk = std::max(seen->max_chunk, length);
    return length;
}

TEST(UploadLarge, SizeCountsBeyondTwoGibibytes)
{
    const long long content = (1LL << 31) + 10;
    GeneratedBody body(content);
    TestRequest t("POST", "/upload");
    body.attach(t.r);
    TiberaRequest *req = TiberaRequest_new(t.r);
    Seen seen;
    req->upload_hook = count_chunk;
    req->hook_data = &seen;

    ASSERT_EQ(TiberaRequest___parse(req), 0);
    ASSERT_NE(req->upload, nullptr);
    EXPECT_EQ(req->upload->next, nullptr);
    EXPECT_EQ(static_cast<long long>(req->upload->size), content);
    EXPECT_EQ(seen.bytes, content);
    EXPECT_LE(seen.max_chunk, 5119);
    EXPECT_GE(seen.calls, content / 5119);
    EXPECT_EQ(seen.size_out_of_step, 0);
    EXPECT_STREQ(TiberaRequest_param(req, "f"), "big.bin");
    EXPECT_TRUE(t.log.empty());
}

}  // namespace
