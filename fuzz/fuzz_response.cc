// The response head from headers a module may have copied from the client:
// whatever the names and values, the head is a status line, "Name: value"
// lines of HTTP tokens and bytes without a line end, and the empty line.
// The first two bytes choose the status and the form; then come lines
// "name\tvalue", the first half for headers_out, the rest for err_headers_out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "response.h"

namespace
{

bool is_tchar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

void check(const std::string &head)
{
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) __builtin_trap();
    size_t at = head.find("\r\n") + 2;  // past the status line
    while (at < head.size() - 2) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        const size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0) __builtin_trap();
        for (size_t i = 0; i < colon; ++i)
            if (!is_tchar(line[i])) __builtin_trap();
        for (size_t i = colon + 2; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if ((c < 0x20 && c != '\t') || c == 0x7f) __builtin_trap();
        }
        at = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const int status = data[0] * 4 + (data[1] & 3);
    const auto form = (data[1] & 4) ? TOLVA_HEAD_CGI : TOLVA_HEAD_HTTP;
    const long length = (data[1] & 8) ? static_cast<long>(size) : -1;
    data += 2;
    size -= 2;
    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "GET", "/", nullptr);
    const size_t half = size / 2;
    const uint8_t *start = data;
    while (size > 0) {
        table *t = static_cast<size_t>(data - start) < half ? r->headers_out : r->err_headers_out;
        std::string line = fuzz::first_line(data, size);
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            tb_table_add(t, line.c_str(), "");
        else
            tb_table_add(t, line.substr(0, tab).c_str(), line.substr(tab + 1).c_str());
    }
    size_t head_length = 0;
    const char *head = tolva_response_head(r, status, form, length, &head_length);
    if (std::strlen(head) != head_length) __builtin_trap();
    check(std::string(head, head_length));
    tolva_pool_destroy(p);
    return 0;
}
