// The module that answers what the library makes of a request: the JSON
// document of echo_document.h, for the CGI echo program, "tolva fastcgi" and
// any other adapter of adapters/module.h.
#ifndef TOLVA_TOOLS_ECHO_MODULE_H
#define TOLVA_TOOLS_ECHO_MODULE_H

#include "echo_document.h"
#include "module.h"

struct EchoModuleSettings {
    EchoModuleSettings()
    {
        echo.post_max = kServerPostMax;
        echo.limits = server_limits();
        echo.hide_temp_dir = true;
    }
    EchoSettings echo;           // post_max, temp_dir, ...; a server's safe limits by default
    bool worker_header = false;  // answer "Tolva-Worker: PID" too, to tell workers apart
};

// The module: status 200 for a parse that succeeded, else the parse's status
// (400, 403, 411, 413, 500; 500 for -1), with the document as the body in
// either case (its "status" field says why), "Content-Type:
// application/json", and the request's script name and path info in
// "Tolva-Script-Name" and "Tolva-Path-Info".  data is an EchoModuleSettings.
int echo_module(request_rec *r, tolva_response_body *out, void *data);

// The document of result as a module's answer: r's pool takes result, the
// body is written as it is made (module.h), with "Content-Type:
// application/json"; returns the HTTP status of the parse.
int echo_answer(request_rec *r, tolva_response_body *out, EchoResult result);

#endif
