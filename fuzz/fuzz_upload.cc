// A whole request through the host with uploads to temporary files, under
// limits the input chooses, from a client that may fail midway.
//
// Input: a byte of options (bits 0-2 the read size, bit 3 the source fails
// at a chosen byte, bit 4 it ends there, bit 5 disable_uploads); eight bytes
// of limits (post_max, max_parts, max_files, max_fields, max_field_size,
// max_file_size, max_header_lines, max_header_bytes: 0 none, 1-127 as they
// are, 128-255 in steps of 256); two bytes of the failing byte's offset; the
// Content-Type line; the body.
//
// Each input is parsed twice: whole and at once, then as the options say.
// Both results keep their limits and the promises on temporary files; a
// parse whose client did not fail gives what the whole one gives, and so
// does one whose client failed but which still reports 0: a body cut off is
// never taken for complete.  Once both pools are released the directory is
// empty and the process holds the descriptors it held before.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "tolva/tibera_request.h"

namespace
{

[[noreturn]] void broken(const char *what)
{
    std::fprintf(stderr, "upload promise broken: %s\n", what);
    std::abort();
}

// Temporary files go to a directory of the fuzzer's own, made once in
// TMPDIR and removed when the fuzzer ends.
struct TempDir {
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/tolva-fuzz-upload-XXXXXX";
        if (!mkdtemp(&path[0])) broken("no temporary directory");
    }
    ~TempDir() { rmdir(path.c_str()); }
    int entries() const
    {
        DIR *d = opendir(path.c_str());
        if (!d) return -1;
        int n = 0;
        while (readdir(d)) ++n;
        closedir(d);
        return n - 2;
    }
    std::string path;
};

TempDir &temp_dir()
{
    static TempDir dir;
    return dir;
}

int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n - 3;
}

long limit(uint8_t v)
{
    return v < 128 ? v : (v - 127) * 256L;
}

// A client that hands over the body in pieces and fails (or ends) at a byte.
struct Client {
    const uint8_t *data;
    size_t size;
    size_t offset;
    long piece;
    size_t stop_at;
    long at_stop;  // what the read at stop_at gives: -1, or 0 for an end

    static long read(void *data, char *buf, long n, int)
    {
        auto *c = static_cast<Client *>(data);
        if (c->offset >= c->stop_at) return c->at_stop;
        size_t count = std::min<size_t>(
            {c->size - c->offset, static_cast<size_t>(n), static_cast<size_t>(c->piece), c->stop_at - c->offset});
        std::memcpy(buf, c->data + c->offset, count);
        c->offset += count;
        return static_cast<long>(count);
    }
};

void check_log(void *, const char *, int, int, const char *message)
{
    for (const char *c = message; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) broken("a control byte in a log line");
}

struct Upload {
    std::string name, filename, content;
    long size;
    bool operator==(const Upload &o) const
    {
        return name == o.name && filename == o.filename && content == o.content && size == o.size;
    }
};

struct Result {
    int status;
    std::vector<std::pair<std::string, std::string>> parms;
    std::vector<Upload> uploads;
    bool operator==(const Result &o) const { return status == o.status && parms == o.parms && uploads == o.uploads; }
};

struct Settings {
    std::string type;
    long limits[8];
    bool disable_uploads;
};

