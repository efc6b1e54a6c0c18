// The directory of saved uploads.
#include "upload_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// Names tried for one upload before the store gives up on it.
constexpr int kMaxAttempts = 1000;

// A name that stays inside the directory: one component, not "." or "..".
bool is_plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string safe_file_name(const char *client_name)
{
    std::string name = client_name != nullptr ? client_name : "";
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    for (char &c : name) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        if (!safe) c = '_';
    }
    if (name.size() > 200) name.erase(0, name.size() - 200);  // keeps the extension
    if (!name.empty() && name[0] == '.') name[0] = '_';
    if (name.empty()) name = "upload";
    return name;
}

// O_PATH: the directory is only ever a place to make files in, so it need
// not be readable.
UploadStore::UploadStore(const char *directory)
    : directory_(directory), dir_fd_(open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC))
{
}

UploadStore::~UploadStore()
{
    if (dir_fd_ >= 0) close(dir_fd_);
}

int UploadStore::create(int position, const char *client_name, std::string *name, std::string *error)
{
    std::string safe = safe_file_name(client_name);
    size_t dot = safe.find_last_of('.');
    std::string stem = std::to_string(position) + "-" + (dot == std::string::npos ? safe : safe.substr(0, dot));
    std::string ext = dot == std::string::npos ? "" : safe.substr(dot);
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        std::string candidate = attempt == 1 ? stem + ext : stem + "-" + std::to_string(attempt) + ext;
        // O_EXCL alone already refuses a symbolic link of that name; O_NOFOLLOW says so twice.
        int fd = openat(dir_fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            *error = "cannot create '" + directory_ + "/" + candidate + "': " + strerror(errno);
            return -1;
        }
    }
    *error = "no free name for '" + stem + ext + "' in '" + directory_ + "'";
    return -1;
}

bool UploadStore::remove(const std::string &name)
{
    if (!is_plain_name(name)) {
        errno = EINVAL;
        return false;
    }
    return unlinkat(dir_fd_, name.c_str(), 0) == 0;
}
