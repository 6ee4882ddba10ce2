// The feeding of the window and the taking of its results, in input order, for both modes.
#include "hashvet/input_pump.h"

void pump_inputs(input_source &source, input_window &window) {
    using step = input_source::step;
    for (;;) {
        step next = step::later;
        while (window.has_room() && (next = source.feed(window)) == step::fed) {
        }
        if (next == step::end) window.close_input();
        if (next == step::later && source.end_met()) window.expect_end();
        if (window.outstanding() == 0) {
            if (next == step::end) return;
            source.wait_for_more();
            continue;
        }
        // Inputs that come while the oldest result is awaited go into the window meanwhile.
        if (!window.wait_oldest(source.writer_descriptor())) continue;
        source.take(window.pop());
    }
}
