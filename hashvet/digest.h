// Digesting one named input, and the lines that report digests: the digest line that the
// check mode reads back, and the line of a --string text.
#pragma once

#include <cstdio>

#include "hashvet/settings.h"

// Digests the file `name`, or standard input when it is exactly "-" (then setting
// `*stdin_was_read`; standard input is never closed here), into `digest` (16 bytes).
// `binary`, the reading mode, is not read: both modes read the same bytes (the parameter is
// that of input_access::digest_at_turn). Returns 0 with the digest written, or 1 after reporting on
// standard error, through `error`, the name and the system's text for a failed open, read or close.
int digest_named_file(const char *name, bool binary, unsigned char *digest, bool *stdin_was_read);

// What digest_file_if_present returns for a name that its open finds nothing at.
constexpr int input_missing = 2;

// As digest_named_file, except that a name whose open fails with ENOENT is reported nowhere
// and gives input_missing: the one open tells both whether the file exists and what to read.
int digest_file_if_present(const char *name, bool binary, unsigned char *digest,
                           bool *stdin_was_read);

struct input_result;

// The digest of `r`, the oldest result popped from the window of `run`, once it is its turn:
// digest_result (window.h) with the run's reading mode and access, noting in `run` a read of
// standard input; with --ignore-missing, input_missing for a file that its open at its turn
// found not to exist. 0 with the digest in `digest` (16 bytes), or 1 after a report on
// standard error.
int digest_popped(const input_result &r, run_context &run, unsigned char *digest);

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
