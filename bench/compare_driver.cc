// One row of the peer comparison: a parser (tolva, a peer library, or a limit
// or reference such as one read pass over the same bytes) on one workload of
// bench/workloads.h, parsed from memory.  The result is checked once against
// what the body holds; then the parse is timed over repeated runs, each run's
// count (and each file's hash, on the hash rows) checked again, and its peak
// resident memory taken from one run.  Prints one line of JSON:
// {"ok":..,"mbps":..,"peak_mib":..,"runs":..,"bytes":..,"note":..}.
//
//   compare_driver PARSER WORKLOAD SCALE [--files DIR] [--hash crc32c|sha256]
//       --files DIR  write each file to a new file there, as tolva's file path does
//       --hash H     every file's bytes hashed by the hook as they come, and checked
//   compare_driver --write WORKLOAD SCALE FILE
//       the body for another program; prints its content type, digest, the
//       block of the buffered writer and each file's CRC-32C and SHA-256
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/MemoryStream.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "file_hash.h"
#include "memory.h"
#include "tolva_run.h"
#include "workloads.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TOLVA_BENCH_AVX2 1
#endif

namespace
{

using workloads::Body;

struct Result {
    bool ok = false;
    uint64_t digest = 0;
    long items = 0;
    std::string note;
};

// What every row of this process shares: the hash its hook takes of each
// file, the digests that must come out, and the block of the file writer.
struct Setting {
    file_hash::Kind hash = file_hash::Kind::none;
    std::vector<std::string> reference;  // each file's digest, in body order
    size_t file_block = 0;
    double min_seconds = 0.5;
};
Setting g_setting;

// tolva's own rule for the block its file path writes (file_block_size in
// the library): an eighth of the body, within 64 KiB and 1 MiB.
size_t file_block_size(size_t body_length)
{
    const size_t eighth = body_length / 8;
    return eighth < (size_t{64} << 10) ? size_t{64} << 10 : eighth > (size_t{1} << 20) ? size_t{1} << 20 : eighth;
}

// Where each file part's content, as a peer hands it over, is buffered and
// written in whole blocks, as tolva writes its temporary files, so that a
// peer's row to files measures its parser and not the size of its pieces.
class BlockWriter
{
public:
    explicit BlockWriter(size_t size) : block_(size) {}
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;
    ~BlockWriter() { close(); }

    bool open(const std::string &path)
    {
        close();
        used_ = 0;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        return fd_ >= 0;
    }
    bool write(const char *data, size_t n)
    {
        while (n > 0) {
            const size_t k = std::min(n, block_.size() - used_);
            std::memcpy(block_.data() + used_, data, k);
            used_ += k, data += k, n -= k;
            if (used_ == block_.size() && !flush()) return false;
        }
        return true;
    }
    // The last block, and the file closed; false when any write fell short.
    bool close()
    {
        if (fd_ < 0) return true;
        const bool ok = flush() && ::close(fd_) == 0;
        fd_ = -1;
        return ok;
    }

private:
    bool flush()
    {
        const bool whole = used_ == 0 || ::write(fd_, block_.data(), used_) == static_cast<ssize_t>(used_);
        used_ = 0;
        return whole;
    }
    std::vector<char> block_;
    size_t used_ = 0;
    int fd_ = -1;
};

// Whether a run's file digests are those of the body, where the row hashes.
bool hashes_match(const file_hash::Files &hashes)
{
    return g_setting.hash == file_hash::Kind::none || hashes.digests() == g_setting.reference;
}

// Where a peer's parts go: digested (the check), counted (timed, to a hook),
// or written to a new file per file part (timed, to files), as tolva's own
// temporary files are: created, written in blocks, and removed when the
// request ends.  On the hash rows every file's bytes are hashed as well.
class Sink
{
public:
    enum Mode { digest, count, files };
    Sink(Mode mode, const std::string &dir)
        : mode_(mode), dir_(dir), hashes_(g_setting.hash), writer_(mode == files ? g_setting.file_block : 0)
    {
    }
    ~Sink() { end_file(); }

