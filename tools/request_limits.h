// The module's limits on a body (TiberaRequest's max_* fields), one row
// each: the --max-* options of tolva parse, serve and fastcgi, the
// environment of tolva-echo.cgi, their help lines and the settings of the
// parse all read this table.
#ifndef TOLVA_TOOLS_REQUEST_LIMITS_H
#define TOLVA_TOOLS_REQUEST_LIMITS_H

#include <cstddef>
#include <iterator>
#include <limits>

#include "tolva/tibera_request.h"

struct request_limit {
    const char *option;                             // without its "--"
    const char *environment;                        // tolva-echo.cgi's variable
    void (*apply)(TiberaRequest *req, long value);  // sets the field
    long least;                                     // the range of the field's type
    long most;
    long server_default;  // what a server that answers anyone takes unless told otherwise; 0: none
    const char *help;     // the help line of the options from this row to the next row with one
};

// A row for TiberaRequest's field: its setter and its type's range.
#define TOLVA_REQUEST_LIMIT(field, option, environment, server_default, help)                              \
    {                                                                                                      \
        option, environment,                                                                               \
            [](TiberaRequest *req, long value) { req->field = static_cast<decltype(req->field)>(value); }, \
            std::numeric_limits<decltype(TiberaRequest::field)>::min(),                                    \
            std::numeric_limits<decltype(TiberaRequest::field)>::max(), server_default, help               \
    }

// A server's defaults: 1000 parts and fields, 100 files (each holds a
// descriptor while the request runs), 1 MiB in one field (held in memory
// whole, where a file's content goes to disk) and 16 KiB of headers in a
// part.
inline constexpr request_limit kRequestLimits[] = {
    TOLVA_REQUEST_LIMIT(max_parts, "max-parts", "TOLVA_MAX_PARTS", 1000,
                        "the most parts, file parts and plain fields of a body"),
    TOLVA_REQUEST_LIMIT(max_files, "max-files", "TOLVA_MAX_FILES", 100, nullptr),
    TOLVA_REQUEST_LIMIT(max_fields, "max-fields", "TOLVA_MAX_FIELDS", 1000, nullptr),
    TOLVA_REQUEST_LIMIT(max_field_size, "max-field-size", "TOLVA_MAX_FIELD_SIZE", 1024 * 1024,
                        "the most bytes of one field's value and of one file"),
    TOLVA_REQUEST_LIMIT(max_file_size, "max-file-size", "TOLVA_MAX_FILE_SIZE", 0, nullptr),
    TOLVA_REQUEST_LIMIT(max_header_lines, "max-header-lines", "TOLVA_MAX_HEADER_LINES", 0,
                        "the most lines and bytes of one part's header block"),
    TOLVA_REQUEST_LIMIT(max_header_bytes, "max-header-bytes", "TOLVA_MAX_HEADER_BYTES", 16 * 1024, nullptr),
};
constexpr size_t kRequestLimitCount = std::size(kRequestLimits);

#undef TOLVA_REQUEST_LIMIT

#endif
