// A digest as the tool prints it: 32 lower-case hexadecimal digits.
#pragma once

#include <cstdio>
#include <string>

#include "hashvet/md5.h"

inline std::string digest_hex(const unsigned char *digest) {
    std::string s;
    char two[3];
    for (size_t k = 0; k < md5_digest_size; ++k) {
        snprintf(two, sizeof two, "%02x", digest[k]);
        s += two;
    }
    return s;
}
