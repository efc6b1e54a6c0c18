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
int multipart_buffer_take(multipart_buffer *self, int bytes, char **chunk);

#endif
