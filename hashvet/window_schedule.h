// The window's schedule: which names are looked at next, which files a worker claims for
// reading and in which engine, and which inputs wait behind a fence. A file goes into a lane in
// input order, into a lane ahead of the small ones (medium), or alone in the single-stream
// engine, judged from its size and what the window knows then; the sizes stand beside the rules
// that use them. It calls nothing that waits or wakes: the window runs it under its lock, and a
// test drives it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "hashvet/window_protocol.h"
#include "hashvet/window_ring.h"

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
    bool run_known;       // no input comes after those in the window, and all have been looked at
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
// come). While inputs still come, or names still wait for their looks, the run goes on past
// the file as far as is known, and the lanes' lower CPU time is what shortens it (the sizes
// looked at so far are a fraction of the run's: over a list of 135,000 files, judged on them,
// medium files went alone whose reading in lanes takes 13% less CPU time in all, and no longer
// a run); once the whole run is known, the files not yet begun tell whether the run would end
// on it in a lane.
constexpr file_route route_for(off_t size, run_outlook known) {
    if (size >= always_alone_size) return file_route::alone;
    if (size < alone_size) return file_route::lane;
    if (known.run_known && outlasts_lanes(size, known.ready_bytes, known.workers))
        return file_route::alone;
    return file_route::medium;
}

// Once every input of a run that the window holds whole is known: whether a ready file of
// `size` bytes, not yet begun, goes first, alone, when `ready_bytes` wait unbegun in all and
// `workers` threads read them; a single worker reads in input order.
constexpr bool goes_first_alone(off_t size, uint64_t ready_bytes, unsigned workers) {
    return workers >= 2 && size >= single_out_size && outlasts_lanes(size, ready_bytes, workers);
}

// The schedule over a window's ring: the sets of ready files, the budget of descriptors and
// what is known of the run's end. Every call is made under the window's lock.
struct window_schedule {
    explicit window_schedule(window_ring &ring) : ring(ring) {}

    window_ring &ring;
    size_t ready_small = 0, ready_large = 0; // ready slots that do not go alone, and that do
    size_t ready_medium = 0;                 // ready_small's medium ones
    uint64_t ready_bytes = 0;                // the sizes of all ready slots
    // No ready slot that goes alone lies before this one, below `openable`: the search for the
    // next large file starts there rather than at `claim`, past thousands of small ones.
    size_t large_from = 0;
    size_t medium_from = 0;    // likewise for the medium ones
    size_t looking = 0;        // inputs handed out to be looked at, and not yet back
    bool singled_out = false;  // single_out_large() has run
    unsigned descriptors = 0;  // files that the workers may still open
    bool input_closed = false; // no more inputs are expected (close_input, expect_end)
    bool input_ended = false;  // no more inputs come (close_input)

    // Puts `name` into the slot of the next input, as unseen for the workers (true), or
    // finished for the caller's turn: an entry without a name, standard input (a stream of its
    // own, and so a fence), and every input of a window without workers (`ahead` false).
    bool admit(const char *name, bool ahead);
    // Records what a worker finished; true when the oldest input is among them.
    bool take_finished(std::span<const finished_input> done);
    // What a worker's looks brought.
    struct looks_taken {
        size_t opened;       // inputs that may be opened now and could not before
        bool oldest_at_turn; // the oldest input turned out to be the caller's
    };
    // Records what a worker's looks found (some), the route of each ready file judged with
    // `workers` threads at most, and singles out large files once the whole run is known.
    looks_taken take_looked(std::span<const looked_input> looked, unsigned workers);
    // Every input before `ended` has ended, and with it any fence among them: moves `openable`
    // on and returns how many inputs it passed.
    size_t end_turns_before(size_t ended);
    // Hands out up to look_batch names to look at, when `free_lanes` is not 0: false when
    // there are none.
    bool hand_out_looks(unsigned free_lanes, work &next);
    // Claims files for a worker with `free_lanes` free lanes (all of them: `idle_worker`),
    // `running` threads at work: nothing, large ones to read first, or small ones in order.
    void hand_out_reads(unsigned free_lanes, bool idle_worker, unsigned running, work &next);
    // Whether inputs wait to be looked at or read.
    bool work_waiting() const { return ring.look < ring.tail || ready_small + ready_large > 0; }
    // Inputs that wait for a worker: to be looked at, or ready to be read.
    size_t inputs_waiting() const { return ring.tail - ring.look + ready_small + ready_large; }
    // Every input has been taken by a worker or is the caller's, and none come.
    bool all_taken() const {
        return input_ended && ring.look == ring.tail && ready_small + ready_large == 0;
    }
    // Once every input is known, in a window that holds the whole run, marks the files that
    // go first, alone, for `workers` threads at most.
    void single_out_when_known(unsigned workers);

  private:
    // Moves `openable` past every input that has been looked at, up to the first fence that
    // has not ended.
    void advance_openable();
    bool may_single_out() const;
    void single_out_large(unsigned workers);
    // Moves `claim` past what is not ready.
    void skip_unready();
    // Where the first ready file that goes alone waits, `openable` when none does; with
    // `large_first` wherever it waits, else only where it comes before any small one.
    size_t first_alone(bool large_first);
    // Claims the ready file of slot `index` for `next`.
    void claim_slot(size_t index, work &next);
    void hand_out_alone(size_t first, unsigned free_lanes, unsigned running, work &next);
    void hand_out_medium(work &next);
    void hand_out_small(size_t limit, bool large_first, work &next);
};
