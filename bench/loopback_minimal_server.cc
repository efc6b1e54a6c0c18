// The limit of bench/compare's upload row over loopback: the least server
// that takes an upload.  It reads the request head, then the body in reads
// of 1 MiB into a temporary file of its own, hashing it with SHA-256 as it
// arrives, and answers {"size":N,"sha256":".."} of the whole body; it parses
// nothing of the body, so a server that does is measured against the socket,
// the file and the hash alone.  A thread per connection, --threads of them
// at most; runs until SIGINT or SIGTERM.
//
//   loopback_minimal_server [--temp-dir DIR] [--threads N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "loopback_summary.h"

namespace
{

constexpr size_t kRead = size_t{1} << 20;
// A head longer than this is refused: the client sends a few lines.
constexpr size_t kLongestHead = 16 * 1024;
constexpr int kReadSeconds = 30;

bool send_all(int fd, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void answer(int fd, int status, const char *reason, const std::string &json)
{
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(json.size()) + "\r\n\r\n" + json);
}

// The Content-Length of a head, or -1 where it has none or a broken one.
long long content_length(const std::string &head)
{
    static constexpr char kName[] = "\r\ncontent-length:";
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (strncasecmp(head.c_str() + at, kName, sizeof kName - 1) != 0) continue;
        const char *value = head.c_str() + at + sizeof kName - 1;
        while (*value == ' ' || *value == '\t') ++value;
        char *end = nullptr;
        errno = 0;
        const long long length = std::strtoll(value, &end, 10);
        if (end == value || errno != 0 || length < 0 || (*end != '\r' && *end != ' ' && *end != '\t')) return -1;
        return length;
    }
    return -1;
}

// One request on a connection: its head, its body to the file, the answer.
void serve(int fd, const std::string &temp_dir, std::vector<char> &buffer)
{
    timeval timeout{kReadSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string head;
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (head.size() > kLongestHead) return answer(fd, 431, "Request Header Fields Too Large", "{}\n");
        const ssize_t n = ::recv(fd, buffer.data(), 4096, 0);
        if (n <= 0) return;
        head.append(buffer.data(), static_cast<size_t>(n));
        head_end = head.find("\r\n\r\n");
    }
    const long long length = content_length(head.substr(0, head_end + 2));
    if (length < 0) return answer(fd, 411, "Length Required", "{\"error\":\"no Content-Length\"}\n");

    std::string path = temp_dir + "/minimalXXXXXX";
    const int file = mkostemp(&path[0], O_CLOEXEC);
    if (file < 0) return answer(fd, 500, "Internal Server Error", "{\"error\":\"no temporary file\"}\n");
    sha256_ctx sha;
    sha256_init(&sha);
    bool written = true;
    long long taken = 0;
    // The bytes that came with the head are the body's first.
    auto take = [&](const char *data, size_t n) {
        sha256_update(&sha, n, reinterpret_cast<const uint8_t *>(data));
        taken += static_cast<long long>(n);
        while (written && n > 0) {
            const ssize_t w = ::write(file, data, n);
            if (w <= 0) {
                written = false;
                break;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
    };
    const size_t early = std::min(head.size() - head_end - 4, static_cast<size_t>(length));
    take(head.data() + head_end + 4, early);
    while (taken < length) {
        const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(kRead), length - taken));
        const ssize_t n = ::recv(fd, buffer.data(), want, MSG_WAITALL);
        if (n <= 0) break;
        take(buffer.data(), static_cast<size_t>(n));
    }
    ::close(file);
    ::unlink(path.c_str());
    if (taken < length) return;  // the client went away, or stopped sending
    if (!written) return answer(fd, 500, "Internal Server Error", "{\"error\":\"the file could not be written\"}\n");
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&sha, sizeof digest, digest);
    answer(fd, 200, "OK",
           "{\"size\":" + std::to_string(taken) + ",\"sha256\":\"" + loopback::hex(digest, sizeof digest) + "\"}\n");
}

}  // namespace

int main(int argc, char **argv)
{
    loopback::Options options;
    if (!loopback::read_options(argc, argv, options)) return 2;
    sigset_t stop;
    loopback::block_stop_signals(&stop);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        std::fprintf(stderr, "loopback_minimal_server: could not listen on 127.0.0.1: %s\n", std::strerror(errno));
        return 1;
    }
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < options.threads; ++i) {
        threads.emplace_back([&] {
            std::vector<char> buffer(kRead);
            while (!stopping) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    break;  // the listener was shut down
                }
                const int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                serve(fd, options.temp_dir, buffer);
                ::close(fd);
            }
        });
    }
    loopback::say_listening("loopback_minimal_server", ntohs(address.sin_port));
    loopback::wait_for_stop(&stop);
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    for (auto &thread : threads) thread.join();
    ::close(listener);
    return 0;
}
