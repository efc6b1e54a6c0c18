// Writing all of a buffer to a descriptor (private, not installed).
#ifndef TOLVA_WRITE_H
#define TOLVA_WRITE_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tolva
{

// Writes length bytes of data to fd, past short writes and signals; false
// when a write fails (errno says why) or writes nothing.
inline bool write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tolva

#endif
