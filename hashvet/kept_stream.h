// A FIFO or a device that an early open met where a regular file had been looked at: held
// until the input's turn, and read then as reading its name at that moment would.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "hashvet/input_access.h"

// The descriptor of that early open, held until the input's turn, when the caller reads it.
struct kept_stream {
    int fd;    // -1: none
    bool fifo; // a FIFO; otherwise a device, read from this descriptor at its turn
    // The FIFO's identity, by which its turn tells whether its name still leads to it.
    dev_t device;
    ino_t inode;
};

// The kept stream of `fd`, which an open ahead of its turn found to be no regular file (`st`
// from it).
kept_stream keep_stream(int fd, const struct stat &st);

// Digests a kept stream at its turn, as reading `name` at that moment would, and closes it: a
// device, or a FIFO that a writer has had open since the early open (its bytes wait, or it
// has come and gone: the FIFO's own descriptor tells), is read from the kept descriptor, since
// that writer was let in by the early open and reading anew would lose it; a FIFO that no
// writer has shown itself to yet is waited on until one has, as the open at the turn would
// wait, unless the name now leads elsewhere, which `access` then reads (digest_by_name, with
// `pass_missing`). 0 with the digest in `digest`, or 1 after reporting the failure with `name`
// on standard error, or input_missing for a name that now leads nowhere, with `pass_missing`.
// `chunk_read`, when given, is called with the size of each piece read from the descriptor.
int read_kept_stream(kept_stream &stream, const char *name, bool binary, const input_access &access,
                     unsigned char *digest, bool *stdin_was_read, bool pass_missing,
                     void (*chunk_read)(size_t bytes));
