// CGI meta-variables to a request_rec.
#include "cgi_variables.h"

#include <cstring>
#include <string_view>

#include "tolva/tolva_host.h"
#include "tolva_bytes.h"

namespace
{

using std::string_view;

// The variables the request is made of, as found in the list.
struct cgi_meta {
    const char *method = nullptr;
    const char *script_name = nullptr;
    const char *path_info = nullptr;
    const char *query_string = nullptr;
    const char *content_type = nullptr;
    const char *content_length = nullptr;
};

// The value of entry when it is "name=value", else nullptr.
const char *value_of(const char *entry, string_view name)
{
    if (std::strncmp(entry, name.data(), name.size()) != 0 || entry[name.size()] != '=') return nullptr;
    return entry + name.size() + 1;
}

void take_first(const char *&slot, const char *entry, string_view name)
{
    if (slot == nullptr) slot = value_of(entry, name);
}

// HTTP_ACCEPT_LANGUAGE is "Accept-Language": each word's first letter stays
// upper case, the rest is lowered, and each '_' is a '-'.  Header tables
// ignore case; the form is for what a module shows.
char *header_name(pool *p, string_view variable)
{
    auto *name = static_cast<char *>(tb_palloc(p, variable.size() + 1));
    bool word_start = true;
    for (size_t i = 0; i < variable.size(); ++i) {
        char c = variable[i];
        if (c == '_') {
            name[i] = '-';
            word_start = true;
            continue;
        }
        name[i] = word_start ? c : tolva::to_lower(c);
        word_start = false;
    }
    name[variable.size()] = '\0';
    return name;
}

// The request headers that a server passes as HTTP_* variables but that do
// not describe what the program receives: the server's own CONTENT_TYPE and
// CONTENT_LENGTH stand for the body it hands over, and a body that comes
// with a length has had its transfer coding taken off.  Only a body without
// one keeps the client's Transfer-Encoding, so that the library answers 411
// (Length Required) instead of taking it for no body at all.
bool passed_on(string_view header, bool has_length)
{
    if (header == "CONTENT_TYPE" || header == "CONTENT_LENGTH") return false;
    if (header == "TRANSFER_ENCODING") return !has_length;
    return !header.empty();
}

void add_headers(request_rec *r, char *const *variables, bool has_length)
{
    constexpr string_view kPrefix = "HTTP_";
    for (char *const *at = variables; *at != nullptr; ++at) {
        const char *entry = *at;
        if (std::strncmp(entry, kPrefix.data(), kPrefix.size()) != 0) continue;
        const char *equals = std::strchr(entry, '=');
        if (equals == nullptr) continue;
        string_view header(entry + kPrefix.size(), static_cast<size_t>(equals - entry) - kPrefix.size());
        if (!passed_on(header, has_length)) continue;
        tb_table_add(r->headers_in, header_name(r->pool, header), equals + 1);
    }
}

const char *non_empty(const char *value)
{
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

request_rec *tolva_cgi_request_new(pool *p, char *const *variables, const char **error)
{
    static char *const kNone[] = {nullptr};
    if (variables == nullptr) variables = kNone;
    cgi_meta meta;
    for (char *const *at = variables; *at != nullptr; ++at) {
        const char *entry = *at;
        take_first(meta.method, entry, "REQUEST_METHOD");
        take_first(meta.script_name, entry, "SCRIPT_NAME");
        take_first(meta.path_info, entry, "PATH_INFO");
        take_first(meta.query_string, entry, "QUERY_STRING");
        take_first(meta.content_type, entry, "CONTENT_TYPE");
        take_first(meta.content_length, entry, "CONTENT_LENGTH");
    }
    if (non_empty(meta.method) == nullptr) {
        *error = "no REQUEST_METHOD: not a CGI request";
        return nullptr;
    }
    const char *path_info = non_empty(meta.path_info);
    const char *length = non_empty(meta.content_length);
    const char *uri = tb_pstrcat(p, meta.script_name ? meta.script_name : "", path_info ? path_info : "", nullptr);
    request_rec *r = tolva_request_new_decoded(p, meta.method, uri, path_info, non_empty(meta.query_string));
    if (const char *type = non_empty(meta.content_type)) tb_table_add(r->headers_in, "Content-Type", type);
    if (length != nullptr) tb_table_add(r->headers_in, "Content-Length", length);
    add_headers(r, variables, length != nullptr);
    return r;
}

long tolva_cgi_body_length(const request_rec *r)
{
    const char *text = tb_table_get(r->headers_in, "Content-Length");
    long length = 0;
    return text != nullptr && tolva::read_content_length(text, &length) ? length : 0;
}
