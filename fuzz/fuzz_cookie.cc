// The "Cookie" headers (one per line of the input), the "Set-Cookie" value of
// every cookie in them, and one cookie built from their names and first values
// as key/value pairs, so that the input also picks the attributes and their
// values (max-age, samesite and the flags among them).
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
    for (size_t start = 0;;) {
        size_t end = text.find('\n', start);
        tb_table_add(r->headers_in, "Cookie", text.substr(start, end - start).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
    TiberaCookieJar *jar = TiberaCookie_parse(r, nullptr);
    TiberaCookie *built = TiberaCookie_new(r, static_cast<char *>(nullptr));
    for (int i = 0; i < jar->nelts; ++i) {
        TiberaCookie *c = reinterpret_cast<TiberaCookie **>(jar->elts)[i];
        TiberaCookie_bake(c);
        char *first = c->values->nelts ? reinterpret_cast<char **>(c->values->elts)[0] : nullptr;
        TiberaCookie_attr(built, c->name, first);
    }
    // Twice: the first bake may mend the secure flag, the second must not.
    TiberaCookie_bake(built);
    TiberaCookie_bake(built);
    tolva_pool_destroy(p);
    return 0;
}
