// What became of one input of the window: the word that the window's caller, the window and its
// workers share, in a header of its own so that none of them includes another for it.
#pragma once

enum class input_outcome : unsigned char {
    digested, // `digest` holds its digest
    failed,   // opening, reading or closing it failed with `error_number`
    at_turn,  // nothing was done: the caller reads it now, at its turn
};
