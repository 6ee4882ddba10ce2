// The one digest-to-text helper of the tests and fuzz targets: an MD5 digest as hashvet
// prints it, 32 lower-case hexadecimal digits.
#pragma once

#include <string>

#include "hashvet/md5.h"

// The md5_digest_size bytes at `digest` as 32 lower-case hexadecimal digits.
inline std::string digest_hex(const unsigned char *digest) {
    std::string text;
    for (size_t k = 0; k < md5_digest_size; ++k) {
        text += "0123456789abcdef"[digest[k] >> 4];
        text += "0123456789abcdef"[digest[k] & 15];
    }
    return text;
}
