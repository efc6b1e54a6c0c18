// The limits' table as nginx's directives read it, and tolva_echo.
#include "tolva_nginx.h"

#include <cstring>

#include "echo_module.h"
#include "request_limits.h"

// The enum sizes the limits array of tolva_nginx_parse, but tolva_nginx_echo reads it up to
// kRequestLimitCount: a longer table would run past its end.
static_assert(kRequestLimitCount == TOLVA_NGINX_LIMITS, "a directive for each of the module's limits");

// The row returned is also the limit's index in tolva_nginx_parse. On -1, *least and *most stay
// unwritten.
int tolva_nginx_limit_index(const char *name, size_t length, long *least, long *most)
{
    // "tolva_" and the option with '_' for '-': tolva_max_parts for --max-parts.
    constexpr char kPrefix[] = "tolva_";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    if (length <= kPrefixLength || std::memcmp(name, kPrefix, kPrefixLength) != 0) return -1;
    for (size_t i = 0; i < kRequestLimitCount; ++i) {
        const char *option = kRequestLimits[i].option;
        // With no NUL in name, equal lengths keep the loop below inside it: "tolva_max_parts"
        // leaves 15 - 6 = 9 bytes, as many as "max-parts".
        if (std::strlen(option) != length - kPrefixLength) continue;
        bool same = true;
        for (size_t at = 0; same && option[at] != '\0'; ++at)
            same = name[kPrefixLength + at] == (option[at] == '-' ? '_' : option[at]);
        if (!same) continue;
        *least = kRequestLimits[i].least;
        *most = kRequestLimits[i].most;
        return static_cast<int>(i);
    }
    return -1;
}

long tolva_nginx_limit_default(int index)
{
    // A failed lookup's -1 gives 0 here, as does an index past the table.
    return index >= 0 && static_cast<size_t>(index) < kRequestLimitCount ? kRequestLimits[index].server_default : 0;
}

int tolva_nginx_echo(request_rec *r, tolva_response_body *out, void *data)
{
    const auto &parse = *static_cast<const tolva_nginx_parse *>(data);
    EchoModuleSettings settings;
    settings.echo.post_max = -1;
    // Values are copied unchecked, 0 or below included.
    for (size_t i = 0; i < kRequestLimitCount; ++i) settings.echo.limits.values[i] = parse.limits[i];
    settings.echo.temp_dir = parse.temp_dir;
    return echo_module(r, out, &settings);
}
