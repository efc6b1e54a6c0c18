// What every command that parses requests takes for the module's settings:
// --post-max, --temp-dir and a --max-* option for each limit of
// request_limits.h (tolva-echo.cgi: TOLVA_POST_MAX, TOLVA_TEMP_DIR and each
// limit's variable), read once here, with their help lines made from the
// table.
#ifndef TOLVA_TOOLS_REQUEST_OPTIONS_H
#define TOLVA_TOOLS_REQUEST_OPTIONS_H

#include <string>
#include <vector>

#include "echo_document.h"
#include "options.h"

// Appends the options to a command's table, before its closing entry.
void add_request_options(std::vector<command_option> &options);

// When name is one of the options, reads value into settings: 1, or the
// usage status after a one-line message; 0 when name is none of them.
int read_request_option(const char *command, const char *name, const char *value, EchoSettings &settings);

// The one check of a temporary directory given to a command: -1 when it is
// unset or a directory the command can write to, else the usage status after
// a one-line message.
int check_temp_dir(const char *command, const char *temp_dir);

// The same settings from the environment: false, after a line on stderr (a
// server's error log), when a variable is there but not a number in range.
bool read_request_environment(const char *program, EchoSettings &settings);

// The limits' lines of a command's help; with_defaults adds a line that
// gives the server defaults.
std::string limit_options_help(bool with_defaults);
// The limits' variables for tolva-echo.cgi's help.
std::string limit_environment_help();

#endif
