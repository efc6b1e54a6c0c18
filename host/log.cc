// The error log: each request's lines go to its callback, its stream or stderr.
//
// Messages carry what clients sent (a path, a content type), so every control
// byte and 0x7f is written as \xNN and a backslash as \\: a CR LF in a request
// cannot start a forged line, and the line reads back to the bytes logged.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host_internal.h"
#include "tolva_bytes.h"

namespace
{

bool needs_escape(char c)
{
    return tolva::is_control(c) || c == '\\';
}

// message itself when nothing in it needs escaping, else its escaped form in
// escaped.
const char *escape_controls(const char *message, std::string &escaped)
{
    const char *p = message;
    while (*p && !needs_escape(*p)) ++p;
    if (!*p) return message;
    escaped.assign(message, p);
    for (; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            escaped += "\\\\";
        } else if (needs_escape(*p)) {
            const char code[] = {'\\', 'x', tolva::kHexLower[c >> 4], tolva::kHexLower[c & 15]};
            escaped.append(code, sizeof code);
        } else {
            escaped += *p;
        }
    }
    return escaped.c_str();
}

}  // namespace

extern "C" {

void tolva_request_log_to(request_rec *r, tolva_log_fn fn, void *data)
{
    r->host->log_fn = fn;
    r->host->log_data = data;
    r->host->log_fp = nullptr;
}

void tolva_request_log_file(request_rec *r, FILE *fp)
{
    r->host->log_fn = nullptr;
    r->host->log_data = nullptr;
    r->host->log_fp = fp;
}

void tolva_request_log_sink(const request_rec *r, tolva_log_fn *fn, void **data, FILE **fp)
{
    *fn = r->host->log_fn;
    *data = r->host->log_data;
    *fp = r->host->log_fp;
}

void tb_log_rerror(const char *file, int line, int level, const request_rec *r, const char *fmt, ...)
{
    char small[512];
    std::string large;
    const char *message = small;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int len = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (len < 0) {
        small[0] = '\0';
    } else if (static_cast<size_t>(len) >= sizeof small) {
        large.resize(static_cast<size_t>(len) + 1);
        std::vsnprintf(&large[0], large.size(), fmt, again);
        large.resize(static_cast<size_t>(len));
        message = large.c_str();
    }
    va_end(again);
    std::string escaped;
    message = escape_controls(message, escaped);

    const tb_request_host *h = r ? r->host : nullptr;
    if (h && h->log_fn) {
        h->log_fn(h->log_data, file, line, level, message);
        return;
    }
    FILE *out = (h && h->log_fp) ? h->log_fp : stderr;
    std::fprintf(out, "%s:%d: %s\n", file ? file : "?", line, message);
}

}  // extern "C"
