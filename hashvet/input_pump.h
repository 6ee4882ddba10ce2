// The loop that both modes run: it feeds the window with the inputs that a source hands out,
// as far as the window has room and the source has them at hand, and hands each result back
// to the source in input order, taking in new inputs while it waits for the oldest result.
#pragma once

#include "hashvet/window.h"

// Where the inputs come from and where their results go: the names of the digest mode, or
// the lines of a checksum list.
class input_source {
  public:
    enum class step {
        fed,   // feed() handed over what it had (an input, or a line with none), and may go on
        later, // nothing more can be had now: room in the source's store, which results make,
               // or more from the list's writer (writer_descriptor, wait_for_more)
        end,   // no input will come after those fed
    };
    // Pushes the next input into `window`, which has room for one.
    virtual step feed(input_window &window) = 0;
    // After feed() said later: whether the inputs fed so far are likely the last (a list met
    // its end while inputs fed from it still wait), so the window may choose as at the end.
    virtual bool end_met() const = 0;
    // After feed() said later: the descriptor that becomes readable when the list's writer
    // has written more, or -1.
    virtual int writer_descriptor() const = 0;
    // Called when feed() said later with nothing in the window: waits until feed() has more.
    virtual void wait_for_more() = 0;
    // The oldest input's result, in input order.
    virtual void take(const input_result &result) = 0;

  protected:
    ~input_source() = default;
};

// Runs `source` through `window` until the source has ended and every result is taken.
void pump_inputs(input_source &source, input_window &window);
