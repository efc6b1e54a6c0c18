// Every public header, compiled as C++17 with -pedantic-errors: a C++ module
// includes them as they are.
#include "http_message.h"
#include "tolva/tb_host.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_multipart_buffer.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"
#include "tolva/tolva_version.h"

int tolva_cxx_headers_compile();
int tolva_cxx_headers_compile()
{
    request_rec r{};
    array_header a{};
    return static_cast<int>(sizeof(TiberaRequest) + sizeof(multipart_buffer)) + (r.pool == a.pool);
}