    void field(const std::string &name, const std::string &value)
    {
        if (mode_ == digest) digest_.field(name, value);
        ++items_;
    }
    void file_begin(const std::string &name, const std::string &filename)
    {
        end_file();
        ++items_;
        in_file_ = true;
        if (mode_ == digest) digest_.file_begin(name, filename);
        hashes_.begin();
        if (mode_ == files) {
            const std::string path = dir_ + "/peer" + std::to_string(items_);
            if (writer_.open(path))
                removed_.push_back(path);
            else
                failed_ = true;
        }
    }
    void bytes(const char *data, size_t n)
    {
        if (mode_ == digest) digest_.bytes(data, n);
        hashes_.update(data, n);
        if (mode_ == files && !writer_.write(data, n)) failed_ = true;
        sum_ += n ? static_cast<unsigned char>(data[0]) + static_cast<unsigned char>(data[n - 1]) : 0;
        bytes_ += n;
    }
    void end_file()
    {
        if (!in_file_) return;
        in_file_ = false;
        if (mode_ == digest) digest_.file_end();
        hashes_.end();
        if (mode_ == files && !writer_.close()) failed_ = true;
    }
    // The files go when the request ends.
    void finish()
    {
        end_file();
        for (const auto &path : removed_) ::unlink(path.c_str());
        removed_.clear();
    }
    Result result()
    {
        finish();
        Result r;
        r.ok = !failed_ && hashes_match(hashes_);
        if (!failed_ && !r.ok) r.note = "a file's hash differs from the body's";
        r.digest = digest_.value();
        r.items = items_;
        return r;
    }
    Mode mode() const { return mode_; }

private:
    Mode mode_;
    std::string dir_;
    workloads::Digest digest_;
    file_hash::Files hashes_;
    BlockWriter writer_;
    long items_ = 0;
    bool in_file_ = false;
    bool failed_ = false;
    std::vector<std::string> removed_;
    unsigned long long sum_ = 0, bytes_ = 0;
};

using Parse = std::function<Result(Sink::Mode)>;

struct Outcome {
    bool ok = false;
    double mbps = 0;
    double peak_mib = 0;
    long runs = 0;
    std::string note;
};

// The check, one run for the memory, then timed runs for at least
// g_setting.min_seconds (and three runs).
Outcome measure(const Body &body, bool to_files, bool check_digest, const Parse &parse)
{
    Outcome out;
    Result checked = parse(Sink::digest);
    out.ok = checked.ok && (!check_digest || checked.digest == body.digest);
    if (!out.ok) {
        out.note = checked.note.empty() ? "the result differs from the body" : checked.note;
        return out;
    }
    const Sink::Mode mode = to_files ? Sink::files : Sink::count;
    {
        bench_memory::Peak peak;
        Result r = parse(mode);
        out.peak_mib = static_cast<double>(peak.above_baseline_kib()) / 1024.0;
        if (!r.ok || r.items != checked.items) {
            out.ok = false;
            out.note = "a timed run gave another result";
            return out;
        }
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    double elapsed = 0;
    while (out.runs < 3 || elapsed < g_setting.min_seconds) {
        Result r = parse(mode);
        ++out.runs;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
        if (!r.ok) {
            out.ok = false;
            out.note = "a timed run failed";
            return out;
        }
    }
    out.mbps = static_cast<double>(body.bytes.size()) * static_cast<double>(out.runs) / elapsed / 1e6;
    return out;
}

/* ---- tolva ---------------------------------------------------------------- */

Outcome run_tolva(const Body &body, const std::string &dir)
{
    const bool to_files = !dir.empty();
    // The hook's work on the hash rows.
    struct Hashing : tolva_run::FileWork {
        file_hash::Files files{g_setting.hash};
        void begin() override { files.begin(); }
        void bytes(const char *data, size_t n) override { files.update(data, n); }
        void end() override { files.end(); }
    };
    return measure(body, to_files, true, [&](Sink::Mode mode) {
        Hashing hashing;
        const bool hashes = g_setting.hash != file_hash::Kind::none;
        tolva_run::Result t =
            tolva_run::run(body, to_files ? dir.c_str() : nullptr, mode == Sink::digest, hashes ? &hashing : nullptr);
        Result r;
        r.ok = t.status == 0 && hashes_match(hashing.files);
        r.digest = t.digest;
        r.items = t.items;
        if (t.status != 0)
            r.note = "status " + std::to_string(t.status);
        else if (!r.ok)
            r.note = "a file's hash differs from the body's";
        return r;
    });
}

/* ---- libmicrohttpd's post processor ---------------------------------------- */

struct MhdState {
    const Body *body;
    bool to_files;
    Outcome outcome;
    bool done = false;
};

struct MhdParse {
    Sink *sink;
    bool multipart;
    std::string key, filename, value;
    bool open = false;
    bool is_file = false;

    void close()
    {
        if (!open) return;
        if (is_file)
            sink->end_file();
        else
            sink->field(key, value);
        open = false;
    }
};

MHD_Result mhd_iterate(void *cls, MHD_ValueKind, const char *key, const char *filename, const char *, const char *,
                       const char *data, uint64_t off, size_t size)
{
    auto *p = static_cast<MhdParse *>(cls);
    // A new item begins at offset 0; the processor may report an item's end
    // with one more call of no data.
    if (off == 0 && size > 0) {
        p->close();
        p->open = true;
        p->key = key ? key : "";
        p->is_file = filename != nullptr;
        p->value.clear();
        if (p->is_file) p->sink->file_begin(p->key, filename);
    }
    if (!p->open || size == 0) return MHD_YES;
    if (p->is_file)
        p->sink->bytes(data, size);
    else
        p->value.append(data, size);
    return MHD_YES;
}

MHD_Result mhd_access(void *cls, MHD_Connection *connection, const char *, const char *, const char *, const char *,
                      size_t *, void **con_cls)
{
    auto *state = static_cast<MhdState *>(cls);
    if (*con_cls == nullptr) {
        *con_cls = state;
        const Body &body = *state->body;
        const bool multipart = !body.boundary.empty();
        state->outcome = measure(body, state->to_files, true, [&](Sink::Mode mode) {
            Sink sink(mode, state->to_files ? "." : "");
            MhdParse parse{&sink, multipart, {}, {}, {}};
            MHD_PostProcessor *pp = MHD_create_post_processor(connection, 65536, mhd_iterate, &parse);
            Result r;
            if (!pp) {
                r.note = "no post processor";
                return r;
            }
            // The body in pieces of 64 KiB, as a server hands it over.
            bool ok = true;
            for (size_t at = 0; at < body.bytes.size() && ok; at += 65536) {
                size_t n = std::min<size_t>(65536, body.bytes.size() - at);
                ok = MHD_post_process(pp, body.bytes.data() + at, n) == MHD_YES;
            }
            ok = MHD_destroy_post_processor(pp) == MHD_YES && ok;
            parse.close();
            r = sink.result();
            r.ok = r.ok && ok;
            return r;
        });
        state->done = true;
        return MHD_YES;
    }
    MHD_Response *response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    MHD_Result ret = MHD_queue_response(connection, 200, response);
    MHD_destroy_response(response);
    return ret;
}

Outcome run_mhd(const Body &body, const std::string &dir)
{
    MhdState state{&body, !dir.empty(), {}};
    if (!dir.empty() && chdir(dir.c_str()) != 0) return Outcome{false, 0, 0, 0, "no directory"};
    MHD_Daemon *daemon = MHD_start_daemon(MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, mhd_access, &state,
                                          MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_END);
    if (!daemon) return Outcome{false, 0, 0, 0, "no daemon"};
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return Outcome{false, 0, 0, 0, "no socket pair"};
    // The connection brings only the request head; the post processor gets
    // the body from memory.
    std::string head = "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + body.content_type +
                       "\r\nContent-Length: 0\r\n\r\n";
    if (::write(fds[1], head.data(), head.size()) != static_cast<ssize_t>(head.size()))
        return Outcome{false, 0, 0, 0, "no head"};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (MHD_add_connection(daemon, fds[0], reinterpret_cast<sockaddr *>(&addr), sizeof addr) != MHD_YES)
        return Outcome{false, 0, 0, 0, "no connection"};
    for (int i = 0; i < 1000 && !state.done; ++i) MHD_run(daemon);
    MHD_stop_daemon(daemon);
    ::close(fds[1]);
    if (!state.done) return Outcome{false, 0, 0, 0, "the handler never ran"};
    return state.outcome;
}

/* ---- Poco's HTMLForm ------------------------------------------------------- */

class PocoParts : public Poco::Net::PartHandler
{
public:
    explicit PocoParts(Sink *sink) : sink_(sink) {}
    void handlePart(const Poco::Net::MessageHeader &header, std::istream &stream) override
    {
        std::string disposition;
        Poco::Net::NameValueCollection params;
        Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
        sink_->file_begin(params.get("name", ""), params.get("filename", ""));
        char block[65536];
        while (stream.read(block, sizeof block) || stream.gcount() > 0)
            sink_->bytes(block, static_cast<size_t>(stream.gcount()));
        sink_->end_file();
    }

private:
    Sink *sink_;
};

Outcome run_poco(const Body &body, const std::string &dir)
{
    const bool to_files = !dir.empty();
    return measure(body, to_files, true, [&](Sink::Mode mode) {
        Sink sink(mode, dir);
        Result r;
        try {
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/form",
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            if (body.name == "W6") {
                request.set("Cookie", body.bytes);
                Poco::Net::NameValueCollection cookies;
                request.getCookies(cookies);
                // A ListMap: in the order of the header.
                for (const auto &c : cookies) sink.field(c.first, c.second);
                return sink.result();
            }
            request.setContentType(body.content_type);
            request.setContentLength(static_cast<std::streamsize>(body.bytes.size()));
            Poco::MemoryInputStream stream(body.bytes.data(), body.bytes.size());
            Poco::Net::HTMLForm form;
            form.setFieldLimit(0);
            form.setValueLengthLimit(1 << 30);
            PocoParts parts(&sink);
            form.load(request, stream, parts);
            // The form's own fields, in the order of the body (a ListMap).
            for (const auto &f : form) sink.field(f.first, f.second);
        } catch (const std::exception &e) {
            r.note = e.what();
            return r;
        }
        return sink.result();
    });
}

/* ---- cpp-httplib's multipart reader ---------------------------------------- */

// A request served from memory: the head, then the body, in the reads the
// server asks for.
class MemoryStream : public httplib::Stream
{
public:
    MemoryStream(const std::string &head, const std::string &body) : head_(head), body_(body) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override
    {
        const std::string &from = at_ < head_.size() ? head_ : body_;
        size_t offset = at_ < head_.size() ? at_ : at_ - head_.size();
        size_t n = std::min(size, from.size() - offset);
        std::memcpy(ptr, from.data() + offset, n);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { ip = "127.0.0.1", port = 1; }
    void get_local_ip_and_port(std::string &ip, int &port) const override { ip = "127.0.0.1", port = 2; }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    const std::string &head_;
    const std::string &body_;
    size_t at_ = 0;
};

class MemoryServer : public httplib::Server
{
public:
    using httplib::Server::process_request;
};

Outcome run_httplib(const Body &body, const std::string &dir)
{
    const bool to_files = !dir.empty();
    MemoryServer server;
    Sink *sink = nullptr;
    const bool multipart = !body.boundary.empty();
    if (multipart) {
        server.Post("/form", [&](const httplib::Request &, httplib::Response &res,
                                 const httplib::ContentReader &content_reader) {
            std::string name, value;
            bool is_file = false, open = false;
            auto close = [&] {
                if (!open) return;
                if (is_file)
                    sink->end_file();
                else
                    sink->field(name, value);
                open = false;
            };
            content_reader(
                [&](const httplib::MultipartFormData &part) {
                    close();
                    open = true;
                    name = part.name;
                    value.clear();
                    is_file = !part.filename.empty();
                    if (is_file) sink->file_begin(part.name, part.filename);
                    return true;
                },
                [&](const char *data, size_t n) {
                    if (is_file)
                        sink->bytes(data, n);
                    else
                        value.append(data, n);
                    return true;
                });
            close();
            res.status = 200;
        });
    } else {
        // Without a content reader its server answers 413 to a url-encoded
        // body over 8 KiB (a limit fixed when Debian built the library); with
        // one, the body is taken whole and split by the function that its
        // own req.params come from, as bench/loopback_httplib_server.cc does.
        server.Post("/form", [&](const httplib::Request &, httplib::Response &res,
                                 const httplib::ContentReader &content_reader) {
            std::string text;
            content_reader([&](const char *data, size_t n) {
                text.append(data, n);
                return true;
            });
            httplib::Params params;
            httplib::detail::parse_query_text(text, params);
            if (sink->mode() == Sink::digest) {
                // The params are a multimap sorted by name: the check walks
                // the names in body order.
                for (long i = 0; i < body.fields; ++i) {
                    std::string name = "name" + std::to_string(i);
                    auto at = params.find(name);
                    sink->field(name, at == params.end() ? "" : at->second);
                }
            } else {
                for (const auto &p : params) sink->field(p.first, p.second);
            }
            res.status = 200;
        });
    }
    const std::string head = "POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + body.content_type +
                             "\r\nContent-Length: " + std::to_string(body.bytes.size()) + "\r\n\r\n";
    return measure(body, to_files, true, [&](Sink::Mode mode) {
        Sink s(mode, dir);
        sink = &s;
        MemoryStream stream(head, body.bytes);
        bool closed = false;
        bool ok = server.process_request(stream, true, closed, [](httplib::Request &) {});
        Result r = s.result();
        r.ok = r.ok && ok;
        return r;
    });
}

/* ---- limits and references ------------------------------------------------ */

// A limit is the least work that does what a parser must do with the same
// bytes; a reference is a familiar figure of the machine that is no limit.

// The XOR of the body's eight-byte words (a last short word padded with
// zeros): the least work that reads every byte once.  Random bytes hold every
// byte value, so a memchr for one that is absent cannot stand in for it.
uint64_t xor_words(const char *at, size_t n)
{
    uint64_t x = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, at + i, 8);
        x ^= word;
    }
    if (i < n) {
        uint64_t word = 0;
        std::memcpy(&word, at + i, n - i);
        x ^= word;
    }
    return x;
}

#if defined(TOLVA_BENCH_AVX2)
__attribute__((target("avx2"))) uint64_t xor_words_avx2(const char *at, size_t n)
{
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const auto *p = reinterpret_cast<const __m256i *>(at + i);
        a = _mm256_xor_si256(a, _mm256_loadu_si256(p));
        b = _mm256_xor_si256(b, _mm256_loadu_si256(p + 1));
        c = _mm256_xor_si256(c, _mm256_loadu_si256(p + 2));
        d = _mm256_xor_si256(d, _mm256_loadu_si256(p + 3));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes),
                       _mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)));
    return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ xor_words(at + i, n - i);
}
#endif

