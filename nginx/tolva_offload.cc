// The upload offloader: the library's parse of a form, with every file part
// written to a new file of its own in the store as it is read, and the form
// that the application gets in place of the body.
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "request_limits.h"
#include "tolva/tibera_request.h"
#include "tolva_bytes.h"
#include "tolva_nginx.h"
#include "tolva_sha256_hex.h"
#include "tolva_write.h"

// A line in the request's log (nginx's error log), naming the line that logged it.
#define offload_log(r, ...) tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, (r), __VA_ARGS__)

namespace
{

// The library hands a file's bytes over in blocks of 5 KiB; they are
// gathered to this much before each write.
constexpr size_t kWriteBlock = 256 * 1024;
// Random names tried for one file before the store gives up: a name is
// taken again only by a file that an earlier request left.
constexpr int kNameAttempts = 8;
// The random bytes of a name: 80 bits, 20 hex digits.
constexpr size_t kNameRandomBytes = 10;

// One file part and the file in the store that holds its bytes.
struct stored_file {
    TiberaUpload *upload = nullptr;
    std::string name;  // in the store; empty when no file was made
    int fd = -1;       // open while its bytes come
    sha256_ctx sha;
};

// One parse: the files made so far, in the order of the upload chain.
struct offload_run {
    tolva_nginx_offload *offload = nullptr;
    request_rec *r = nullptr;
    TiberaRequest *req = nullptr;
    std::vector<stored_file> files;
    std::string block;    // bytes of files.back() not written yet
    bool failed = false;  // the store failed, which fails the parse with 500
};

void store_failed(offload_run &run, const char *what, const std::string &name)
{
    offload_log(run.r, "%s \"%s/%s\": %s", what, run.offload->store_path, name.c_str(), std::strerror(errno));
    run.failed = true;
}

// Writes the gathered bytes of the file being stored.
bool flush(offload_run &run)
{
    stored_file &file = run.files.back();
    if (!run.failed && !run.block.empty() && !tolva::write_all(file.fd, run.block.data(), run.block.size()))
        store_failed(run, "cannot write", file.name);
    run.block.clear();
    return !run.failed;
}

// Writes the rest of the file being stored and closes it: a full disk may
// show only at the close.
void finish(offload_run &run)
{
    if (run.files.empty() || run.files.back().fd < 0) return;
    stored_file &file = run.files.back();
    flush(run);
    if (close(file.fd) != 0 && !run.failed) store_failed(run, "cannot write", file.name);
    file.fd = -1;
}

// A new file in the store, under a name of the store's own making and never
// one from the client: "tolva-" and 20 random hex digits, made exclusively
// (never over a file or through a link already there) relative to the
// store's descriptor, so that nothing can make it land outside.  Its mode is
// set as configured, whatever the worker's umask.
int make_file(offload_run &run, std::string *name)
{
    const tolva_nginx_offload &offload = *run.offload;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        unsigned char random[kNameRandomBytes];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            store_failed(run, "no random bytes for a file's name in", "");
            return -1;
        }
        std::string candidate = "tolva-";
        for (unsigned char byte : random) {
            candidate += tolva::kHexLower[byte >> 4];
            candidate += tolva::kHexLower[byte & 15];
        }
        int fd = openat(offload.store_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            store_failed(run, "cannot make a file in", candidate);
            return -1;
        }
        if (fchmod(fd, offload.access) != 0) {
            store_failed(run, "cannot set the mode of", candidate);
            close(fd);
            unlinkat(offload.store_fd, candidate.c_str(), 0);
            return -1;
        }
        *name = candidate;
        return fd;
    }
    errno = EEXIST;
    store_failed(run, "no free name for a file in", "");
    return -1;
}

// The entry of upload, made (with those of the records before it, such as
// empty files, which bring no hook call) when the run first meets it; NULL
// walks to the end of the chain.  The chain only grows at its end.
stored_file *entry(offload_run &run, TiberaUpload *upload)
{
    if (!run.files.empty() && run.files.back().upload == upload) return &run.files.back();
    TiberaUpload *u = run.files.empty() ? run.req->upload : run.files.back().upload->next;
    for (; u != nullptr; u = u->next) {
        finish(run);
        stored_file file;
        file.upload = u;
        sha256_init(&file.sha);
        run.files.push_back(file);
        stored_file &made = run.files.back();
        if (!run.failed && u->name != nullptr) made.fd = make_file(run, &made.name);
        if (u == upload) return &made;
    }
    return nullptr;
}

// The upload hook: each block of a file part is hashed and stored.  A store
// that fails refuses the block, so that the parse ends with 500.
int take_block(void *hook_data, const char *data, int length, TiberaUpload *upload)
{
    auto &run = *static_cast<offload_run *>(hook_data);
    stored_file *file = entry(run, upload);
    if (run.failed || file == nullptr || file->fd < 0) return -1;
    sha256_update(&file->sha, static_cast<size_t>(length), reinterpret_cast<const uint8_t *>(data));
    run.block.append(data, static_cast<size_t>(length));
    if (run.block.size() >= kWriteBlock && !flush(run)) return -1;
    return length;
}

