// Where "tolva parse --save-uploads DIR" puts the content of the uploads.
//
// The directory is opened once, and every file is made relative to that
// descriptor under a plain name (no '/', no leading dot), as a new file and
// never through a symbolic link.  So neither a client's file name nor a link
// or a rename in or of the directory's path can make the store write
// anywhere but in the directory it opened, or over a file already there.
#ifndef TOLVA_TOOLS_UPLOAD_STORE_H
#define TOLVA_TOOLS_UPLOAD_STORE_H

#include <string>

// The client's file name as a plain name: its last path component (old
// browsers send whole paths, Windows ones with '\'), every byte outside
// [A-Za-z0-9._-] replaced by '_', no leading dot, never empty, and at most
// 200 bytes so that a prefix still fits.
std::string safe_file_name(const char *client_name);

class UploadStore
{
public:
    // Opens directory; is_open() says whether it names one.
    explicit UploadStore(const char *directory);
    ~UploadStore();
    UploadStore(const UploadStore &) = delete;
    UploadStore &operator=(const UploadStore &) = delete;

    bool is_open() const { return dir_fd_ >= 0; }

    // Makes a new file for the upload at place position (1 for the first)
    // from its client's file name: "N-NAME", or "N-NAME-K.EXT" with K from 2
    // up when that name is taken.  Returns its descriptor (write-only, mode
    // 0600, close-on-exec) with its name in *name, or -1 with a one-line
    // message in *error.
    int create(int position, const char *client_name, std::string *name, std::string *error);

    // Removes the file that create named name; false (errno set) when it
    // cannot, or when name is not a plain name in the directory.
    bool remove(const std::string &name);

private:
    std::string directory_;  // as given, for messages
    int dir_fd_ = -1;
};

#endif
