// What the peer servers of bench/compare's loopback rows (loopback_mhd_server,
// loopback_httplib_server) make of one request and answer, so that the
// client can check that a server did the whole work: every file written to
// a temporary file of its own as it arrives and hashed with SHA-256, as
// tolva serve does, and every field kept in a table.  The answer is one line
// of JSON:
//
//   {"fields":N,"fields_sha256":"..","files":[{"name":"..","filename":"..","size":N,"sha256":".."}]}
//
// fields_sha256 is the SHA-256 of each field's name, a NUL, its value and a
// NUL, in the table's order: by name, and in body order among equal names.
#ifndef TOLVA_BENCH_LOOPBACK_SUMMARY_H
#define TOLVA_BENCH_LOOPBACK_SUMMARY_H

#include <fcntl.h>
#include <nettle/sha2.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "file_hash.h"

namespace loopback
{

using file_hash::hex;

inline std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\', out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x80) {
            // Every byte past ASCII as \u00NN, so that none is lost.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

class Summary
{
public:
    using Fields = std::multimap<std::string, std::string>;

    explicit Summary(std::string temp_dir) : temp_dir_(std::move(temp_dir)) {}
    Summary(const Summary &) = delete;
    Summary &operator=(const Summary &) = delete;
    ~Summary() { remove_files(); }

    void field(const std::string &name, const std::string &value) { fields_.emplace(name, value); }
    // A table a server made itself, taken whole.
    void take_fields(Fields &&fields) { fields_ = std::move(fields); }

    // A file part begins: its temporary file is made at once.
    void file_begin(const std::string &name, const std::string &filename)
    {
        file_end();
        File file;
        file.name = name;
        file.filename = filename;
        file.path = temp_dir_ + "/peerXXXXXX";
        fd_ = mkostemp(&file.path[0], O_CLOEXEC);
        if (fd_ < 0) {
            failed_ = true;
            file.path.clear();
        }
        sha256_init(&sha_);
        files_.push_back(std::move(file));
        in_file_ = true;
    }
    // A piece of the current file, written as it comes; false when it could
    // not be written.
    bool file_bytes(const char *data, size_t n)
    {
        if (!in_file_) return false;
        sha256_update(&sha_, n, reinterpret_cast<const uint8_t *>(data));
        files_.back().size += static_cast<long long>(n);
        while (fd_ >= 0 && n > 0) {
            ssize_t written = ::write(fd_, data, n);
            if (written <= 0) {
                failed_ = true;
                return false;
            }
            data += written;
            n -= static_cast<size_t>(written);
        }
        return !failed_;
    }
    void file_end()
    {
        if (!in_file_) return;
        in_file_ = false;
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_digest(&sha_, sizeof digest, digest);
        files_.back().sha256 = hex(digest, sizeof digest);
        if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
        fd_ = -1;
    }
    void fail() { failed_ = true; }
    bool ok() const { return !failed_; }

    // The answer; the files are removed, as a server's are when its request
    // is answered.
    std::string finish()
    {
        file_end();
        remove_files();
        sha256_ctx sha;
        sha256_init(&sha);
        static const uint8_t kNul = 0;
        for (const auto &f : fields_) {
            sha256_update(&sha, f.first.size(), reinterpret_cast<const uint8_t *>(f.first.data()));
            sha256_update(&sha, 1, &kNul);
            sha256_update(&sha, f.second.size(), reinterpret_cast<const uint8_t *>(f.second.data()));
            sha256_update(&sha, 1, &kNul);
        }
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_digest(&sha, sizeof digest, digest);
        std::string out = "{\"fields\":" + std::to_string(fields_.size()) + ",\"fields_sha256\":\"" +
                          hex(digest, sizeof digest) + "\",\"files\":[";
        for (size_t i = 0; i < files_.size(); ++i) {
            const File &f = files_[i];
            out += i ? ",{" : "{";
            out += "\"name\":" + json_string(f.name) + ",\"filename\":" + json_string(f.filename) +
                   ",\"size\":" + std::to_string(f.size) + ",\"sha256\":\"" + f.sha256 + "\"}";
        }
        return out + "]}\n";
    }

private:
    struct File {
        std::string name, filename, path, sha256;
        long long size = 0;
    };

    void remove_files()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_file_ = false;
        for (File &f : files_) {
            if (!f.path.empty()) ::unlink(f.path.c_str());
            f.path.clear();
        }
    }

    std::string temp_dir_;
    Fields fields_;
    std::vector<File> files_;
    sha256_ctx sha_{};
    int fd_ = -1;
    bool in_file_ = false;
    bool failed_ = false;
};

// The command line of both servers: --temp-dir DIR [--threads N]; false
// after a usage message.
struct Options {
    std::string temp_dir = "/tmp";
    int threads = 4;
};

inline bool read_options(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--temp-dir" && i + 1 < argc) {
            options.temp_dir = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            options.threads = std::atoi(argv[++i]);
            if (options.threads < 1) break;
        } else {
            std::fprintf(stderr, "usage: %s [--temp-dir DIR] [--threads N]\n", argv[0]);
            return false;
        }
    }
    if (options.threads >= 1) return true;
    std::fprintf(stderr, "%s: --threads wants a number from 1 up\n", argv[0]);
    return false;
}

// Blocks SIGINT and SIGTERM in this thread and in every thread it starts
// after; wait_for_stop() then takes them.
inline void block_stop_signals(sigset_t *signals)
{
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, signals, nullptr);
}

inline void wait_for_stop(const sigset_t *signals)
{
    int signal_number = 0;
    while (sigwait(signals, &signal_number) != 0) {
    }
}

// The line the client waits for, as tolva serve prints it.
inline void say_listening(const char *program, int port)
{
    std::printf("%s: listening on http://127.0.0.1:%d/\n", program, port);
    std::fflush(stdout);
}

}  // namespace loopback

#endif
