// The FastCGI adapter's listening sockets: a stale unix socket is replaced,
// a live one or another kind of file is not, and TCP addresses are read in
// their forms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fastcgi.h"
#include "temp_dir.h"

namespace
{

bool connects(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

TEST(FastcgiListen, UnixSocket)
{
    TempDir dir;
    std::string path = dir.path + "/worker.sock";
    const char *error = nullptr;
    int first = tolva_fastcgi_listen_unix(path.c_str(), 8, &error);
    ASSERT_GE(first, 0) << error;
    EXPECT_TRUE(connects(path));
    // A live worker keeps its socket.
    EXPECT_EQ(tolva_fastcgi_listen_unix(path.c_str(), 8, &error), -1);
    EXPECT_STREQ(error, "another process listens on this socket");
    // One left by a worker that has gone is replaced.
    close(first);
    int second = tolva_fastcgi_listen_unix(path.c_str(), 8, &error);
    ASSERT_GE(second, 0) << error;
    EXPECT_TRUE(connects(path));
    close(second);
    unlink(path.c_str());

    std::string file = dir.path + "/file";
    close(creat(file.c_str(), 0600));
    EXPECT_EQ(tolva_fastcgi_listen_unix(file.c_str(), 8, &error), -1);
    EXPECT_STREQ(error, "a file that is not a socket is in the way");
    unlink(file.c_str());
    std::string too_long = dir.path + "/" + std::string(120, 's');
    EXPECT_EQ(tolva_fastcgi_listen_unix(too_long.c_str(), 8, &error), -1);
    EXPECT_STREQ(error, "the socket path is too long for a unix socket");
    EXPECT_EQ(tolva_fastcgi_listen_unix("", 8, &error), -1);
}

TEST(FastcgiListen, TcpAddresses)
{
    struct Case {
        const char *address;
        bool opens;
    };
    constexpr Case kCases[] = {
        {"127.0.0.1:0", true}, {"[::1]:0", true},  // where the machine has IPv6; else refused with a message
        {"127.0.0.1", false},  {"127.0.0.1:", false}, {"127.0.0.1:http", false},  // ports are numbers
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.address);
        const char *error = nullptr;
        int fd = tolva_fastcgi_listen_tcp(c.address, 8, &error);
        if (fd >= 0) close(fd);
        if (c.opens && std::strchr(c.address, '[') == nullptr) {
            EXPECT_GE(fd, 0) << error;
        }
        if (!c.opens) {
            EXPECT_EQ(fd, -1);
            ASSERT_NE(error, nullptr);
        }
    }
}

}  // namespace
