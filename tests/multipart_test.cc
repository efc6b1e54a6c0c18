// Multipart requests: fields, files to temporary files or the upload hook,
// the limits, and the same result whatever the size of the client's reads.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "multipart_forms.h"
#include "temp_dir.h"
#include "test_support.h"
#include "tolva/tibera_request.h"

namespace
{

struct Chunk {
    void *hook_data;
    std::string bytes;
    TiberaUpload *upload;
    long size_before;
};

// What the hook saw; it accepts all but `short_by` bytes of each chunk.
struct HookLog {
    std::vector<Chunk> chunks;
    int short_by = 0;

    static int hook(void *data, const char *bytes, int length, TiberaUpload *upload)
    {
        auto *self = static_cast<HookLog *>(data);
        self->chunks.push_back({data, std::string(bytes, static_cast<size_t>(length)), upload, upload->size});
        return length - self->short_by;
    }
};

// A multipart POST, parsed by TiberaRequest_parse_multipart, with its temporary
// files in a directory of the test's own.
struct Post {
    explicit Post(std::string body, std::string content_type = "multipart/form-data; boundary=AaB03x",
                  TestRequest::Headers more = {})
        : t("POST", "/", with(std::move(more), "Content-Type", content_type), std::move(body))
    {
        req = TiberaRequest_new(t.r);
        req->temp_dir = dir.c_str();
    }
    void use_hook(HookLog *log)
    {
        req->upload_hook = HookLog::hook;
        req->hook_data = log;
    }

    int parse() { return TiberaRequest_parse_multipart(req); }

    static TestRequest::Headers with(TestRequest::Headers headers, const char *name, const std::string &value)
    {
        headers.emplace_back(name, value);
        return headers;
    }

    Pairs parms() const { return table_pairs(req->parms); }

    // Every upload of the chain; the content from its stream, which must
    // stand at the file's start, or from the hook's chunks.
    std::vector<Upload> uploads(const HookLog *hook = nullptr) const
    {
        std::vector<Upload> out;
        for (TiberaUpload *u = req->upload; u; u = u->next) {
            Upload got{u->name ? u->name : "(null)", u->filename ? u->filename : "(null)", "", u->size};
            if (u->fp) {
                EXPECT_EQ(std::ftell(u->fp), 0L);
                char buf[4096];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, u->fp)) > 0) got.content.append(buf, n);
            } else if (hook) {
                for (const auto &c : hook->chunks)
                    if (c.upload == u) got.content += c.bytes;
            }
            out.push_back(got);
        }
        return out;
    }

    // Releases the pool and checks that no temporary file outlives it.
    void release_and_check_clean()
    {
        t.release();
        EXPECT_TRUE(dir.files().empty()) << dir.files().size() << " file(s) left in " << dir.path;
    }

    TempDir dir;
    TestRequest t;
    TiberaRequest *req = nullptr;
};

}  // namespace

TEST(Multipart, FieldAndFileToTemporaryFile)
{
    Post post(form({field("a", "1"), file("f", "x.txt", "hello")}));
    EXPECT_EQ(post.parse(), 0);
    EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}, {"f", "x.txt"}}));
    EXPECT_EQ(post.uploads(), (std::vector<Upload>{{"f", "x.txt", "hello", 5}}));
    TiberaUpload *u = post.req->upload;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->next, nullptr);
    EXPECT_STREQ(tb_table_get(u->info, "content-disposition"), "form-data; name=\"f\"; filename=\"x.txt\"");
    EXPECT_STREQ(tb_table_get(u->info, "Content-Type"), "text/plain");
    ASSERT_NE(u->tempname, nullptr);
    EXPECT_EQ(std::string(u->tempname).rfind(post.dir.path + "/tolva", 0), 0u) << u->tempname;
    EXPECT_EQ(post.dir.files().size(), 1u);
    EXPECT_TRUE(post.t.log.empty());
    post.release_and_check_clean();
}

TEST(Multipart, FileToHook)
{
    Post post(form({field("a", "1"), file("f", "x.txt", "hello")}));
    HookLog hook;
    post.use_hook(&hook);
    EXPECT_EQ(post.parse(), 0);
    ASSERT_EQ(hook.chunks.size(), 1u);
    EXPECT_EQ(hook.chunks[0].hook_data, &hook);
    EXPECT_EQ(hook.chunks[0].bytes, "hello");
    EXPECT_EQ(hook.chunks[0].upload, post.req->upload);
    EXPECT_EQ(hook.chunks[0].size_before, 0);
    // The record is filled before any content reaches the hook.
    TiberaUpload *u = post.req->upload;
    EXPECT_EQ(u->fp, nullptr);
    EXPECT_EQ(u->tempname, nullptr);
    EXPECT_EQ(u->size, 5);
    EXPECT_STREQ(u->name, "f");
    EXPECT_TRUE(post.dir.files().empty());
    post.release_and_check_clean();
}

TEST(Multipart, LongFileReachesHookInOrderedChunks)
{
    std::string content;
    for (int i = 0; i < 20000; ++i) content += static_cast<char>("ab\r\n\0-"[i % 6]);
    Post post(form({file("f", "big.bin", content)}));
    HookLog hook;
    post.use_hook(&hook);
    EXPECT_EQ(post.parse(), 0);
    ASSERT_GT(hook.chunks.size(), 3u);
    std::string joined;
    for (const auto &c : hook.chunks) {
        EXPECT_LE(c.bytes.size(), 5119u);
        EXPECT_EQ(c.size_before, static_cast<long>(joined.size()));
        joined += c.bytes;
    }
    EXPECT_EQ(joined, content);
    EXPECT_EQ(post.req->upload->size, static_cast<long>(content.size()));
}

