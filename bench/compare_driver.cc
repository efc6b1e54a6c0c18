// One row of the peer comparison: a parser (tolva, a peer library, or a limit
// such as memcpy) on one workload of bench/workloads.h, parsed from memory.
// The result is checked once against what the body holds; then the parse is
// timed over repeated runs and its peak resident memory taken from one run.
// Prints one line of JSON: {"ok":..,"mbps":..,"peak_mib":..,"runs":..,"note":..}.
//
//   compare_driver PARSER WORKLOAD SCALE [DIR]     DIR: write files there
//   compare_driver --write WORKLOAD SCALE FILE     the body for another program;
//                                                  prints its content type and digest
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Poco/MemoryStream.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "memory.h"
#include "tolva_run.h"
#include "workloads.h"

namespace
{

using workloads::Body;

struct Result {
    bool ok = false;
    uint64_t digest = 0;
    long items = 0;
    std::string note;
};

// Where a peer's parts go: digested (the check), counted (timed, to a hook),
// or written to a new file per file part (timed, to files), as tolva's own
// temporary files are: created, written, and removed when the request ends.
class Sink
{
public:
    enum Mode { digest, count, files };
    Sink(Mode mode, const std::string &dir) : mode_(mode), dir_(dir) {}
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
        if (mode_ == files) {
            path_ = dir_ + "/peer" + std::to_string(items_);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0) failed_ = true;
        }
    }
    void bytes(const char *data, size_t n)
    {
        if (mode_ == digest) digest_.bytes(data, n);
        if (mode_ == files && fd_ >= 0 && ::write(fd_, data, n) != static_cast<ssize_t>(n)) failed_ = true;
        sum_ += n ? static_cast<unsigned char>(data[0]) + static_cast<unsigned char>(data[n - 1]) : 0;
        bytes_ += n;
    }
    void end_file()
    {
        if (!in_file_) return;
        in_file_ = false;
        if (mode_ == digest) digest_.file_end();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            removed_.push_back(path_);
        }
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
        r.ok = !failed_;
        r.digest = digest_.value();
        r.items = items_;
        return r;
    }
    Mode mode() const { return mode_; }

private:
    Mode mode_;
    std::string dir_;
    workloads::Digest digest_;
    long items_ = 0;
    bool in_file_ = false;
    bool failed_ = false;
    int fd_ = -1;
    std::string path_;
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

double g_min_seconds = 0.5;

// The check, one run for the memory, then timed runs for at least
// g_min_seconds (and three runs).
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
    while (out.runs < 3 || elapsed < g_min_seconds) {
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
    return measure(body, to_files, true, [&](Sink::Mode mode) {
        tolva_run::Result t = tolva_run::run(body, to_files ? dir.c_str() : nullptr, mode == Sink::digest);
        Result r;
        r.ok = t.status == 0;
        r.digest = t.digest;
        r.items = t.items;
        if (!r.ok) r.note = "status " + std::to_string(t.status);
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
            MhdParse parse{&sink, multipart};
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
    MhdState state{&body, !dir.empty()};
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
        server.Post("/form", [&](const httplib::Request &req, httplib::Response &res) {
            if (sink->mode() == Sink::digest) {
                // The params are a multimap sorted by name: the check walks
                // the names in body order.
                for (long i = 0; i < body.fields; ++i) {
                    std::string name = "name" + std::to_string(i);
                    auto at = req.params.find(name);
                    sink->field(name, at == req.params.end() ? "" : at->second);
                }
            } else {
                for (const auto &p : req.params) sink->field(p.first, p.second);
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
        // Its server answers 413 to a url-encoded body over 8 KiB, before
        // any handler runs.
        if (!multipart && r.items == 0) {
            r.ok = false;
            r.note = "refused the body (413 for url-encoded bodies over 8 KiB)";
        }
        return r;
    });
}

/* ---- limits ---------------------------------------------------------------- */

Outcome run_memcpy(const Body &body)
{
    std::vector<char> target(body.bytes.size());
    std::memset(target.data(), 1, target.size());  // fault the pages in before timing
    return measure(body, false, false, [&](Sink::Mode) {
        std::memcpy(target.data(), body.bytes.data(), body.bytes.size());
        Result r;
        r.ok = target.back() == body.bytes.back();
        return r;
    });
}

Outcome run_memchr(const Body &body)
{
    return measure(body, false, false, [&](Sink::Mode) {
        long lines = 0;
        const char *at = body.bytes.data(), *end = at + body.bytes.size();
        while ((at = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at))))) ++at, ++lines;
        Result r;
        r.ok = lines > 0;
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

// The least a parser that builds a table of decoded pairs does: take the
// body, split it at '&' (or "; " for cookies) and '=', decode in place, and
// keep the pairs in a vector.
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && std::string(argv[1]) == "--write") {
        Body body = workloads::make(argv[2], std::stol(argv[3]));
        std::ofstream(argv[4], std::ios::binary) << body.bytes;
        std::printf("{\"content_type\":\"%s\",\"digest\":\"%llu\",\"fields\":%ld,\"bytes\":%zu}\n",
                    json_escape(body.content_type).c_str(), static_cast<unsigned long long>(body.digest), body.fields,
                    body.bytes.size());
        return 0;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PARSER WORKLOAD SCALE [DIR]\n       %s --write WORKLOAD SCALE FILE\n", argv[0],
                     argv[0]);
        return 2;
    }
    const std::string parser = argv[1];
    const std::string dir = argc > 4 ? argv[4] : "";
    if (const char *seconds = std::getenv("COMPARE_MIN_SECONDS")) g_min_seconds = std::atof(seconds);
    const Body body = workloads::make(argv[2], std::stol(argv[3]));
    if (body.bytes.empty()) {
        std::fprintf(stderr, "unknown workload %s\n", argv[2]);
        return 2;
    }
    Outcome out;
    if (parser == "tolva")
        out = run_tolva(body, dir);
    else if (parser == "libmicrohttpd")
        out = run_mhd(body, dir);
    else if (parser == "poco")
        out = run_poco(body, dir);
    else if (parser == "cpp-httplib")
        out = run_httplib(body, dir);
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
    std::printf("{\"ok\":%s,\"mbps\":%.3f,\"peak_mib\":%.3f,\"runs\":%ld,\"note\":\"%s\"}\n", out.ok ? "true" : "false",
                out.mbps, out.peak_mib, out.runs, json_escape(out.note).c_str());
    return out.ok ? 0 : 1;
}
