// The check mode: reading a checksum list, in the usual form and in the tagged form mixed in
// one list, with comment lines, and verifying every file that it names.
#pragma once

// The reader of one list line, which the check mode is the user of.
#include "hashvet/checksum_line.h"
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
