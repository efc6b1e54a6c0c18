// The buffered reader of multipart/form-data bodies.
#include "tibera_multipart_buffer.h"
