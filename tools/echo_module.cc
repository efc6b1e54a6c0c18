// The module that answers the JSON document of a request.
#include "echo_module.h"

#include <signal.h>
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

// The request for the handler below.
std::atomic<TiberaRequest *> *removed_on_signal = nullptr;

// unlink, signal and raise are safe in a signal handler.
extern "C" void remove_uploads_and_end(int signal_number)
{
    if (TiberaRequest *req = removed_on_signal != nullptr ? removed_on_signal->load() : nullptr) {
        for (TiberaUpload *u = req->upload; u != nullptr; u = u->next)
            if (u->tempname != nullptr) unlink(u->tempname);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

}  // namespace

void remove_uploads_on(std::atomic<TiberaRequest *> &current, std::initializer_list<int> signal_numbers)
{
    removed_on_signal = &current;
    struct sigaction action {
    };
    action.sa_handler = remove_uploads_and_end;
    sigemptyset(&action.sa_mask);
    for (int signal_number : signal_numbers) sigaction(signal_number, &action, nullptr);
}

int echo_module(request_rec *r, tolva_response_body *out, void *data)
{
    const auto &settings = *static_cast<const EchoModuleSettings *>(data);
    EchoResult result = echo_request(r, settings.echo);
    if (settings.log != nullptr) {
        for (const std::string &line : result.log)
            settings.log(settings.log_data, nullptr, 0, TB_LOG_ERR | TB_LOG_NOERRNO, line.c_str());
        tolva_request_log_to(r, settings.log, settings.log_data);
    }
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
