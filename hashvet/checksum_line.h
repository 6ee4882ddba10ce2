// The reader of one checksum list line, which accepts more than the digest mode writes
// (leading blanks, upper-case digits, a tab after the digest), in the usual form and in the
// tagged form "MD5 (NAME) = DIGEST".
#pragma once

#include <cstddef>

// Parses one list line of `len` bytes, its delimiter removed, in place; `line[len]` must be a
// zero byte. Returns 0 and sets `*digest_text` (a terminated string of 32 bytes, not yet
// checked for hexadecimal digits), `*binary` (the mark was "*"; never for the tagged form,
// whose name runs to the last ") = " before the 32 bytes that end the line, or that a carriage
// return ends) and `*name`
// (terminated, unescaped when the line was in escaped form), or returns 1 for a malformed
// line, which includes every line that holds a zero byte among its `len` bytes. Never looks
// outside the `len + 1` bytes; writes only inside them, also for a rejected line.
int parse_checksum_line(char *line, size_t len, char **digest_text, bool *binary, char **name);

// 1 when every byte before the terminator is a hexadecimal digit of the current locale
// (the empty string gives 1), 0 otherwise.
int is_hex_string(const char *text);