TEST(Multipart, HookAcceptingLessFailsSilently)
{
    Post post(form({file("f", "x.txt", "hello"), field("after", "x")}));
    HookLog hook;
    hook.short_by = 1;
    post.use_hook(&hook);
    EXPECT_EQ(post.parse(), 500);
    EXPECT_TRUE(post.t.log.empty());
    EXPECT_EQ(post.parms(), (Pairs{{"f", "x.txt"}}));
    EXPECT_EQ(post.req->upload->size, 0);
    EXPECT_STREQ(post.req->upload->name, "f");
}

// An empty file part, framed with the usual line break before the next
// delimiter or with the delimiter right after its header block, in the middle
// of the body or last; to a temporary file and to the hook.
TEST(Multipart, EmptyFileParts)
{
    const std::string head =
        "Content-Disposition: form-data; name=\"f\"; filename=\"\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    struct Case {
        const char *name;
        std::string body;
        Pairs parms;
        std::string preamble = "";
    };
    const Case kCases[] = {
        {"usual framing",
         "--B\r\n" + head + "\r\n--B\r\n" + "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n",
         {{"f", ""}, {"b", "2"}}},
        {"delimiter after headers",
         "--B\r\n" + head + "--B\r\n" + "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n",
         {{"f", ""}, {"b", "2"}}},
        {"usual framing, last", "--B\r\n" + head + "\r\n--B--\r\n", {{"f", ""}}},
        {"delimiter after headers, last", "--B\r\n" + head + "--B--\r\n", {{"f", ""}}},
        {"delimiter after headers, last, no epilogue", "--B\r\n" + head + "--B--", {{"f", ""}}},
        {"delimiter after headers, last, long boundary",
         "--" + std::string(70, 'q') + "\r\n" + head + "--" + std::string(70, 'q') + "--\r\n",
         {{"f", ""}}},
        // The bytes behind the unread ones are no longer the first delimiter line.
        {"delimiter after headers, last, long boundary, preamble",
         "--" + std::string(70, 'q') + "\r\n" + head + "--" + std::string(70, 'q') + "--\r\n",
         {{"f", ""}},
         "preamble\r\n"},
    };
    for (const auto &c : kCases) {
        for (bool with_hook : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (with_hook ? ", hook" : ", file"));
            std::string boundary = c.body.substr(2, c.body.find('\r') - 2);
            Post post(c.preamble + c.body, "multipart/form-data; boundary=" + boundary);
            post.t.body_in_pieces(1 << 20);  // counts what the host took from the client
            HookLog hook;
            if (with_hook) post.use_hook(&hook);
            EXPECT_EQ(post.parse(), 0);
            EXPECT_EQ(post.parms(), c.parms);
            EXPECT_EQ(post.uploads(), (std::vector<Upload>{{"f", "", "", 0}}));
            EXPECT_TRUE(hook.chunks.empty());
            if (!with_hook) {
                struct stat st {
                };
                ASSERT_EQ(stat(post.req->upload->tempname, &st), 0);
                EXPECT_EQ(st.st_size, 0);
            }
            EXPECT_EQ(post.t.delivered, post.t.body.size());  // nothing of the body is left with the host
            post.release_and_check_clean();
        }
    }
}

// Several parts whose delimiter follows the header block directly, early in
// a body longer than the reader's storage: the whole body is read, and the
// last part's content stays whole.
TEST(Multipart, ManyDirectlyClosedEmptyPartsKeepLastContent)
{
    const std::string empty = "--AaB03x\r\nContent-Disposition: form-data; name=\"e\"; filename=\"\"\r\n\r\n";
    for (const char *eol : {"\r\n", "\n"}) {
        SCOPED_TRACE(eol[1] ? "CRLF" : "LF");
        std::string body;
        for (int i = 0; i < 6; ++i) body += empty;
        body += "--AaB03x\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(9000, 'x') + eol +
                "--AaB03x" + eol + "Content-Disposition: form-data; name=\"last\"" + eol + eol + "hello" + eol +
                "--AaB03x--";
        Post post(body);
        post.t.body_in_pieces(1 << 20);
        HookLog hook;
        post.use_hook(&hook);
        EXPECT_EQ(post.parse(), 0);
        Pairs want(6, {"e", ""});
        want.push_back({"big", std::string(9000, 'x')});
        want.push_back({"last", "hello"});
        EXPECT_EQ(post.parms(), want);
        EXPECT_EQ(post.t.delivered, post.t.body.size());
    }
}

