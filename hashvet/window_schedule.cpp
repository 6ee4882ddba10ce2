// The window's schedule: the looks handed out, the files claimed for reading in input order or
// large ones first, the fences that hold back later opens, and the single-out of large files
// once a whole run is known. Plain bookkeeping over the ring, run under the window's lock.
#include "hashvet/window_schedule.h"

#include <algorithm>
#include <cstring>

bool window_schedule::admit(const char *name, bool ahead) {
    slot &s = ring.at(ring.tail++);
    s = {};
    s.name = name;
    bool is_stdin = name && strcmp(name, "-") == 0;
    if (!ahead || !name || is_stdin) {
        s.state = slot_state::finished;
        s.outcome = input_outcome::at_turn;
        s.fence = is_stdin;
        return false;
    }
    s.state = slot_state::unseen;
    return true;
}

bool window_schedule::take_finished(std::span<const finished_input> done) {
    bool oldest = false;
    for (const finished_input &r : done) {
        slot &s = ring.at(r.sequence);
        s.outcome = r.outcome;
        s.error_number = r.error_number;
        memcpy(s.digest, r.digest, sizeof s.digest);
        s.state = slot_state::finished;
        descriptors += r.held_descriptor;
        if (r.kept || r.fence) {
            // A fence from now on: what lies after it and has not been handed out waits.
            s.kept = r.kept;
            s.fence = true;
            ring.openable = std::min(ring.openable, r.sequence);
        }
        oldest |= r.sequence == ring.head;
    }
    return oldest;
}

window_schedule::looks_taken window_schedule::take_looked(std::span<const looked_input> looked,
                                                          unsigned workers) {
    bool oldest = false;
    // These looks are the last ones out, and no name waits for one.
    const bool known = input_closed && ring.look == ring.tail && looking == looked.size();
    for (const looked_input &l : looked) {
        slot &s = ring.at(l.sequence);
        if (l.kind == input_kind::ahead) {
            s.state = slot_state::ready;
            s.size = l.size;
            ready_bytes += uint64_t(l.size);
            file_route route = route_for(l.size, {known, ready_bytes, workers});
            s.alone = route == file_route::alone;
            s.medium = route == file_route::medium;
            ++(s.alone ? ready_large : ready_small);
            ready_medium += s.medium;
            continue;
        }
        s.state = slot_state::finished;
        s.outcome = input_outcome::at_turn;
        s.fence = l.kind == input_kind::fence;
        oldest |= l.sequence == ring.head;
    }
    size_t before = ring.openable;
    advance_openable();
    looking -= looked.size();
    single_out_when_known(workers);
    return {ring.openable - before, oldest};
}

size_t window_schedule::end_turns_before(size_t ended) {
    ring.ended = ended;
    size_t before = ring.openable;
    advance_openable();
    return ring.openable - before;
}

void window_schedule::advance_openable() {
    ring.openable = std::max(ring.openable, ring.ended);
    while (ring.openable < ring.tail) {
        const slot &s = ring.at(ring.openable);
        if (s.state == slot_state::unseen || s.state == slot_state::looking || s.fence) break;
        ++ring.openable;
    }
}

bool window_schedule::hand_out_looks(unsigned free_lanes, work &next) {
    ring.look = std::max(ring.look, ring.ended);
    if (ring.look == ring.tail || free_lanes == 0) return false;
    for (; ring.look < ring.tail && next.count < look_batch; ++ring.look) {
        slot &s = ring.at(ring.look);
        if (s.state != slot_state::unseen) continue;
        s.state = slot_state::looking;
        next.items[next.count++] = {ring.look, s.name};
    }
    looking += next.count;
    if (next.count > 0) next.what = work::kind::look;
    return next.count > 0;
}

void window_schedule::skip_unready() {
    // Below `ended` every slot has been popped, and its place may hold a later input.
    ring.claim = std::max(ring.claim, ring.ended);
    while (ring.claim < ring.openable && ring.at(ring.claim).state != slot_state::ready)
        ++ring.claim;
}

size_t window_schedule::first_alone(bool large_first) {
    size_t first = ring.openable;
    size_t index = large_first ? std::max(ring.claim, large_from) : ring.claim;
    for (; index < ring.openable && first == ring.openable; ++index) {
        const slot &s = ring.at(index);
        if (s.state != slot_state::ready) continue;
        if (s.alone) first = index;
        if (!large_first) break;
    }
    // A slot becomes ready only at or past `openable`, so what was searched stays so.
    if (large_first) large_from = first;
    return first;
}

