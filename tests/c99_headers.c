/* Every public header, compiled as C99 with warnings as errors. */
#include "host/tb_host.h"
#include "adapters/http_message.h"
#include "host/tolva_host.h"
#include "lib/tibera_cookie.h"
#include "lib/tibera_multipart_buffer.h"
#include "lib/tibera_request.h"

int tolva_c99_headers_compile(void);
int tolva_c99_headers_compile(void) { return (int)sizeof(TiberaRequest) + (int)sizeof(multipart_buffer); }