TEST(Multipart, DisableUploads)
{
    {
        Post post(form({field("a", "1"), file("f", "x.txt", "hello"), field("b", "2")}));
        post.req->disable_uploads = 1;
        EXPECT_EQ(post.parse(), 403);
        EXPECT_EQ(post.t.log, (std::vector<std::string>{"[libtolva] file upload forbidden"}));
        EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}}));
        EXPECT_EQ(post.req->upload, nullptr);
        post.release_and_check_clean();
    }
    {
        // A file input left empty is still a file part.
        Post post(form({file("f", "", "")}));
        post.req->disable_uploads = 1;
        EXPECT_EQ(post.parse(), 403);
    }
    {
        Post post(form({field("a", "1"), field("b", "2")}));
        post.req->disable_uploads = 1;
        EXPECT_EQ(post.parse(), 0);
        EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}, {"b", "2"}}));
        EXPECT_TRUE(post.t.log.empty());
    }
}

TEST(Multipart, PostMax)
{
    // A body of exactly 100 bytes: one field whose value pads it.
    std::string body = form({field("a", "")});
    body = form({field("a", std::string(100 - body.size(), 'v'))});
    ASSERT_EQ(body.size(), 100u);
    struct Case {
        int post_max;
        std::string body;
        int want;
    };
    const Case kCases[] = {
        {100, body, 0},
        {99, body, 413},
        {0, body, 0},   // no limit
        {-1, body, 0},  // no limit
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.post_max);
        Post post(c.body);
        post.req->post_max = c.post_max;
        EXPECT_EQ(post.parse(), c.want);
        if (c.want == 413) {
            EXPECT_EQ(post.t.log, (std::vector<std::string>{"[libtolva] entity too large (100, max=99)"}));
            EXPECT_TRUE(post.parms().empty());
            EXPECT_EQ(post.t.r->remaining, 100);  // nothing read
        } else {
            EXPECT_EQ(post.parms().size(), 1u);
        }
    }
}

TEST(Multipart, RequestFailuresBeforeTheBody)
{
    {
        TestRequest t("POST", "/", {}, form({field("a", "1")}));
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(TiberaRequest_parse_multipart(req), 500);
        EXPECT_EQ(t.log, (std::vector<std::string>{"[libtolva] no Content-type header!"}));
    }
    {
        TestRequest t("POST", "/",
                      {{"Content-Type", "multipart/form-data; boundary=AaB03x"}, {"Transfer-Encoding", "chunked"}},
                      form({field("a", "1")}));
        TiberaRequest *req = TiberaRequest_new(t.r);
        EXPECT_EQ(TiberaRequest_parse_multipart(req), 411);
    }
    {
        Post post("");
        EXPECT_EQ(post.parse(), 0);
        EXPECT_TRUE(post.parms().empty());
    }
    {
        // No longer than a delimiter line, and so no close delimiter.
        Post post("--AaB03x");
        EXPECT_EQ(post.parse(), 400);
        EXPECT_TRUE(post.parms().empty());
        EXPECT_EQ(post.t.log, (std::vector<std::string>{"[libtolva] multipart body ends without its close delimiter"}));
    }
}

// The boundary parameter by its name, wherever it stands; without one there
// is nothing to read the body by.
TEST(Multipart, BoundaryFromContentType)
{
    struct Case {
        const char *content_type;
        bool found;
    };
    constexpr Case kCases[] = {
        {"multipart/form-data; boundary=xyz", true},
        {"multipart/form-data; boundary=\"xyz\"", true},
        {"Multipart/Form-Data;boundary=xyz", true},
        {"multipart/form-data; boundary=xyz; charset=utf-8", true},
        {"multipart/form-data; charset=utf-8; boundary=xyz", true},
        {"multipart/form-data; charset=\"a;boundary=q\"; boundary=xyz", true},  // not inside a quoted value
        {"multipart/form-data; BOUNDARY=xyz", true},
        {"multipart/form-data; boundary = xyz ;charset=utf-8", true},
        {"multipart/form-data; boundary=\"xyz\"; charset=utf-8", true},
        {"multipart/form-data", false},
        {"multipart/form-data; boundary=", false},
        {"multipart/form-data; boundary=\"\"", false},
        {"multipart/form-data; boundary", false},
        {"multipart/form-data; boundaryx=xyz", false},
        {"multipart/form-data; charset=utf-8", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.content_type);
        Post post(form({field("a", "1")}, "xyz"), c.content_type);
        const long announced = static_cast<long>(post.t.body.size());
        if (c.found) {
            EXPECT_EQ(post.parse(), 0);
            EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}}));
            EXPECT_EQ(post.t.r->remaining, 0);
        } else {
            EXPECT_EQ(post.parse(), 400);
            EXPECT_TRUE(post.parms().empty());
            EXPECT_EQ(post.t.r->remaining, announced);  // nothing read
            EXPECT_EQ(post.t.log, (std::vector<std::string>{std::string("[libtolva] no boundary in Content-Type: `") +
                                                            c.content_type + "'"}));
        }
    }
}

