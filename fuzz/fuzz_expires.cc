// Expiry expressions in both date forms, and as a cookie attribute.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"

// Checks no result: an input fails only by a crash, a hang or a sanitizer report, and one pool per
// input holds the request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // The calls below take C strings, so "+1d\0x" is tried as "+1d".
    text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "GET", "/", nullptr);
    tolva_request_log_to(r, fuzz::quiet, nullptr);
    TiberaUtil_expires(p, &text[0], 1);
    TiberaUtil_expires(p, &text[0], 2);
    // The null pointer ends the list of attribute pairs.
    TiberaCookie *c = TiberaCookie_new(r, "-name", "n", "-expires", text.c_str(), nullptr);
    TiberaCookie_as_string(c);
    tolva_pool_destroy(p);
    return 0;
}
