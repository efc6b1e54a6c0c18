// A machine that fails under a multipart parse: a temporary directory that
// is missing, read-only or removed midway, a write that meets a size limit or
// a full disk, a process out of descriptors, a body source that fails, a hook
// that refuses a chunk.  Each gives its status and its log line, keeps what
// came before, and leaves no file and no descriptor once the pool is released.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "multipart_forms.h"
#include "temp_dir.h"
#include "test_support.h"
#include "tolva/tibera_request.h"

namespace
{

using Lines = std::vector<std::string>;

// The descriptors the process holds: the entries of /proc/self/fd but the
// one that reads them.
std::vector<int> open_descriptors()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return fds;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// A client: the body in reads of at most piece bytes; the read that would
// reach byte fail_at fails after the bytes before it arrived, and
// before_read sees how much was delivered ahead of every read.
struct Source {
    std::string body;
    size_t delivered = 0;
    long piece = LONG_MAX;
    size_t fail_at = std::string::npos;
    std::function<void(size_t)> before_read;

    static long read(void *data, char *buf, long n, int)
    {
        auto *s = static_cast<Source *>(data);
        if (s->before_read) s->before_read(s->delivered);
        if (s->delivered >= s->fail_at) return -1;
        size_t count = std::min<size_t>({static_cast<size_t>(n), static_cast<size_t>(s->piece),
                                         s->body.size() - s->delivered, s->fail_at - s->delivered});
        std::memcpy(buf, s->body.data() + s->delivered, count);
        s->delivered += count;
        return static_cast<long>(count);
    }
};

// A multipart POST from a Source, its temporary files in a directory of its
// own, with the descriptors the process held before it.
struct Faulty {
    explicit Faulty(const std::string &body)
        : fds(open_descriptors()), t("POST", "/", {{"Content-Type", "multipart/form-data; boundary=AaB03x"}}, body)
    {
        source.body = body;
        tolva_request_body_reader(t.r, Source::read, &source);
        req = TiberaRequest_new(t.r);
        req->temp_dir = dir.c_str();
    }

    int parse() { return TiberaRequest_parse_multipart(req); }

    Pairs parms() const { return table_pairs(req->parms); }

    // The upload chain; each file's content is read where it lies, without
    // moving its stream, or joined from the hook's chunks.
    std::vector<Upload> uploads(const std::vector<std::string> *hooked = nullptr) const
    {
        std::vector<Upload> out;
        size_t index = 0;
        for (TiberaUpload *u = req->upload; u; u = u->next, ++index) {
            Upload got{u->name ? u->name : "(null)", u->filename ? u->filename : "(null)", "", u->size};
            if (u->fp) {
                std::fflush(u->fp);
                char buf[4096];
                ssize_t n;
                for (off_t at = 0; (n = pread(fileno(u->fp), buf, sizeof buf, at)) > 0; at += n)
                    got.content.append(buf, static_cast<size_t>(n));
            } else if (hooked && index < hooked->size()) {
                got.content = (*hooked)[index];
            }
            out.push_back(got);
        }
        return out;
    }

    // Releases the pool: no temporary file and no descriptor outlives it.
    void release_and_check_clean()
    {
        t.release();
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_TRUE(dir.files().empty()) << dir.files().size() << " file(s) left in " << dir.path;
    }

