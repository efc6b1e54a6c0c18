// The request record, url-encoded parameters, the parse and its lookups,
// multipart requests, upload records and expiry dates.
#include "tibera_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tibera_multipart_buffer.h"
#include "tolva_log.h"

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

