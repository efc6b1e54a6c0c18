// A C++17 program built against an installed tolva: it includes every public
// header, parses a multipart request with a cookie given to the bundled host
// from memory, and checks its fields, its upload and its cookie.  Prints one
// line and exits 0 when all is right.
#include <tolva/tb_host.h>
#include <tolva/tibera_cookie.h>
#include <tolva/tibera_multipart_buffer.h>
#include <tolva/tibera_request.h>
#include <tolva/tolva_export.h>
#include <tolva/tolva_host.h>
#include <tolva/tolva_version.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Takes one in-memory POST through TiberaRequest for its parameters and upload, and through
// TiberaCookie_parse for its cookie. The library's arrays hold untyped elements, which main casts
// back to pointers. The parameters are copied into std::string, so their count is still there for
// the last line, after the pool is destroyed.
const std::string body =
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Quarterly report\r\n"
    "--b0undary\r\n"
    "Content-Disposition: form-data; name=\"report\"; filename=\"report.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first line\r\nsecond line\r\n"
    "--b0undary--\r\n";
const std::string content = "first line\r\nsecond line";

int failures = 0;

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "consumer: wrong %s\n", what);
        ++failures;
    }
}

}  // namespace

int main()
{
    // to_string makes the left side a std::string, so == compares text with the macro's literal,
    // not two pointers.
    expect(std::to_string(TOLVA_VERSION_MAJOR) + "." + std::to_string(TOLVA_VERSION_MINOR) + "." +
                   std::to_string(TOLVA_VERSION_PATCH) ==
               TOLVA_VERSION_STRING,
           "version macros");

    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "POST", "/upload?draft=1", nullptr);
    tb_table_add(r->headers_in, "Content-Type", "multipart/form-data; boundary=b0undary");
    tb_table_add(r->headers_in, "Content-Length", std::to_string(body.size()).c_str());
    tb_table_add(r->headers_in, "Cookie", "session=abc");
    // The request is given a pointer into body, which lives at namespace scope and so outlasts the
    // pool. size() already leaves out the terminating NUL.
    tolva_request_body_memory(r, body.data(), body.size());

    TiberaRequest *req = TiberaRequest_new(r);
    const char *title = TiberaRequest_param(req, "title");
    expect(req->status == 0, "status");
    expect(title != nullptr && std::string(title) == "Quarterly report", "field title");
    array_header *all = TiberaRequest_params(req, nullptr);
    std::vector<std::string> values;
    for (int i = 0; i < all->nelts; ++i) values.emplace_back(reinterpret_cast<const char **>(all->elts)[i]);
    // The order is part of the check: the query string's draft first, then the body's fields as
    // sent. The file field contributes its file name, not its content.
    expect(values == std::vector<std::string>{"1", "Quarterly report", "report.txt"} && all->pool == r->pool,
           "parameters");

    TiberaUpload *upload = req->upload;
    expect(upload != nullptr && upload->next == nullptr, "uploads");
    if (upload != nullptr) {
        std::string read_back(64, '\0');
        // Cuts the string to the bytes really read, 23 of 64 when all is right, so the comparison
        // below checks length as well as text.
        read_back.resize(std::fread(&read_back[0], 1, read_back.size(), upload->fp));
        expect(std::string(upload->name) == "report" && std::string(upload->filename) == "report.txt", "upload names");
        expect(upload->size == static_cast<long>(content.size()) && read_back == content, "upload content");
    }

    TiberaCookieJar *jar = TiberaCookie_parse(r, nullptr);
    expect(jar->nelts == 1, "cookies");
    if (jar->nelts == 1) {
        // The jar's elements are pointers to cookies, so elts is cast to a pointer to pointer
        // before it is indexed.
        TiberaCookie *cookie = reinterpret_cast<TiberaCookie **>(jar->elts)[0];
        expect(std::string(cookie->name) == "session", "cookie name");
    }
    tolva_pool_destroy(p);

    if (failures != 0) return 1;
    std::printf("tolva %s: %zu parameters, 1 upload of %zu bytes, 1 cookie\n", TOLVA_VERSION_STRING, values.size(),
                content.size());
    return 0;
}
