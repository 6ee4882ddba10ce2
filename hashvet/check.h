// The check mode: reading a checksum list, verifying every file that it names, and the
// reader of one list line, which accepts more than the digest mode writes (leading blanks,
// upper-case digits, a tab after the digest, comment lines), in the usual form and in the
// tagged form "MD5 (NAME) = DIGEST", mixed in one list.
#pragma once

#include <cstddef>

#include "hashvet/settings.h"

// Reads the checksum list `name` (standard input when it is exactly "-") line by line and
// digests the file named on every properly formatted line, printing "OK" or "FAILED" for
// each, flushed line by line, and then the summary warnings, as `run.settings` says:
// `quiet_check` silences both, `quiet_ok` the "OK" lines, `warn_malformed` warns about
// malformed lines and `strict` makes any of them fail the run; `ignore_missing` passes over
// listed files that do not exist (but fails a list none of whose files existed, reported as
// "no file was verified"); `style.zero` reads lines that end with a zero byte and ends the
// result lines so. With `workers` threads the listed regular files are read ahead of their
// turn through `run.access`; every line, result and warning still comes out in list order, as
// when each is read in turn. Notes in `run` when standard input served as the list or as a
// listed file. Returns 0 when at least one line was accepted and every accepted file was read
// and matched (and, with `strict`, no line was malformed), 1 otherwise: also when the list
// cannot be opened, read or closed, which is reported on standard error (a read error without
// a summary).
int check_list_file(const char *name, run_context &run);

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
