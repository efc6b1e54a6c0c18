// The --max-* options of the commands that parse requests, each setting one
// of the module's limits of TiberaRequest.
#ifndef TOLVA_TOOLS_LIMIT_OPTIONS_H
#define TOLVA_TOOLS_LIMIT_OPTIONS_H

#include <vector>

#include "echo_document.h"
#include "options.h"

// Appends the options to a command's table, before its closing entry.
void add_limit_options(std::vector<command_option> &options);

// When name is one of the options, reads value into limits: 1, or the usage
// status after a one-line message; 0 when name is none of them.
int read_limit_option(const char *command, const char *name, const char *value, EchoLimits &limits);

// The options' lines for a command's help text, a literal to join to it.
#define TOLVA_LIMIT_OPTIONS_HELP                                                    \
    "  --max-parts N, --max-files N, --max-fields N\n"                              \
    "                      the most parts, file parts and plain fields of a body\n" \
    "  --max-field-size N, --max-file-size N\n"                                     \
    "                      the most bytes of one field's value and of one file\n"   \
    "  --max-header-lines N, --max-header-bytes N\n"                                \
    "                      the most lines and bytes of one part's header block\n"   \
    "                      (each 0 or below: no limit, the default; a body over\n"  \
    "                      one gives 413 and a log line that names it)\n"

#endif
