// A worker thread of the window: it looks at names, opens regular files ahead of their turn and
// digests several at a time in the lanes of the multi-stream MD5 engine, or a large one alone
// in the single-stream engine. What it finishes goes back to the window through trade_work.
#pragma once

#include <cstddef>
#include <span>
#include <sys/types.h>

#include "hashvet/input_policy.h"
#include "hashvet/window.h"

// Files a worker holds at most: the lanes of the widest engine.
constexpr unsigned lanes_per_worker = 16;

// Names that a worker looks at in one go: a look is a system call, and the fewer times the
// workers take the window's lock, the less they queue on it.
constexpr unsigned look_batch = 128;

// A file at least this large is digested alone in the single-stream engine, which runs one
// stream about twice as fast as one lane of the vectors, and before the smaller files, when
// fewer than deep_window inputs wait in the window with it, or when it is at least
// always_alone_size: so that the run does not end on it.
constexpr off_t alone_size = off_t(16) << 20;
// Sixteen busy lanes digest about this many times what one stream does alone on the same core.
constexpr unsigned lane_gain = 8;
// Alone, a core digests only 1/lane_gain of what busy lanes do. Behind a window this deep a
// file below always_alone_size (a medium one) goes into a lane instead, beside small files,
// but before the small files that come ahead of it: on a tree of 135,000 files whose 57
// largest (16 to 139 MiB) hold 2.4 GiB, read in one run, that takes 0.8 s less CPU time and
// no longer wall time; a run of a few thousand names (a batch of xargs) would end on them.
constexpr off_t always_alone_size = off_t(64) << 20;
constexpr size_t deep_window = 4096;

// An input that a worker is done with.
struct finished_input {
    size_t sequence;
    input_outcome outcome;
    bool held_descriptor; // it was opened for reading: its descriptor is free again
    bool kept;            // at_turn, its stream handed over (hand_over_stream): a fence now,
                          // whose descriptor counts until its turn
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

// Runs one worker over `window` with `buffers` (lanes_per_worker times `chunk` bytes, its own
// while it runs) until the window closes.
void run_lane_worker(input_window_state &window, unsigned char *buffers, size_t chunk);
