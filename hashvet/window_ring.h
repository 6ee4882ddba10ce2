// The window's ring: one slot an input, found by its sequence number, that grows in place while
// inputs wait; the cursors that mark how far each input has come; and the caller's own batches
// of names on their way in and results on their way out, which spare it the lock for each one.
//
// The cursors count inputs from the first pushed. `head` is the oldest input not yet popped,
// `tail` the next to be pushed; below `ended` every input has been popped and the caller has
// come back after it, so a slot there may already hold a later input. Between uses they stand
//   ended <= head <= tail,  ended <= openable <= tail,  look <= tail,  claim <= tail,
// and look and claim count as at least `ended` (the schedule raises them so before it reads
// them). From `ended` on, no slot before `look` is unseen; none before `openable` is unseen,
// being looked at or a fence; none before `claim` is ready. A fence that a worker reports
// pulls `openable` back to it, so `claim` may stand past `openable`.
//
// Who touches what:
//   - set at creation, or by make_room: slots, capacity, most. make_room runs on the caller's
//     thread alone, under the lock once a thread has started.
//   - the caller's thread alone, under the lock: head, tail, ended (the schedule's admit and
//     end_turns_before move tail and ended for it).
//   - under the lock, by the schedule (window_schedule.h): look, claim, openable, and the slots
//     from `ended` on.
//   - the caller's thread alone, without the lock: staged, staged_count, ready, ready_kept,
//     ready_first, ready_count.
// Since head, tail and capacity change only on the caller's thread, the caller may read them
// without the lock (has_room, outstanding): it sees its own writes, and a worker never writes
// them.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "hashvet/input_outcome.h"
#include "hashvet/md5.h"
#include "hashvet/window.h"

enum class slot_state : unsigned char { unseen, looking, ready, reading, finished };

struct slot {
    const char *name;
    bool alone;  // a ready slot's file goes first, alone (alone_size)
    bool medium; // a ready slot's file goes into lanes before the small ones (alone_size)
    slot_state state;
    input_outcome outcome;
    bool fence; // read at its turn; no later input is opened before it has ended
    bool kept;  // its early open met a stream, which waits in the channel for its turn
    int error_number;
    union {
        off_t size; // a ready slot's, from the look
        unsigned char digest[md5_digest_size];
    };
};

struct window_ring {
    // Slots at first, and at most: a waiting result costs a slot of 32 bytes, so a window large
    // enough that one large file never stalls the others still costs little (8 MiB when full;
    // the names or list lines waiting with them are bounded where they are kept).
    static constexpr size_t first_capacity = 256;
    static constexpr size_t most_capacity = size_t(1) << 18;

    slot *slots = nullptr;
    size_t capacity = 0; // a power of two
    size_t most = 0;     // what the slots may grow to
    size_t head = 0, tail = 0, look = 0, claim = 0, openable = 0, ended = 0;
    // Pushed names not yet in their slots, and results taken from their slots and not yet
    // popped.
    const char *staged[128];
    unsigned staged_count = 0;
    input_result ready[256];
    bool ready_kept[256]; // its stream waits in the channel until pop() takes it
    unsigned ready_first = 0, ready_count = 0;

    // Slots for a window that reads ahead (`ahead`) or holds one input at a time; false when
    // the memory for them cannot be had, and then nothing is held.
    bool create(bool ahead);
    // One slot, for one input at a time: it ends the program through out_of_memory when even
    // that cannot be had.
    void create_single();
    void destroy();

    slot &at(size_t index) { return slots[index & (capacity - 1)]; }
    const slot &at(size_t index) const { return slots[index & (capacity - 1)]; }
    // Inputs pushed and not yet popped, wherever they wait.
    size_t outstanding() const { return tail - head + staged_count + ready_count; }
    // Makes room for one more input, growing the slots when they are full; false when they
    // cannot grow. The caller's thread, with the lock held once a thread has started.
    bool make_room();
};
