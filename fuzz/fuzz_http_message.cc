// A raw HTTP message through the adapter and the whole parse.  The first
// byte picks a script name and post_max; the rest is the message, served
// from a memory file as a request file would be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_support.h"
#include "http_message.h"
#include "tolva/tibera_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const char *script_name = data[0] & 1 ? "/cgi/app" : nullptr;
    int post_max = data[0] & 2 ? data[0] >> 2 : -1;
    ++data;
    --size;
    int fd = memfd_create("message", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    pool *p = tolva_pool_create();
    const char *error = nullptr;
    if (request_rec *r = tolva_http_message_read(p, fd, script_name, &error)) {
        tolva_request_log_to(r, fuzz::quiet, nullptr);
        TiberaRequest *req = TiberaRequest_new(r);
        req->post_max = post_max;
        TiberaRequest_params_as_string(req, nullptr);
        TiberaRequest_script_path(req);
    } else if (error == nullptr) {
        __builtin_trap();  // a refusal always says why
    }
    tolva_pool_destroy(p);
    close(fd);
    return 0;
}
