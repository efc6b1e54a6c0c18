// httpd_headers.c as C++17, with the library's headers first: the macro
// then keeps their short names out of httpd's way.
#define TOLVA_PREFIXED_HOST_TYPES 1
#include "tolva/tb_host.h"
#include "tolva/tibera_request.h"

#include <cstring>

#include "httpd_headers.c"