TEST(Multipart, ContentDispositionItems)
{
    struct Case {
        const char *header;    // the part's header line
        const char *name;      // the field name, null when the part is passed over
        const char *filename;  // null for a plain field
    };
    constexpr Case kCases[] = {
        {"Content-Disposition: form-data; name=a", "a", nullptr},
        {"Content-Disposition: form-data; name=\"a\"", "a", nullptr},
        {"content-disposition: form-data; name=a", "a", nullptr},
        {"Content-Disposition: attachment; name=a", "a", nullptr},
        {"Content-Disposition: form-data; Name=a", nullptr, nullptr},
        {"Content-Disposition: form-data; name = a", nullptr, nullptr},
        {"Content-Disposition: form-data; names=a", nullptr, nullptr},
        {"Content-Disposition: form-data; name=a; name=b", "b", nullptr},
        {"Content-Disposition: form-data; name=a b", "a", nullptr},
        {"Content-Disposition: form-data; name=a; filename", "a", ""},
        {"Content-Disposition: form-data; =x; name=a", "a", nullptr},
        {"Content-Disposition: form-data;;; name=a", "a", nullptr},
        {"Content-Disposition: form-data", nullptr, nullptr},
        {"Content-Disposition: form-data; filename=x.txt", nullptr, nullptr},  // a file without a name
        {"Content-Type: text/plain", nullptr, nullptr},                        // no Content-Disposition
        // A ';' inside a quoted value stays in the item.
        {"Content-Disposition: form-data; name=\"f\"; filename=\"report;v2.pdf\"", "f", "report;v2.pdf"},
        {"Content-Disposition: form-data; name=\"a;b\"", "a;b", nullptr},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"x\\\";y.txt\"", "f", "x\";y.txt"},
        {"Content-Disposition: form-data; name=\"f\"; filename= \"a;b\"", "f", "a;b"},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"a;b\"; name=g", "g", "a;b"},
        // A quote that never closes quotes nothing: the items split as ever.
        {"Content-Disposition: form-data; name=\"a; filename=x", "a", "x"},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"a;b", "f", "a"},
        // After the closing quote the item ends at the next ';'.
        {"Content-Disposition: form-data; name=\"f\"; filename=\"a\"b; name=g", "g", "a"},
        // A quote that does not open the value quotes nothing either.
        {"Content-Disposition: form-data; name=a\"b;c\"; filename=y", "a\"b", "y"},
        {"Content-Disposition: form-data; name=\"f\"; filename=C:\\dir\\x.txt", "f", "C:\\dir\\x.txt"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.header);
        Post post(form({{{c.header}, "v"}, field("z", "last")}));
        HookLog hook;
        post.use_hook(&hook);
        EXPECT_EQ(post.parse(), 0);
        Pairs want;
        if (c.name) want.push_back({c.name, c.filename ? c.filename : "v"});
        want.push_back({"z", "last"});
        EXPECT_EQ(post.parms(), want);
        if (c.name && c.filename) {
            EXPECT_EQ(post.uploads(&hook), (std::vector<Upload>{{c.name, c.filename, "v", 1}}));
        } else {
            EXPECT_EQ(post.req->upload, nullptr);
        }
    }
}

TEST(Multipart, TwoFilePartsChain)
{
    Post post(form({file("f", "one.txt", "1"), field("a", "x"), file("g", "two.txt", "22")}));
    EXPECT_EQ(post.parse(), 0);
    EXPECT_EQ(post.uploads(), (std::vector<Upload>{{"f", "one.txt", "1", 1}, {"g", "two.txt", "22", 2}}));
    ASSERT_NE(post.req->upload->next, nullptr);
    EXPECT_EQ(post.req->upload->next->next, nullptr);
    EXPECT_EQ(post.dir.files().size(), 2u);
    post.release_and_check_clean();
}

TEST(Multipart, TemporaryFileFailureLeavesNamelessRecord)
{
    Post post(form({field("a", "1"), file("f", "x.txt", "hello"), field("b", "2")}));
    std::string missing = post.dir.path + "/missing";
    post.req->temp_dir = &missing[0];
    EXPECT_EQ(post.parse(), 500);
    EXPECT_EQ(post.t.log, (std::vector<std::string>{"[libtolva] could not create/open temp file in '" + missing +
                                                    "': No such file or directory"}));
    EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}, {"f", "x.txt"}}));
    TiberaUpload *u = post.req->upload;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->name, nullptr);
    EXPECT_EQ(u->info, nullptr);
    EXPECT_EQ(u->fp, nullptr);
    EXPECT_EQ(TiberaUpload_find(u, const_cast<char *>("f")), nullptr);
    post.release_and_check_clean();
}

// The same body, whatever the client hands over per read.
TEST(Multipart, SameResultForEveryReadSize)
{
    std::string big;
    for (int i = 0; i < 12000; ++i) big += static_cast<char>("xy\r\n-\0"[i % 6]);
    std::string body =
        "preamble\r\n" + form({field("a", "1"),
                               file("f", "big.bin", big),
                               file("e", "", ""),
                               {{"Content-Disposition: form-data; name=\"g\"; filename=\"g;1.txt\""}, "\r\n--AaB03"},
                               field("t", std::string(5118, 't') + "\r\nend"),
                               file("h", "h.txt", "\r")});
    const Pairs want_parms = {
        {"a", "1"},    {"f", "big.bin"}, {"e", ""}, {"g", "g;1.txt"}, {"t", std::string(5118, 't') + "\r\nend"},
        {"h", "h.txt"}};
    const std::vector<Upload> want_uploads = {{"f", "big.bin", big, static_cast<long>(big.size())},
                                              {"e", "", "", 0},
                                              {"g", "g;1.txt", "\r\n--AaB03", 9},
                                              {"h", "h.txt", "\r", 1}};
    for (long piece : {1L, 2L, 3L, 7L, 64L, 5119L, 5120L, 0L}) {
        for (bool with_hook : {false, true}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << (with_hook ? ", hook" : ", file"));
            Post post(body);
            if (piece) post.t.body_in_pieces(piece);
            HookLog hook;
            if (with_hook) post.use_hook(&hook);
            EXPECT_EQ(post.parse(), 0);
            EXPECT_EQ(post.parms(), want_parms);
            EXPECT_EQ(post.uploads(&hook), want_uploads);
            for (const auto &c : hook.chunks) EXPECT_LE(c.bytes.size(), 5119u);
            post.release_and_check_clean();
        }
    }
}

