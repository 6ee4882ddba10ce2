// The lines that report digests: the digest line that the check mode reads back, and the line
// of a --string text.
#pragma once

#include <cstdio>

#include "hashvet/settings.h"

// Writes to the buffer of `out` (standard output; a test may give another stream) the digest
// line for `name`: a leading backslash when the name holds a newline or a backslash, the 32
// hexadecimal digits, a blank, the mark ("*" for `binary`, else a blank), the name with
// newline and backslash escaped, a newline. `style.tag` writes "MD5 (", the name, ") = " and
// the digits instead (after the same backslash, escaped the same way); `style.zero` writes the
// name as it is, never with the backslash, and a zero byte in place of the newline.
void print_digest_line(FILE *out, const unsigned char *digest, bool binary, const char *name,
                       line_style style = {});

// Writes the line for a --string text: the 32 hexadecimal digits, two blanks and the text
// between double quotes, unescaped, a newline; with `style.tag`, "MD5 (", the quoted text,
// ") = " and the digits. `style.zero` ends the line with a zero byte.
void print_string_line(const unsigned char *digest, const char *text, line_style style = {});
