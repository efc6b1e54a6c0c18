/*
 * Preloaded into a program under test: remove() of a path below the
 * directory named by TOLVA_FAIL_REMOVE_IN fails with EIO, as a disk with
 * errors fails it.  The file goes all the same, so that no test leaves one.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int remove(const char *path)
{
    const char *dir = getenv("TOLVA_FAIL_REMOVE_IN");
    int in_dir = dir != NULL && *dir != '\0' && strncmp(path, dir, strlen(dir)) == 0;
    int result = unlink(path);
    if (result != 0 && errno == EISDIR) result = rmdir(path);
    if (!in_dir) return result;
    errno = EIO;
    return -1;
}
