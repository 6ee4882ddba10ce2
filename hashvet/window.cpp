// The window: its parts under one lock (the ring, the schedule, the threads, the channel of
// kept streams), the trade by which workers take work and give back results, and the caller's
// side that pushes names and pops results in order.
#include "hashvet/window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <new>
#include <poll.h>

#include "hashvet/digest.h"
#include "hashvet/lane_worker.h"
#include "hashvet/window_channel.h"
#include "hashvet/window_ring.h"
#include "hashvet/window_schedule.h"
#include "hashvet/window_threads.h"
#include "libsupport/alloc.h"

namespace {

// How often a caller that waits for a result looks whether its own inputs have more for it
// (wait_oldest): a pipe that find fills holds about 2 ms of its names, so that the writer does
// not stall while one large file is read.
constexpr long watch_interval = 500 * 1000;

// Whether `fd` has something to read, or has come to its end or failed, now.
bool readable_now(int fd) {
    pollfd more = {fd, POLLIN, 0};
    return poll(&more, 1, 0) > 0;
}

void *worker_main(void *arg);
void *starter_main(void *arg);

} // namespace

// The window's parts under one lock. `access_` is set at creation; `idle`, `caller_waiting` and
// `stopping` change under the lock; each part states who owns its own fields.
struct input_window_state {
    input_access access_;
    window_ring ring;
    window_schedule schedule{ring};
    worker_threads pool;
    stream_channel channel;
    unsigned idle = 0; // workers waiting for work
    bool caller_waiting = false;
    bool stopping = false;
    spin_then_sleep_mutex lock;
    condition work_ready;      // work to hand out, or the end
    condition result_ready;    // the oldest input is finished, or the channel is full
    condition thread_settled;  // a started worker is past its start
    condition channel_emptied; // the caller has emptied the channel

    // Who is to be woken once the lock is given up: a thread woken while the lock is held
    // wakes only to wait for the lock.
    struct wakeups {
        size_t workers = 0;
        bool all_workers = false;
        bool caller = false;
        bool any() const { return workers > 0 || all_workers || caller; }
    };
    // As many idle workers as `inputs` new inputs keep busy, `each` a worker, so that a few of
    // them do not wake all. The lock is held.
    size_t workers_for(size_t inputs, size_t each) const {
        return std::min<size_t>(idle, (inputs + each - 1) / each);
    }
    // The lock is not held.
    void send(const wakeups &due) {
        if (due.caller) result_ready.notify_one();
        if (due.all_workers) work_ready.notify_all();
        for (size_t k = 0; !due.all_workers && k < due.workers; ++k) work_ready.notify_one();
    }

    // Moves the staged names into their slots and starts threads for them.
    void flush();
    // Threads to start for the inputs now in the window, with the channel and the buffers they
    // need; 0 when none (or when the starter at work takes them on). The lock is held.
    unsigned threads_to_start();
    // A started worker is past its start; returns its part of the buffers.
    unsigned char *thread_started();
    // Starts a thread at `entry`; false, with no more threads to come, when that is refused.
    // The lock is not held.
    bool start_thread(void *(*entry)(void *));

    // The caller's side of pop(): takes every finished result in a row from the oldest on,
    // waiting for the oldest; false when `watch` (not negative) became readable first.
    bool take_results(int watch);
    // Waits until the oldest input is finished, or is the caller's; false when `watch` became
    // readable first. The lock is held.
    bool await_oldest(held_lock &guard, int watch);
    // Moves every finished result in a row from the oldest on into the caller's batch; a
    // fence ends the row. The lock is held.
    void take_row();
    // The caller's side: empties the channel for a worker that waits for room. The lock is held.
    void empty_channel();
    // No more inputs are expected after those pushed; with `ended`, none come.
    void expect_no_more(bool ended);

    bool trade(std::span<const finished_input> done, std::span<const looked_input> looked,
               unsigned free_lanes, unsigned lanes, work &next);
    // Hands the worker its next work, waiting while an idle one has none; false when the
    // window is closing or every input has been taken, and it is to end. The lock is held.
    bool find_work(held_lock &guard, unsigned free_lanes, bool idle_worker, work &next,
                   wakeups &due);
    // Gives up the lock and wakes those `due`, with one more worker when this one leaves more
    // work than it takes, so that the wakes spread over the workers instead of falling on
    // whoever brought the work. Returns `going`.
    bool leave(held_lock &guard, wakeups &due, const work &next, bool going);
};