// An upload beyond 2^31 bytes, from a body source that makes its content as it
// goes, so nothing of it is ever held or written: size counts every byte.
TEST(Multipart, SizeCountsBeyond2To31)
{
    struct Source {
        std::string head = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
        std::string tail = "\r\n--B--\r\n";
        long content = (1L << 31) + 5;
        long pos = 0;

        long total() const { return static_cast<long>(head.size() + tail.size()) + content; }
        static long read(void *data, char *buf, long n, int)
        {
            auto *s = static_cast<Source *>(data);
            long out = 0;
            while (out < n && s->pos < s->total()) {
                const long head_end = static_cast<long>(s->head.size());
                const long content_end = head_end + s->content;
                long k;
                if (s->pos < head_end) {
                    k = std::min(n - out, head_end - s->pos);
                    std::memcpy(buf + out, s->head.data() + s->pos, static_cast<size_t>(k));
                } else if (s->pos < content_end) {
                    k = std::min(n - out, content_end - s->pos);
                    std::memset(buf + out, 'x', static_cast<size_t>(k));
                } else {
                    k = std::min(n - out, s->total() - s->pos);
                    std::memcpy(buf + out, s->tail.data() + (s->pos - content_end), static_cast<size_t>(k));
                }
                out += k;
                s->pos += k;
            }
            return out;
        }
    } source;
    static_assert(sizeof(long) >= 8, "size is a 64-bit long here");

    TestRequest t(
        "POST", "/",
        {{"Content-Type", "multipart/form-data; boundary=B"}, {"Content-Length", std::to_string(source.total())}});
    tolva_request_body_reader(t.r, Source::read, &source);
    TiberaRequest *req = TiberaRequest_new(t.r);
    struct Count {
        long bytes = 0;
        long calls = 0;
    } count;
    req->upload_hook = [](void *data, const char *, int length, TiberaUpload *) {
        auto *c = static_cast<Count *>(data);
        c->bytes += length;
        ++c->calls;
        return length;
    };
    req->hook_data = &count;
    EXPECT_EQ(TiberaRequest_parse_multipart(req), 0);
    ASSERT_NE(req->upload, nullptr);
    EXPECT_EQ(req->upload->size, source.content);
    EXPECT_EQ(count.bytes, source.content);
    EXPECT_EQ(source.pos, source.total());
}

// A body that ends before its announced length, in each place that matters:
// the parse fails with 400, keeps what it read before the cut, and leaves no
// temporary file once the pool is released.
TEST(Multipart, CutOffBodyFails)
{
    const std::string content(3000, 'c');
    const std::string body = form({field("a", "hello world"), file("f", "x.txt", content), field("b", "2")});
    struct Case {
        const char *where;
        size_t cut;  // bytes that arrive
        Pairs parms;
        long file_size;  // -1: no upload record
    };
    const Case kCases[] = {
        {"inside a header block", body.find("name=\"a\""), {}, -1},
        {"inside a field", body.find("hello") + 5, {}, -1},
        {"inside a file", body.find(content) + 1000, {{"a", "hello world"}, {"f", "x.txt"}}, 1000},
        {"right before the close delimiter", body.rfind("--AaB03x--"), {{"a", "hello world"}, {"f", "x.txt"}}, 3000},
    };
    for (const Case &c : kCases) {
        for (long piece : {1L, 0L}) {
            SCOPED_TRACE(testing::Message() << c.where << (piece ? ", one byte per read" : ", all at once"));
            Post post(body.substr(0, c.cut), "multipart/form-data; boundary=AaB03x",
                      {{"Content-Length", std::to_string(body.size())}});
            if (piece) post.t.body_in_pieces(piece);
            EXPECT_EQ(post.parse(), 400);
            EXPECT_EQ(post.t.log, (std::vector<std::string>{"request body ended after " + std::to_string(c.cut) +
                                                                " of " + std::to_string(body.size()) + " bytes",
                                                            "[libtolva] request body incomplete"}));
            EXPECT_EQ(post.parms(), c.parms);
            if (c.file_size < 0) {
                EXPECT_EQ(post.req->upload, nullptr);
            } else {
                ASSERT_NE(post.req->upload, nullptr);
                EXPECT_EQ(post.req->upload->size, c.file_size);
            }
            post.release_and_check_clean();
        }
    }
}

