// The --max-* options: one table of their names and the limits they set.
#include "limit_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "command.h"

namespace
{

// One table drives both functions: add_limit_options lists its names among a command's options,
// and read_limit_option finds a name in it and stores the number through the member pointer, so a
// new limit needs just a new row here.
struct limit_option {
    // Without the leading dashes, which the error message adds.
    const char *name;
    long EchoLimits::*limit;
    long most;  // what the record's field holds
};

constexpr limit_option kLimits[] = {
    {"max-parts", &EchoLimits::parts, INT_MAX},
    {"max-files", &EchoLimits::files, INT_MAX},
    {"max-fields", &EchoLimits::fields, INT_MAX},
    {"max-field-size", &EchoLimits::field_size, INT_MAX},
    {"max-file-size", &EchoLimits::file_size, LONG_MAX},
    {"max-header-lines", &EchoLimits::header_lines, INT_MAX},
    {"max-header-bytes", &EchoLimits::header_bytes, INT_MAX},
};

}  // namespace

void add_limit_options(std::vector<command_option> &options)
{
    auto end = options.end();
    if (!options.empty() && options.back().name == nullptr) --end;
    // Gathered apart and inserted in one go, since each insert into options would invalidate end.
    std::vector<command_option> limits;
    for (const limit_option &option : kLimits) limits.push_back({option.name, true, 0});
    options.insert(end, limits.begin(), limits.end());
}

int read_limit_option(const char *command, const char *name, const char *value, EchoLimits &limits)
{
    for (const limit_option &option : kLimits) {
        if (std::strcmp(option.name, name) != 0) continue;
        // The lower bound is negative because 0 or below means no limit; -LONG_MAX still fits a
        // long.
        if (!parse_whole_number(value, -option.most, option.most, limits.*option.limit))
            return fail(command, "--%s wants a whole number, not '%s'", name, value);
        return 1;
    }
    return 0;
}