uint64_t read_pass(const char *at, size_t n)
{
#if defined(TOLVA_BENCH_AVX2)
    if (__builtin_cpu_supports("avx2")) return xor_words_avx2(at, n);
#endif
    return xor_words(at, n);
}

Outcome run_read(const Body &body)
{
    const uint64_t expected = xor_words(body.bytes.data(), body.bytes.size());
    return measure(body, false, false, [&](Sink::Mode) {
        Result r;
        r.ok = read_pass(body.bytes.data(), body.bytes.size()) == expected;
        if (!r.ok) r.note = "the read pass gave another XOR";
        return r;
    });
}

// The count of needle's hits in [text, text + n) (needle of two bytes or
// more).  Where the processor has AVX2, 64 positions at a time are tested on
// the needle's first and last bytes, and only where both match is the rest
// compared; elsewhere glibc's memmem.
#if defined(TOLVA_BENCH_AVX2)
__attribute__((target("avx2"))) inline __m256i load32(const char *at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

__attribute__((target("avx2"))) long count_hits_avx2(const char *text, size_t n, const std::string &needle)
{
    const size_t length = needle.size();
    if (n < length) return 0;
    const size_t starts = n - length + 1;
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[length - 1]);
    long hits = 0;
    size_t at = 0;
    for (; at + 64 <= starts; at += 64) {
        const char *p = text + at;
        const __m256i low =
            _mm256_and_si256(_mm256_cmpeq_epi8(load32(p), first), _mm256_cmpeq_epi8(load32(p + length - 1), last));
        const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(load32(p + 32), first),
                                              _mm256_cmpeq_epi8(load32(p + 32 + length - 1), last));
        const __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any)) continue;
        uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
                        static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
        for (; mask; mask &= mask - 1)
            hits += std::memcmp(p + __builtin_ctzll(mask) + 1, needle.data() + 1, length - 2) == 0;
    }
    for (; at < starts; ++at) hits += std::memcmp(text + at, needle.data(), length) == 0;
    return hits;
}
#endif

