// The channel that brings the caller the streams that workers' early opens met (a FIFO, a
// device) in place of the regular files that were looked at: a pair of sockets made before the
// first thread, so that every worker's table has its end. The streams wait there, out of the
// caller's table, until their turns: the caller takes a stream when it pops its result, and
// sends the others that it meets on the way back behind it. A worker that finds the channel
// full asks the caller to empty it into its stash, and waits until it has (the window does the
// asking and the waiting; this is the channel alone).
#pragma once

#include <cstddef>

#include "hashvet/input_policy.h"

// A stream that a worker hands to the caller's side: its input, and what its early open found,
// whose descriptor travels beside it.
struct channel_note {
    size_t sequence;
    kept_stream stream;
};

constexpr kept_stream no_stream = {-1, false, 0, 0};

// Who touches what: the ends are set by open() before any thread starts, and read by all; the
// worker's side only sends; everything else is the caller's side, under the window's lock.
struct stream_channel {
    int ends[2] = {-1, -1}; // the caller's end, the workers' end
    channel_note *stashed = nullptr;
    size_t stashed_count = 0, stash_room = 0;
    bool full = false;         // a worker waits for room
    unsigned long emptied = 0; // times the caller has emptied the channel

    bool is_open() const { return ends[0] >= 0; }
    // Makes the channel, with room for as many waiting streams as `descriptors` less its own
    // two ends; false when it cannot be had (fewer than three, or refused by the system).
    bool open(unsigned descriptors);
    // The worker's side: sends the stream of input `sequence` without waiting: 0, or -1 with
    // errno set (EAGAIN or ENOBUFS when the channel is full).
    int send(size_t sequence, const kept_stream &stream) const;
    // The caller's side: takes every note that waits in the channel into the stash.
    void empty();
    // The caller's side: the stream of kept input `sequence`, out of the stash or the channel,
    // which gets back the other streams met on the way; no_stream when it was lost on its way.
    kept_stream take(size_t sequence);
    // Closes every stream that did not come to its turn, and the channel.
    void close_all();

  private:
    // Keeps `note` among the stashed, or closes its stream when there is no room.
    void stash(const channel_note &note);
};
