// The module that answers the JSON document of a request.
#include "echo_module.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace
{

// What the document is made from once the module has returned: the echo's
// result, owned by r's pool.
struct held_result {
    EchoResult result;
};

void delete_result(void *data)
{
    delete static_cast<held_result *>(data);
}

bool to_writer(void *data, const char *bytes, size_t length)
{
    return tolva_body_write(static_cast<tolva_body_writer *>(data), bytes, length) != 0;
}

// The body: the document and its newline, written as it is made.
int make_document(void *data, tolva_body_writer *writer)
{
    const auto &held = *static_cast<const held_result *>(data);
    JsonWriter json(to_writer, writer);
    write_echo_document(json, held.result);
    json.raw("\n");
    return json.finish() ? 0 : -1;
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

int echo_answer(request_rec *r, tolva_response_body *out, EchoResult result)
{
    auto owned = std::make_unique<held_result>(held_result{std::move(result)});
    tb_register_cleanup(r->pool, owned.get(), delete_result, tb_null_cleanup);
    held_result *held = owned.release();
    out->make = make_document;
    out->make_data = held;
    tb_table_add(r->headers_out, "Content-Type", "application/json");
    tb_table_add(r->headers_out, "Cache-Control", "no-store");
    return echo_http_status(held->result.req->status);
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
    TiberaRequest *req = result.req;
    int status = echo_answer(r, out, std::move(result));
    // Where the server's path ended up, which the document leaves out: a
    // value with a control byte is dropped by the response head.
    tb_table_add(r->headers_out, "Tolva-Script-Name", TiberaRequest_script_name(req));
    if (r->path_info != nullptr) tb_table_add(r->headers_out, "Tolva-Path-Info", r->path_info);
    if (settings.worker_header)
        tb_table_add(r->headers_out, "Tolva-Worker", tb_psprintf(r->pool, "%ld", static_cast<long>(getpid())));
    return status;
}