// One parse in a pool of its own, which the caller destroys.
Result parse(pool *p, const Settings &s, Client *client, size_t announced)
{
    request_rec *r = tolva_request_new(p, "POST", "/upload?x=1", nullptr);
    tolva_request_log_to(r, check_log, nullptr);
    tb_table_add(r->headers_in, "Content-Type", s.type.c_str());
    tb_table_add(r->headers_in, "Content-Length", std::to_string(announced).c_str());
    tolva_request_body_reader(r, Client::read, client);
    TiberaRequest *req = TiberaRequest_new(r);
    req->temp_dir = &temp_dir().path[0];
    req->disable_uploads = s.disable_uploads;
    if (s.limits[0]) req->post_max = static_cast<int>(s.limits[0]);
    req->max_parts = static_cast<int>(s.limits[1]);
    req->max_files = static_cast<int>(s.limits[2]);
    req->max_fields = static_cast<int>(s.limits[3]);
    req->max_field_size = static_cast<int>(s.limits[4]);
    req->max_file_size = s.limits[5];
    req->max_header_lines = static_cast<int>(s.limits[6]);
    req->max_header_bytes = static_cast<int>(s.limits[7]);
    TiberaRequest_params(req, nullptr);

    Result out{req->status, {}, {}};
    tb_table_do(
        [](void *rec, const char *k, const char *v) {
            static_cast<Result *>(rec)->parms.emplace_back(k, v);
            return 1;
        },
        &out, req->parms, nullptr);

    const std::string prefix = temp_dir().path + "/tolva";
    for (TiberaUpload *u = req->upload; u; u = u->next) {
        Upload got{u->name ? u->name : "", u->filename ? u->filename : "", "", u->size};
        if (req->max_file_size > 0 && u->size > req->max_file_size) broken("a file over max_file_size");
        if (u->fp) {
            if (!u->tempname || std::string(u->tempname).rfind(prefix, 0) != 0) broken("a file outside temp_dir");
            struct stat st {
            };
            if (fstat(fileno(u->fp), &st) != 0 || !S_ISREG(st.st_mode)) broken("no regular file");
            if ((st.st_mode & 07777) != 0600) broken("a temporary file not of mode 0600");
            // A write that failed (500) may leave bytes in the stream's buffer.
            if (req->status != 500 && st.st_size != u->size) broken("a file whose size is not the bytes received");
            if (req->status != 500 && std::ftell(u->fp) != 0) broken("a stream not at the file's start");
            char buf[4096];
            ssize_t n;
            for (off_t at = 0; (n = pread(fileno(u->fp), buf, sizeof buf, at)) > 0; at += n)
                got.content.append(buf, static_cast<size_t>(n));
        }
        out.uploads.push_back(got);
    }

    // The limits hold whatever the status.  Parameters from the body are all
    // but the query's one; those that are not a file part's are fields.
    const long body_parms = static_cast<long>(out.parms.size()) - 1;
    const long files = static_cast<long>(out.uploads.size());
    // An empty file input (no file name, no content) is no file towards
    // max_files; one without a file name is known to be a file only once its
    // content has come, so the last may be one over when it ended the parse.
    long counted = 0;
    for (const Upload &u : out.uploads) counted += u.filename.empty() && u.size == 0 ? 0 : 1;
    const bool last_unnamed_over = req->status == 413 && !out.uploads.empty() && out.uploads.back().filename.empty();
    if (req->max_files > 0 && counted > req->max_files + (last_unnamed_over ? 1 : 0))
        broken("more files than max_files");
    const bool multipart = s.type.size() >= 19 && strncasecmp(s.type.c_str(), "multipart/form-data", 19) == 0;
    if (multipart && req->max_parts > 0 && body_parms > req->max_parts) broken("more parts than max_parts");
    if (req->max_fields > 0 && body_parms - files > req->max_fields) broken("more fields than max_fields");
    if (req->max_field_size > 0) {
        for (size_t i = 1; i < out.parms.size(); ++i) {
            bool is_file = false;
            for (const Upload &u : out.uploads)
                is_file = is_file || (u.name == out.parms[i].first && u.filename == out.parms[i].second);
            if (!is_file && out.parms[i].second.size() > static_cast<size_t>(req->max_field_size))
                broken("a field over max_field_size");
        }
    }
    if (req->post_max > 0 && static_cast<long>(announced) > req->post_max && (out.status == 0 || body_parms > 0))
        broken("a body over post_max was read");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 11) return 0;
    const uint8_t options = data[0];
    Settings s;
    for (int i = 0; i < 8; ++i) s.limits[i] = limit(data[1 + i]);
    s.disable_uploads = options & 0x20;
    const size_t stop_at = static_cast<size_t>(data[9]) << 8 | data[10];
    data += 11;
    size -= 11;
    s.type = fuzz::first_line(data, size);

    const int fds = open_descriptors();
    Client whole{data, size, 0, 1L << 30, size, 0};
    pool *whole_pool = tolva_pool_create();
    const Result want = parse(whole_pool, s, &whole, size);

    const bool fails = (options & 0x18) && stop_at < size;
    Client client{data, size, 0, fuzz::kPieces[options & 7], fails ? stop_at : size, (options & 8) ? -1L : 0L};
    pool *p = tolva_pool_create();
    const Result got = parse(p, s, &client, size);
    if ((!fails || got.status == 0) && !(got == want))
        broken(fails ? "a client that failed gave 0 and less than the whole body"
                     : "another result than the whole body's at once");
    tolva_pool_destroy(p);
    tolva_pool_destroy(whole_pool);

    if (temp_dir().entries() != 0) broken("temporary files left after the pools' release");
    if (open_descriptors() != fds) broken("descriptors left open after the pools' release");
    return 0;
}
