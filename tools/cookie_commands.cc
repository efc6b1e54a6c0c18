// tolva cookie and tolva expires: a Set-Cookie value and an expiry date, each
// printed on a line of its own.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "options.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"

namespace
{

// A request of its own for a command that needs no raw request.
struct made_request {
    pool *p = tolva_pool_create();
    std::vector<std::string> log;
    request_rec *r = nullptr;

    made_request(const char *target, const char *path_info)
    {
        r = tolva_request_new(p, "GET", target, path_info);
        tolva_request_log_to(
            r,
            [](void *data, const char *, int, int, const char *message) {
                static_cast<made_request *>(data)->log.emplace_back(message);
            },
            this);
    }
    made_request(const made_request &) = delete;
    made_request &operator=(const made_request &) = delete;
    ~made_request() { tolva_pool_destroy(p); }
};

// Writes text and a newline; a failed write is the usage status.
int print_line(const char *command, const char *text)
{
    if (fputs(text, stdout) == EOF || fputc('\n', stdout) == EOF || fflush(stdout) != 0)
        return fail(command, "cannot write the output: %s", strerror(errno));
    return kExitOk;
}

}  // namespace

const char kCookieHelp[] =
    "usage: tolva cookie [--uri PATH] [--path-info P] KEY VALUE ...\n"
    "\n"
    "Builds a cookie from KEY VALUE pairs, as a module would with\n"
    "TiberaCookie_new, bakes it, and prints the Set-Cookie value that\n"
    "TiberaCookie_bake adds (what follows 'Set-Cookie: '), or an empty line for\n"
    "a cookie without a name.  The keys are those of TiberaCookie_attr: -name,\n"
    "-value (once per value), -domain, -path, -expires ('+1d', 'now' or a date\n"
    "text), -secure, -httponly and -partitioned (on, off, 0), -samesite (Strict,\n"
    "Lax or None) and -max-age (seconds).  A cookie with SameSite=None or\n"
    "Partitioned is sent secure, with a line on stderr when it was not.\n"
    "\n"
    "  --uri PATH       the request target (default '/'); the default path of\n"
    "                   the cookie is the directory of its script\n"
    "  --path-info P    the trailing part of the path that does not name the script\n"
    "\n"
    "Options come before the pairs.  Example:\n"
    "  tolva cookie -name id -value 1 -expires +1d -secure on\n"
    "  tolva cookie -name sid -value x -httponly on -samesite Lax -max-age 3600\n"
    "\n"
    "Exit status: 0, 1 when the library skipped a key that selects nothing or\n"
    "a value it does not take (its log line goes to stderr), 2 for a usage error.\n";

int cmd_cookie(int argc, char **argv)
{
    constexpr const char *kCommand = "cookie";
    static const command_option kOptions[] = {
        {"uri", true, 0}, {"path-info", true, 0}, {"help", false, 0}, {nullptr, false, 0}};
    const char *uri = "/";
    const char *path_info = nullptr;
    bool help = false;
    auto handle = [&](const char *name, const char *value) -> int {
        if (strcmp(name, "uri") == 0) uri = value;
        if (strcmp(name, "path-info") == 0) path_info = value;
        if (strcmp(name, "help") == 0) help = true;
        return -1;
    };
    // The keys begin with '-' ("-name"), which getopt would take for options,
    // so only "--" arguments are options, and only before the pairs.
    constexpr option_rules kRules{option_style::long_only, true};
    std::vector<char *> pairs;
    int rc = scan_options(kCommand, argc, argv, kOptions, kRules, handle, pairs);
    if (rc >= 0) return rc;
    if (help) {
        fputs(kCookieHelp, stdout);
        return kExitOk;
    }
    if (pairs.size() % 2 != 0) return fail(kCommand, "key '%s' has no value", pairs.back());

    made_request made(uri, path_info);
    // TiberaCookie_new takes its pairs as arguments, so for pairs known only
    // at run time it makes the cookie and each pair goes through the same
    // accessor that it calls for its own.
    TiberaCookie *cookie = TiberaCookie_new(made.r, static_cast<char *>(nullptr));
    for (size_t at = 0; at < pairs.size(); at += 2) TiberaCookie_attr(cookie, pairs[at], pairs[at + 1]);
    const bool skipped = !made.log.empty();
    // What a module sends is what the bake adds, its mends included.
    TiberaCookie_bake(cookie);
    for (const std::string &line : made.log) fprintf(stderr, "tolva %s: %s\n", kCommand, line.c_str());
    const char *value = tb_table_get(made.r->err_headers_out, "Set-Cookie");
    rc = print_line(kCommand, value ? value : "");
    if (rc != kExitOk) return rc;
    return skipped ? kExitFailed : kExitOk;
}

const char kExpiresHelp[] =
    "usage: tolva expires EXPR [--cookie]\n"
    "\n"
    "Prints the date of the expiry expression EXPR as TiberaUtil_expires gives\n"
    "it: 'now', or '+' or '-', a count and a unit (s, m, h, d, M for 30 days,\n"
    "y for 365 days), such as '+1d' or '-3h'.  Text that is no expression is\n"
    "printed as it is.\n"
    "\n"
    "  --cookie   the cookie form ('Mon, 10-Sep-2001 01:46:40 GMT') in place of\n"
    "             the HTTP form ('Mon, 10 Sep 2001 01:46:40 GMT')\n"
    "\n"
    "Write '--' before an EXPR that begins with '--'.\n"
    "Exit status: 0, or 2 for a usage error.\n";

int cmd_expires(int argc, char **argv)
{
    constexpr const char *kCommand = "expires";
    static const command_option kOptions[] = {{"cookie", false, 0}, {"help", false, 0}, {nullptr, false, 0}};
    bool cookie_form = false;
    bool help = false;
    auto handle = [&](const char *name, const char *) -> int {
        if (strcmp(name, "cookie") == 0) cookie_form = true;
        if (strcmp(name, "help") == 0) help = true;
        return -1;
    };
    // An EXPR may begin with '-' ("-1d"), so only "--" arguments are options,
    // before or after it.
    constexpr option_rules kRules{option_style::long_only, false};
    std::vector<char *> operands;
    int rc = scan_options(kCommand, argc, argv, kOptions, kRules, handle, operands);
    if (rc >= 0) return rc;
    if (help) {
        fputs(kExpiresHelp, stdout);
        return kExitOk;
    }
    if (operands.empty()) return fail(kCommand, "no EXPR given (such as +1d)");
    if (operands.size() > 1) return fail(kCommand, "one EXPR only, got '%s' as well", operands[1]);

    made_request made("/", nullptr);
    return print_line(kCommand, TiberaUtil_expires(made.p, operands[0], cookie_form ? 2 : 1));
}