// A client that stops sending meets the request's deadline: 400 from the
// library, and the host tells an adapter that it was the deadline.
TEST(Multipart, StalledClientMeetsTheDeadline)
{
    struct Stall {
        std::string sent;
        size_t at = 0;
        static long read(void *data, char *buf, long n, int timeout_ms)
        {
            auto *s = static_cast<Stall *>(data);
            if (s->at == s->sent.size()) {
                usleep(static_cast<useconds_t>(timeout_ms + 10) * 1000);  // nothing comes
                return 0;
            }
            size_t count = std::min(static_cast<size_t>(n), s->sent.size() - s->at);
            std::memcpy(buf, s->sent.data() + s->at, count);
            s->at += count;
            return static_cast<long>(count);
        }
    };
    const std::string body = form({field("a", "1"), file("f", "x.txt", std::string(8000, 'x'))});
    Stall stall{body.substr(0, 6000)};
    Post post(body);
    tolva_request_body_reader(post.t.r, Stall::read, &stall);
    tolva_request_set_timeout(post.t.r, 1);
    EXPECT_EQ(post.parse(), 400);
    EXPECT_EQ(tolva_request_timed_out(post.t.r), 1);
    ASSERT_EQ(post.t.log.size(), 2u);
    EXPECT_EQ(
        post.t.log[0].rfind("request body read timed out ([libtolva] multipart_buffer:fill_buffer) after 6000 of ", 0),
        0u)
        << post.t.log[0];
    EXPECT_EQ(post.t.log[1], "[libtolva] request body incomplete");
    EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}, {"f", "x.txt"}}));
    post.release_and_check_clean();
}

// A body that is not what its type claims: no delimiter line of its boundary,
// or no close delimiter before the body ends.  Well-formed bodies, those of
// an empty form included, parse as always.
TEST(Multipart, BodiesWithoutTheirFraming)
{
    const std::string one = "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
    const std::string kNoClose = "[libtolva] multipart body ends without its close delimiter";
    struct Case {
        const char *name;
        std::string body;
        int result;
        Pairs parms;
    };
    const Case kCases[] = {
        {"text without a delimiter", "just some text\r\nand more\r\n", 400, {}},
        {"another boundary",
         "--Other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--Other--\r\n",
         400,
         {}},
        {"a few bytes", "ab", 400, {}},
        // A value that runs to the end of the body is not known whole.
        {"no close delimiter",
         one + "--AaB03x\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1234567890\r\n",
         400,
         {{"a", "1"}}},
        {"a delimiter line last", one + "--AaB03x\r\n", 400, {{"a", "1"}}},
        // Neither is a delimiter, so both are the content of the last part.
        {"a close delimiter cut short", one + "--AaB03x-", 400, {}},
        {"a close delimiter with a blank", one + "--AaB03x --\r\n", 400, {}},
        {"only the close delimiter", "--AaB03x--\r\n", 0, {}},
        {"only the close delimiter, no line break", "--AaB03x--", 0, {}},
        {"preamble and epilogue", "pre\r\n" + one + "--AaB03x--\r\nepilogue\r\n--AaB03x\r\n", 0, {{"a", "1"}}},
        // A part behind the close delimiter is epilogue, which a proxy that
        // checks the form would pass over too.
        {"a part in the epilogue",
         one + "--AaB03x--\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"evil\"\r\n\r\nx\r\n--AaB03x--\r\n",
         0,
         {{"a", "1"}}},
        {"a close delimiter before the first part", "--AaB03x--\r\n" + one + "--AaB03x--\r\n", 0, {}},
        {"close delimiter without a line break", one + "--AaB03x--", 0, {{"a", "1"}}},
        {"close delimiter with a long epilogue", one + "--AaB03x--\r\n" + std::string(20000, 'e'), 0, {{"a", "1"}}},
    };
    for (const Case &c : kCases) {
        for (long piece : {1L, 0L}) {
            SCOPED_TRACE(testing::Message() << c.name << (piece ? ", one byte per read" : ", all at once"));
            Post post(c.body);
            if (piece) post.t.body_in_pieces(piece);
            EXPECT_EQ(post.parse(), c.result);
            EXPECT_EQ(post.parms(), c.parms);
            EXPECT_EQ(post.t.log, c.result ? std::vector<std::string>{kNoClose} : std::vector<std::string>{});
            EXPECT_EQ(post.t.delivered, c.body.size());  // read to its end all the same
        }
    }
}

// A body that ends a few bytes into a file part: those bytes are no
// delimiter, the file keeps them, and more of them never make a smaller file.
TEST(Multipart, EmptyPartCheckNeedsBufferedBytes)
{
    const std::string head = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
    long size_before = -1;
    for (const char *rest : {"ABC", "ABCD", "ABCDE"}) {
        SCOPED_TRACE(rest);
        Post post(head + rest, "multipart/form-data; boundary=B");
        EXPECT_EQ(post.parse(), 400);
        ASSERT_NE(post.req->upload, nullptr);
        // More data never makes a smaller file.
        EXPECT_GE(post.req->upload->size, size_before);
        size_before = post.req->upload->size;
    }
}

