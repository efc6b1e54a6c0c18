// The libmicrohttpd server of bench/compare's loopback rows: a daemon with a
// thread per connection on 127.0.0.1 and a free port, whose POST handler
// feeds the body to libmicrohttpd's post processor as the daemon reads it,
// each file to a temporary file with its SHA-256, each field to a table,
// and answers the summary of bench/loopback_summary.h.  Runs until SIGINT
// or SIGTERM.
//
//   loopback_mhd_server [--temp-dir DIR] [--threads N]
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "loopback_summary.h"

namespace
{

// What the post processor buffers of a field's name and value at once; the
// same as bench/compare's in-memory row.
constexpr size_t kPostBuffer = 65536;
// The memory of one connection, its read buffer among it.  libmicrohttpd's
// default of 32 KiB makes reads of a few KiB; an upload server is given
// room for reads of about 128 KiB.
constexpr size_t kConnectionMemory = 256 * 1024;

struct Request {
    explicit Request(const std::string &temp_dir) : summary(temp_dir) {}
    ~Request()
    {
        if (post != nullptr) MHD_destroy_post_processor(post);
    }

    // The item the processor reports begins with a call at offset 0 (of no
    // data for an empty one); a call of no data further on may end it.
    void close_item()
    {
        if (!open) return;
        if (is_file)
            summary.file_end();
        else
            summary.field(key, value);
        open = false;
    }

    loopback::Summary summary;
    MHD_PostProcessor *post = nullptr;
    std::string key, value;
    bool open = false;
    bool is_file = false;
};

MHD_Result take_item(void *cls, MHD_ValueKind, const char *key, const char *filename, const char *, const char *,
                     const char *data, uint64_t offset, size_t size)
{
    auto *request = static_cast<Request *>(cls);
    if (offset == 0) {
        request->close_item();
        request->open = true;
        request->key = key != nullptr ? key : "";
        request->is_file = filename != nullptr;
        request->value.clear();
        if (request->is_file) request->summary.file_begin(request->key, filename);
    }
    if (!request->open || size == 0) return MHD_YES;
    if (!request->is_file) {
        request->value.append(data, size);
        return MHD_YES;
    }
    return request->summary.file_bytes(data, size) ? MHD_YES : MHD_NO;
}

MHD_Result answer(MHD_Connection *connection, unsigned status, const std::string &text)
{
    MHD_Response *response =
        MHD_create_response_from_buffer(text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result handle(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                  const char *upload_data, size_t *upload_data_size, void **con_cls)
{
    const auto &options = *static_cast<const loopback::Options *>(cls);
    auto *request = static_cast<Request *>(*con_cls);
    if (request == nullptr) {
        if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0 || std::strcmp(url, "/parse") != 0)
            return answer(connection, MHD_HTTP_NOT_FOUND, "{\"error\":\"POST /parse only\"}\n");
        request = new Request(options.temp_dir);
        *con_cls = request;
        // Null for a body of neither form encoding.
        request->post = MHD_create_post_processor(connection, kPostBuffer, take_item, request);
        return MHD_YES;
    }
    if (*upload_data_size > 0) {
        if (request->post == nullptr || MHD_post_process(request->post, upload_data, *upload_data_size) != MHD_YES)
            request->summary.fail();
        *upload_data_size = 0;
        return MHD_YES;
    }
    // The whole body is in.
    if (request->post == nullptr)
        return answer(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "{\"error\":\"not a form\"}\n");
    if (MHD_destroy_post_processor(request->post) != MHD_YES) request->summary.fail();
    request->post = nullptr;
    request->close_item();
    const bool ok = request->summary.ok();
    const std::string text = request->summary.finish();
    return answer(connection, ok ? MHD_HTTP_OK : MHD_HTTP_BAD_REQUEST, text);
}

void completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode)
{
    delete static_cast<Request *>(*con_cls);
    *con_cls = nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    loopback::Options options;
    if (!loopback::read_options(argc, argv, options)) return 2;
    sigset_t stop;
    loopback::block_stop_signals(&stop);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        handle, &options, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(options.threads), MHD_OPTION_NOTIFY_COMPLETED, completed,
        nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "loopback_mhd_server: the daemon did not start\n");
        return 1;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    loopback::say_listening("loopback_mhd_server", info != nullptr ? info->port : 0);
    loopback::wait_for_stop(&stop);
    MHD_stop_daemon(daemon);
    return 0;
}
