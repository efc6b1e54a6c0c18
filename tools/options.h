// The one reader of the tolva subcommands' options.  Each subcommand lists
// its options in a table and says how its arguments divide into options and
// operands; the messages for a wrong option are the same everywhere.
#ifndef TOLVA_TOOLS_OPTIONS_H
#define TOLVA_TOOLS_OPTIONS_H

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <vector>

// One option: "--name", "--name=VALUE" or "--name VALUE".
struct command_option {
    const char *name;  // without its "--"; nullptr ends a table
    bool takes_value;
    char letter;  // its short form "-x", or 0
};

enum class option_style {
    // As getopt_long reads them: short options, also in clusters ("-hx"),
    // and a long name may be shortened to any beginning that no other
    // option's name shares ("--post" for "--post-max").
    getopt,
    // Only "--name" is an option, by its whole name, so that operands such
    // as "-name" or "-1d" may begin with '-'.
    long_only,
};

struct option_rules {
    option_style style;
    bool options_first;  // options end at the first operand; else they may come between operands
};

// Called for each option in the order given, with its value (nullptr for an
// option that takes none): -1 to go on, or an exit status that ends the scan.
using option_handler = std::function<int(const char *name, const char *value)>;

// Reads argv[1..argc) (argv[0] is the subcommand's name): options go to
// handle, the rest to operands in their order; "--" ends the options.
// Returns -1 when every argument was read, else handle's status or, after a
// one-line message, the usage status.
int scan_options(const char *command, int argc, char **argv, const command_option *options, option_rules rules,
                 const option_handler &handle, std::vector<char *> &operands);

// Reads the whole of text as a whole number in [low, high]; false for
// anything else (a sign, digits and nothing more).
inline bool parse_whole_number(const char *text, long low, long high, long &value)
{
    errno = 0;
    char *end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

#endif
