// A directory of a test's own for temporary files, so that a test can see
// exactly which files the library made and that none is left behind.
#ifndef TOLVA_TEMP_DIR_H
#define TOLVA_TEMP_DIR_H

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

struct TempDir {
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tolva-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    // Removes what a failing test left, then the directory.
    ~TempDir()
    {
        for (const auto &name : files()) unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The names in the directory, without "." and "..".
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }
    char *c_str() { return &path[0]; }

    std::string path;
};

#endif
