// The module that answers the JSON document of a request.
#include "echo_module.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// The status a client gets for the parse's result.
int http_status(int parse_status)
{
    if (parse_status == 0) return 200;
    if (parse_status >= 400 && parse_status <= 599) return parse_status;
    return 500;
}

}  // namespace

int echo_module(request_rec *r, tolva_response_body *out, void *data)
{
    const auto &settings = *static_cast<const EchoModuleSettings *>(data);
    EchoResult result = echo_request(r, settings.echo);
    std::string body = result.document + "\n";
    char *copy = static_cast<char *>(tb_palloc(r->pool, body.size()));
    std::memcpy(copy, body.data(), body.size());
    out->data = copy;
    out->length = body.size();
    tb_table_add(r->headers_out, "Content-Type", "application/json");
    tb_table_add(r->headers_out, "Cache-Control", "no-store");
    // Where the server's path ended up, which the document leaves out: a
    // value with a control byte is dropped by the response head.
    tb_table_add(r->headers_out, "Tolva-Script-Name", TiberaRequest_script_name(result.req));
    if (r->path_info != nullptr) tb_table_add(r->headers_out, "Tolva-Path-Info", r->path_info);
    if (settings.worker_header)
        tb_table_add(r->headers_out, "Tolva-Worker", tb_psprintf(r->pool, "%ld", static_cast<long>(getpid())));
    return http_status(result.req->status);
}
