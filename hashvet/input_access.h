// How the reader reaches its inputs: the calls that the window makes on a name (the look, the
// early open, the digest at its turn), the file system's own set of them, and the digest of a
// name at its turn through a set.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "hashvet/file_kind.h"

// How the inputs are reached. The program uses file_system_access; a test may put stand-ins in
// its place.
struct input_access {
    // Digests `name` at its turn, as digest_named_file (digest.h) does: 0 with the digest, or 1
    // after reporting the failure on standard error. Called from the caller's thread only.
    int (*digest_at_turn)(const char *name, bool binary, unsigned char *digest,
                          bool *stdin_was_read);
    // Opens `name` ahead of its turn, without blocking: returns a descriptor open for reading,
    // with `*st` filled in from it (it may still be in non-blocking mode, which the read step
    // turns off before a read that may wait): on a regular file; or on a FIFO or a device that
    // the name has come to mean since it was looked at, which the open has already met (a
    // FIFO's waiting writer is released by it), so that it must be kept open until its turn
    // (keep_stream) rather than closed. Returns -1 with errno set when the open failed in a way
    // that reading it at its turn would fail the same; stream_at_turn when the name leads
    // through a link of /proc/PID/fd to a FIFO, a socket or a device; or open_at_turn when
    // the name is a folder or a file of the kernel's own file systems, cannot be told apart
    // without opening it, leads to no file (ENOENT: missing or not is the turn's to tell), or
    // no descriptor is to be had. Called from worker threads at once.
    int (*open_ahead)(const char *name, struct stat *st);
    // Looks at `name` without opening it; for `ahead`, `*size` is its size. Null: every name is
    // `ahead` with a size of 0. Called from worker threads at once.
    input_kind (*look)(const char *name, off_t *size);
    // As digest_at_turn, except that a name whose open finds no file (ENOENT) is reported
    // nowhere and gives input_missing (digest.h), as digest_file_if_present does. Null: no name
    // is taken for missing, and digest_at_turn reports each failure. Called from the caller's
    // thread only.
    int (*digest_at_turn_if_present)(const char *name, bool binary, unsigned char *digest,
                                     bool *stdin_was_read) = nullptr;
};

// The file system's: digest_named_file and digest_file_if_present (digest.h) at the turn,
// look_at_name and open_name_ahead (file_kind.h) before it.
extern const input_access file_system_access;

// Digests `name` at its turn through `access`: with `pass_missing`, through
// digest_at_turn_if_present where `access` has it (input_missing for a name whose open finds
// no file), otherwise through digest_at_turn.
int digest_by_name(const input_access &access, const char *name, bool binary, unsigned char *digest,
                   bool *stdin_was_read, bool pass_missing);
