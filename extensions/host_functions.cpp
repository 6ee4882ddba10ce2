// The host functions shared by every host of the plug-ins: check_inverse and
// string_to_number of pfx.h.
#include "extensions/host_functions.h"

#include <string.h>

#include "extensions/pfx.h"

int host_argc;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

extern "C" {

int check_inverse(const char *text, int *invert, int *option_index, int argc) {
    if (!text || strcmp(text, "!") != 0) return 0;
    if (*invert) exit_error(bad_parameter, "multiple `!' flags not allowed");
    if (option_index) {
        // The value must be a word of its own after the "!"; stepping past the end would
        // hand the plug-in the null that ends argv.
        int count = argc > 0 ? argc : host_argc;
        if (*option_index >= count) exit_error(bad_parameter, "`!' must be followed by a value");
        ++*option_index;
    }
    *invert = 1;
    return 1;
}

int string_to_number(const char *text, unsigned int min, unsigned int max, unsigned int *value) {
    if (!text) return -1;
    unsigned int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    if (*text == '\0') return -1;
    unsigned long long number = 0;
    for (; *text; ++text) {
        int digit = hex_digit(*text);
        if (digit < 0 || static_cast<unsigned int>(digit) >= base) return -1;
        number = number * base + static_cast<unsigned int>(digit);
        if (number > max) return -1; // also keeps the sum far from overflow
    }
    if (number < min) return -1;
    *value = static_cast<unsigned int>(number);
    return 0;
}

} // extern "C"
