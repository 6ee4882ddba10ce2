// Reading many inputs at once while their results come out in input order: worker threads,
// each driving the multi-stream MD5 engine over several regular files at a time, take files
// ahead of their turn inside a bounded window; everything else (standard input, pipes,
// devices, folders, names that cannot be looked at, reads that would wait on a spinning
// disk) is left for the caller to read at its turn, one at a time, as a single reader would.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include "hashvet/md5.h"

// Returned by input_access::open_ahead for a name that must wait for its turn.
constexpr int open_at_turn = -2;

// How the inputs are reached. The program uses file_system_access; a test may put stand-ins
// in its place.
struct input_access {
    // Digests `name` at its turn, as digest_named_file (digest.h) does: 0 with the digest, or 1
    // after reporting the failure on standard error. Called from the caller's thread only.
    int (*digest_at_turn)(const char *name, bool binary, unsigned char *digest,
                          bool *stdin_was_read);
    // Opens `name` ahead of its turn, without blocking and without disturbing any other
    // process: returns a descriptor open for reading on a regular file, with `*st` filled in
    // from it; -1 with errno set when the open failed in a way that reading it at its turn
    // would fail the same; or open_at_turn when the name is anything but a regular file or
    // cannot be told apart without opening it. Called from worker threads at once.
    int (*open_ahead)(const char *name, struct stat *st);
};

// digest_named_file, and the opening of regular files with a stat and an O_NONBLOCK open.
extern const input_access file_system_access;

// The worker threads for a run that may use `cap` of them (0: no cap): the CPUs in the
// process's affinity mask, at most `cap`. At least 1.
unsigned worker_count(unsigned long cap);

// What became of one input.
enum class input_outcome {
    digested, // `digest` holds its digest
    failed,   // opening, reading or closing it failed with `error_number`
    at_turn,  // nothing was done: the caller reads it now, at its turn
};

struct input_result {
    const char *name; // as handed to push()
    input_outcome outcome;
    int error_number;
    unsigned char digest[md5_digest_size];
};

// The digest of a popped input: the one in `r`; or, for a failure carried in `r`, reported now
// through `error` with its name and error number; or, for an input left for its turn, what
// `access` makes of it now (`binary` and `stdin_was_read` go there). 0 with the digest in
// `digest` (16 bytes), or 1 after a report on standard error.
int digest_result(const input_result &r, bool binary, const input_access &access,
                  unsigned char *digest, bool *stdin_was_read);

struct input_window_state;

// The inputs of one run, from the first pushed to the last popped. Threads start when a second
// input is waiting, so a run of one input never has any. Allocation failure ends the program
// through out_of_memory; a thread that cannot be started leaves its work to the others, or to
// the caller at each input's turn.
class input_window {
  public:
    // `workers` threads at most (0: none, every input comes back at_turn).
    input_window(unsigned workers, const input_access &access);
    // Joins the threads; inputs still in the window are dropped, their files closed.
    ~input_window();
    input_window(const input_window &) = delete;
    input_window &operator=(const input_window &) = delete;

    // Whether push() may be called. Without threads the window holds one input, so that
    // each input is read before the next is looked at.
    bool has_room() const;
    // Appends an input. `name` must stay valid until its result is popped; nullptr makes an
    // entry with nothing to read, which comes back at_turn.
    void push(const char *name);
    // Inputs pushed and not yet popped.
    size_t outstanding() const;
    // The most inputs that the window holds at once.
    size_t capacity() const;
    // Waits for the oldest input's result and removes it from the window. There must be one.
    input_result pop();

  private:
    input_window_state *state_;
};
