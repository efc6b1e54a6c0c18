// What the multipart reader offers the parse besides its public operations
// (private, not installed).
#ifndef TOLVA_MULTIPART_H
#define TOLVA_MULTIPART_H

#include "tolva/tibera_multipart_buffer.h"

// The next chunk of content as multipart_buffer_read(self, buf, bytes) would
// copy it, left where it lies in the storage: its length, and in *chunk where
// it begins when the length is above 0.  The reader moves past it; the chunk
// stays valid until the next read, and the byte behind it may be set to NUL
// for a while if it is set back before then.
// Invariant: a chunk never holds the line break before a delimiter line or
// the close delimiter, nor any byte behind it.
int multipart_buffer_take(multipart_buffer *self, int bytes, char **chunk);

// The next content, as multipart_buffer_read's chunks would give it, put in
// dest (room bytes): its length, 0 at the end of the content.  When nothing
// is buffered, the host's bytes are read straight into dest, and only those
// that begin a possible delimiter go to the storage: a file's content is
// copied once on its way to the file.
// Invariant: the bytes put in dest, call after call, are the content whole
// and no byte more, whatever room is.
int multipart_buffer_read_direct(multipart_buffer *self, char *dest, int room);

// Whether the content read last ended before a delimiter line or the close
// delimiter, so that it arrived whole: 1 or 0.
int multipart_buffer_content_whole(const multipart_buffer *self);

// Drops the unread bytes and reads the rest of the body into the storage,
// dropping it too, so that the host has nothing of this body left: the value
// of close_seen.  A failed read sets read_error.
// Invariant: afterwards nothing is buffered, and the host was asked until it
// reported the end of the body or a failure.
int multipart_buffer_drain(multipart_buffer *self);

// multipart_buffer_headers with each header line handed to add(data, name,
// value) instead of a new table, while the line lies in the storage: 1, or 0
// when no delimiter line is left.
// Invariant: on 1, headers_ended, bad_header, long_header and limit_hit
// describe this block, and content_state is MULTIPART_CONTENT_START exactly
// when the block ended with its empty line.
int multipart_buffer_header_lines(multipart_buffer *self, void (*add)(void *data, const char *name, const char *value),
                                  void *data);

// multipart_buffer_read_body into a block that begins with prefix and its NUL,
// right before the value it returns.
char *multipart_buffer_read_value(multipart_buffer *self, const char *prefix);

#endif