long count_hits(const char *text, size_t n, const std::string &needle)
{
#if defined(TOLVA_BENCH_AVX2)
    if (__builtin_cpu_supports("avx2")) return count_hits_avx2(text, n, needle);
#endif
    long hits = 0;
    const char *end = text + n;
    while (const void *hit = memmem(text, static_cast<size_t>(end - text), needle.data(), needle.size())) {
        ++hits;
        text = static_cast<const char *>(hit) + 1;
    }
    return hits;
}

// The reader's own work done by hand: the body copied in pieces of 5,120
// bytes into a storage of 40 KiB, as tolva's multipart reader takes it from
// its host, and one search pass for the delimiter (CR LF "--" boundary) over
// what was copied, each search reaching back by the delimiter's length less
// one into the piece before, so that no hit is lost where a piece ends.  On
// the hash rows each piece is hashed too, as a hook would hash it.  Checked:
// one hit for each part, and the body's own digest.
Outcome run_by_hand(const Body &body)
{
    constexpr size_t kPiece = 5120;
    constexpr size_t kStorage = 8 * kPiece;
    const std::string needle = "\r\n--" + body.boundary;
    const size_t keep = needle.size() - 1;
    const std::string expected = file_hash::of(g_setting.hash, body.bytes.data(), body.bytes.size());
    std::vector<char> storage(kStorage);
    return measure(body, false, false, [&](Sink::Mode) {
        Result r;
        file_hash::Running hash(g_setting.hash);
        hash.begin();
        const char *from = body.bytes.data();
        const size_t n = body.bytes.size();
        size_t used = 0;
        for (size_t at = 0; at < n; at += kPiece) {
            const size_t piece = std::min(kPiece, n - at);
            if (used + piece > kStorage) {
                std::memmove(storage.data(), storage.data() + used - keep, keep);
                used = keep;
            }
            std::memcpy(storage.data() + used, from + at, piece);
            hash.update(storage.data() + used, piece);
            const size_t back = std::min(used, keep);
            r.items += count_hits(storage.data() + used - back, piece + back, needle);
            used += piece;
        }
        r.ok = r.items == body.fields && hash.digest() == expected;
        if (!r.ok) r.note = "found " + std::to_string(r.items) + " delimiters or another digest";
        return r;
    });
}

