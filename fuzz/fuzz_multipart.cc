// A multipart body.  The first byte picks the read size, an upload hook or
// temporary files, post_max and disable_uploads; the first line is the
// Content-Type value, the rest the body.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "tolva/tibera_request.h"

namespace
{

int hook(void *, const char *, int length, TiberaUpload *)
{
    return length;
}

// Temporary files go to a directory of the fuzzer's own, made once in
// TMPDIR and removed when the fuzzer ends.
struct TempDir {
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/tolva-fuzz-XXXXXX";
        if (!mkdtemp(&path[0])) path.clear();
    }
    ~TempDir()
    {
        if (!path.empty()) rmdir(path.c_str());
    }
    // Whether the directory holds nothing but "." and "..".
    bool empty() const
    {
        DIR *d = opendir(path.c_str());
        if (!d) return true;
        int entries = 0;
        while (readdir(d)) ++entries;
        closedir(d);
        return entries <= 2;
    }
    std::string path;
};

TempDir &temp_dir()
{
    static TempDir dir;
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t options = data[0];
    ++data;
    --size;
    std::string type = fuzz::first_line(data, size);
    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "POST", "/upload?x=1", nullptr);
    tolva_request_log_to(r, fuzz::quiet, nullptr);
    tb_table_add(r->headers_in, "Content-Type", type.c_str());
    tb_table_add(r->headers_in, "Content-Length", std::to_string(size).c_str());
    fuzz::Body body{data, size, 0, fuzz::kPieces[options & 7]};
    tolva_request_body_reader(r, fuzz::read_body, &body);
    TiberaRequest *req = TiberaRequest_new(r);
    if (options & 8) {
        req->upload_hook = hook;
    } else {
        req->temp_dir = temp_dir().path.empty() ? nullptr : &temp_dir().path[0];
    }
    if (options & 16) req->post_max = static_cast<int>(size / 2);
    if (options & 32) req->disable_uploads = 1;
    TiberaRequest_params(req, nullptr);
    for (TiberaUpload *u = req->upload; u; u = u->next) TiberaUpload_find(req->upload, u->name ? u->name : "");
    tolva_pool_destroy(p);
    // The pool's cleanups remove every temporary file of the request.
    if (!temp_dir().empty()) {
        std::fprintf(stderr, "temporary files left in %s\n", temp_dir().path.c_str());
        std::abort();
    }
    return 0;
}
