// What the CGI and FastCGI adapters share once they have a request's
// variables and a channel to the front server: the request, the module's
// run, the rest of the body taken off the channel, the response written.
// The contract is in README.md beside this file.  Internal to the adapters.
#ifndef TOLVA_CGI_EXCHANGE_H
#define TOLVA_CGI_EXCHANGE_H

#include <cstddef>

#include "module.h"
#include "tolva/tolva_host.h"

namespace tolva_adapter
{

// What a channel's read gives besides a count of bytes.
constexpr long kReadFailed = -1;
constexpr long kReadTimedOut = -2;

// The seconds a body read waits for the client when the caller sets none:
// the host's own default.
constexpr int kDefaultTimeoutSeconds = 300;

// One request's body from the front server, and its response back.
class cgi_channel
{
public:
    virtual ~cgi_channel() = default;
    // Reads up to n bytes, waiting at most timeout_ms (-1: no limit) for the
    // first: the count, 0 at the end, kReadFailed or kReadTimedOut.
    virtual long read(char *buf, long n, int timeout_ms) = 0;
    // Writes all of data; false when it cannot.
    virtual bool write(const char *data, size_t length) = 0;
};

struct exchange_settings {
    int timeout_seconds = 0;     // 0: kDefaultTimeoutSeconds; below 0: none
    tolva_log_fn log = nullptr;  // nullptr: the host's default, standard error
    void *log_data = nullptr;
};

// Answers the one request of variables (environ's form) whose body comes
// through channel: one pool, the request made from the variables, the module
// run on it (408 for its 400 when the body's deadline passed), the unread
// rest of the body read off the channel by the adapter's own count, the
// pool destroyed and then the response head and body written.  Variables
// that are not a CGI request get a 500 answer without the module.  Returns
// the status sent, or -1 when the response could not be written.
int answer_request(char *const *variables, cgi_channel &channel, tolva_module module, void *data,
                   const exchange_settings &settings);

}  // namespace tolva_adapter

#endif