// The hash alone, over the body in one call: what the hash rows' hooks cost
// at the least.
Outcome run_hash(const Body &body)
{
    const std::string expected = file_hash::of(g_setting.hash, body.bytes.data(), body.bytes.size());
    return measure(body, false, false, [&](Sink::Mode) {
        Result r;
        r.ok = file_hash::of(g_setting.hash, body.bytes.data(), body.bytes.size()) == expected;
        return r;
    });
}

// A reference: memcpy into a second buffer of the body's size, which for a
// body larger than the caches reads and writes main memory, where a reader
// copies into a storage that stays in them.
Outcome run_memcpy(const Body &body)
{
    std::vector<char> target(body.bytes.size());
    std::memset(target.data(), 1, target.size());  // fault the pages in before timing
    const size_t n = body.bytes.size();
    return measure(body, false, false, [&](Sink::Mode) {
        std::memcpy(target.data(), body.bytes.data(), n);
        Result r;
        r.ok = target[0] == body.bytes[0] && target[n / 2] == body.bytes[n / 2] && target[n - 1] == body.bytes[n - 1];
        return r;
    });
}

// A reference: memchr called for every LF, which measures the calls more
// than the bytes.
Outcome run_memchr(const Body &body)
{
    const long expected = std::count(body.bytes.begin(), body.bytes.end(), '\n');
    return measure(body, false, false, [&](Sink::Mode) {
        long lines = 0;
        const char *at = body.bytes.data(), *end = at + body.bytes.size();
        while ((at = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at))))) ++at, ++lines;
        Result r;
        r.ok = lines == expected;
        r.items = lines;
        return r;
    });
}

