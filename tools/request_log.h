// The library's log lines of one request, taken while the module works on
// it, for the module to show them.
#ifndef TOLVA_TOOLS_REQUEST_LOG_H
#define TOLVA_TOOLS_REQUEST_LOG_H

#include <string>
#include <vector>

#include "tolva/tolva_host.h"

// Points r's log at lines for as long as it lives, and back where it went
// before when it ends: a line logged after that (a pool cleanup's, when a
// temporary file cannot be removed) reaches the server's own log, never the
// frame this object lived in.  With hide_dir (a server, whose lines a client
// sees), the temporary directory's path in a line is shown as "<temp-dir>".
class RequestLogCapture
{
public:
    RequestLogCapture(request_rec *r, std::vector<std::string> &lines, const char *temp_dir, bool hide_dir);
    ~RequestLogCapture();
    RequestLogCapture(const RequestLogCapture &) = delete;
    RequestLogCapture &operator=(const RequestLogCapture &) = delete;

private:
    static void take(void *data, const char *file, int line, int level, const char *message);

    request_rec *r_;
    std::vector<std::string> &lines_;
    std::string hidden_;  // the directory to hide, or empty
    tolva_log_fn before_fn_ = nullptr;
    void *before_data_ = nullptr;
    FILE *before_fp_ = nullptr;
};

#endif