namespace {

void *worker_main(void *arg) {
    auto &w = *static_cast<input_window_state *>(arg);
    take_private_descriptor_table();
    run_lane_worker(w, w.thread_started(), w.pool.chunk);
    return nullptr;
}

// The first worker of a flush that asks for several starts the others, one after the other,
// while it still shares the process's table of descriptors, so that they copy that table and
// not its own; then it works like them.
void *starter_main(void *arg) {
    auto &w = *static_cast<input_window_state *>(arg);
    for (;;) {
        {
            std::lock_guard guard(w.lock);
            if (!w.pool.more_to_start(w.stopping)) {
                w.thread_settled.notify_all();
                break;
            }
        }
        if (!w.start_thread(worker_main)) break;
    }
    return worker_main(arg);
}

} // namespace

bool input_window_state::start_thread(void *(*entry)(void *)) {
    pthread_t id;
    bool created = pool.spawn(entry, this, &id);
    std::lock_guard guard(lock);
    if (pool.record_start(created, id, entry == worker_main)) return true;
    thread_settled.notify_all();
    return false;
}

unsigned char *input_window_state::thread_started() {
    std::lock_guard guard(lock);
    unsigned char *mine = pool.settle();
    thread_settled.notify_all();
    return mine;
}

input_window::input_window(unsigned workers, const input_access &access) {
    void *room = alloc_or_die(sizeof(input_window_state));
    state_ = new (room) input_window_state;
    input_window_state &w = *state_;
    w.access_ = access;
    w.schedule.descriptors = standard_descriptors_held() ? descriptor_budget(workers) : 0;
    unsigned most = w.schedule.descriptors > 0 ? workers : 0;
    bool threads = w.pool.create(most);
    if (!w.ring.create(most > 0) || !threads) {
        // No room to read ahead: one input at a time needs a single slot.
        w.pool.max_workers = 0;
        w.ring.create_single();
    }
}

input_window::~input_window() {
    input_window_state &w = *state_;
    {
        std::unique_lock guard(w.lock);
        w.stopping = true;
        w.work_ready.notify_all();
        w.channel_emptied.notify_all();
        // The list of threads is whole once no more are being started.
        w.thread_settled.wait(guard, [&w] { return !w.pool.starting; });
    }
    w.pool.join_all();
    w.channel.close_all();
    w.pool.destroy();
    w.ring.destroy();
    w.~input_window_state();
    free(state_);
}

bool input_window::has_room() const {
    input_window_state &w = *state_;
    // Read without the lock: only this thread changes what outstanding() and capacity read.
    if (w.ring.outstanding() < w.ring.capacity) return true;
    std::lock_guard guard(w.lock);
    return w.ring.make_room();
}

size_t input_window::outstanding() const {
    return state_->ring.outstanding();
}

void input_window_state::expect_no_more(bool ended) {
    if (ended ? schedule.input_ended : schedule.input_closed) return;
    if (ring.staged_count > 0) flush();
    std::lock_guard guard(lock);
    schedule.input_closed = true;
    schedule.input_ended = ended;
    schedule.single_out_when_known(pool.max_workers);
    work_ready.notify_all();
}

void input_window::close_input() {
    state_->expect_no_more(true);
}

void input_window::expect_end() {
    state_->expect_no_more(false);
}

size_t input_window::push(const char *name) {
    window_ring &ring = state_->ring;
    size_t sequence = ring.tail + ring.staged_count;
    ring.staged[ring.staged_count++] = name;
    // Without threads each input is read before the next is pushed.
    if (ring.staged_count == std::size(ring.staged) || state_->pool.max_workers == 0)
        state_->flush();
    return sequence;
}

