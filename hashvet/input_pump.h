// The loop that both modes run: it feeds the window with the inputs that a source hands out,
// as far as the window has room and the source has them at hand, and hands each result back
// to the source in input order, taking in new inputs while it waits for the oldest result.
#pragma once

#include <concepts>

#include "hashvet/window.h"

// What a source's feed() did.
enum class pump_step {
    fed,   // it handed over what it had (an input, or a line with none), and may go on
    later, // nothing more can be had now: room in the source's store, which results make, or
           // more from the list's writer (writer_descriptor, wait_for_more)
    end,   // no input will come after those fed
};

// Where the inputs come from and where their results go: the names of the digest mode, or
// the lines of a checksum list.
template <class S>
concept input_source = requires(S &source, const S &seen, input_window &window,
                                const input_result &result) {
    // Pushes the next input into `window`, which has room for one.
    { source.feed(window) } -> std::same_as<pump_step>;
    // After feed() said later: whether the inputs fed so far are likely the last (a list met
    // its end while inputs fed from it still wait), so the window may choose as at the end.
    { seen.end_met() } -> std::same_as<bool>;
    // After feed() said later: the descriptor that becomes readable when the list's writer
    // has written more, or -1.
    { seen.writer_descriptor() } -> std::same_as<int>;
    // Called when feed() said later with nothing in the window: waits until feed() has more.
    source.wait_for_more();
    // The oldest input's result, in input order.
    source.take(result);
};

// Runs `source` through `window` until the source has ended and every result is taken.
template <input_source Source>
void pump_inputs(Source &source, input_window &window) {
    for (;;) {
        pump_step next = pump_step::later;
        while (window.has_room() && (next = source.feed(window)) == pump_step::fed) {
        }
        if (next == pump_step::end) window.close_input();
        if (next == pump_step::later && source.end_met()) window.expect_end();
        if (window.outstanding() == 0) {
            if (next == pump_step::end) return;
            source.wait_for_more();
            continue;
        }
        // Inputs that come while the oldest result is awaited go into the window meanwhile.
        if (!window.wait_oldest(source.writer_descriptor())) continue;
        source.take(window.pop());
    }
}
