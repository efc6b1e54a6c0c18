// The query string and a url-encoded body: the first input line is the
// query string, the rest the body; the first byte picks post_max.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tolva/tibera_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int post_max = data[0] & 1 ? static_cast<int>(data[0]) : -1;
    ++data;
    --size;
    std::string query = fuzz::first_line(data, size);
    pool *p = tolva_pool_create();
    std::string target = "/f?" + query;
    request_rec *r = tolva_request_new(p, "POST", target.c_str(), nullptr);
    tolva_request_log_to(r, fuzz::quiet, nullptr);
    tb_table_add(r->headers_in, "Content-Type", "application/x-www-form-urlencoded");
    tb_table_add(r->headers_in, "Content-Length", std::to_string(size).c_str());
    fuzz::Body body{data, size, 0, 1L << 30};
    tolva_request_body_reader(r, fuzz::read_body, &body);
    TiberaRequest *req = TiberaRequest_new(r);
    req->post_max = post_max;
    TiberaRequest_params_as_string(req, nullptr);
    tolva_pool_destroy(p);
    return 0;
}
