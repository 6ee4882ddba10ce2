// The progress line of a long run (--progress): how many inputs are done (of how many, where
// that is known), the bytes hashed, the rate and the time left, redrawn in place on standard
// error by a thread of its own. The rest of the program reports what it does through the
// cheap calls below, which do nothing while no line is drawn.
#pragma once

#include <cstddef>
#include <cstdint>

// Starts drawing when standard error is a terminal: a thread redraws the line at most ten
// times a second, and every message of the C library's `error` erases it first; it comes back
// at the first redraw after the thread that wrote the message calls progress_input_done,
// constructs a progress_output_hold or calls progress_stop. Otherwise, or when the thread cannot be
// started, nothing is drawn and the other calls do nothing. Call once, before any input is read and
// before any other thread starts. The line is erased at exit too, whatever way the program ends by
// `exit`, and by the signals that end the program (SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM) where
// their action is the default, which they then take; SIGTSTP, where its action is the default,
// erases it and stops the program, and the line comes back at the first redraw after it continues.
// Nothing is drawn or erased while the program is not in the terminal's foreground.
void progress_start();

// Digest mode: the run's `count` operands (none: standard input alone). The line shows the
// inputs done of `count`; the drawing thread looks up the operands' sizes itself, and when
// they are all regular files, the time left follows from the bytes still to hash; otherwise
// the line tells none. `names` must stay valid until progress_stop.
void progress_set_operands(const char *const *names, int count);

// Check mode: the list is a regular file of `size` bytes; the line shows the share of it
// whose lines are done (progress_input_done's `list_offset`) and the time left from it.
void progress_set_list_size(int64_t size);

// From any thread: `bytes` more of some input have been read into the digest. A relaxed
// atomic add to a counter of the calling thread's own when drawing, nothing otherwise.
void progress_add_bytes(size_t bytes);

// From the thread that reports results: `inputs` more inputs (1, or 0 for a list line that
// names none) have their result; in check mode `list_offset` is where in the list the line
// ends (-1: not known).
void progress_input_done(int64_t list_offset = -1, unsigned inputs = 1);

// Held around each write of result lines to standard output. Where standard output is the
// terminal that the line is drawn on, it erases the line and keeps it from being redrawn
// until the results are out (the caller flushes them inside); otherwise it does nothing.
class progress_output_hold {
  public:
    progress_output_hold();
    ~progress_output_hold();
    progress_output_hold(const progress_output_hold &) = delete;
    progress_output_hold &operator=(const progress_output_hold &) = delete;

  private:
    bool held_;
};

// Stops the drawing thread and erases the line, before the run's last words. Safe to call
// when nothing was started, and more than once.
void progress_stop();
