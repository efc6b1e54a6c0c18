// The tolva command's upload store: the names it gives uploads, and that it
// writes nowhere but in its own directory, whatever the client's file name
// and whatever links lie in or on the way to that directory.
#include "upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace
{

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A test directory "base" holding the store's directory "base/store", so a
// test can see whether anything appeared beside it.
class UploadStoreTest : public ::testing::Test
{
protected:
    UploadStoreTest() : dir(base.path + "/store") { fs::create_directory(dir); }
    ~UploadStoreTest() override
    {
        for (const auto &entry : fs::directory_iterator(base.path)) fs::remove_all(entry.path());
    }

    // Makes the file of an upload and writes content into it; its name, or
    // "error: ..." when the store refuses.
    std::string save(UploadStore &store, int position, const char *client_name, const std::string &content = "x")
    {
        std::string name, error;
        int fd = store.create(position, client_name, &name, &error);
        if (fd < 0) return "error: " + error;
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        return name;
    }

    TempDir base;
    std::string dir;
};

TEST(SafeFileName, LastComponentOfSafeBytes)
{
    struct Case {
        const char *in;
        const char *want;
    };
    constexpr Case kCases[] = {
        {"report-2024_v1.txt", "report-2024_v1.txt"},
        {"../x", "x"},
        {"a/b", "b"},
        {"C:\\Users\\me\\a.txt", "a.txt"},  // Windows paths, as old browsers send them
        {"\\\\host\\share\\a.doc", "a.doc"},
        {"..", "_."},
        {".", "_"},
        {".htaccess", "_htaccess"},
        {"dir/", "upload"},
        {"", "upload"},
        {nullptr, "upload"},
        {"a b;c\"d", "a_b_c_d"},
        {"\xc3\xbcml.txt", "__ml.txt"},  // each byte of a non-ASCII letter
        {"-rf", "-rf"},                  // a leading dash is harmless: the store adds "N-"
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.in != nullptr ? c.in : "(null)");
        EXPECT_EQ(safe_file_name(c.in), c.want);
    }
    std::string long_name = std::string(300, 'a') + ".txt";
    EXPECT_EQ(safe_file_name(long_name.c_str()), long_name.substr(long_name.size() - 200));
}

TEST_F(UploadStoreTest, NamesFromPlaceAndClientName)
{
    UploadStore store(dir.c_str());
    ASSERT_TRUE(store.is_open());
    EXPECT_EQ(save(store, 1, "x.txt", "first"), "1-x.txt");
    EXPECT_EQ(save(store, 1, "x.txt", "second"), "1-x-2.txt");  // a taken name is never overwritten
    EXPECT_EQ(save(store, 1, "x.txt"), "1-x-3.txt");
    EXPECT_EQ(save(store, 2, "x.txt"), "2-x.txt");
    EXPECT_EQ(save(store, 3, nullptr), "3-upload");
    EXPECT_EQ(save(store, 3, ""), "3-upload-2");
    EXPECT_EQ(save(store, 4, "a.tar.gz"), "4-a.tar.gz");
    EXPECT_EQ(save(store, 4, "a.tar.gz"), "4-a.tar-2.gz");  // the suffix goes before the last extension
    EXPECT_EQ(read_file(dir + "/1-x.txt"), "first");
    EXPECT_EQ(read_file(dir + "/1-x-2.txt"), "second");

    struct stat st;
    ASSERT_EQ(stat((dir + "/1-x.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UploadStoreTest, ClientNamesStayInTheDirectory)
{
    fs::create_directory(dir + "/a");  // where "a/b" would land if taken as a path
    UploadStore store(dir.c_str());
    const char *kNames[] = {"../x", "a/b", "..", ".", ".htaccess", "/etc/passwd", "..\\..\\x", "sub/../../y"};
    std::vector<std::string> saved;
    int position = 0;
    for (const char *name : kNames) saved.push_back(save(store, ++position, name));
    EXPECT_EQ(saved, (std::vector<std::string>{"1-x", "2-b", "3-_.", "4-_", "5-_htaccess", "6-passwd", "7-x", "8-y"}));
    EXPECT_EQ(names_in(base.path), std::vector<std::string>{"store"});
    EXPECT_TRUE(fs::is_empty(dir + "/a"));
    for (const std::string &name : saved) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/" + name)));
}

// A link in the directory under the name an upload would get is passed over,
// and neither the file it points to nor the place a dangling one names is
// written.
TEST_F(UploadStoreTest, LinksInTheDirectoryAreNeverFollowed)
{
    write_file(base.path + "/outside.txt", "keep");
    fs::create_symlink(base.path + "/outside.txt", dir + "/1-a.txt");
    fs::create_symlink(base.path + "/escaped.txt", dir + "/1-a-2.txt");
    UploadStore store(dir.c_str());
    EXPECT_EQ(save(store, 1, "a.txt", "new"), "1-a-3.txt");
    EXPECT_EQ(read_file(base.path + "/outside.txt"), "keep");
    EXPECT_FALSE(fs::exists(fs::symlink_status(base.path + "/escaped.txt")));
    EXPECT_TRUE(fs::is_symlink(dir + "/1-a.txt"));
    EXPECT_TRUE(fs::is_symlink(dir + "/1-a-2.txt"));
}

// The directory is opened once: moving it, and putting a link to elsewhere in
// its place, does not move where the files go.
TEST_F(UploadStoreTest, WritesWhereItOpened)
{
    UploadStore store(dir.c_str());
    fs::rename(dir, base.path + "/moved");
    fs::create_directory(base.path + "/elsewhere");
    fs::create_directory_symlink(base.path + "/elsewhere", dir);
    EXPECT_EQ(save(store, 1, "x.txt"), "1-x.txt");
    EXPECT_EQ(names_in(base.path + "/moved"), std::vector<std::string>{"1-x.txt"});
    EXPECT_TRUE(fs::is_empty(base.path + "/elsewhere"));
}

TEST_F(UploadStoreTest, RefusalsSayWhy)
{
    write_file(base.path + "/plain-file", "");
    for (std::string path : {base.path + "/missing", base.path + "/plain-file"}) {
        SCOPED_TRACE(path);
        UploadStore store(path.c_str());
        EXPECT_FALSE(store.is_open());
        EXPECT_EQ(save(store, 1, "x.txt"), "error: cannot create '" + path + "/1-x.txt': Bad file descriptor");
    }

    // Every name of the upload taken: the store gives up instead of trying forever.
    write_file(dir + "/1-x", "");
    for (int k = 2; k <= 1000; ++k) write_file(dir + "/1-x-" + std::to_string(k), "");
    UploadStore store(dir.c_str());
    EXPECT_EQ(save(store, 1, "x"), "error: no free name for '1-x' in '" + dir + "'");
    EXPECT_EQ(save(store, 1, "x.txt"), "1-x.txt");
}

TEST_F(UploadStoreTest, RemovesOnlyItsOwnFiles)
{
    write_file(base.path + "/outside.txt", "keep");
    UploadStore store(dir.c_str());
    std::string name = save(store, 1, "x.txt");
    EXPECT_TRUE(store.remove(name));
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(store.remove("../outside.txt"));
    EXPECT_FALSE(store.remove(".."));
    EXPECT_EQ(read_file(base.path + "/outside.txt"), "keep");
}

}  // namespace
