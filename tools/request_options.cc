// The module's settings from the command line or the environment.
#include "request_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "command.h"

namespace
{

// TiberaRequest's post_max is an int.
constexpr long kPostMaxLeast = std::numeric_limits<int>::min();
// The parser works in long, so where long is 64 bits 2147483648 is read correctly and then refused
// by this bound, instead of turning negative when it is narrowed to int.
constexpr long kPostMaxMost = std::numeric_limits<int>::max();

// The column where an option's help text begins.
constexpr size_t kHelpColumn = 22;

// Appends words to text as lines that begin with indent and end before
// width columns; the first goes on text's own last line when it fits.
void wrap(std::string &text, const std::vector<std::string> &words, size_t indent, size_t width)
{
    // The length of text's last line: "ab\ncde" has 6 characters and its newline at 2, so the
    // column is 6 - 3 = 3.
    size_t column = text.size() - (text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    for (const std::string &word : words) {
        bool starts = column <= indent;
        // The 1 is the space before the word: at width 72 and column 65, a word of 6 still fits
        // and one of 7 moves to the next line. A word too long for any line is not split.
        if (!starts && column + 1 + word.size() > width) {
            text += '\n';
            column = 0;
            starts = true;
        }
        if (starts) {
            // Cannot wrap below zero: starts is true only when column is at most indent or was
            // just set to 0.
            text.append(indent - column, ' ');
            column = indent;
        } else {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
    }
    // Leaves the text at column 0, which a following wrap relies on to begin with its own indent.
    text += '\n';
}

// The words of text; a double space stays behind its word.
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
        // When at is itself a space, end equals at and no word is cut. In "a.  b" the second space
        // is added to "a.", and wrap's own space then restores the double one; leading spaces are
        // dropped.
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at)
            words.push_back(text.substr(at, end - at));
        else if (!words.empty())
            words.back() += ' ';
        at = end + 1;
    }
    return words;
}

// "--max-parts is 1000, --max-files 100 and --max-header-bytes 16384": the
// limits that have a server default, by option or by variable.
std::string defaults_sentence(bool by_variable)
{
    std::vector<std::string> items;
    for (const request_limit &limit : kRequestLimits) {
        if (limit.server_default == 0) continue;
        std::string item = by_variable ? limit.environment : std::string("--") + limit.option;
        // Only the first item carries the verb. items.empty() is evaluated before the push, so it
        // still sees the list without this item.
        items.push_back(item + (items.empty() ? " is " : " ") + std::to_string(limit.server_default));
    }
    std::string sentence;
    // The first item is tested before the last, so a single item gets no " and ".
    for (size_t i = 0; i < items.size(); ++i)
        sentence += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return sentence;
}

}  // namespace

void add_request_options(std::vector<command_option> &options)
{
    auto end = options.end();
    // Steps back over the closing entry so that it stays last. A table without one gets the rows
    // at its end and still has no stop for the scanner.
    if (!options.empty() && options.back().name == nullptr) --end;
    // Collected apart and inserted once, because growing options row by row would invalidate end.
    std::vector<command_option> added = {{"post-max", true, 0}, {"temp-dir", true, 0}};
    for (const request_limit &limit : kRequestLimits) added.push_back({limit.option, true, 0});
    options.insert(end, added.begin(), added.end());
}

// The scanner passes the table's full name even when the user shortened it, so exact comparison is
// enough. It also ensures that value is not null, as each of these options takes one.
int read_request_option(const char *command, const char *name, const char *value, EchoSettings &settings)
{
    if (std::strcmp(name, "post-max") == 0) {
        // A refused number leaves the setting as it was, here and for the limits below.
        if (!parse_whole_number(value, kPostMaxLeast, kPostMaxMost, settings.post_max))
            return fail(command, "--post-max wants a whole number of bytes, not '%s'", value);
        return 1;
    }
    if (std::strcmp(name, "temp-dir") == 0) {
        // Keeps the pointer, so the argument's text must outlive settings.
        settings.temp_dir = value;
        return 1;
    }
    for (size_t i = 0; i < kRequestLimitCount; ++i) {
        const request_limit &limit = kRequestLimits[i];
        if (std::strcmp(limit.option, name) != 0) continue;
        // values runs parallel to kRequestLimits, so one index serves both. The row's range is
        // that of the field's type, which lets its apply narrow the number without loss.
        if (!parse_whole_number(value, limit.least, limit.most, settings.limits.values[i]))
            return fail(command, "--%s wants a whole number, not '%s'", name, value);
        return 1;
    }
    return 0;
}

