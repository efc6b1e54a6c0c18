// Making a request: its method, its target split into path and query, and
// the host's state of it.

#include <cstring>

#include "host_internal.h"
#include "tolva_bytes.h"

namespace
{

constexpr int kDefaultTimeoutSeconds = 300;

struct Method {
    const char *name;
    int number;
};
constexpr Method kMethods[] = {
    {"GET", TB_M_GET},       {"PUT", TB_M_PUT},         {"POST", TB_M_POST},
    {"DELETE", TB_M_DELETE}, {"CONNECT", TB_M_CONNECT}, {"OPTIONS", TB_M_OPTIONS},
    {"TRACE", TB_M_TRACE},   {"PATCH", TB_M_PATCH},     {"HEAD", TB_M_HEAD},
};

int method_number(const char *method)
{
    for (const auto &m : kMethods)
        if (std::strcmp(m.name, method) == 0) return m.number;
    return TB_M_INVALID;
}

// The path %xx-decoded; a %00 stays as written, since a C string cannot hold it.
char *decode_path(pool *p, const char *path, size_t len)
{
    auto *out = static_cast<char *>(tb_palloc(p, len + 1));
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        if (path[i] == '%' && i + 2 < len) {
            int high = tolva::hex_value(path[i + 1]);
            int low = tolva::hex_value(path[i + 2]);
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                out[o++] = static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out[o++] = path[i];
    }
    out[o] = '\0';
    return out;
}

}  // namespace

extern "C" {

namespace
{

// A request with its method and its response tables; the caller sets the
// rest of what it knows.
request_rec *blank_request(pool *p, const char *method)
{
    auto *r = static_cast<request_rec *>(tb_pcalloc(p, sizeof(request_rec)));
    r->pool = p;
    r->method = tb_pstrdup(p, method ? method : "GET");
    r->method_number = method_number(r->method);
    r->headers_in = tb_make_table(p, 16);
    r->headers_out = tb_make_table(p, 8);
    r->err_headers_out = tb_make_table(p, 4);
    auto *h = static_cast<tb_request_host *>(tb_pcalloc(p, sizeof(tb_request_host)));
    h->source = tb_request_host::none;
    h->fd = -1;
    h->timeout_seconds = kDefaultTimeoutSeconds;
    r->host = h;
    return r;
}

}  // namespace

request_rec *tolva_request_new(pool *p, const char *method, const char *target, const char *path_info)
{
    request_rec *r = blank_request(p, method);
    if (!target) target = "/";
    r->unparsed_uri = tb_pstrdup(p, target);

    // An absolute-form target ("http://host/path") names the path after its
    // authority.
    const char *path = target;
    if (tolva::ascii_ncasecmp(path, "http://", 7) == 0 || tolva::ascii_ncasecmp(path, "https://", 8) == 0) {
        path = std::strstr(path, "//") + 2;
        path += std::strcspn(path, "/?");
    }
    size_t path_len = std::strcspn(path, "?");
    r->uri = path_len ? decode_path(p, path, path_len) : tb_pstrdup(p, "/");
    r->args = path[path_len] == '?' ? tb_pstrdup(p, path + path_len + 1) : nullptr;
    r->path_info = path_info ? tb_pstrdup(p, path_info) : nullptr;
    return r;
}

request_rec *tolva_request_new_decoded(pool *p, const char *method, const char *uri, const char *path_info,
                                       const char *args)
{
    request_rec *r = blank_request(p, method);
    r->uri = tb_pstrdup(p, uri && *uri ? uri : "/");
    r->path_info = path_info ? tb_pstrdup(p, path_info) : nullptr;
    r->args = args ? tb_pstrdup(p, args) : nullptr;
    // The target as a client could have sent it: the path escaped again.
    r->unparsed_uri =
        args ? tb_pstrcat(p, tb_os_escape_path(p, r->uri, 1), "?", args, nullptr) : tb_os_escape_path(p, r->uri, 1);
    return r;
}

}  // extern "C"