// The same bytes written to a new file in dir, in blocks of 1 MiB, and the
// file removed: what a parse to a temporary file does at the least.
Outcome run_write(const Body &body, const std::string &dir)
{
    const std::string path = dir + "/limit.bin";
    return measure(body, true, false, [&](Sink::Mode) {
        Result r;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        r.ok = fd >= 0;
        for (size_t at = 0; r.ok && at < body.bytes.size(); at += 1 << 20) {
            size_t n = std::min<size_t>(1 << 20, body.bytes.size() - at);
            r.ok = ::write(fd, body.bytes.data() + at, n) == static_cast<ssize_t>(n);
        }
        struct stat written {
        };
        r.ok = r.ok && ::fstat(fd, &written) == 0 && static_cast<size_t>(written.st_size) == body.bytes.size();
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
        return r;
    });
}

int hex(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// Decodes %XX (and '+' when plus) in place; the new end.
char *decode(char *at, char *end, bool plus)
{
    char *out = at;
    for (; at < end; ++at) {
        if (*at == '%' && end - at > 2 && hex(at[1]) >= 0 && hex(at[2]) >= 0) {
            *out++ = static_cast<char>(hex(at[1]) * 16 + hex(at[2]));
            at += 2;
        } else {
            *out++ = plus && *at == '+' ? ' ' : *at;
        }
    }
    return out;
}

// A reference: what a parser that builds a table of decoded pairs does by
// hand, in a byte loop: take the body, split it at '&' (or "; " for
// cookies) and '=', decode in place, and keep the pairs in a vector.
Outcome run_splitter(const Body &body)
{
    const bool cookies = body.name == "W6";
    return measure(body, false, true, [&](Sink::Mode mode) {
        std::string text = body.bytes;
        std::vector<std::pair<std::string_view, std::string_view>> pairs;
        char *at = text.data(), *end = at + text.size();
        while (at < end) {
            while (cookies && at < end && *at == ' ') ++at;
            char *stop = static_cast<char *>(std::memchr(at, cookies ? ';' : '&', static_cast<size_t>(end - at)));
            if (!stop) stop = end;
            char *eq = static_cast<char *>(std::memchr(at, '=', static_cast<size_t>(stop - at)));
            char *name_end = eq ? eq : stop;
            char *value = eq ? eq + 1 : stop;
            char *n_end = decode(at, name_end, !cookies);
            char *v_end = decode(value, stop, !cookies);
            pairs.emplace_back(std::string_view(at, static_cast<size_t>(n_end - at)),
                               std::string_view(value, static_cast<size_t>(v_end - value)));
            at = stop + 1;
        }
        Sink sink(mode, "");
        if (mode == Sink::digest)
            for (const auto &p : pairs) sink.field(std::string(p.first), std::string(p.second));
        Result r = sink.result();
        r.items = static_cast<long>(pairs.size());
        return r;
    });
}

std::string json_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out;
}

