// The window's schedule: which file goes into a lane in input order, which into a lane ahead of
// the small ones, which alone in the single-stream engine, judged from its size and what the
// window knows then. Pure rules on plain values, with the sizes beside the rules that use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// A file at least this large is digested alone in the single-stream engine, which runs one
// stream about twice as fast as one lane of the vectors, and before the smaller files, when the
// lanes could not be kept busy beside it (route_for), or when it is at least always_alone_size.
constexpr off_t alone_size = off_t(16) << 20;
// Sixteen busy lanes digest about this many times what one stream does alone on the same core.
constexpr unsigned lane_gain = 8;
// Alone, a core digests only 1/lane_gain of what busy lanes do. A file below
// always_alone_size (a medium one) therefore goes into a lane, beside small files but before
// the small files that come ahead of it, unless the run is known to end on it there
// (route_for): on a tree of 135,000 files whose 57 largest (16 to 139 MiB) hold 2.4 GiB, read
// in one run, that takes 0.8 s less CPU time and no longer wall time, and so it does when the
// same names arrive over time; a run of a few thousand names (a batch of xargs) would end on
// them.
constexpr off_t always_alone_size = off_t(64) << 20;
// A run that the window holds whole in fewer than deep_window inputs, once all its files are
// known: a file whose reading in the single-stream engine takes longer than all the others
// spread over every worker's lanes goes first, alone, when it is at least single_out_size. The
// search for them is a pass over the window under its lock, which a deeper one would hold up.
constexpr off_t single_out_size = off_t(1) << 20;
constexpr size_t deep_window = 4096;

// How a file is read.
enum class file_route : unsigned char {
    lane,   // in a lane, in input order
    medium, // in a lane, before the small files ahead of it
    alone,  // alone in the single-stream engine, before the other files
};

// What the window knows when a file's look comes back.
struct run_outlook {
    bool input_closed;    // no input comes after those in the window
    uint64_t ready_bytes; // the sizes of the files looked at and not yet begun, this one too
    unsigned workers;     // threads at most
};

// Whether a file of `size` bytes takes longer alone in the single-stream engine than
// `ready_bytes` spread over the lanes of `workers` threads: then the run would end on it in a
// lane.
constexpr bool outlasts_lanes(off_t size, uint64_t ready_bytes, unsigned workers) {
    return uint64_t(size) >= ready_bytes / (uint64_t(lane_gain) * (workers ? workers : 1));
}

// The route of a file of `size` bytes, found by its look, judged from what is known then, not
// from how many inputs wait (names that arrive over time are few at any moment, however many
// come). While inputs still come, the run goes on past the file, and the lanes' lower CPU
// time is what shortens it; once none come, the files not yet begun tell whether the run would
// end on it in a lane.
constexpr file_route route_for(off_t size, run_outlook known) {
    if (size >= always_alone_size) return file_route::alone;
    if (size < alone_size) return file_route::lane;
    if (known.input_closed && outlasts_lanes(size, known.ready_bytes, known.workers))
        return file_route::alone;
    return file_route::medium;
}

// Once every input of a run that the window holds whole is known: whether a ready file of
// `size` bytes, not yet begun, goes first, alone, when `ready_bytes` wait unbegun in all and
// `workers` threads read them; a single worker reads in input order.
constexpr bool goes_first_alone(off_t size, uint64_t ready_bytes, unsigned workers) {
    return workers >= 2 && size >= single_out_size && outlasts_lanes(size, ready_bytes, workers);
}
