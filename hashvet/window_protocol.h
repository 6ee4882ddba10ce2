// What passes between the window and its workers: the work that a worker is handed (names to
// look at, files to read in lanes or alone), and what it hands back (inputs finished, inputs
// looked at, streams that early opens met). The window defines these calls; the worker
// (lane_worker.h) makes them, and neither header includes the other.
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

#include "hashvet/input_outcome.h"
#include "hashvet/input_policy.h"
#include "hashvet/md5.h"

// Files a worker holds at most: the lanes of the widest engine.
constexpr unsigned lanes_per_worker = 16;

// Names that a worker looks at in one go: a look is a system call, and the fewer times the
// workers take the window's lock, the less they queue on it.
constexpr unsigned look_batch = 128;

// An input that a worker is done with.
struct finished_input {
    size_t sequence;
    input_outcome outcome;
    bool held_descriptor; // it was opened for reading: its descriptor is free again
    bool kept;            // at_turn, its stream handed over (hand_over_stream): a fence now,
                          // whose descriptor counts until its turn
    bool fence;           // at_turn, and a stream by then (stream_at_turn): a fence now
    int error_number;
    unsigned char digest[md5_digest_size];
};

// What a look at an input found.
struct looked_input {
    size_t sequence;
    input_kind kind;
    off_t size;
};

struct work_item {
    size_t sequence;
    const char *name;
};

// Work that a worker is given.
struct work {
    enum class kind : unsigned char {
        none,       // nothing for now: go on with the lanes
        look,       // look at the names
        read,       // open the files and digest them in lanes
        read_alone, // open the one file and digest it in the single-stream engine
    } what = kind::none;
    unsigned count = 0;
    work_item items[look_batch]; // at most lanes_per_worker to read
};

// The window as a worker sees it, defined with it.
struct input_window_state;

// Hands over what the worker finished and looked at, and gives it work for up to `free_lanes`
// files (of `lanes`; all free: the worker is idle, and then waits for work). Returns false,
// with `next` empty, when the window is closing and the worker is idle.
bool trade_work(input_window_state &window, std::span<const finished_input> done,
                std::span<const looked_input> looked, unsigned free_lanes, unsigned lanes,
                work &next);

// How the window reaches its inputs.
const input_access &window_access(const input_window_state &window);

// Hands `stream`, which the early open of input `sequence` met, to the caller's side, which
// reads it at its turn; the worker then closes its own descriptor and finishes the input as
// kept. Waits while the caller's side has too many waiting to take another. False when it
// cannot be handed over (the window is closing, or the system refuses): then the input is
// the caller's to open again at its turn.
bool hand_over_stream(input_window_state &window, size_t sequence, const kept_stream &stream);
