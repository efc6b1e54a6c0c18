// Pool files: descriptors and streams that a pool cleanup closes unless they
// were closed before.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "host_internal.h"

namespace
{

void *fd_key(int fd)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(fd));
}

void close_fd(void *data)
{
    ::close(static_cast<int>(reinterpret_cast<intptr_t>(data)));
}

void close_stream(void *data)
{
    std::fclose(static_cast<FILE *>(data));
}

}  // namespace

extern "C" {

int tb_popenf(pool *p, const char *name, int flags, int mode)
{
    int fd = ::open(name, flags | O_CLOEXEC, mode);
    if (fd >= 0) tb_register_cleanup(p, fd_key(fd), close_fd, tb_null_cleanup);
    return fd;
}

int tb_pclosef(pool *p, int fd)
{
    tb_kill_cleanup(p, fd_key(fd), close_fd);
    return ::close(fd) == 0 ? 0 : -1;
}

FILE *tb_pfdopen(pool *p, int fd, const char *mode)
{
    FILE *fp = ::fdopen(fd, mode);
    if (!fp) return nullptr;
    // The stream owns the descriptor now; closing both would close it twice.
    tb_kill_cleanup(p, fd_key(fd), close_fd);
    tb_register_cleanup(p, fp, close_stream, tb_null_cleanup);
    return fp;
}

int tb_pfclose(pool *p, FILE *fp)
{
    if (!fp) return -1;
    tb_kill_cleanup(p, fp, close_stream);
    return std::fclose(fp) == 0 ? 0 : -1;
}

}  // extern "C"
