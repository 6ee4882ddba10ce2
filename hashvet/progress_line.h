// The text of the progress line, from plain figures: what the drawing thread reads from its
// counters, the clock and the terminal, turned into one line no wider than the terminal. No
// thread, clock or terminal is touched here, so that every rule of the line can be tried on
// figures alone.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Where the run stands, as the line tells it.
struct progress_figures {
    uint64_t inputs_done = 0;
    // The operands of digest mode; 0 where the inputs are not counted beforehand (standard
    // input alone, a list of names, check mode).
    uint64_t input_count = 0;
    // Check mode with a list that is a regular file: its size when the run began (0: not so)
    // and where in it the lines done end. A list that grows may end past that size.
    int64_t list_size = 0;
    int64_t list_done = 0;
    uint64_t bytes_hashed = 0;
    double rate = 0; // bytes a second, over the last few seconds
    // The bytes of all the operands together, where every one of them is a regular file whose
    // size is known; -1 where any is not (standard input, a FIFO, a device, a missing name).
    int64_t total_bytes = -1;
    double elapsed = 0; // seconds since the run began
};

// The line for `figures` in `out`, cut to fewer than `columns` columns (a multibyte character
// counts one) so that it never wraps and a carriage return finds its start: nothing at all for
// 1 column or none. Parts: the inputs done (of how many, where counted), the share of the list
// done (never past 100%), the bytes, the rate and, where it can be told, the time left: from
// the bytes still to hash and the rate where every operand's size is known, from the share of
// the list done in check mode, and otherwise none. The texts are those of the current locale.
// Returns the line, which ends at a NUL inside `out`; `out` holds at least one byte.
std::string_view compose_progress_line(const progress_figures &figures, unsigned columns,
                                       std::span<char> out);

// The width that the line is fitted to: `reported`, the terminal's own, where it reports one
// (not 0); otherwise `columns_variable` (the value of COLUMNS, null where unset) where it is a
// positive decimal number; otherwise 80.
unsigned progress_columns(unsigned reported, const char *columns_variable);