void input_window_state::flush() {
    bool starter = false;
    wakeups due;
    {
        std::lock_guard guard(lock);
        bool work = false;
        for (unsigned k = 0; k < ring.staged_count; ++k)
            work |= schedule.admit(ring.staged[k], pool.max_workers > 0);
        ring.staged_count = 0;
        // Inputs after an end that was only expected: more may come yet.
        schedule.input_closed = schedule.input_ended;
        if (!work) return;
        // One wakes the next (trade).
        due.workers = std::min<size_t>(idle, 1);
        starter = pool.ask(threads_to_start());
    }
    send(due);
    // Started outside the lock, so that the first threads take work while the next start.
    if (starter) start_thread(starter_main);
}

unsigned input_window_state::threads_to_start() {
    unsigned wanted = pool.more_wanted(schedule.inputs_waiting(), ring.tail - ring.head);
    // The channel for the streams that early opens meet, before the first thread copies the
    // table; without it, every input is read at its turn.
    if (wanted > 0 && pool.started == 0 && !channel.is_open()) {
        if (!channel.open(schedule.descriptors)) {
            pool.max_workers = 0;
            return 0;
        }
        schedule.descriptors -= 2;
    }
    // Buffers for as many threads as memory allows, down to none: then the caller reads each
    // input at its turn.
    if (wanted > 0 && !pool.buffers) wanted = pool.allocate_buffers(wanted);
    return wanted;
}

bool input_window_state::take_results(int watch) {
    if (ring.staged_count > 0) flush();
    held_lock guard(lock);
    // A worker copies the table when it starts: a descriptor that the caller opens at an
    // input's turn before then would live on in the copy, and a FIFO would keep a reader
    // after its close.
    thread_settled.wait(guard, [this] { return pool.all_settled(); });
    // Every input handed out so far has ended: the fence among them, if any, lifts.
    if (size_t wake = workers_for(schedule.end_turns_before(ring.head), lanes_per_worker)) {
        guard.unlock();
        send({wake, false, false});
        guard.lock();
    }
    bool came = await_oldest(guard, watch);
    caller_waiting = false;
    if (came) take_row();
    return came;
}

bool input_window_state::await_oldest(held_lock &guard, int watch) {
    for (;;) {
        slot &s = ring.at(ring.head);
        if (s.state == slot_state::finished) return true;
        // Without a worker that could take it, the input is the caller's.
        if (pool.running == 0) {
            s.state = slot_state::finished;
            s.outcome = input_outcome::at_turn;
            return true;
        }
        // A worker waits with a stream for room in the channel.
        if (channel.full) {
            empty_channel();
            continue;
        }
        caller_waiting = true;
        if (watch < 0) {
            result_ready.wait(guard);
            continue;
        }
        result_ready.wait_for(guard, watch_interval);
        if (ring.at(ring.head).state == slot_state::finished) continue;
        guard.unlock();
        bool more = readable_now(watch);
        guard.lock();
        if (more && ring.at(ring.head).state != slot_state::finished) return false;
    }
}

void input_window_state::take_row() {
    // Every finished result in a row at once, so that the lock is taken once for them; a
    // fence ends the row, since what follows it waits until it has been read.
    ring.ready_first = 0;
    for (; ring.ready_count < std::size(ring.ready) && ring.head < ring.tail; ++ring.head) {
        const slot &s = ring.at(ring.head);
        if (s.state != slot_state::finished) break;
        input_result &r = ring.ready[ring.ready_count];
        r.name = s.name;
        r.sequence = ring.head;
        r.outcome = s.outcome;
        r.error_number = s.error_number;
        memcpy(r.digest, s.digest, sizeof r.digest);
        r.stream = no_stream;
        ring.ready_kept[ring.ready_count++] = s.kept;
        if (s.fence) {
            ++ring.head;
            break;
        }
    }
}

void input_window_state::empty_channel() {
    channel.empty();
    channel_emptied.notify_all();
}

input_result input_window::pop() {
    input_window_state &w = *state_;
    window_ring &ring = w.ring;
    if (ring.ready_count == 0) w.take_results(-1);
    --ring.ready_count;
    unsigned at = ring.ready_first++;
    input_result &r = ring.ready[at];
    if (ring.ready_kept[at]) {
        // Its turn has come, and only now does its descriptor enter the caller's table: the
        // results before it in the row may open names under /proc/self/fd.
        std::lock_guard guard(w.lock);
        r.stream = w.channel.take(r.sequence);
        ++w.schedule.descriptors;
    }
    return r;
}

