// mod_tolva_echo: the JSON document of "tolva parse" from inside httpd, for
// trying the library on what httpd hands a module and for testing it.
//
//   LoadModule tolva_echo_module modules/mod_tolva_echo.so
//   <Location /echo>
//       SetHandler tolva-echo
//       TolvaPostMax 10485760
//   </Location>
//
// The directives are tolva serve's options under httpd's names (--post-max
// is TolvaPostMax, --max-parts TolvaMaxParts, --temp-dir TolvaTempDir), with
// the same meaning and defaults, in the server's configuration or a
// <Directory> or <Location>; an inner one overrides an outer one.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tolva_httpd.h"

#include "apr_strings.h"
#include "echo_module.h"
#include "http_protocol.h"
#include "options.h"

// echo_module.h names the library's request request_rec, which in this file
// is httpd's record: the same module by the name both files agree on.
int echo_module(tb_request_rec *r, tolva_response_body *out, void *data);

extern "C" module AP_MODULE_DECLARE_DATA tolva_echo_module;

namespace
{

// The directives' values of one directory; unset ones take the server
// defaults of tolva serve.
struct echo_config {
    long post_max;
    bool post_max_set;
    long limits[kRequestLimitCount];
    bool limit_set[kRequestLimitCount];
    const char *temp_dir;
};

// cmd_data of the directives: which value each sets.
constexpr long kPostMax = -1;
constexpr long kTempDir = -2;

void *create_config(apr_pool_t *p, char *)
{
    return apr_pcalloc(p, sizeof(echo_config));
}

void *merge_config(apr_pool_t *p, void *base_data, void *add_data)
{
    const auto &base = *static_cast<echo_config *>(base_data);
    const auto &add = *static_cast<echo_config *>(add_data);
    auto *merged = static_cast<echo_config *>(apr_pcalloc(p, sizeof(echo_config)));
    merged->post_max_set = add.post_max_set || base.post_max_set;
    merged->post_max = add.post_max_set ? add.post_max : base.post_max;
    for (size_t i = 0; i < kRequestLimitCount; ++i) {
        merged->limit_set[i] = add.limit_set[i] || base.limit_set[i];
        merged->limits[i] = add.limit_set[i] ? add.limits[i] : base.limits[i];
    }
    merged->temp_dir = add.temp_dir != nullptr ? add.temp_dir : base.temp_dir;
    return merged;
}

const char *set_value(cmd_parms *cmd, void *data, const char *value)
{
    auto &config = *static_cast<echo_config *>(data);
    const long which = reinterpret_cast<intptr_t>(cmd->info);
    if (which == kTempDir) {
        config.temp_dir = value;
        return nullptr;
    }
    long least = std::numeric_limits<int>::min(), most = std::numeric_limits<int>::max();
    if (which >= 0) least = kRequestLimits[which].least, most = kRequestLimits[which].most;
    long number = 0;
    if (!parse_whole_number(value, least, most, number))
        return apr_psprintf(cmd->pool, "%s wants a whole number, not '%s'", cmd->cmd->name, value);
    if (which == kPostMax) {
        config.post_max = number;
        config.post_max_set = true;
    } else {
        config.limits[which] = number;
        config.limit_set[which] = true;
    }
    return nullptr;
}

// "max-header-bytes" as "TolvaMaxHeaderBytes".
std::string directive_name(const char *option)
{
    std::string name = "Tolva";
    bool upper = true;
    for (const char *c = option; *c; ++c) {
        if (*c == '-') {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(*c - 'a' + 'A') : *c;
        upper = false;
    }
    return name;
}

struct directive_table {
    std::vector<std::string> names;
    std::vector<std::string> help;
    std::vector<command_rec> commands;

    directive_table()
    {
        add("post-max", kPostMax, "the largest body in bytes; 0 or below: no limit (default 67108864)");
        add("temp-dir", kTempDir, "the directory of the uploads' temporary files (default: the system's)");
        for (size_t i = 0; i < kRequestLimitCount; ++i) {
            const request_limit &limit = kRequestLimits[i];
            add(limit.option, static_cast<long>(i),
                "0 or below for none (default " + std::to_string(limit.server_default) + ")");
        }
        for (size_t i = 0; i < names.size(); ++i)
            commands[i].name = names[i].c_str(), commands[i].errmsg = help[i].c_str();
        commands.push_back(command_rec{});
    }

    void add(const char *option, long which, const std::string &text)
    {
        names.push_back(directive_name(option));
        help.push_back(text);
        command_rec command{};
        // Without designated initializers httpd's headers give every
        // directive function one type: TAKE1 calls it with one argument.
        command.func = reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(set_value));
        command.cmd_data = reinterpret_cast<void *>(static_cast<intptr_t>(which));
        command.req_override = RSRC_CONF | ACCESS_CONF;
        command.args_how = TAKE1;
        commands.push_back(command);
    }
};

// Made when httpd loads the module, before it reads the directives.
const directive_table kDirectives;

int echo_handler(request_rec *r)
{
    if (r->handler == nullptr || std::strcmp(r->handler, "tolva-echo") != 0) return DECLINED;
    const auto &config = *static_cast<echo_config *>(ap_get_module_config(r->per_dir_config, &tolva_echo_module));
    EchoModuleSettings settings;
    if (config.post_max_set) settings.echo.post_max = config.post_max;
    for (size_t i = 0; i < kRequestLimitCount; ++i)
        if (config.limit_set[i]) settings.echo.limits.values[i] = config.limits[i];
    settings.echo.temp_dir = config.temp_dir;
    // A chunked body beyond post_max would be refused anyway: it is not
    // taken in past it.
    tolva_httpd_settings httpd{settings.echo.post_max > 0 ? settings.echo.post_max : -1, config.temp_dir,
                               &tolva_echo_module};
    return tolva_httpd_answer(r, echo_module, &settings, &httpd);
}

void register_hooks(apr_pool_t *)
{
    ap_hook_handler(echo_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

module AP_MODULE_DECLARE_DATA tolva_echo_module = {
    STANDARD20_MODULE_STUFF,
    create_config,                // per-directory configuration
    merge_config,                 // and its merge
    nullptr,                      // per-server configuration
    nullptr,                      // and its merge
    kDirectives.commands.data(),  // the directives
    register_hooks,               // the handler
    AP_MODULE_FLAG_NONE,
};
