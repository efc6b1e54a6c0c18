// CGI meta-variables and a body through the exchange, as a CGI program's
// source: the request made from the variables, the library's whole parse,
// the body's rest taken off, the response written.  The first byte picks
// post_max and the read size; then come "NAME=value" lines up to an empty
// line, then the body.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_variables.h"
#include "exchange.h"
#include "fuzz_support.h"
#include "tolva/tibera_request.h"

namespace
{

// The variables, the body from the input in reads of piece bytes, and the
// response into a string: a CGI program's source over memory.
struct memory_source {
    char *const *variables;
    const uint8_t *data;
    size_t size;
    long piece;
    size_t offset = 0;
    std::string response;
};

request_rec *make_request(void *source, pool *p, tolva_source_request *made)
{
    request_rec *r = tolva_cgi_request_new(p, static_cast<memory_source *>(source)->variables, &made->error);
    if (r != nullptr) made->announced = tolva_cgi_body_length(r);
    return r;
}

long read_memory(void *data, char *buf, long n, int)
{
    auto &source = *static_cast<memory_source *>(data);
    size_t count =
        std::min<size_t>({source.size - source.offset, static_cast<size_t>(n), static_cast<size_t>(source.piece)});
    std::memcpy(buf, source.data + source.offset, count);
    source.offset += count;
    return static_cast<long>(count);
}

int write_memory(void *data, const char *bytes, size_t length)
{
    static_cast<memory_source *>(data)->response.append(bytes, length);
    return 1;
}

constexpr tolva_source_ops kMemory = {
    TOLVA_HEAD_CGI,            // head_form
    TOLVA_DESTROY_THEN_WRITE,  // pool_order
    TOLVA_DRAIN_ALL,           // drain_max
    0,                         // read_ahead
    make_request,              // make_request
    read_memory,               // read
    nullptr,                   // may_drain
    nullptr,                   // keep_or_close
    write_memory,              // write
    nullptr,                   // respond
    nullptr,                   // written
};

int post_max_setting = -1;

int parse_module(request_rec *r, tolva_response_body *out, void *)
{
    TiberaRequest *req = TiberaRequest_new(r);
    req->post_max = post_max_setting;
    const char *params = TiberaRequest_params_as_string(req, nullptr);
    TiberaRequest_script_path(req);
    out->data = params;
    out->length = params != nullptr ? std::strlen(params) : 0;
    return req->status == 0 ? 200 : req->status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    post_max_setting = data[0] & 8 ? (data[0] >> 4) * 16 : -1;
    long piece = fuzz::kPieces[data[0] & 7];
    ++data;
    --size;
    std::vector<std::string> lines;
    for (;;) {
        std::string line = fuzz::first_line(data, size);
        if (line.empty()) break;
        lines.push_back(line);
    }
    std::vector<char *> variables;
    for (std::string &line : lines) variables.push_back(&line[0]);
    variables.push_back(nullptr);

    memory_source source{variables.data(), data, size, piece, 0, {}};
    tolva_exchange_settings settings{0, fuzz::quiet, nullptr};
    int status = tolva_exchange_answer(&kMemory, &source, &settings, parse_module, nullptr);
    if (status < 100 || source.response.compare(0, 8, "Status: ") != 0) __builtin_trap();
    size_t end = source.response.find("\r\n\r\n");
    if (end == std::string::npos) __builtin_trap();
    return 0;
}
