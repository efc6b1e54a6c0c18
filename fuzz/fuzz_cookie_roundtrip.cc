// A cookie built from fuzzed text, baked, and read back as a client would
// send it: the name and the values must come back exactly, and the header
// must hold no control byte and no attribute but those set.
//
// Input: a byte of flags, then NUL-separated texts: the request target (its
// directory is the default path), the name, the values, and at the end as
// many attribute values as the flags say (domain, path, expires, max-age,
// samesite, secure, httponly, partitioned, in that order), without ';'.
//
// What the format allows: a cookie without a name is the empty header; a
// cookie without values reads back with one empty value; and the parse of
// "a&" gives one value, so an empty last value of several is not told from
// none and is not compared.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tolva/tibera_cookie.h"

namespace
{

[[noreturn]] void broken(const char *what, const std::string &header)
{
    std::fprintf(stderr, "cookie round trip broken: %s\nSet-Cookie: %s\n", what, header.c_str());
    __builtin_trap();
}

constexpr const char *kAttributes[] = {"-domain",   "-path",   "-expires",  "-max-age",
                                       "-samesite", "-secure", "-httponly", "-partitioned"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::vector<std::string> texts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\0')
            texts.emplace_back();
        else
            texts.back() += static_cast<char>(data[i]);
    }
    const std::string target = texts[0].empty() || texts[0][0] != '/' ? "/" + texts[0] : texts[0];
    const bool named = !(flags & 1) && texts.size() > 1;
    const size_t first_value = 2;
    size_t attributes = (flags >> 1) & 7;
    if (flags & 0x10) ++attributes;
    if (texts.size() < first_value + attributes)
        attributes = texts.size() > first_value ? texts.size() - first_value : 0;
    const size_t end_of_values = texts.size() - attributes;

    pool *p = tolva_pool_create();
    request_rec *r = tolva_request_new(p, "GET", target.c_str(), nullptr);
    tolva_request_log_to(r, fuzz::quiet, nullptr);
    TiberaCookie *c = TiberaCookie_new(r, static_cast<char *>(nullptr));
    if (named) TiberaCookie_attr(c, const_cast<char *>("-name"), &texts[1][0]);
    std::vector<std::string> values;
    for (size_t i = first_value; i < end_of_values; ++i) {
        TiberaCookie_attr(c, const_cast<char *>("-value"), &texts[i][0]);
        values.push_back(texts[i]);
    }
    // A module's own attribute text is written as it stored it, ';' and all;
    // here it has none, so that every ';' of the header is one the library wrote.
    for (size_t i = 0; i < attributes; ++i) {
        std::string &value = texts[end_of_values + i];
        value.erase(std::remove(value.begin(), value.end(), ';'), value.end());
        TiberaCookie_attr(c, const_cast<char *>(kAttributes[i % 8]), &value[0]);
    }
    TiberaCookie_bake(c);

    const char *baked = tb_table_get(r->err_headers_out, "Set-Cookie");
    if (!baked) broken("no Set-Cookie header", "");
    const std::string header = baked;
    for (char ch : header)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) broken("a control byte in the header", header);

    if (!named) {
        if (!header.empty()) broken("a cookie without a name is not the empty header", header);
        tolva_pool_destroy(p);
        return 0;
    }

    // The attributes written: each text one that is set and not empty, each
    // flag one that is on; every one after a "; " of its own.
    auto text = [](const char *s) { return s && *s ? 1 : 0; };
    const int written = text(c->domain) + text(c->path) + text(c->expires) + (c->secure ? 1 : 0) + text(c->max_age) +
                        (c->httponly ? 1 : 0) + (c->samesite ? 1 : 0) + (c->partitioned ? 1 : 0);
    int separators = 0;
    for (char ch : header) separators += ch == ';';
    if (separators != written) broken("another count of attributes than were set", header);

    // What a client sends back: the header up to its first ';'.
    const std::string pair = header.substr(0, header.find(';'));
    TiberaCookieJar *jar = TiberaCookie_parse(r, pair.c_str());
    if (jar->nelts != 1) broken("the pair does not read back as one cookie", header);
    TiberaCookie *back = reinterpret_cast<TiberaCookie **>(jar->elts)[0];
    if (texts[1] != back->name) broken("the name does not read back", header);
    std::vector<std::string> want = values;
    if (want.empty()) want.emplace_back();
    if (want.size() > 1 && want.back().empty()) want.pop_back();
    std::vector<std::string> got;
    for (int i = 0; i < back->values->nelts; ++i) got.emplace_back(reinterpret_cast<char **>(back->values->elts)[i]);
    if (got != want) broken("the values do not read back", header);
    tolva_pool_destroy(p);
    return 0;
}