// A look-alike of the delimiter (all of it but its last byte, then another
// byte) at every place of the reader's storage, for boundaries up to and
// beyond the storage's size: the file comes out whole.
TEST(Multipart, LookAlikeOfTheDelimiterAtEveryPlace)
{
    struct Joined {
        std::string bytes;
        static int hook(void *data, const char *chunk, int length, TiberaUpload *)
        {
            static_cast<Joined *>(data)->bytes.append(chunk, static_cast<size_t>(length));
            return length;
        }
    };
    for (size_t length : {70u, 5114u, 5115u, 5116u, 5117u, 5118u, 5119u, 5120u, 6000u}) {
        std::string boundary;
        for (size_t i = 0; i < length; ++i) boundary += static_cast<char>('a' + i % 26);
        const std::string look_alike = "\r\n--" + boundary.substr(0, length - 1) + "#";
        const std::string type = "multipart/form-data; boundary=" + boundary;
        const size_t storage = std::max<size_t>(length + 6, 5120);
        int wrong = 0;
        for (size_t at = 0; at <= storage + 8 && wrong < 3; ++at) {
            const std::string content = "abc" + std::string(at, 'p') + look_alike + std::string(6000, 'z');
            TestRequest t("POST", "/", {{"Content-Type", type}}, form({file("f", "x", content)}, boundary));
            TiberaRequest *req = TiberaRequest_new(t.r);
            Joined joined;
            req->upload_hook = Joined::hook;
            req->hook_data = &joined;
            const int result = TiberaRequest_parse_multipart(req);
            if (result != 0 || joined.bytes != content) {
                ++wrong;
                ADD_FAILURE() << "boundary of " << length << ", look-alike at " << at << ": result " << result
                              << ", file of " << joined.bytes.size() << " bytes of " << content.size();
            }
        }
    }
}

// A file that cannot be written whole fails the parse with 500 and a log line
// that names it, also where only the last buffered bytes fail: a size limit
// on files, and a full disk where a small file system can be mounted.
TEST(Multipart, UploadThatCannotBeWrittenWholeFails)
{
    const std::string content(65636, 'x');
    struct Case {
        const char *name;
        bool file_size_limit;
        const char *error;
    };
    const Case kCases[] = {
        {"file size limit", true, "File too large"},
        {"full file system", false, "No space left on device"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Post post(form({file("f", "big.bin", content)}));
        bool mounted = false;
        rlimit before{};
        void (*old_handler)(int) = SIG_DFL;
        if (c.file_size_limit) {
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
            rlimit small = before;
            small.rlim_cur = 65536;
            old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write over the limit fails instead
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        } else {
            mounted = mount("tolva-test", post.dir.c_str(), "tmpfs", 0, "size=64k") == 0;
            if (!mounted) {
                std::cout << "no tmpfs could be mounted (needs root); the full disk is not tried\n";
                continue;
            }
        }
        const int result = post.parse();
        if (c.file_size_limit) {
            setrlimit(RLIMIT_FSIZE, &before);
            std::signal(SIGXFSZ, old_handler);
        }
        EXPECT_EQ(result, 500);
        ASSERT_NE(post.req->upload, nullptr);
        ASSERT_NE(post.req->upload->tempname, nullptr);
        EXPECT_EQ(post.t.log, (std::vector<std::string>{std::string("[libtolva] cannot write '") +
                                                        post.req->upload->tempname + "': " + c.error}));
        post.release_and_check_clean();
        if (mounted) {
            EXPECT_EQ(umount(post.dir.c_str()), 0);
        }
    }
}

// Bodies framed correctly that must lose nothing: an empty field or file
// whose next delimiter follows its header block directly, content that
// begins with the boundary text, and a header line longer than the reader's
// storage, which cannot be read right and fails; whatever the client hands
// over per read.
TEST(Multipart, WellFramedBodiesLoseNothing)
{
    const std::string cd = "Content-Disposition: form-data; name=";
    const std::string long_name(8192, 'n');
    struct Case {
        const char *name;
        std::string body;
        int result;
        Pairs parms;
        std::vector<Upload> uploads;
    };
    const Case kCases[] = {
        {"empty field, delimiter right after its headers",
         "--b\r\n" + cd + "\"e\"\r\n\r\n--b\r\n" + cd + "\"x\"\r\n\r\n1\r\n--b--\r\n",
         0,
         {{"e", ""}, {"x", "1"}},
         {}},
        {"empty field, usual framing",
         "--b\r\n" + cd + "\"e\"\r\n\r\n\r\n--b\r\n" + cd + "\"x\"\r\n\r\n1\r\n--b--\r\n",
         0,
         {{"e", ""}, {"x", "1"}},
         {}},
        {"empty field last, delimiter right after its headers",
         "--b\r\n" + cd + "\"e\"\r\n\r\n--b--\r\n",
         0,
         {{"e", ""}},
         {}},
        {"empty file, delimiter right after its headers",
         "--b\r\n" + cd + "\"f\"; filename=\"x\"\r\n\r\n--b\r\n" + cd + "\"x\"\r\n\r\n1\r\n--b--\r\n",
         0,
         {{"f", "x"}, {"x", "1"}},
         {{"f", "x", "", 0}}},
        {"file content that begins with the boundary text",
         "--b\r\n" + cd + "\"f\"; filename=\"x\"\r\n\r\n--bX\r\n--b--\r\n",
         0,
         {{"f", "x"}},
         {{"f", "x", "--bX", 4}}},
        {"field value that begins with the boundary text",
         "--b\r\n" + cd + "\"v\"\r\n\r\n--b-\r\n--b--\r\n",
         0,
         {{"v", "--b-"}},
         {}},
        {"header line longer than the storage",
         "--b\r\n" + cd + "\"a\"\r\n\r\n1\r\n--b\r\n" + cd + "\"f\"; filename=\"" + long_name +
             "\"\r\n\r\nabc\r\n--b--\r\n",
         400,
         {{"a", "1"}},
         {}},
    };
    for (const Case &c : kCases) {
        for (long piece : {1L, 2L, 3L, 7L, 64L, 5119L, 5120L, 0L}) {
            SCOPED_TRACE(testing::Message() << c.name << ", piece " << piece);
            Post post(c.body, "multipart/form-data; boundary=b");
            if (piece) post.t.body_in_pieces(piece);
            EXPECT_EQ(post.parse(), c.result);
            EXPECT_EQ(post.parms(), c.parms);
            EXPECT_EQ(post.uploads(), c.uploads);
            if (c.result == 400)
                EXPECT_EQ(post.t.log,
                          (std::vector<std::string>{"[libtolva] multipart header line longer than 5120 bytes"}));
            else
                EXPECT_TRUE(post.t.log.empty());
            post.release_and_check_clean();
        }
    }
}

// A file input left empty comes as a part with an empty file name and no
// content: it is no file towards max_files, but one with content is.
TEST(Multipart, EmptyFileInputsAreNoFiles)
{
    struct Case {
        const char *what;
        std::vector<Part> parts;
        int result;
        size_t uploads;
    };
    const Case kCases[] = {
        {"two files and an empty input",
         {file("a", "a.txt", "1"), file("none", "", ""), file("b", "b.txt", "2")},
         0,
         3},
        {"empty inputs alone", {file("x", "", ""), file("y", "", ""), file("z", "", "")}, 0, 3},
        {"an empty name with content counts",
         {file("a", "a.txt", "1"), file("b", "b.txt", "2"), file("c", "", "3")},
         413,
         3},
        {"a chosen empty file counts",
         {file("a", "a.txt", "1"), file("b", "b.txt", "2"), file("c", "c.txt", "")},
         413,
         2},
    };
    for (const Case &c : kCases) {
        for (bool with_hook : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (with_hook ? ", hook" : ""));
            Post post(form(c.parts));
            HookLog hook;
            if (with_hook) post.use_hook(&hook);
            post.req->max_files = 2;
            EXPECT_EQ(post.parse(), c.result);
            EXPECT_EQ(post.uploads().size(), c.uploads);
            if (c.result == 413) {
                EXPECT_EQ(post.t.log, (std::vector<std::string>{"[libtolva] request over max_files (2)"}));
            }
            post.release_and_check_clean();
        }
    }
}

