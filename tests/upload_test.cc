// Upload records, their search by field name, and the temporary files that
// the request's pool removes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_support.h"
#include "tolva/tibera_request.h"

// Counts the library's exclusive creates, and can make the stream fail.
int g_popenf_calls = 0;
bool g_fail_pfdopen = false;

extern "C" int __real_tb_popenf(pool *p, const char *name, int flags, int mode);
extern "C" int __wrap_tb_popenf(pool *p, const char *name, int flags, int mode)
{
    ++g_popenf_calls;
    return __real_tb_popenf(p, name, flags, mode);
}
extern "C" FILE *__real_tb_pfdopen(pool *p, int fd, const char *mode);
extern "C" FILE *__wrap_tb_pfdopen(pool *p, int fd, const char *mode)
{
    if (!g_fail_pfdopen) return __real_tb_pfdopen(p, fd, mode);
    errno = ENOMEM;  // as fdopen fails when it cannot allocate the stream
    return nullptr;
}

namespace
{

// Sets an environment variable for one scope.
struct ScopedEnv {
    ScopedEnv(const char *name, const char *value) : name(name)
    {
        if (const char *old = std::getenv(name)) saved = old, had = true;
        setenv(name, value, 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
    const char *name;
    std::string saved;
    bool had = false;
};

struct Fixture : testing::Test {
    void SetUp() override
    {
        g_popenf_calls = 0;
        g_fail_pfdopen = false;
        req = TiberaRequest_new(t.r);
        upload = TiberaUpload_new(req);
    }
    void TearDown() override { g_fail_pfdopen = false; }

    std::string base(const char *path) const
    {
        std::string s = path;
        return s.substr(s.rfind('/') + 1);
    }

    TempDir dir;
    TestRequest t{"POST", "/"};
    TiberaRequest *req = nullptr;
    TiberaUpload *upload = nullptr;
};

using UploadFile = Fixture;

}  // namespace

TEST_F(UploadFile, NewRecordIsEmptyAndUnlinked)
{
    EXPECT_EQ(upload->req, req);
    EXPECT_EQ(upload->next, nullptr);
    EXPECT_EQ(upload->filename, nullptr);
    EXPECT_EQ(upload->name, nullptr);
    EXPECT_EQ(upload->tempname, nullptr);
    EXPECT_EQ(upload->info, nullptr);
    EXPECT_EQ(upload->fp, nullptr);
    EXPECT_EQ(upload->size, 0);
    EXPECT_EQ(req->upload, nullptr);
}

// The file is made in temp_dir, whatever TMPDIR says, with the prefix, the
// mode 0600, readable and writable; the pool's release removes it.
TEST_F(UploadFile, MadeInTempDirAndRemovedWithPool)
{
    TempDir other;
    for (bool tmpdir_set : {false, true}) {
        SCOPED_TRACE(tmpdir_set ? "TMPDIR set elsewhere" : "TMPDIR as it is");
        TestRequest t2("POST", "/");
        TiberaRequest *r2 = TiberaRequest_new(t2.r);
        r2->temp_dir = dir.c_str();
        TiberaUpload *u = TiberaUpload_new(r2);
        FILE *fp;
        {
            ScopedEnv env("TMPDIR", tmpdir_set ? other.path.c_str() : dir.path.c_str());
            fp = TiberaRequest_tmpfile(r2, u);
        }
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(u->fp, fp);
        ASSERT_NE(u->tempname, nullptr);
        EXPECT_EQ(std::string(u->tempname).rfind(dir.path + "/", 0), 0u) << u->tempname;
        EXPECT_EQ(base(u->tempname).rfind("tolva", 0), 0u) << u->tempname;
        EXPECT_GT(base(u->tempname).size(), 5u);
        EXPECT_EQ(dir.files(), std::vector<std::string>{base(u->tempname)});
        EXPECT_TRUE(other.files().empty());

        struct stat st {
        };
        ASSERT_EQ(stat(u->tempname, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(std::fwrite("abc", 1, 3, fp), 3u);
        std::rewind(fp);
        char back[4] = {};
        EXPECT_EQ(std::fread(back, 1, 3, fp), 3u);
        EXPECT_STREQ(back, "abc");

        t2.release();
        EXPECT_TRUE(dir.files().empty());
        EXPECT_TRUE(t2.log.empty());
    }
}

// A second call for the same record makes no second file (and no second
// cleanup of the same path).
TEST_F(UploadFile, SecondCallKeepsTheFile)
{
    req->temp_dir = dir.c_str();
    FILE *fp = TiberaRequest_tmpfile(req, upload);
    ASSERT_NE(fp, nullptr);
    char *name = upload->tempname;
    EXPECT_EQ(TiberaRequest_tmpfile(req, upload), fp);
    EXPECT_EQ(upload->tempname, name);
    EXPECT_EQ(dir.files().size(), 1u);
    t.release();
    EXPECT_TRUE(dir.files().empty());
    EXPECT_TRUE(t.log.empty());
}

// Two uploads of one request get two files.
TEST_F(UploadFile, EachUploadItsOwnFile)
{
    req->temp_dir = dir.c_str();
    TiberaUpload *second = TiberaUpload_new(req);
    ASSERT_NE(TiberaRequest_tmpfile(req, upload), nullptr);
    ASSERT_NE(TiberaRequest_tmpfile(req, second), nullptr);
    EXPECT_STRNE(upload->tempname, second->tempname);
    EXPECT_EQ(dir.files().size(), 2u);
    t.release();
    EXPECT_TRUE(dir.files().empty());
}

// Without temp_dir the system chooses, which for tempnam is TMPDIR.
TEST_F(UploadFile, SystemChoiceWithoutTempDir)
{
    for (const char *temp_dir : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(temp_dir ? "empty temp_dir" : "null temp_dir");
        TestRequest t2("POST", "/");
        TiberaRequest *r2 = TiberaRequest_new(t2.r);
        r2->temp_dir = const_cast<char *>(temp_dir);
        TiberaUpload *u = TiberaUpload_new(r2);
        {
            ScopedEnv env("TMPDIR", dir.path.c_str());
            ASSERT_NE(TiberaRequest_tmpfile(r2, u), nullptr);
        }
        EXPECT_EQ(dir.files(), std::vector<std::string>{base(u->tempname)});
        EXPECT_EQ(base(u->tempname).rfind("tolva", 0), 0u) << u->tempname;
        t2.release();
        EXPECT_TRUE(dir.files().empty());
    }
}

// No file can be made: 99 attempts, one log line, nothing set, nothing to clean.
TEST_F(UploadFile, NoFileAfter99Attempts)
{
    std::string missing = dir.path + "/missing";
    std::string not_a_dir = dir.path + "/plain";
    ASSERT_EQ(std::fclose(std::fopen(not_a_dir.c_str(), "w")), 0);
    for (std::string *bad : {&missing, &not_a_dir}) {
        SCOPED_TRACE(*bad);
        TestRequest t2("POST", "/");
        TiberaRequest *r2 = TiberaRequest_new(t2.r);
        r2->temp_dir = &(*bad)[0];
        TiberaUpload *u = TiberaUpload_new(r2);
        g_popenf_calls = 0;
        EXPECT_EQ(TiberaRequest_tmpfile(r2, u), nullptr);
        EXPECT_EQ(g_popenf_calls, 99);
        EXPECT_EQ(u->fp, nullptr);
        EXPECT_EQ(u->tempname, nullptr);
        EXPECT_EQ(t2.log,
                  (std::vector<std::string>{"[libtolva] could not create/open temp file in '" + *bad + "': " +
                                            (bad == &missing ? "No such file or directory" : "Not a directory")}));
        t2.release();
        EXPECT_EQ(t2.log.size(), 1u);  // no cleanup was registered
    }
    std::remove(not_a_dir.c_str());
    EXPECT_TRUE(dir.files().empty());
}

// The stream cannot be made: the new file is removed and its path released.
TEST_F(UploadFile, StreamFailureRemovesFile)
{
    req->temp_dir = dir.c_str();
    g_fail_pfdopen = true;
    EXPECT_EQ(TiberaRequest_tmpfile(req, upload), nullptr);
    EXPECT_EQ(g_popenf_calls, 1);
    EXPECT_EQ(upload->fp, nullptr);
    EXPECT_EQ(upload->tempname, nullptr);
    EXPECT_EQ(t.log, (std::vector<std::string>{"[libtolva] could not create/open temp file in '" + dir.path +
                                               "': Cannot allocate memory"}));
    EXPECT_TRUE(dir.files().empty());
    t.release();
    EXPECT_EQ(t.log.size(), 1u);
}

// A module that removes the file itself: the release logs it, and the path is
// still released (LeakSanitizer would see it otherwise).
// A module keeps an upload by moving its file away before the request ends:
// the cleanup finds nothing to remove, and says nothing.  A file that cannot
// be removed is logged.
TEST_F(UploadFile, FileMovedAwayByModuleIsKept)
{
    req->temp_dir = dir.c_str();
    ASSERT_NE(TiberaRequest_tmpfile(req, upload), nullptr);
    ASSERT_EQ(std::fputs("kept", upload->fp), 1);
    ASSERT_EQ(std::fflush(upload->fp), 0);
    const std::string path = upload->tempname;
    const std::string kept = dir.path + "/kept.txt";
    ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
    t.release();
    EXPECT_TRUE(t.log.empty());
    std::FILE *fp = std::fopen(kept.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, fp), 4u);
    EXPECT_STREQ(buf, "kept");
    std::fclose(fp);
    std::remove(kept.c_str());
}

TEST_F(UploadFile, FileThatCannotBeRemovedIsLogged)
{
    req->temp_dir = dir.c_str();
    ASSERT_NE(TiberaRequest_tmpfile(req, upload), nullptr);
    const std::string path = upload->tempname;
    // A non-empty directory in the file's place cannot be removed.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    const std::string inside = path + "/x";
    std::FILE *fp = std::fopen(inside.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::fclose(fp);
    t.release();
    EXPECT_EQ(t.log, (std::vector<std::string>{"[libtolva] remove error on '" + path + "': Directory not empty"}));
    std::remove(inside.c_str());
    rmdir(path.c_str());
}

TEST_F(UploadFile, FindByName)
{
    TiberaUpload *b = TiberaUpload_new(req);
    TiberaUpload *nameless = TiberaUpload_new(req);
    TiberaUpload *a2 = TiberaUpload_new(req);
    upload->name = const_cast<char *>("a");
    b->name = const_cast<char *>("b");
    a2->name = const_cast<char *>("a");
    upload->next = b;
    b->next = nameless;  // as a parse that could not make its file leaves one
    nameless->next = a2;

    EXPECT_EQ(TiberaUpload_find(upload, const_cast<char *>("a")), upload);
    EXPECT_EQ(TiberaUpload_find(upload->next, const_cast<char *>("a")), a2);
    EXPECT_EQ(TiberaUpload_find(upload, const_cast<char *>("b")), b);
    EXPECT_EQ(TiberaUpload_find(upload, const_cast<char *>("A")), nullptr);
    EXPECT_EQ(TiberaUpload_find(upload, const_cast<char *>("")), nullptr);
    EXPECT_EQ(TiberaUpload_find(nullptr, const_cast<char *>("a")), nullptr);
    EXPECT_EQ(TiberaUpload_find(upload, nullptr), nullptr);
}
