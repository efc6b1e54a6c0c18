// The module that answers what the library makes of a request: the JSON
// document of echo_document.h, for the CGI echo program, "tolva fastcgi" and
// any other adapter of adapters/module.h.
#ifndef TOLVA_TOOLS_ECHO_MODULE_H
#define TOLVA_TOOLS_ECHO_MODULE_H

#include <atomic>
#include <initializer_list>

#include "echo_document.h"
#include "module.h"
#include "tolva/tolva_host.h"

struct EchoModuleSettings {
    EchoModuleSettings()
    {
        echo.post_max = kServerPostMax;
        echo.limits = server_limits();
        echo.hide_temp_dir = true;
    }
    EchoSettings echo;           // post_max, temp_dir, ...; a server's safe limits by default
    bool worker_header = false;  // answer "Tolva-Worker: PID" too, to tell workers apart
    // When set, the library's lines of each request go there as well as into
    // the document (a server's error log), and so do the request's later
    // lines, such as those of the body's rest.
    tolva_log_fn log = nullptr;
    void *log_data = nullptr;
};

// The module: status 200 for a parse that succeeded, else the parse's status
// (400, 403, 411, 413, 500; 500 for -1), with the document as the body in
// either case (its "status" field says why), "Content-Type:
// application/json", and the request's script name and path info in
// "Tolva-Script-Name" and "Tolva-Path-Info".  data is an EchoModuleSettings.
int echo_module(request_rec *r, tolva_response_body *out, void *data);

// From now on, each of signal_numbers that ends the process while a request
// is in current removes that request's temporary files first, since no pool
// cleanup runs then; then the signal ends the process as it would have.
// current must hold only requests whose chain is complete (echo_request
// stores them so), and be cleared before their pool goes.
void remove_uploads_on(std::atomic<TiberaRequest *> &current, std::initializer_list<int> signal_numbers);

// The document of result as a module's answer: r's pool takes result, the
// body is written as it is made (module.h), with "Content-Type:
// application/json"; returns the HTTP status of the parse.
int echo_answer(request_rec *r, tolva_response_body *out, EchoResult result);

#endif
