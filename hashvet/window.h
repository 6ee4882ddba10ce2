// The window of inputs read ahead of their turn, whose results come out in input order: a ring
// of slots, one sequence number each, under one lock. Worker threads (lane_worker.h) look at
// the names, open the regular files among them and digest them; everything else (standard
// input, pipes, devices, folders, files of the process itself, names that cannot be looked
// at, reads that would wait on a spinning disk) is left for the caller to read at its turn,
// one at a time, as a single reader would.
#pragma once

#include <cstddef>

#include "hashvet/input_outcome.h"
#include "hashvet/input_policy.h"
#include "hashvet/md5.h"

struct input_result {
    const char *name; // as handed to push()
    size_t sequence;  // as push() returned it
    input_outcome outcome;
    int error_number;
    unsigned char digest[md5_digest_size];
    // At its turn: the FIFO or device that its early open met, when that found one (fd -1
    // otherwise), open in the caller's table until digest_result reads and closes it.
    kept_stream stream;
};

// The digest of a popped input: the one in `r`; or, for a failure carried in `r`, reported now
// through `error` with its name and error number; or, for an input left for its turn, its kept
// stream read now and closed (digest_kept_stream), or what `access` makes of it now (`binary`
// and `stdin_was_read` go there). 0 with the digest in `digest` (16 bytes), or 1 after a
// report on standard error. Every popped result that holds a stream must come here. With
// `pass_missing`, an input whose open at its turn finds no file (ENOENT) is reported nowhere
// and gives input_missing (digest.h), where `access` can tell so; a failure carried in `r`
// is always reported.
int digest_result(const input_result &r, bool binary, const input_access &access,
                  unsigned char *digest, bool *stdin_was_read, bool pass_missing = false);

struct input_window_state;

// The inputs of one run, from the first pushed to the last popped. Threads start when a second
// input is waiting, so a run of one input never has any. Nothing after an input that is read at
// its turn as a stream (standard input, a FIFO, a device, procfs) is opened before the caller
// has come back for the next result; nor after a name whose early open met a FIFO or a device
// in place of the regular file that was looked at, or a link of /proc/PID/fd to one, from the
// moment that the open met it. What cannot be had (memory for more slots or for a thread's
// buffers, a thread, descriptors, the channel that brings such streams to the caller) makes
// fewer workers or a smaller window, down to one input at a time; only the window's own few
// kilobytes end the program through out_of_memory when missing.
class input_window {
  public:
    // `workers` threads at most (0: none, every input comes back at_turn).
    input_window(unsigned workers, const input_access &access);
    // Joins the threads; inputs still in the window are dropped, their files closed.
    ~input_window();
    input_window(const input_window &) = delete;
    input_window &operator=(const input_window &) = delete;

    // Whether push() may be called: the window holds at most 262,144 inputs, fewer when memory
    // for its slots cannot be had. Without threads it holds one input, so that each input is
    // read before the next is looked at.
    bool has_room() const;
    // Appends an input and returns its sequence number: 0 for the first pushed, then one more
    // each. `name` must stay valid until its result is popped; nullptr makes an entry with
    // nothing to read, which comes back at_turn.
    size_t push(const char *name);
    // Inputs pushed and not yet popped.
    size_t outstanding() const;
    // No input will be pushed after those pushed so far: a worker with nothing left to do
    // ends now, while the caller pops the last results, rather than when the window does.
    void close_input();
    // The inputs pushed so far are likely the last, though more may still come (a list met
    // its end while its entries wait): the window chooses what to read first as it does after
    // close_input(), and a push after this undoes it.
    void expect_end();
    // Waits for the oldest input's result and removes it from the window. There must be one.
    // Coming back for the next result tells the window that the caller is done with this one.
    input_result pop();
    // Waits, as pop() would, until the oldest input's result is there (true: pop() takes it
    // without waiting), or until `watch` has something to read or has come to its end (false),
    // so that a caller whose inputs arrive over time takes them in while one waits. Without a
    // descriptor to watch (negative), or when the window cannot watch one, it waits for the
    // result alone. There must be an input outstanding.
    bool wait_oldest(int watch);

  private:
    input_window_state *state_;
};