void remove_files(offload_run &run)
{
    for (stored_file &file : run.files) {
        if (file.fd >= 0) close(file.fd);
        file.fd = -1;
        if (!file.name.empty() && unlinkat(run.offload->store_fd, file.name.c_str(), 0) != 0 && errno != ENOENT)
            offload_log(run.r, "cannot remove \"%s/%s\": %s", run.offload->store_path, file.name.c_str(),
                        std::strerror(errno));
        file.name.clear();
    }
}

// application/x-www-form-urlencoded: a blank as '+', every byte but the
// unreserved ones as %XX.
void append_encoded(std::string &form, const char *text)
{
    for (const char *at = text; *at != '\0'; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '*') {
            form += *at;
        } else if (byte == ' ') {
            form += '+';
        } else {
            form += '%';
            form += tolva::kHexUpper[byte >> 4];
            form += tolva::kHexUpper[byte & 15];
        }
    }
}

void append_field(std::string &form, const char *name, const char *suffix, const char *value)
{
    if (!form.empty()) form += '&';
    append_encoded(form, name);
    append_encoded(form, suffix);
    form += '=';
    append_encoded(form, value);
}

// The form, made by a walk of the parameters in order.
struct form_walk {
    offload_run *run = nullptr;
    size_t next_file = 0;  // in run->files
    std::string form;
};

// A file part's parameter is its name with the client's file name as its
// value, in the order of the upload chain: there the file's fields go in
// its place.  A plain field of the same name and value just before it
// takes its place instead, which gives the same form but for their order.
int add_parameter(void *data, const char *key, const char *value)
{
    auto &walk = *static_cast<form_walk *>(data);
    std::vector<stored_file> &files = walk.run->files;
    while (walk.next_file < files.size() && files[walk.next_file].upload->name == nullptr) ++walk.next_file;
    if (walk.next_file < files.size()) {
        stored_file &file = files[walk.next_file];
        const TiberaUpload *u = file.upload;
        if (std::strcmp(key, u->name) == 0 && std::strcmp(value, u->filename) == 0) {
            const char *type = u->info != nullptr ? tb_table_get(u->info, "Content-Type") : nullptr;
            const std::string path = std::string(walk.run->offload->store_path) + "/" + file.name;
            append_field(walk.form, key, ".name", u->filename);
            append_field(walk.form, key, ".content_type", type != nullptr ? type : "");
            append_field(walk.form, key, ".path", path.c_str());
            append_field(walk.form, key, ".size", std::to_string(u->size).c_str());
            append_field(walk.form, key, ".sha256", tolva::sha256_hex(&file.sha).c_str());
            ++walk.next_file;
            return 1;
        }
    }
    append_field(walk.form, key, "", value);
    return 1;
}

// The form and the names of the files, copied where they outlive the exchange.
bool hand_over(offload_run &run, const std::string &form)
{
    tolva_nginx_offload &offload = *run.offload;
    offload.form = static_cast<char *>(offload.alloc(offload.alloc_data, form.size() + 1));
    if (offload.form == nullptr) return false;
    std::memcpy(offload.form, form.c_str(), form.size() + 1);
    offload.form_length = form.size();
    offload.stored = static_cast<char **>(offload.alloc(offload.alloc_data, sizeof(char *) * (run.files.size() + 1)));
    if (offload.stored == nullptr) return false;
    offload.stored_count = 0;
    for (const stored_file &file : run.files) {
        if (file.name.empty()) continue;
        char *name = static_cast<char *>(offload.alloc(offload.alloc_data, file.name.size() + 1));
        if (name == nullptr) return false;
        std::memcpy(name, file.name.c_str(), file.name.size() + 1);
        offload.stored[offload.stored_count++] = name;
    }
    return true;
}

}  // namespace

int tolva_nginx_offload_module(request_rec *r, tolva_response_body *, void *data)
{
    auto &offload = *static_cast<tolva_nginx_offload *>(data);
    offload_run run;
    run.offload = &offload;
    run.r = r;
    run.block.reserve(kWriteBlock + tolva::kBlockSize);
    // The query string stays in the URI that the application gets; the form
    // holds the body's fields alone.
    r->args = nullptr;
    TiberaRequest *req = TiberaRequest_new(r);
    for (size_t i = 0; i < kRequestLimitCount; ++i) kRequestLimits[i].apply(req, offload.parse->limits[i]);
    req->upload_hook = take_block;
    req->hook_data = &run;
    run.req = req;
    req->status = TiberaRequest___parse(req);
    entry(run, nullptr);
    finish(run);

    offload.files = 0;
    offload.bytes = 0;
    for (TiberaUpload *u = req->upload; u != nullptr; u = u->next) {
        if (u->name == nullptr) continue;
        ++offload.files;
        offload.bytes += u->size;
    }
    int status = req->status;
    if (status == 0 && run.failed) status = 500;
    if (status == 0) {
        form_walk walk;
        walk.run = &run;
        tb_table_do(add_parameter, &walk, req->parms, static_cast<const char *>(nullptr));
        if (!hand_over(run, walk.form)) {
            offload_log(r, "no memory for the form of %zu bytes", walk.form.size());
            status = 500;
        }
    }
    if (status != 0) {
        remove_files(run);
        offload.stored_count = 0;
        offload.status = status >= 400 && status <= 599 ? status : 500;
        return offload.status;
    }
    offload.status = 0;
    return 200;
}
