// The request record, url-encoded parameters, the parse and its lookups,
// multipart requests, upload records and expiry dates.
#include "tibera_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tibera_multipart_buffer.h"

// Every message names the line that logged it.
#define tolva_log(r, fmt, ...) \
    tb_log_rerror(__FILE__, __LINE__, TB_LOG_ERR | TB_LOG_NOERRNO, (r), "[libtolva] " fmt, ##__VA_ARGS__)

/* ---------------------------------------------------------------------------
 * Request record
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * URL-encoded parameters
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * Parse dispatch and parameter access
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * Multipart requests
 * ------------------------------------------------------------------------- */

int TiberaRequest_parse_multipart(TiberaRequest *req)
{
    tolva_log(req->r, "multipart bodies are not handled yet");
    return 501;
}


/* ---------------------------------------------------------------------------
 * Upload records and temporary files
 * ------------------------------------------------------------------------- */


/* ---------------------------------------------------------------------------
 * Expiry dates
 * ------------------------------------------------------------------------- */

