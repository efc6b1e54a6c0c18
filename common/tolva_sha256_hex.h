// A SHA-256 in lower-case hex, for the programs that link nettle (private,
// not installed).
#ifndef TOLVA_SHA256_HEX_H
#define TOLVA_SHA256_HEX_H

#include <nettle/sha2.h>

#include <cstdint>
#include <string>

#include "tolva_bytes.h"

namespace tolva
{

// Finishes sha (nettle starts it again) and gives its digest in hex.
inline std::string sha256_hex(sha256_ctx *sha)
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(sha, sizeof digest, digest);
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (uint8_t byte : digest) {
        hex += kHexLower[byte >> 4];
        hex += kHexLower[byte & 15];
    }
    return hex;
}

}  // namespace tolva

#endif