void window_schedule::claim_slot(size_t index, work &next) {
    slot &s = ring.at(index);
    s.state = slot_state::reading;
    if (s.alone) {
        --ready_large;
    } else {
        --ready_small;
        ready_medium -= s.medium;
    }
    ready_bytes -= uint64_t(s.size);
    next.items[next.count++] = {index, s.name};
}

void window_schedule::hand_out_reads(unsigned free_lanes, bool idle_worker, unsigned running,
                                     work &next) {
    skip_unready();
    if (descriptors == 0 || free_lanes == 0) return;
    // Large files go first, to a worker with nothing else, so that the run does not end on one
    // of them. A worker with busy lanes takes no more small files meanwhile, and so comes free.
    // A single worker reads in input order, so that no earlier result waits for a large file.
    bool large_first = running > 1;
    size_t first = ready_large > 0 ? first_alone(large_first) : ring.openable;
    if (first < ring.openable) {
        if (idle_worker) hand_out_alone(first, free_lanes, running, next);
        return;
    }
    if (ready_small == 0) return;
    // A fair share once few are left, so that the last files spread over the threads instead
    // of queueing in the lanes of one. While inputs still come, the few that have arrived fill
    // the lanes of one worker instead: the lanes cost as much busy or idle, and one file to a
    // worker would leave every lane but one idle while the names trickle in.
    size_t share = input_closed ? std::max<size_t>(1, ready_small / std::max(running, 1u))
                                : size_t(free_lanes);
    size_t limit = std::min<size_t>({free_lanes, descriptors, share});
    if (ready_medium > 0 && large_first) hand_out_medium(next);
    hand_out_small(limit, large_first, next);
    descriptors -= next.count;
    // The last file of the run, in a worker with nothing else: one stream runs faster alone.
    // While inputs may still come, none is known to be the last.
    bool last = input_closed && ready_small == 0 && ring.look == ring.tail && next.count == 1;
    next.what = idle_worker && last ? work::kind::read_alone : work::kind::read;
}

void window_schedule::hand_out_alone(size_t first, unsigned free_lanes, unsigned running,
                                     work &next) {
    // One alone in the single-stream engine, or a fair share of them in lanes when there are
    // more than workers.
    size_t share = std::max<size_t>(1, ready_large / std::max(running, 1u));
    size_t limit = std::min<size_t>({free_lanes, descriptors, share});
    for (size_t index = first; index < ring.openable && next.count < limit; ++index) {
        const slot &s = ring.at(index);
        if (s.state == slot_state::ready && s.alone) claim_slot(index, next);
    }
    descriptors -= next.count;
    next.what = next.count == 1 ? work::kind::read_alone : work::kind::read;
}

void window_schedule::hand_out_medium(work &next) {
    // One medium file first, wherever it waits: a lane takes some tenths of a second over one,
    // which must not begin when the small files before it have all been read.
    size_t index = std::max(ring.claim, medium_from);
    for (; index < ring.openable; ++index) {
        const slot &s = ring.at(index);
        if (s.state != slot_state::ready || !s.medium) continue;
        claim_slot(index++, next);
        break;
    }
    medium_from = index;
}

void window_schedule::hand_out_small(size_t limit, bool large_first, work &next) {
    for (size_t index = ring.claim; index < ring.openable && next.count < limit; ++index) {
        const slot &s = ring.at(index);
        if (s.state != slot_state::ready) continue;
        // In input order, a file that goes alone waits for an idle worker, and what comes
        // after it waits with it.
        if (s.alone) {
            if (large_first) continue;
            break;
        }
        claim_slot(index, next);
    }
}

bool window_schedule::may_single_out() const {
    return input_closed && ring.look == ring.tail && looking == 0 && !singled_out &&
           ring.tail - ring.head < deep_window;
}

void window_schedule::single_out_when_known(unsigned workers) {
    if (may_single_out()) single_out_large(workers);
}

void window_schedule::single_out_large(unsigned workers) {
    singled_out = true;
    if (workers < 2) return;
    size_t from = std::max(ring.claim, ring.ended);
    for (size_t index = from; index < ring.tail; ++index) {
        slot &s = ring.at(index);
        if (s.state != slot_state::ready || s.alone ||
            !goes_first_alone(s.size, ready_bytes, workers))
            continue;
        s.alone = true;
        --ready_small;
        ++ready_large;
        if (s.medium) --ready_medium;
        s.medium = false;
    }
    large_from = from;
}
