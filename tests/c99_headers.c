/* Every public header, compiled as C99 with warnings as errors. */
#include "http_message.h"
#include "tolva/tb_host.h"
#include "tolva/tibera_cookie.h"
#include "tolva/tibera_multipart_buffer.h"
#include "tolva/tibera_request.h"
#include "tolva/tolva_host.h"
#include "tolva/tolva_version.h"

int tolva_c99_headers_compile(void);
int tolva_c99_headers_compile(void)
{
    return (int)sizeof(TiberaRequest) + (int)sizeof(multipart_buffer);
}