// The module's limits: a body at a limit parses, one over it gives 413 with a
// line that names the limit, keeps what came before, and writes no file past
// its limit.
TEST(Multipart, Limits)
{
    const std::string body =
        form({field("a", "12345"), file("f", "x.txt", "0123456789"), field("b", "1"), file("g", "y.txt", "abc")});
    struct Case {
        const char *limit;
        long TiberaRequest::*wide;  // max_file_size
        int TiberaRequest::*narrow;
        long at;         // the value at which the body just passes
        Pairs parms;     // with the value one below
        long file_size;  // of the first upload, -1 when there is none
    };
    const Case kCases[] = {
        {"max_parts", nullptr, &TiberaRequest::max_parts, 4, {{"a", "12345"}, {"f", "x.txt"}, {"b", "1"}}, 10},
        {"max_files", nullptr, &TiberaRequest::max_files, 2, {{"a", "12345"}, {"f", "x.txt"}, {"b", "1"}}, 10},
        {"max_fields", nullptr, &TiberaRequest::max_fields, 2, {{"a", "12345"}, {"f", "x.txt"}}, 10},
        {"max_field_size", nullptr, &TiberaRequest::max_field_size, 5, {}, -1},
        {"max_file_size", &TiberaRequest::max_file_size, nullptr, 10, {{"a", "12345"}, {"f", "x.txt"}}, 9},
        // A file part has two header lines, 86 bytes with their line ends.
        {"max_header_lines", nullptr, &TiberaRequest::max_header_lines, 2, {{"a", "12345"}}, -1},
        {"max_header_bytes", nullptr, &TiberaRequest::max_header_bytes, 86, {{"a", "12345"}}, -1},
    };
    for (const Case &c : kCases) {
        for (long value : {c.at, c.at - 1}) {
            SCOPED_TRACE(testing::Message() << c.limit << " " << value);
            for (long piece : {1L, 0L}) {
                Post post(body);
                if (piece) post.t.body_in_pieces(piece);
                if (c.wide) post.req->*c.wide = value;
                if (c.narrow) post.req->*c.narrow = static_cast<int>(value);
                const int result = post.parse();
                if (value == c.at) {
                    EXPECT_EQ(result, 0);
                    EXPECT_EQ(post.parms().size(), 4u);
                    EXPECT_TRUE(post.t.log.empty());
                } else {
                    EXPECT_EQ(result, 413);
                    EXPECT_EQ(post.t.log, (std::vector<std::string>{std::string("[libtolva] request over ") + c.limit +
                                                                    " (" + std::to_string(value) + ")"}));
                    EXPECT_EQ(post.parms(), c.parms);
                    auto uploads = post.uploads();
                    if (c.file_size < 0) {
                        EXPECT_TRUE(uploads.empty());
                    } else {
                        ASSERT_FALSE(uploads.empty());
                        EXPECT_EQ(uploads[0].size, c.file_size);
                        EXPECT_EQ(uploads[0].content, std::string("0123456789").substr(0, c.file_size));
                    }
                }
                post.release_and_check_clean();
            }
        }
    }
}
