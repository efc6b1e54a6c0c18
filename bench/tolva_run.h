// One parse of a workload's body by tolva, through its own host from memory,
// as the benchmarks and the peer comparison run it.  With verify the result
// is digested (slowly) for the check against the body; without, the parse
// is timed and only counted.
#ifndef TOLVA_BENCH_TOLVA_RUN_H
#define TOLVA_BENCH_TOLVA_RUN_H

#include <cstdio>
#include <string>
#include <vector>

#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"
#include "workloads.h"

namespace tolva_run
{

struct Result {
    int status = -1;
    long items = 0;       // fields, files, cookies or names found
    long long bytes = 0;  // file bytes received
    uint64_t digest = 0;  // with verify
};

// What a hook does with each file's bytes besides counting them (bench/compare's
// rows whose hook hashes every file).
struct FileWork {
    virtual ~FileWork() = default;
    virtual void begin() = 0;
    virtual void bytes(const char *data, size_t n) = 0;
    virtual void end() = 0;
};

struct HookState {
    workloads::Digest *digest;
    FileWork *work = nullptr;
    TiberaUpload *current = nullptr;
    long long bytes = 0;
    unsigned sum = 0;
};

inline int hook(void *data, const char *block, int length, TiberaUpload *upload)
{
    auto *state = static_cast<HookState *>(data);
    if (upload != state->current) {
        if (state->current && state->digest) state->digest->file_end();
        if (state->current && state->work) state->work->end();
        if (state->digest) state->digest->file_begin(upload->name, upload->filename);
        if (state->work) state->work->begin();
        state->current = upload;
    }
    if (state->digest) state->digest->bytes(block, static_cast<size_t>(length));
    if (state->work) state->work->bytes(block, static_cast<size_t>(length));
    // Touch the data, as a hook that checksums or forwards it would.
    state->sum += static_cast<unsigned char>(block[0]) + static_cast<unsigned char>(block[length - 1]);
    state->bytes += length;
    return length;
}

inline request_rec *request(pool *p, const workloads::Body &body)
{
    request_rec *r = tolva_request_new(p, "POST", "/form", nullptr);
    tb_table_add(r->headers_in, "Content-Type", body.content_type.c_str());
    tb_table_add(r->headers_in, "Content-Length", std::to_string(body.bytes.size()).c_str());
    tolva_request_body_memory(r, body.bytes.data(), body.bytes.size());
    return r;
}

// The count of a table's entries.
inline long entries(const table *t)
{
    long count = 0;
    tb_table_do([](void *data, const char *, const char *) { return ++*static_cast<long *>(data), 1; }, &count, t,
                nullptr);
    return count;
}

// The fields of the parse in order, the values of file parts left out.
inline void digest_fields(TiberaRequest *req, workloads::Digest *digest)
{
    struct Walk {
        TiberaUpload *upload;
        workloads::Digest *digest;
    } walk{req->upload, digest};
    tb_table_do(
        [](void *data, const char *key, const char *val) {
            auto *w = static_cast<Walk *>(data);
            if (w->upload && std::string(w->upload->name) == key && std::string(w->upload->filename) == val) {
                w->upload = w->upload->next;
                return 1;
            }
            w->digest->field(key, val);
            return 1;
        },
        &walk, req->parms, nullptr);
}

// The table's index is built at its first lookup: one lookup after the parse
// counts that cost in, as an application that reads a field pays it.
inline bool looks_up(TiberaRequest *req, const workloads::Body &body)
{
    if (body.fields == 0) return true;
    const std::string last = (body.name == "W5" ? "name" : "field") + std::to_string(body.fields - 1);
    return TiberaRequest_param(req, last.c_str()) != nullptr;
}

// A multipart workload to the upload hook, or to temporary files in dir; the
// hook gives each file's bytes to work as well, where there is one.
inline Result multipart(const workloads::Body &body, bool to_files, const char *dir, bool verify,
                        FileWork *work = nullptr)
{
    Result result;
    workloads::Digest digest;
    pool *p = tolva_pool_create();
    TiberaRequest *req = TiberaRequest_new(request(p, body));
    HookState state{verify ? &digest : nullptr, work};
    if (to_files) {
        req->temp_dir = tb_pstrdup(p, dir);
    } else {
        req->upload_hook = hook;
        req->hook_data = &state;
    }
    result.status = TiberaRequest___parse(req);
    if (result.status == 0 && body.name == "W3" && !looks_up(req, body)) result.status = -1;
    if (state.current) digest.file_end();
    if (state.current && work) work->end();
    for (TiberaUpload *u = req->upload; u; u = u->next) result.bytes += u->size;
    result.items = entries(req->parms);
    if (verify) {
        digest_fields(req, &digest);
        if (to_files) {
            std::vector<char> block(1 << 16);
            for (TiberaUpload *u = req->upload; u; u = u->next) {
                digest.file_begin(u->name, u->filename);
                size_t n;
                while ((n = std::fread(block.data(), 1, block.size(), u->fp)) > 0) digest.bytes(block.data(), n);
                digest.file_end();
            }
        }
        result.digest = digest.value();
    }
    tolva_pool_destroy(p);
    return result;
}

inline Result urlencoded(const workloads::Body &body, bool verify)
{
    Result result;
    pool *p = tolva_pool_create();
    TiberaRequest *req = TiberaRequest_new(request(p, body));
    result.status = TiberaRequest___parse(req);
    if (result.status == 0 && !looks_up(req, body)) result.status = -1;
    result.items = entries(req->parms);
    if (verify) {
        workloads::Digest digest;
        digest_fields(req, &digest);
        result.digest = digest.value();
    }
    tolva_pool_destroy(p);
    return result;
}

// W7: the parse and a lookup of every name; items counts the names found.
inline Result lookups(const workloads::Body &body, bool verify)
{
    Result result;
    workloads::Digest digest;
    pool *p = tolva_pool_create();
    TiberaRequest *req = TiberaRequest_new(request(p, body));
    for (const auto &name : body.names) {
        const char *value = TiberaRequest_param(req, name.c_str());
        if (!value) continue;
        ++result.items;
        if (verify) digest.field(name, value);
    }
    result.status = req->status;
    result.digest = digest.value();
    tolva_pool_destroy(p);
    return result;
}

// W6: the Cookie header parsed into a jar.
inline Result cookies(const workloads::Body &body, bool verify)
{
    Result result;
    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "GET", "/app/page", nullptr);
    TiberaCookieJar *jar = TiberaCookie_parse(r, body.bytes.c_str());
    result.status = 0;
    result.items = jar->nelts;
    if (verify) {
        workloads::Digest digest;
        auto **list = reinterpret_cast<TiberaCookie **>(jar->elts);
        for (int i = 0; i < jar->nelts; ++i) {
            auto **values = reinterpret_cast<char **>(list[i]->values->elts);
            digest.field(list[i]->name, list[i]->values->nelts ? values[0] : "");
        }
        result.digest = digest.value();
    }
    tolva_pool_destroy(p);
    return result;
}

// Any workload by its kind; W1 and W2 go to files when dir is given.
inline Result run(const workloads::Body &body, const char *dir, bool verify, FileWork *work = nullptr)
{
    if (body.name == "W5") return urlencoded(body, verify);
    if (body.name == "W6") return cookies(body, verify);
    if (body.name == "W7") return lookups(body, verify);
    return multipart(body, dir != nullptr, dir, verify, work);
}

}  // namespace tolva_run

#endif
