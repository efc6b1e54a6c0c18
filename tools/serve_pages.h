// The HTML pages of "tolva serve": the form, the results of a parse, the
// page of a cookie just set, and short pages for a refused request.  Plain
// HTML and CSS with nothing loaded from elsewhere; every byte a client sent
// is escaped (html_text), bytes that are not UTF-8 and control bytes shown
// as \xNN, and no more than a few KiB of each value is shown (shown_text).
#ifndef TOLVA_TOOLS_SERVE_PAGES_H
#define TOLVA_TOOLS_SERVE_PAGES_H

#include <string>
#include <string_view>
#include <vector>

#include "echo_document.h"
#include "tolva/tb_host.h"

// What the pages say of the server itself.
struct ServePageContext {
    std::string base_url;  // "http://127.0.0.1:8080": the examples' address for a request without Host
    long post_max = 0;     // the largest body taken, in bytes; 0 or below: none
};

// bytes as HTML text, safe inside an element and inside a quoted attribute.
std::string html_text(std::string_view bytes);

// The most HTML that a page gives one value or name of the client's, and the
// most rows of one table: what is over them is counted, not shown, so that
// a page stays within a few KiB for each part of the request however long
// its values are.
constexpr size_t kShownHtml = 4096;
constexpr size_t kShownRows = 1000;

// bytes as html_text, up to kShownHtml bytes of it; a longer value ends in
// "… N more bytes" and the SHA-256 of all of it.
std::string shown_text(std::string_view bytes);

// GET /: the form, and the cookie panel with the cookies that r brought.
std::string form_page(request_rec *r, const ServePageContext &context);

// What the library made of r, from its echo result; http_status is the
// status of the answer (the parse's, 408 for a body that stopped coming).
std::string results_page(request_rec *r, const EchoResult &result, int http_status, const ServePageContext &context);

// The answer to /cookie: the Set-Cookie value sent (NULL: none could be
// made, error says why), the library's log lines, and the cookies r brought.
std::string cookie_page(request_rec *r, const char *set_cookie, const std::string &error,
                        const std::vector<std::string> &log);

// A short page for a refused or unknown request.
std::string status_page(int status, const std::string &message);

#endif
