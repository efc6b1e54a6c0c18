// A request's log lines, taken for the module while it works.
#include "request_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{

// The directory the library makes its temporary files in when the module
// names none, found as the library finds it.
std::string temp_dir_used(const char *temp_dir)
{
    if (temp_dir != nullptr && *temp_dir != '\0') return temp_dir;
    const char *env = secure_getenv("TMPDIR");
    if (env != nullptr && *env != '\0' && access(env, W_OK | X_OK) == 0) return env;
    return access(P_tmpdir, W_OK | X_OK) == 0 ? P_tmpdir : "/tmp";
}

}  // namespace

RequestLogCapture::RequestLogCapture(request_rec *r, std::vector<std::string> &lines, const char *temp_dir,
                                     bool hide_dir)
    : r_(r), lines_(lines), hidden_(hide_dir ? temp_dir_used(temp_dir) : std::string())
{
    tolva_request_log_sink(r, &before_fn_, &before_data_, &before_fp_);
    tolva_request_log_to(r, take, this);
}

RequestLogCapture::~RequestLogCapture()
{
    if (before_fn_ != nullptr)
        tolva_request_log_to(r_, before_fn_, before_data_);
    else
        tolva_request_log_file(r_, before_fp_);
}

void RequestLogCapture::take(void *data, const char *, int, int, const char *message)
{
    auto &capture = *static_cast<RequestLogCapture *>(data);
    static const std::string kShown = "<temp-dir>";
    std::string line = message;
    if (!capture.hidden_.empty()) {
        for (size_t at = line.find(capture.hidden_); at != std::string::npos;
             at = line.find(capture.hidden_, at + kShown.size()))
            line.replace(at, capture.hidden_.size(), kShown);
    }
    capture.lines_.push_back(std::move(line));
}
