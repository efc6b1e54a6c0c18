// The "Cookie" header, and the "Set-Cookie" value of every cookie in it.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tolva/tibera_cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "GET", "/app/x", "/x");
    tolva_request_log_to(r, fuzz::quiet, nullptr);
    tb_table_add(r->headers_in, "Cookie", text.c_str());
    TiberaCookieJar *jar = TiberaCookie_parse(r, nullptr);
    for (int i = 0; i < jar->nelts; ++i) {
        TiberaCookie *c = reinterpret_cast<TiberaCookie **>(jar->elts)[i];
        TiberaCookie_bake(c);
    }
    tolva_pool_destroy(p);
    return 0;
}
