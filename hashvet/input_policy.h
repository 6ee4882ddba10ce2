// The input policy as the window and its workers include it: which inputs are read ahead of
// their turn, and how. Each rule has a unit of its own, included here; what this header adds
// ties the read step and the read of a kept stream to the progress line.
#pragma once

#include <span>

#include "hashvet/disk_judgement.h"
#include "hashvet/file_kind.h"
#include "hashvet/input_access.h"
#include "hashvet/kept_stream.h"
#include "hashvet/read_step.h"
#include "hashvet/reader_budget.h"
// The guard of descriptors 0 to 2, whose holding the window asks before it opens ahead.
#include "libsupport/standard_descriptors.h"

// The read step of the workers: read_next (read_step.h), with the bytes that it read added to
// the progress line.
read_result read_step(early_file &f, std::span<unsigned char> buffer, bool first, before_wait hook,
                      bool may_defer = false);

// read_kept_stream (kept_stream.h), with each piece that it reads from the descriptor added to
// the progress line.
int digest_kept_stream(kept_stream &stream, const char *name, bool binary,
                       const input_access &access, unsigned char *digest, bool *stdin_was_read,
                       bool pass_missing = false);