// The content of each file part of a generated multipart body, found by
// plain string search (the generated content holds no delimiter): where the
// references of the hash rows come from, apart from every parser's code.
std::vector<std::string_view> file_contents(const Body &body)
{
    std::vector<std::string_view> files;
    if (body.boundary.empty()) return files;
    const std::string &text = body.bytes;
    const std::string delimiter = "\r\n--" + body.boundary;
    size_t at = body.boundary.size() + 4;  // past "--" boundary CR LF
    for (;;) {
        const size_t head_end = text.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const size_t content = head_end + 4;
        const size_t end = text.find(delimiter, content);
        if (end == std::string::npos) break;
        if (std::string_view(text).substr(at, head_end - at).find("; filename=\"") != std::string_view::npos)
            files.emplace_back(text.data() + content, end - content);
        at = end + delimiter.size();
        if (text.compare(at, 2, "--") == 0) break;
        at += 2;
    }
    return files;
}

std::vector<std::string> file_digests(const Body &body, file_hash::Kind kind)
{
    std::vector<std::string> digests;
    for (std::string_view file : file_contents(body)) digests.push_back(file_hash::of(kind, file.data(), file.size()));
    return digests;
}

std::string json_list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
    return out + "]";
}

int usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s PARSER WORKLOAD SCALE [--files DIR] [--hash crc32c|sha256]\n"
                 "       %s --write WORKLOAD SCALE FILE\n",
                 program, program);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (!file_hash::self_test()) {
        std::fprintf(stderr, "%s: CRC-32C or SHA-256 gives wrong check values\n", argv[0]);
        return 1;
    }
    if (argc >= 5 && std::string(argv[1]) == "--write") {
        Body body = workloads::make(argv[2], std::stol(argv[3]));
        std::ofstream(argv[4], std::ios::binary) << body.bytes;
        std::printf(
            "{\"content_type\":\"%s\",\"digest\":\"%llu\",\"fields\":%ld,\"bytes\":%zu,\"file_block\":%zu,"
            "\"crc32c\":%s,\"sha256\":%s}\n",
            json_escape(body.content_type).c_str(), static_cast<unsigned long long>(body.digest), body.fields,
            body.bytes.size(), file_block_size(body.bytes.size()),
            json_list(file_digests(body, file_hash::Kind::crc32c)).c_str(),
            json_list(file_digests(body, file_hash::Kind::sha256)).c_str());
        return 0;
    }
    if (argc < 4) return usage(argv[0]);
    const std::string parser = argv[1];
    std::string dir;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--files" && i + 1 < argc) {
            dir = argv[++i];
        } else if (option == "--hash" && i + 1 < argc) {
            g_setting.hash = file_hash::kind_of(argv[++i]);
            if (g_setting.hash == file_hash::Kind::none) return usage(argv[0]);
        } else {
            return usage(argv[0]);
        }
    }
    if (const char *seconds = std::getenv("COMPARE_MIN_SECONDS")) g_setting.min_seconds = std::atof(seconds);
    const Body body = workloads::make(argv[2], std::stol(argv[3]));
    if (body.bytes.empty()) {
        std::fprintf(stderr, "unknown workload %s\n", argv[2]);
        return 2;
    }
    g_setting.file_block = file_block_size(body.bytes.size());
    if (g_setting.hash != file_hash::Kind::none) g_setting.reference = file_digests(body, g_setting.hash);
    Outcome out;
    if (parser == "tolva")
        out = run_tolva(body, dir);
    else if (parser == "libmicrohttpd")
        out = run_mhd(body, dir);
    else if (parser == "poco")
        out = run_poco(body, dir);
    else if (parser == "cpp-httplib")
        out = run_httplib(body, dir);
    else if (parser == "read")
        out = run_read(body);
    else if (parser == "by-hand")
        out = run_by_hand(body);
    else if (parser == "hash")
        out = run_hash(body);
    else if (parser == "memcpy")
        out = run_memcpy(body);
    else if (parser == "memchr")
        out = run_memchr(body);
    else if (parser == "write")
        out = run_write(body, dir);
    else if (parser == "splitter")
        out = run_splitter(body);
    else {
        std::fprintf(stderr, "unknown parser %s\n", parser.c_str());
        return 2;
    }
    std::printf("{\"ok\":%s,\"mbps\":%.3f,\"peak_mib\":%.3f,\"runs\":%ld,\"bytes\":%zu,\"note\":\"%s\"}\n",
                out.ok ? "true" : "false", out.mbps, out.peak_mib, out.runs, body.bytes.size(),
                json_escape(out.note).c_str());
    return out.ok ? 0 : 1;
}
