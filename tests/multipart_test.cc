// Multipart requests: fields, files to temporary files or the upload hook,
// the limits, and the same result whatever the size of the client's reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tolva/tibera_request.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One part: its header lines (without line ends) and its content.
struct Part {
    std::vector<std::string> headers;
    std::string content;
};

std::string form(const std::vector<Part> &parts, const std::string &b = "AaB03x")
{
    std::string s;
    for (const auto &p : parts) {
        s += "--" + b + "\r\n";
        for (const auto &h : p.headers) s += h + "\r\n";
        s += "\r\n" + p.content + "\r\n";
    }
    return s + "--" + b + "--\r\n";
}

Part field(const std::string &name, const std::string &value)
{
    return {{"Content-Disposition: form-data; name=\"" + name + "\""}, value};
}

Part file(const std::string &name, const std::string &filename, const std::string &content)
{
    return {{"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"",
             "Content-Type: text/plain"},
            content};
}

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

struct Upload {
    std::string name, filename, content;
    long size;
    bool operator==(const Upload &o) const
    {
        return name == o.name && filename == o.filename && content == o.content && size == o.size;
    }
};

std::ostream &operator<<(std::ostream &os, const Upload &u)
{
    return os << "{" << u.name << ", " << u.filename << ", " << testing::PrintToString(u.content) << ", " << u.size
              << "}";
}

// A multipart POST, parsed by TiberaRequest_parse_multipart, with its temporary
// files in a directory of the test's own.
struct Post {
    explicit Post(std::string body, std::string content_type = "multipart/form-data; boundary=AaB03x")
        : t("POST", "/", {{"Content-Type", content_type}}, std::move(body))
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

    Pairs parms() const
    {
        Pairs out;
        tb_table_do(
            [](void *rec, const char *k, const char *v) {
                static_cast<Pairs *>(rec)->emplace_back(k, v);
                return 1;
            },
            &out, req->parms, nullptr);
        return out;
    }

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
        long left_with_host;  // body bytes the host still holds at the end
        std::string preamble = "";
    };
    const Case kCases[] = {
        {"usual framing",
         "--B\r\n" + head + "\r\n--B\r\n" + "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n",
         {{"f", ""}, {"b", "2"}},
         0},
        {"delimiter after headers",
         "--B\r\n" + head + "--B\r\n" + "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--B--\r\n",
         {{"f", ""}, {"b", "2"}},
         2},
        {"usual framing, last", "--B\r\n" + head + "\r\n--B--\r\n", {{"f", ""}}, 0},
        {"delimiter after headers, last", "--B\r\n" + head + "--B--\r\n", {{"f", ""}}, 2},
        {"delimiter after headers, last, no epilogue", "--B\r\n" + head + "--B--", {{"f", ""}}, 2},
        {"delimiter after headers, last, long boundary",
         "--" + std::string(70, 'q') + "\r\n" + head + "--" + std::string(70, 'q') + "--\r\n",
         {{"f", ""}},
         2},
        // The bytes behind the unread ones are no longer the first delimiter line.
        {"delimiter after headers, last, long boundary, preamble",
         "--" + std::string(70, 'q') + "\r\n" + head + "--" + std::string(70, 'q') + "--\r\n",
         {{"f", ""}},
         2,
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
                struct stat st{};
                ASSERT_EQ(stat(post.req->upload->tempname, &st), 0);
                EXPECT_EQ(st.st_size, 0);
            }
            EXPECT_EQ(static_cast<long>(post.t.body.size() - post.t.delivered), c.left_with_host);
            post.release_and_check_clean();
        }
    }
}

// Several parts whose delimiter follows the header block directly, early in
// a body longer than the reader's storage: the body is taken to end 2 bytes
// early once, and the last part's content stays whole.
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
        EXPECT_EQ(post.t.body.size() - post.t.delivered, 2u);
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
        // No longer than a delimiter line: nothing is asked of the host.
        Post post("--AaB03x");
        EXPECT_EQ(post.parse(), 0);
        EXPECT_TRUE(post.parms().empty());
    }
}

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
        {"multipart/form-data; boundary=xyz; charset=utf-8", false},  // gives 'xyz;'
        {"multipart/form-data; charset=utf-8; boundary=xyz", false},  // gives 'utf-8;'
        {"multipart/form-data", false},                               // an empty word
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.content_type);
        Post post(form({field("a", "1")}, "xyz"), c.content_type);
        EXPECT_EQ(post.parse(), 0);
        EXPECT_EQ(post.parms(), c.found ? (Pairs{{"a", "1"}}) : Pairs());
        EXPECT_EQ(post.t.r->remaining, 0);  // read to the end in both cases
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
    EXPECT_EQ(post.t.log, (std::vector<std::string>{"[libtolva] could not create/open temp file"}));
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
