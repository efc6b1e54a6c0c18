// The subcommands' options: one scanner for every subcommand.
#include "options.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "command.h"

namespace
{

// One run of the scanner over a subcommand's arguments; at is the argument
// read next.
struct option_scan {
    const char *command;
    int argc;
    char **argv;
    const command_option *options;
    option_rules rules;
    const option_handler &handle;
    int at = 1;
};

// The option that "--NAME" names: the one of that whole name, or in the
// getopt style the only one whose name begins with NAME; nullptr when none
// does or, shortened, several do.
const command_option *find_long_option(const option_scan &scan, std::string_view name)
{
    const command_option *shortened = nullptr;
    int beginnings = 0;
    for (const command_option *o = scan.options; o->name != nullptr; ++o) {
        std::string_view full = o->name;
        if (full == name) return o;
        if (scan.rules.style == option_style::getopt && full.substr(0, name.size()) == name) {
            shortened = o;
            ++beginnings;
        }
    }
    return beginnings == 1 ? shortened : nullptr;
}

const command_option *find_short_option(const option_scan &scan, char letter)
{
    for (const command_option *o = scan.options; o->name != nullptr; ++o) {
        if (o->letter == letter) return o;
    }
    return nullptr;
}

// The value of an option from the next argument, whatever that holds.
bool take_next_argument(option_scan &scan, const char *&value)
{
    if (scan.at == scan.argc) return false;
    value = scan.argv[scan.at++];
    return true;
}

// argv[at] is "--NAME" or "--NAME=VALUE".
int take_long_option(option_scan &scan)
{
    const char *arg = scan.argv[scan.at++];
    const char *name = arg + 2;
    const char *equals = strchr(name, '=');
    size_t length = equals != nullptr ? static_cast<size_t>(equals - name) : strlen(name);
    const command_option *o = find_long_option(scan, std::string_view(name, length));
    if (o == nullptr) return fail(scan.command, "unknown option '%s' (see 'tolva %s --help')", arg, scan.command);
    const char *value = nullptr;
    if (o->takes_value) {
        if (equals != nullptr)
            value = equals + 1;
        else if (!take_next_argument(scan, value))
            return fail(scan.command, "option '--%s' needs a value", o->name);
    } else if (equals != nullptr) {
        return fail(scan.command, "option '--%s' takes no value", o->name);
    }
    return scan.handle(o->name, value);
}

// argv[at] is "-x", or a cluster of them; an option with a value takes the
// rest of the cluster, or else the next argument, as getopt does.
int take_short_options(option_scan &scan)
{
    const char *letters = scan.argv[scan.at++] + 1;
    for (; *letters != '\0'; ++letters) {
        const command_option *o = find_short_option(scan, *letters);
        if (o == nullptr)
            return fail(scan.command, "unknown option '-%c' (see 'tolva %s --help')", *letters, scan.command);
        if (!o->takes_value) {
            int rc = scan.handle(o->name, nullptr);
            if (rc >= 0) return rc;
            continue;
        }
        const char *value = letters + 1;
        if (*value == '\0' && !take_next_argument(scan, value))
            return fail(scan.command, "option '--%s' needs a value", o->name);
        return scan.handle(o->name, value);
    }
    return -1;
}

}  // namespace

int fail(const char *command, const char *fmt, ...)
{
    fprintf(stderr, "tolva %s: ", command);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fputc('\n', stderr);
    return kExitUsage;
}

int scan_options(const char *command, int argc, char **argv, const command_option *options, option_rules rules,
                 const option_handler &handle, std::vector<char *> &operands)
{
    option_scan scan{command, argc, argv, options, rules, handle};
    bool options_done = false;
    while (scan.at < argc) {
        const char *arg = argv[scan.at];
        int rc = -1;
        if (options_done) {
            operands.push_back(argv[scan.at++]);
        } else if (strcmp(arg, "--") == 0) {
            options_done = true;
            ++scan.at;
        } else if (strncmp(arg, "--", 2) == 0) {
            rc = take_long_option(scan);
        } else if (rules.style == option_style::getopt && arg[0] == '-' && arg[1] != '\0') {
            rc = take_short_options(scan);
        } else {
            // Standard input's "-" is an operand too.
            operands.push_back(argv[scan.at++]);
            options_done = rules.options_first;
        }
        if (rc >= 0) return rc;
    }
    return -1;
}
