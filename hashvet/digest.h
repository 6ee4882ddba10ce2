// Digesting one named input at its turn: by its name, or as the window's result.
#pragma once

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