bool input_window::wait_oldest(int watch) {
    input_window_state &w = *state_;
    return w.ring.ready_count > 0 || w.take_results(watch);
}

bool input_window_state::trade(std::span<const finished_input> done,
                               std::span<const looked_input> looked, unsigned free_lanes,
                               unsigned lanes, work &next) {
    next.what = work::kind::none;
    next.count = 0;
    wakeups due;
    held_lock guard(lock);
    bool descriptors_were_out = schedule.descriptors == 0;
    bool oldest = schedule.take_finished(done);
    size_t opened = 0;
    if (!looked.empty()) {
        window_schedule::looks_taken taken = schedule.take_looked(looked, pool.max_workers);
        opened = taken.opened;
        oldest |= taken.oldest_at_turn;
    }
    due.caller = oldest && caller_waiting;
    due.workers = workers_for(opened, lanes_per_worker);
    // Only a worker that waits for a descriptor has use for the ones given back.
    due.all_workers = descriptors_were_out && schedule.descriptors > 0 && idle > 0;
    return find_work(guard, free_lanes, free_lanes == lanes, next, due);
}

bool input_window_state::find_work(held_lock &guard, unsigned free_lanes, bool idle_worker,
                                   work &next, wakeups &due) {
    for (;;) {
        if (stopping) return leave(guard, due, next, !idle_worker);
        // Looks first: a look is one system call, and the sooner the large files among the
        // waiting names are known, the sooner they start.
        if (schedule.hand_out_looks(free_lanes, next)) return leave(guard, due, next, true);
        schedule.hand_out_reads(free_lanes, idle_worker, pool.running, next);
        if (next.count > 0 || !idle_worker) return leave(guard, due, next, true);
        // Every input has been taken, or is the caller's to read.
        if (schedule.all_taken()) return leave(guard, due, next, false);
        if (due.any()) {
            // Those woken may take the work that this worker waits for, or make more.
            leave(guard, due, next, true);
            due = {};
            guard.lock();
            continue;
        }
        ++idle;
        work_ready.wait(guard);
        --idle;
    }
}

bool input_window_state::leave(held_lock &guard, wakeups &due, const work &next, bool going) {
    if (next.count > 0 && schedule.work_waiting() && idle > 0)
        due.workers = std::max<size_t>(due.workers, 1);
    guard.unlock();
    send(due);
    return going;
}

bool trade_work(input_window_state &window, std::span<const finished_input> done,
                std::span<const looked_input> looked, unsigned free_lanes, unsigned lanes,
                work &next) {
    return window.trade(done, looked, free_lanes, lanes, next);
}

const input_access &window_access(const input_window_state &window) {
    return window.access_;
}

bool hand_over_stream(input_window_state &w, size_t sequence, const kept_stream &stream) {
    for (;;) {
        if (w.channel.send(sequence, stream) == 0) return true;
        if (errno != EAGAIN && errno != ENOBUFS) return false;
        held_lock guard(w.lock);
        if (w.stopping) return false;
        unsigned long seen = w.channel.emptied;
        w.channel.full = true;
        w.result_ready.notify_one();
        w.channel_emptied.wait(guard,
                               [&w, seen] { return w.channel.emptied != seen || w.stopping; });
    }
}
int digest_result(const input_result &r, bool binary, const input_access &access,
                  unsigned char *digest, bool *stdin_was_read, bool pass_missing) {
    switch (r.outcome) {
    case input_outcome::digested:
        memcpy(digest, r.digest, md5_digest_size);
        return 0;
    case input_outcome::failed:
        error(0, r.error_number, "%s", r.name);
        return 1;
    case input_outcome::at_turn:
        break;
    }
    if (r.stream.fd >= 0) {
        kept_stream stream = r.stream;
        return digest_kept_stream(stream, r.name, binary, access, digest, stdin_was_read,
                                  pass_missing);
    }
    return digest_by_name(access, r.name, binary, digest, stdin_was_read, pass_missing);
}