    std::vector<int> fds;
    TempDir dir;
    TestRequest t;
    Source source;
    TiberaRequest *req = nullptr;
};

std::string temp_file_error(const std::string &dir, const char *error)
{
    return "[libtolva] could not create/open temp file in '" + dir + "': " + error;
}

// A file system mounted for one scope; ok() is false where mount(2) is not
// allowed (not root, or no such privilege in a container).
struct ScopedMount {
    ScopedMount(const std::string &where, unsigned long flags, const char *options) : path(where)
    {
        mounted = mount("tolva-test", path.c_str(), "tmpfs", flags, options) == 0;
    }
    // A file that a failing test left open keeps the mount busy: it is then
    // detached all the same, so that no mount outlives the test.
    ~ScopedMount()
    {
        if (mounted && umount(path.c_str()) != 0) umount2(path.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted; }
    std::string path;
    bool mounted;
};

// A soft limit of the process for one scope, with SIGXFSZ ignored while it
// is RLIMIT_FSIZE so that a write over it fails with EFBIG instead.
struct ScopedLimit {
    ScopedLimit(int resource, rlim_t soft) : which(resource)
    {
        getrlimit(which, &before);
        if (which == RLIMIT_FSIZE) old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = before;
        lower.rlim_cur = soft;
        set = setrlimit(which, &lower) == 0;
    }
    ~ScopedLimit()
    {
        setrlimit(which, &before);
        if (which == RLIMIT_FSIZE) std::signal(SIGXFSZ, old_handler);
    }
    int which;
    rlimit before{};
    void (*old_handler)(int) = SIG_DFL;
    bool set;
};

}  // namespace

// No file can be made in the directory: 500 and a line that names it and
// the system's answer; the part's name stays in parms, its record has none.
TEST(Faults, TemporaryDirectoryThatCannotBeUsed)
{
    const std::string body = form({field("a", "1"), file("f", "x.txt", "hello"), file("g", "y.txt", "more")});
    struct Case {
        const char *name;
        const char *error;
    };
    // As root every directory is writable whatever its mode, so a read-only
    // file system stands in for one without write permission.
    const bool root = geteuid() == 0;
    const Case kCases[] = {
        {"missing", "No such file or directory"},
        {"under a regular file", "Not a directory"},
        {"not writable", root ? "Read-only file system" : "Permission denied"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Faulty post(body);
        TempDir scratch;  // holds the unusable directory, so that post.dir shows only temporary files
        std::string dir = scratch.path + "/sub";
        std::unique_ptr<ScopedMount> read_only;
        if (std::strcmp(c.name, "under a regular file") == 0) {
            ASSERT_EQ(std::fclose(std::fopen(dir.c_str(), "w")), 0);
            dir += "/tmp";
        } else if (std::strcmp(c.name, "not writable") == 0) {
            ASSERT_EQ(mkdir(dir.c_str(), root ? 0700 : 0500), 0);
            if (root) {
                read_only = std::make_unique<ScopedMount>(dir, MS_RDONLY, "size=64k");
                if (!read_only->ok()) {
                    std::cout << "no read-only tmpfs could be mounted; the unwritable directory is not tried\n";
                    rmdir(dir.c_str());
                    continue;
                }
            }
        }
        post.req->temp_dir = &dir[0];
        EXPECT_EQ(post.parse(), 500);
        EXPECT_EQ(post.t.log, (Lines{temp_file_error(dir, c.error)}));
        EXPECT_EQ(post.parms(), (Pairs{{"a", "1"}, {"f", "x.txt"}}));
        EXPECT_EQ(post.uploads(), (std::vector<Upload>{{"(null)", "(null)", "", 0}}));
        read_only.reset();
        post.release_and_check_clean();
        std::remove((scratch.path + "/sub").c_str());
    }
}

// The directory disappears between two reads of the body (its files with
// it): the next file cannot be made, and the files made before are closed
// by the cleanup, which finds nothing left to remove and says nothing.
TEST(Faults, TemporaryDirectoryRemovedDuringTheParse)
{
    const std::string pad(12000, 'p');
    struct Case {
        const char *name;
        std::string body;
        Pairs parms;
        std::vector<Upload> uploads;
    };
    const Case kCases[] = {
        {"before the first file",
         form({field("pad", pad), file("f", "x.txt", "one"), file("g", "y.txt", "two")}),
         {{"pad", pad}, {"f", "x.txt"}},
         {{"(null)", "(null)", "", 0}}},
        {"between two files",
         form({file("f", "x.txt", "one"), field("pad", pad), file("g", "y.txt", "two")}),
         {{"f", "x.txt"}, {"pad", pad}, {"g", "y.txt"}},
         {{"f", "x.txt", "one", 3}, {"(null)", "(null)", "", 0}}},
    };
    for (const Case &c : kCases) {
        for (long piece : {512L, 1L}) {
            SCOPED_TRACE(testing::Message() << c.name << ", reads of " << piece);
            Faulty post(c.body);
            post.source.piece = piece;
            // Inside the padding: the reader has had its first storage's
            // worth, and the next file part is still with the client.
            const size_t remove_at = c.body.find(pad) + 6000;
            bool removed = false;
            post.source.before_read = [&](size_t delivered) {
                if (delivered < remove_at || removed) return;
                for (const auto &name : post.dir.files()) unlink((post.dir.path + "/" + name).c_str());
                EXPECT_EQ(rmdir(post.dir.path.c_str()), 0);
                removed = true;
            };
            EXPECT_EQ(post.parse(), 500);
            EXPECT_TRUE(removed);
            EXPECT_EQ(post.t.log, (Lines{temp_file_error(post.dir.path, "No such file or directory")}));
            EXPECT_EQ(post.parms(), c.parms);
            EXPECT_EQ(post.uploads(), c.uploads);
            post.release_and_check_clean();
        }
    }
}

// A write that fails for the first, a middle or the last file: the size
// limit of the process (EFBIG, without privileges) and a full file system
// (a small tmpfs, where one can be mounted).  The files before it are whole.
TEST(Faults, WriteFailsAtEveryFilePosition)
{
    const std::string big(100000, 'b');
    struct Where {
        const char *name;
        size_t failing;  // index of the file that cannot be written whole
    };
    constexpr Where kPositions[] = {{"first", 0}, {"middle", 1}, {"last", 2}};
    struct How {
        const char *name;
        bool size_limit;
        const char *error;
    };
    constexpr How kWays[] = {{"file size limit", true, "File too large"},
                             {"full file system", false, "No space left on device"}};
    for (const How &how : kWays) {
        for (const Where &where : kPositions) {
            SCOPED_TRACE(testing::Message() << how.name << ", " << where.name << " file");
            std::vector<Part> parts;
            std::vector<Upload> want;
            Pairs want_parms;
            for (size_t i = 0; i < 3; ++i) {
                const std::string name = "f" + std::to_string(i);
                const std::string content = i == where.failing ? big : "small " + std::to_string(i);
                parts.push_back(file(name, name + ".bin", content));
                if (i <= where.failing) want_parms.push_back({name, name + ".bin"});
                if (i < where.failing)
                    want.push_back({name, name + ".bin", content, static_cast<long>(content.size())});
            }
            Faulty post(form(parts));
            int result;
            {
                std::unique_ptr<ScopedMount> disk;
                std::unique_ptr<ScopedLimit> limit;
                if (how.size_limit) {
                    limit = std::make_unique<ScopedLimit>(RLIMIT_FSIZE, 65536);
                    ASSERT_TRUE(limit->set);
                } else {
                    disk = std::make_unique<ScopedMount>(post.dir.path, 0, "size=64k");
                    if (!disk->ok()) {
                        std::cout << "no tmpfs could be mounted (needs root); the full disk is not tried\n";
                        break;
                    }
                }
                result = post.parse();
                limit.reset();
                EXPECT_EQ(result, 500);
                auto got = post.uploads();
                ASSERT_EQ(got.size(), where.failing + 1);
                const TiberaUpload *failed = post.req->upload;
                for (size_t i = 0; i < where.failing; ++i) failed = failed->next;
                ASSERT_NE(failed->tempname, nullptr);
                EXPECT_EQ(post.t.log,
                          (Lines{std::string("[libtolva] cannot write '") + failed->tempname + "': " + how.error}));
                EXPECT_LT(got.back().size, static_cast<long>(big.size()));
                got.pop_back();
                EXPECT_EQ(got, want);
                EXPECT_EQ(post.parms(), want_parms);
                // Checked while the small file system still hides the
                // directory's own entries.
                post.release_and_check_clean();
            }
        }
    }
}

// The process runs out of descriptors in the middle of a body of many file
// parts: the first file that cannot be made ends the parse with a line that
// says where and why; those made before are whole and closed by the cleanup.
TEST(Faults, OutOfDescriptorsAmongManyFiles)
{
    const std::vector<int> held = open_descriptors();
    ASSERT_FALSE(held.empty());
    // Descriptors are numbered from the lowest free one, so below the limit
    // there is room for exactly limit - held.size() more.
    const rlim_t limit = static_cast<rlim_t>(held.back()) + 1 + 3;
    const size_t room = static_cast<size_t>(limit) - held.size();
    std::vector<Part> parts;
    Pairs want_parms;
    std::vector<Upload> want;
    for (size_t i = 0; i < room + 3; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string content = "content of file " + std::to_string(i);
        parts.push_back(file(name, name + ".txt", content));
        if (i <= room) want_parms.push_back({name, name + ".txt"});
        if (i < room) want.push_back({name, name + ".txt", content, static_cast<long>(content.size())});
    }
    want.push_back({"(null)", "(null)", "", 0});

    Faulty post(form(parts));
    int result;
    {
        ScopedLimit few(RLIMIT_NOFILE, limit);
        ASSERT_TRUE(few.set);
        result = post.parse();
    }
    EXPECT_EQ(result, 500);
    EXPECT_EQ(post.t.log, (Lines{temp_file_error(post.dir.path, "Too many open files")}));
    EXPECT_EQ(post.parms(), want_parms);
    EXPECT_EQ(post.uploads(), want);
    EXPECT_EQ(post.dir.files().size(), room);
    post.release_and_check_clean();
}

// The client's source fails at a chosen byte: inside a header block, a field
// or a file.  400 after the host's line; a value cut off is not added, a
// file keeps what it had.
TEST(Faults, BodySourceFailsMidway)
{
    const std::string first(3000, 'c');
    const std::string last(3000, 'd');
    const std::string body = form(
        {field("a", "hello world"), file("f", "x.txt", first), field("b", "second value"), file("g", "y.txt", last)});
    struct Case {
        const char *where;
        size_t fail_at;
        Pairs parms;
        std::vector<Upload> uploads;
    };
    const Case kCases[] = {
        {"the first header block", body.find("name=\"a\""), {}, {}},
        {"a field", body.find("hello") + 5, {}, {}},
        {"the first file",
         body.find(first) + 1000,
         {{"a", "hello world"}, {"f", "x.txt"}},
         {{"f", "x.txt", first.substr(0, 1000), 1000}}},
        {"a field after a file",
         body.find("second") + 3,
         {{"a", "hello world"}, {"f", "x.txt"}},
         {{"f", "x.txt", first, 3000}}},
        {"the header block of the last file",
         body.find("name=\"g\""),
         {{"a", "hello world"}, {"f", "x.txt"}, {"b", "second value"}},
         {{"f", "x.txt", first, 3000}}},
        {"the last file",
         body.find(last) + 500,
         {{"a", "hello world"}, {"f", "x.txt"}, {"b", "second value"}, {"g", "y.txt"}},
         {{"f", "x.txt", first, 3000}, {"g", "y.txt", last.substr(0, 500), 500}}},
    };
    for (const Case &c : kCases) {
        for (long piece : {1L, 7L, LONG_MAX}) {
            SCOPED_TRACE(testing::Message() << c.where << ", reads of " << piece);
            Faulty post(body);
            post.source.piece = piece;
            post.source.fail_at = c.fail_at;
            EXPECT_EQ(post.parse(), 400);
            EXPECT_EQ(post.t.log, (Lines{"request body read failed after " + std::to_string(c.fail_at) + " of " +
                                             std::to_string(body.size()) + " bytes",
                                         "[libtolva] request body incomplete"}));
            EXPECT_EQ(post.parms(), c.parms);
            EXPECT_EQ(post.uploads(), c.uploads);
            post.release_and_check_clean();
        }
    }
}

// The hook refuses a chunk of the first, a middle or the last file, with
// any count but the chunk's length: 500 and no line; the files before it
// are whole, and the refused one counts only the chunks it took.
TEST(Faults, HookRefusesAChunk)
{
    constexpr long kFileSize = 12000;  // three chunks or more
    struct Hook {
        size_t refuse_file;
        int refuse_chunk;  // -1: the chunk that ends the file
        int (*answer)(int length);
        std::vector<TiberaUpload *> seen;
        std::vector<std::string> taken;  // per file
        int chunk = 0;

        static int call(void *data, const char *bytes, int length, TiberaUpload *upload)
        {
            auto *h = static_cast<Hook *>(data);
            if (h->seen.empty() || h->seen.back() != upload) {
                h->seen.push_back(upload);
                h->taken.emplace_back();
                h->chunk = 0;
            }
            const size_t file = h->seen.size() - 1;
            const bool ends = upload->size + length == kFileSize;
            if (file == h->refuse_file && (h->chunk == h->refuse_chunk || (h->refuse_chunk < 0 && ends)))
                return h->answer(length);
            ++h->chunk;
            h->taken.back().append(bytes, static_cast<size_t>(length));
            return length;
        }
    };
    struct Case {
        const char *name;
        size_t file;
        int chunk;
        int (*answer)(int);
    };
    const Case kCases[] = {
        {"first file, first chunk, takes nothing", 0, 0, [](int) { return 0; }},
        {"middle file, second chunk, fails", 1, 1, [](int) { return -1; }},
        {"last file, its last chunk, takes one byte less", 2, -1, [](int length) { return length - 1; }},
        {"last file, first chunk, claims one byte more", 2, 0, [](int length) { return length + 1; }},
    };
    std::vector<Part> parts;
    std::vector<std::string> contents;
    for (int i = 0; i < 3; ++i) {
        std::string content;
        for (long k = 0; k < kFileSize; ++k) content += static_cast<char>('a' + (k * 7 + i) % 26);
        contents.push_back(content);
        parts.push_back(file("f" + std::to_string(i), "n" + std::to_string(i), content));
    }
    const std::string body = form(parts);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Faulty post(body);
        Hook hook{c.file, c.chunk, c.answer, {}, {}, 0};
        post.req->upload_hook = Hook::call;
        post.req->hook_data = &hook;
        EXPECT_EQ(post.parse(), 500);
        EXPECT_TRUE(post.t.log.empty());
        ASSERT_EQ(hook.taken.size(), c.file + 1);
        Pairs want_parms;
        std::vector<Upload> want;
        for (size_t i = 0; i <= c.file; ++i) {
            const std::string name = "f" + std::to_string(i), filename = "n" + std::to_string(i);
            want_parms.push_back({name, filename});
            const std::string got = i < c.file ? contents[i] : hook.taken[i];
            want.push_back({name, filename, got, static_cast<long>(got.size())});
        }
        EXPECT_EQ(hook.taken[c.file], contents[c.file].substr(0, hook.taken[c.file].size()));
        if (c.chunk != 0) {
            EXPECT_GT(hook.taken[c.file].size(), 0u);
        }
        EXPECT_EQ(post.parms(), want_parms);
        EXPECT_EQ(post.uploads(&hook.taken), want);
        post.release_and_check_clean();
    }
}
