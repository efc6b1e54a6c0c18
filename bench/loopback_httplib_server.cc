// The cpp-httplib server of bench/compare's loopback rows: httplib::Server
// on 127.0.0.1 and a free port, whose POST handler takes the body through
// its content reader as the server reads it -- a multipart body part by
// part, each file to a temporary file with its SHA-256, each field to a
// table -- and answers the summary of bench/loopback_summary.h.  Runs until
// SIGINT or SIGTERM.
//
//   loopback_httplib_server [--temp-dir DIR] [--threads N]
#include <httplib.h>

#include <string>
#include <thread>

#include "loopback_summary.h"

namespace
{

void parse(const httplib::Request &request, httplib::Response &response, const httplib::ContentReader &read,
           const std::string &temp_dir)
{
    loopback::Summary summary(temp_dir);
    bool read_whole = false;
    if (request.is_multipart_form_data()) {
        std::string name, value;
        bool open = false, is_file = false;
        auto close = [&] {
            if (!open) return;
            if (is_file)
                summary.file_end();
            else
                summary.field(name, value);
            open = false;
        };
        read_whole = read(
            [&](const httplib::MultipartFormData &part) {
                close();
                open = true;
                name = part.name;
                is_file = !part.filename.empty();
                value.clear();
                if (is_file) summary.file_begin(part.name, part.filename);
                return true;
            },
            [&](const char *data, size_t n) {
                if (is_file) return summary.file_bytes(data, n);
                value.append(data, n);
                return true;
            });
        close();
    } else {
        // Without a content reader the server answers 413 to a url-encoded
        // body over 8 KiB (a limit fixed when Debian built the library); with
        // one, the body is taken whole and split by the same function the
        // server's own request.params come from.
        std::string body;
        read_whole = read([&](const char *data, size_t n) {
            body.append(data, n);
            return true;
        });
        httplib::Params params;
        httplib::detail::parse_query_text(body, params);
        summary.take_fields(std::move(params));
    }
    if (!read_whole) summary.fail();
    response.status = summary.ok() ? 200 : 400;
    response.set_content(summary.finish(), "application/json");
}

}  // namespace

int main(int argc, char **argv)
{
    loopback::Options options;
    if (!loopback::read_options(argc, argv, options)) return 2;
    sigset_t stop;
    loopback::block_stop_signals(&stop);

    httplib::Server server;
    const int threads = options.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    server.Post("/parse",
                [&options](const httplib::Request &request, httplib::Response &response,
                           const httplib::ContentReader &read) { parse(request, response, read, options.temp_dir); });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "loopback_httplib_server: could not listen on 127.0.0.1\n");
        return 1;
    }
    std::thread serving([&server] { server.listen_after_bind(); });
    loopback::say_listening("loopback_httplib_server", port);
    loopback::wait_for_stop(&stop);
    server.stop();
    serving.join();
    return 0;
}
