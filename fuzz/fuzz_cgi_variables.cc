// CGI meta-variables and a body through the CGI-style exchange: the request
// made from the variables, the library's whole parse, the body's rest taken
// off, the response written.  The first byte picks post_max and the read
// size; then come "NAME=value" lines up to an empty line, then the body.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_exchange.h"
#include "fuzz_support.h"
#include "tolva/tibera_request.h"

namespace
{

// The body from the input in reads of piece bytes; the response into a string.
class memory_channel : public tolva_adapter::cgi_channel
{
public:
    memory_channel(const uint8_t *data, size_t size, long piece) : data_(data), size_(size), piece_(piece) {}
    long read(char *buf, long n, int) override
    {
        size_t count = std::min<size_t>({size_ - offset_, static_cast<size_t>(n), static_cast<size_t>(piece_)});
        std::memcpy(buf, data_ + offset_, count);
        offset_ += count;
        return static_cast<long>(count);
    }
    bool write(const char *data, size_t length) override
    {
        response.append(data, length);
        return true;
    }
    std::string response;

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
    long piece_;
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

    memory_channel channel(data, size, piece);
    tolva_adapter::exchange_settings settings;
    settings.log = fuzz::quiet;
    int status = tolva_adapter::answer_request(variables.data(), channel, parse_module, nullptr, settings);
    if (status < 100 || channel.response.compare(0, 8, "Status: ") != 0) __builtin_trap();
    size_t end = channel.response.find("\r\n\r\n");
    if (end == std::string::npos) __builtin_trap();
    return 0;
}