int check_temp_dir(const char *command, const char *temp_dir)
{
    if (temp_dir == nullptr) return -1;
    struct stat seen {
    };
    // Making a file in a directory takes both write and search permission. The type is tested as
    // well, because a plain file could pass access with the same bits.
    if (stat(temp_dir, &seen) != 0 || !S_ISDIR(seen.st_mode) || access(temp_dir, W_OK | X_OK) != 0)
        return fail(command, "--temp-dir wants a directory it can write to, not '%s'", temp_dir);
    return -1;
}

bool read_request_environment(const char *program, EchoSettings &settings)
{
    auto number = [program](const char *name, long least, long most, long &value) {
        const char *text = getenv(name);
        // An unset or empty variable counts as success and leaves the value alone, so the caller's
        // defaults stand.
        if (text == nullptr || *text == '\0') return true;
        if (parse_whole_number(text, least, most, value)) return true;
        fprintf(stderr, "%s: %s wants a whole number, not '%s'\n", program, name, text);
        return false;
    };
    // Stops at the first bad variable, so after false settings may be partly filled.
    if (!number("TOLVA_POST_MAX", kPostMaxLeast, kPostMaxMost, settings.post_max)) return false;
    for (size_t i = 0; i < kRequestLimitCount; ++i) {
        const request_limit &limit = kRequestLimits[i];
        if (!number(limit.environment, limit.least, limit.most, settings.limits.values[i])) return false;
    }
    const char *temp_dir = getenv("TOLVA_TEMP_DIR");
    // Points into the environment, so the variable must not be changed while settings is in use.
    if (temp_dir != nullptr && *temp_dir != '\0') settings.temp_dir = temp_dir;
    return true;
}

std::string limit_options_help(bool with_defaults)
{
    std::string help;
    std::vector<std::string> group;
    for (size_t i = 0; i < kRequestLimitCount; ++i) {
        group.push_back(std::string("--") + kRequestLimits[i].option + " N");
        // A group ends where the next row has a help text or the table ends. The first three rows
        // make one group: at i = 2 its size is 3, so first is 2 + 1 - 3 = 0. The table's first row
        // must therefore have a help text, as a null one cannot be appended.
        if (i + 1 < kRequestLimitCount && kRequestLimits[i + 1].help == nullptr) continue;
        // The rows of a group share the help line of its first.
        size_t first = i + 1 - group.size();
        help += "  ";
        for (size_t g = 0; g < group.size(); ++g) help += (g > 0 ? ", " : "") + group[g];
        help += '\n';
        help.append(kHelpColumn, ' ');
        help += kRequestLimits[first].help;
        help += '\n';
        group.clear();
    }
    help.append(kHelpColumn, ' ');
    help += "(each 0 or below: no limit, the default; a body over\n";
    help.append(kHelpColumn, ' ');
    help += "one gives 413 and a log line that names it)\n";
    if (with_defaults) wrap(help, words_of("Here " + defaults_sentence(false) + " unless given."), kHelpColumn, 72);
    return help;
}

std::string limit_environment_help()
{
    std::vector<std::string> words;
    // Name and " N" form one word, so wrap cannot break a line between them.
    for (size_t i = 0; i < kRequestLimitCount; ++i)
        words.push_back(std::string(kRequestLimits[i].environment) + " N" + (i + 1 < kRequestLimitCount ? "," : ""));
    std::string help;
    wrap(help, words, 2, 78);
    wrap(help,
         words_of("the module's limits (0 or below: none); a body over one gets 413.  " + defaults_sentence(true) +
                  " unless set."),
         21, 75);
    return help;
}
