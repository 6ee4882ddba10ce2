// The window: its slots and cursors under one lock, the hand-out of looks and reads to the
// workers in input order (large files first), the fences that keep later inputs waiting, the
// threads and their start, the channel that brings the caller the streams that early opens met,
// and the caller's side that pops results in order.
#include "hashvet/window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "hashvet/digest.h"
#include "hashvet/lane_worker.h"
#include "hashvet/window_schedule.h"
#include "libsupport/alloc.h"

namespace {

// Slots at first, and at most: a waiting result costs a slot of 32 bytes, so a window large
// enough that one large file never stalls the others still costs little (8 MiB when full; the
// names or list lines waiting with them are bounded where they are kept).
constexpr size_t first_capacity = 256;
constexpr size_t most_capacity = size_t(1) << 18;

// What the lanes' buffers of all workers cost at most, whatever the number of CPUs: a lane
// reads 16 KiB at a time (as fast as larger reads, and the sixteen of a worker stay in its
// core's cache) until the workers are so many that it must read less.
constexpr size_t all_buffers = size_t(8) << 20;
constexpr size_t largest_chunk = 16 * 1024;
constexpr size_t smallest_chunk = 4 * 1024;

// The stack of a worker: it keeps the engine's state and little else.
constexpr size_t worker_stack = 256 * 1024;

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

// A stream that a worker hands to the caller's side: its input, and what its early open found,
// whose descriptor travels beside it.
struct channel_note {
    size_t sequence;
    kept_stream stream;
};

constexpr kept_stream no_stream = {-1, false, 0, 0};

// Sends `note` with its stream's descriptor, without waiting: 0, or -1 with errno set.
int send_note(int socket, const channel_note &note) {
    iovec data = {const_cast<channel_note *>(&note), sizeof note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &note.stream.fd, sizeof(int));
    ssize_t sent;
    do sent = sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent < 0 ? -1 : 0;
}

// Takes the next note that waits, its descriptor now in the caller's table (-1 where none
// came with it); false when none waits.
bool receive_note(int socket, channel_note *note) {
    iovec data = {note, sizeof *note};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do got = recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    if (size_t(got) != sizeof *note) {
        if (fd >= 0) close(fd);
        note->sequence = SIZE_MAX;
        fd = -1;
    }
    note->stream.fd = fd;
    return true;
}

// The window's lock: held for a few microseconds at a time by many threads, so a thread that
// finds it taken spins a little before it sleeps, rather than wait for a wake-up that costs
// more than the wait.
class spin_then_sleep_mutex {
  public:
    spin_then_sleep_mutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~spin_then_sleep_mutex() { pthread_mutex_destroy(&mutex_); }
    spin_then_sleep_mutex(const spin_then_sleep_mutex &) = delete;
    spin_then_sleep_mutex &operator=(const spin_then_sleep_mutex &) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t *native() { return &mutex_; }

  private:
    pthread_mutex_t mutex_;
};

// A condition of that lock, whose timed waits run on the monotonic clock.
class condition {
  public:
    condition() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~condition() { pthread_cond_destroy(&cond_); }
    condition(const condition &) = delete;
    condition &operator=(const condition &) = delete;
    void wait(std::unique_lock<spin_then_sleep_mutex> &held) {
        pthread_cond_wait(&cond_, held.mutex()->native());
    }
    template <class done>
    void wait(std::unique_lock<spin_then_sleep_mutex> &held, done ready) {
        while (!ready()) wait(held);
    }
    // Waits until woken, or for `nanoseconds` at most.
    void wait_for(std::unique_lock<spin_then_sleep_mutex> &held, long nanoseconds) {
        timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += nanoseconds;
        until.tv_sec += until.tv_nsec / 1000000000;
        until.tv_nsec %= 1000000000;
        pthread_cond_timedwait(&cond_, held.mutex()->native(), &until);
    }
    void notify_one() { pthread_cond_signal(&cond_); }
    void notify_all() { pthread_cond_broadcast(&cond_); }

  private:
    pthread_cond_t cond_;
};

} // namespace

struct input_window_state {
    input_access access_;
    unsigned max_workers;
    unsigned started = 0; // threads started
    unsigned running = 0; // started threads past their start
    unsigned settled = 0; // started threads past their start (own table, buffers)
    // A worker that starts the others is at it, and how many it is yet to start: so that the
    // caller goes on with its inputs meanwhile.
    bool starting = false;
    unsigned to_start = 0;
    pthread_attr_t attributes;
    bool sized = false; // `attributes` holds the workers' stack size
    pthread_t *threads;
    size_t chunk;
    // The lanes' buffers of all threads, in one block that outlives them, so that no thread
    // gives memory back to the system while the others run; only what is read into is used.
    unsigned char *buffers = nullptr;
    slot *slots;
    size_t capacity; // a power of two
    size_t most;     // what the slots may grow to
    // Cursors, counting inputs from the first pushed: the oldest not yet popped, the next to
    // push, the next to look at, the first that a worker may claim for reading, and the first
    // that may not be opened yet (not looked at, or a fence that has not ended); every input
    // before `ended` has been handed to the caller, who came back after it.
    size_t head = 0, tail = 0, look = 0, claim = 0, openable = 0, ended = 0;
    size_t ready_small = 0, ready_large = 0; // ready slots that do not go alone, and that do
    size_t ready_medium = 0;                 // ready_small's medium ones
    uint64_t ready_bytes = 0;                // the sizes of all ready slots
    // No ready slot that goes alone lies before this one, below `openable`: the search for the
    // next large file starts there rather than at `claim`, past thousands of small ones.
    size_t large_from = 0;
    size_t medium_from = 0;   // likewise for the medium ones
    size_t looking = 0;       // inputs handed out to be looked at, and not yet back
    bool singled_out = false; // single_out_large() has run
    unsigned descriptors;     // files that the workers may still open
    unsigned idle = 0;        // workers waiting for work
    bool caller_waiting = false;
    bool input_closed = false; // no more inputs are expected (close_input, expect_end)
    bool input_ended = false;  // no more inputs come (close_input)
    bool stopping = false;
    // The streams that early opens met, on their way to the caller: a pair of sockets made
    // before the first thread, so that every worker's table has its end. They wait there,
    // out of the caller's table, until their turns: the caller takes a stream when it pops
    // its result and sends the others that it meets on the way back behind it. A worker
    // that finds the channel full asks the caller to empty it into `stashed`, and waits until
    // it has.
    int channel[2] = {-1, -1};
    channel_note *stashed = nullptr;
    size_t stashed_count = 0, stash_room = 0;
    bool channel_full = false;
    unsigned long emptied = 0; // times the caller has emptied the channel
    spin_then_sleep_mutex lock;
    condition work_ready;      // work to hand out, or the end
    condition result_ready;    // the oldest input is finished, or the channel is full
    condition thread_settled;  // a started worker is past its start
    condition channel_emptied; // the caller has emptied the channel
    // The caller's side alone: pushed names not yet in their slots, and results taken from
    // their slots and not yet popped.
    const char *staged[128];
    unsigned staged_count = 0;
    input_result ready[256];
    bool ready_kept[256]; // its stream waits in the channel until pop() takes it
    unsigned ready_first = 0, ready_count = 0;

    slot &at(size_t index) { return slots[index & (capacity - 1)]; }
    size_t outstanding() const { return tail - head + staged_count + ready_count; }
    // Makes room for one more input, growing the slots when they are full; false when they
    // cannot grow. The lock is held, or no thread has started.
    bool make_room();
    // Moves the staged names into their slots and starts threads for them.
    void flush();
    // The caller's side of pop(): takes every finished result in a row from the oldest on,
    // waiting for the oldest; false when `watch` (not negative) became readable first.
    bool take_results(int watch);
    // Moves `openable` past every input that has been looked at, up to the first fence that
    // has not ended. The lock is held.
    void advance_openable();
    void hand_out_reads(unsigned free_lanes, bool idle_worker, work &next);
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
    // A started worker is past its start; returns its part of the buffers.
    unsigned char *thread_started();
    // Starts a thread at `entry`; false, with no more threads to come, when that is refused.
    // The lock is not held.
    bool start_thread(void *(*entry)(void *));
    // Whether every thread that was asked for has started and settled. The lock is held.
    bool all_settled() const { return !starting && settled == started; }

    // Makes the channel, with room for as many waiting streams as the workers may hold
    // descriptors; false when it cannot be had. The lock is held, and no thread has started.
    bool open_channel();
    // The caller's side: takes every note that waits in the channel. The lock is held.
    void empty_channel();
    // The caller's side: keeps `note` among the stashed, or closes its stream when there is
    // no room.
    void stash(const channel_note &note);
    // The caller's side: the stream of kept input `sequence`, out of the stash or the channel,
    // which gets back the other streams met on the way. The lock is held.
    kept_stream take_stream(size_t sequence);
    // Closes every stream that did not come to its turn, and the channel.
    void close_channel();

    // Once every input is known, in a window that holds the whole run, marks the files that
    // go first, alone. The lock is held.
    void single_out_large();
    // No more inputs are expected after those pushed; with `ended`, none come.
    void expect_no_more(bool ended);
    bool may_single_out() const {
        return input_closed && look == tail && looking == 0 && !singled_out &&
               tail - head < deep_window;
    }

    bool trade(std::span<const finished_input> done, std::span<const looked_input> looked,
               unsigned free_lanes, unsigned lanes, work &next);
};

namespace {

void *worker_main(void *arg) {
    auto &w = *static_cast<input_window_state *>(arg);
    // A table of descriptors of its own: opening and closing many small files from every
    // thread would otherwise queue on the one table's lock. Where that is refused (a seccomp
    // policy), the worker shares the process's table, which is as sound: descriptors 0 to 2
    // are held from the start and the caller keeps a reserve of its own. The copies of what
    // the process had open go when the thread ends, before the caller closes the standard
    // streams.
    unshare(CLONE_FILES);
    run_lane_worker(w, w.thread_started(), w.chunk);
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
            if (w.to_start == 0 || w.stopping) {
                w.starting = false;
                w.to_start = 0;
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
    bool created = pthread_create(&id, sized ? &attributes : nullptr, entry, this) == 0;
    std::lock_guard guard(lock);
    if (!created) {
        // What the threads that did start cannot take, the caller reads at its turn.
        max_workers = started;
        starting = false;
        to_start = 0;
        thread_settled.notify_all();
        return false;
    }
    threads[started++] = id;
    // The starter itself is not among the threads it is to start.
    if (entry == worker_main && to_start > 0) --to_start;
    return true;
}

unsigned char *input_window_state::thread_started() {
    std::lock_guard guard(lock);
    unsigned char *mine = buffers + size_t(settled++) * lanes_per_worker * chunk;
    ++running;
    thread_settled.notify_all();
    return mine;
}

bool input_window_state::make_room() {
    if (outstanding() < capacity) return true;
    if (capacity >= most) return false;
    size_t bigger = capacity * 2;
    // Grown in place where the allocator can (large blocks are remapped, not copied), so that
    // the old slots and the new are not both in memory at once.
    auto *grown = static_cast<slot *>(realloc(slots, bigger * sizeof(slot)));
    if (!grown) {
        most = capacity;
        return false;
    }
    // Every slot that a sequence number may still reach keeps its number: those whose number
    // has the old capacity's bit set move to the new half.
    for (size_t index = tail - std::min(tail, capacity); index < tail; ++index)
        if (index & capacity) grown[index & (bigger - 1)] = grown[index & (capacity - 1)];
    slots = grown;
    capacity = bigger;
    return true;
}

void input_window_state::advance_openable() {
    openable = std::max(openable, ended);
    while (openable < tail) {
        const slot &s = at(openable);
        if (s.state == slot_state::unseen || s.state == slot_state::looking || s.fence) break;
        ++openable;
    }
}

void input_window_state::hand_out_reads(unsigned free_lanes, bool idle_worker, work &next) {
    // Below `ended` every slot has been popped, and its place may hold a later input.
    claim = std::max(claim, ended);
    while (claim < openable && at(claim).state != slot_state::ready) ++claim;
    if (descriptors == 0 || free_lanes == 0) return;
    // Large files go first, to a worker with nothing else, so that the run does not end on one
    // of them: one alone in the single-stream engine, or a fair share of them in lanes when
    // there are more than workers. A worker with busy lanes takes no more small files meanwhile,
    // and so comes free.
    // A single worker reads in input order, so that no earlier result waits for a large file.
    bool large_first = running > 1;
    size_t first_large = openable;
    if (ready_large > 0) {
        size_t index = large_first ? std::max(claim, large_from) : claim;
        for (; index < openable && first_large == openable; ++index) {
            if (at(index).state != slot_state::ready) continue;
            if (at(index).alone) first_large = index;
            if (!large_first) break;
        }
        // A slot becomes ready only at or past `openable`, so what was searched stays so.
        if (large_first) large_from = first_large;
    }
    if (first_large < openable) {
        if (!idle_worker) return;
        size_t share = std::max<size_t>(1, ready_large / std::max(running, 1u));
        size_t limit = std::min<size_t>({free_lanes, descriptors, share});
        for (size_t index = first_large; index < openable && next.count < limit; ++index) {
            slot &s = at(index);
            if (s.state != slot_state::ready || !s.alone) continue;
            s.state = slot_state::reading;
            --ready_large;
            ready_bytes -= uint64_t(s.size);
            next.items[next.count++] = {index, s.name};
        }
        descriptors -= next.count;
        next.what = next.count == 1 ? work::kind::read_alone : work::kind::read;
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
    // One medium file first, wherever it waits: a lane takes some tenths of a second over one,
    // which must not begin when the small files before it have all been read.
    if (ready_medium > 0 && large_first) {
        size_t index = std::max(claim, medium_from);
        for (; index < openable; ++index) {
            slot &s = at(index);
            if (s.state != slot_state::ready || !s.medium) continue;
            s.state = slot_state::reading;
            --ready_small;
            --ready_medium;
            ready_bytes -= uint64_t(s.size);
            next.items[next.count++] = {index, s.name};
            ++index;
            break;
        }
        medium_from = index;
    }
    for (size_t index = claim; index < openable && next.count < limit; ++index) {
        slot &s = at(index);
        if (s.state != slot_state::ready) continue;
        if (s.alone) {
            if (large_first) continue;
            break;
        }
        s.state = slot_state::reading;
        --ready_small;
        ready_medium -= s.medium;
        ready_bytes -= uint64_t(s.size);
        next.items[next.count++] = {index, s.name};
    }
    descriptors -= next.count;
    // The last file of the run, in a worker with nothing else: one stream runs faster alone.
    // While inputs may still come, none is known to be the last.
    bool last = input_closed && ready_small == 0 && look == tail && next.count == 1;
    next.what = idle_worker && last ? work::kind::read_alone : work::kind::read;
}

bool input_window_state::trade(std::span<const finished_input> done,
                               std::span<const looked_input> looked, unsigned free_lanes,
                               unsigned lanes, work &next) {
    next.what = work::kind::none;
    next.count = 0;
    wakeups due;
    std::unique_lock guard(lock);
    bool descriptors_were_out = descriptors == 0;
    for (const finished_input &r : done) {
        slot &s = at(r.sequence);
        s.outcome = r.outcome;
        s.error_number = r.error_number;
        memcpy(s.digest, r.digest, sizeof s.digest);
        s.state = slot_state::finished;
        descriptors += r.held_descriptor;
        if (r.kept || r.fence) {
            // A fence from now on: what lies after it and has not been handed out waits.
            s.kept = r.kept;
            s.fence = true;
            openable = std::min(openable, r.sequence);
        }
        due.caller |= r.sequence == head && caller_waiting;
    }
    size_t openable_grew = 0;
    if (!looked.empty()) {
        for (const looked_input &l : looked) {
            slot &s = at(l.sequence);
            if (l.kind == input_kind::ahead) {
                s.state = slot_state::ready;
                s.size = l.size;
                ready_bytes += uint64_t(l.size);
                file_route route = route_for(l.size, {input_closed, ready_bytes, max_workers});
                s.alone = route == file_route::alone;
                s.medium = route == file_route::medium;
                ++(s.alone ? ready_large : ready_small);
                ready_medium += s.medium;
                continue;
            }
            s.state = slot_state::finished;
            s.outcome = input_outcome::at_turn;
            s.fence = l.kind == input_kind::fence;
            due.caller |= l.sequence == head && caller_waiting;
        }
        size_t before = openable;
        advance_openable();
        openable_grew = openable - before;
        looking -= looked.size();
        if (may_single_out()) single_out_large();
    }
    due.workers = workers_for(openable_grew, lanes_per_worker);
    // Only a worker that waits for a descriptor has use for the ones given back.
    due.all_workers = descriptors_were_out && descriptors > 0 && idle > 0;
    bool idle_worker = free_lanes == lanes;
    auto leave = [&](bool going) {
        // A worker that leaves more work than it takes wakes another, which does the same: the
        // wakes spread over the workers instead of falling on whoever brought the work.
        bool more = look < tail || ready_small + ready_large > 0;
        if (next.count > 0 && more && idle > 0) due.workers = std::max<size_t>(due.workers, 1);
        guard.unlock();
        send(due);
        return going;
    };
    for (;;) {
        if (stopping) return leave(!idle_worker);
        look = std::max(look, ended);
        // Looks first: a look is one system call, and the sooner the large files among the
        // waiting names are known, the sooner they start.
        if (look < tail && free_lanes > 0) {
            next.what = work::kind::look;
            for (; look < tail && next.count < look_batch; ++look) {
                slot &s = at(look);
                if (s.state != slot_state::unseen) continue;
                s.state = slot_state::looking;
                next.items[next.count++] = {look, s.name};
            }
            looking += next.count;
            if (next.count > 0) return leave(true);
            next.what = work::kind::none;
        }
        hand_out_reads(free_lanes, idle_worker, next);
        if (next.count > 0 || !idle_worker) return leave(true);
        // Every input has been taken, or is the caller's to read.
        if (input_ended && look == tail && ready_small + ready_large == 0) return leave(false);
        if (due.any()) {
            // Those woken may take the work that this worker waits for, or make more.
            leave(true);
            due = {};
            guard.lock();
            continue;
        }
        ++idle;
        work_ready.wait(guard);
        --idle;
    }
}

void input_window_state::single_out_large() {
    singled_out = true;
    if (max_workers < 2) return;
    size_t from = std::max(claim, ended);
    for (size_t index = from; index < tail; ++index) {
        slot &s = at(index);
        if (s.state != slot_state::ready || s.alone ||
            !goes_first_alone(s.size, ready_bytes, max_workers))
            continue;
        s.alone = true;
        --ready_small;
        ++ready_large;
        if (s.medium) --ready_medium;
        s.medium = false;
    }
    large_from = from;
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
        if (send_note(w.channel[1], {sequence, stream}) == 0) return true;
        if (errno != EAGAIN && errno != ENOBUFS) return false;
        std::unique_lock guard(w.lock);
        if (w.stopping) return false;
        unsigned long seen = w.emptied;
        w.channel_full = true;
        w.result_ready.notify_one();
        w.channel_emptied.wait(guard, [&w, seen] { return w.emptied != seen || w.stopping; });
    }
}

bool input_window_state::open_channel() {
    // Its two ends, and at least one descriptor for the workers' files.
    if (descriptors < 3) return false;
    stash_room = descriptors - 2;
    stashed = static_cast<channel_note *>(calloc(stash_room, sizeof *stashed));
    if (!stashed) return false;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        free(stashed);
        stashed = nullptr;
        channel[0] = channel[1] = -1;
        return false;
    }
    descriptors -= 2;
    // Out of the way of the numbers that the caller's opens take at each input's turn (a
    // name under /proc/self/fd reads what one input at a time would find there), and still
    // within the table that every process starts with, which each worker copies.
    rlimit limit;
    int top = 64;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(top))
        top = int(limit.rlim_cur);
    for (int &end : channel) {
        int moved = fcntl(end, F_DUPFD_CLOEXEC, std::max(top - 2, 3));
        if (moved >= 0) {
            close(end);
            end = moved;
        }
        // A name that leads to it through /proc/self/fd finds nothing, as with one input at a
        // time, where nothing is open at that number.
        note_own_socket(end);
    }
    return true;
}

void input_window_state::stash(const channel_note &note) {
    // Every stream on its way holds one of the workers' descriptors, so the room suffices.
    if (stashed_count < stash_room && note.stream.fd >= 0)
        stashed[stashed_count++] = note;
    else if (note.stream.fd >= 0)
        close(note.stream.fd);
}

void input_window_state::empty_channel() {
    channel_note note;
    while (receive_note(channel[0], &note)) stash(note);
    channel_full = false;
    ++emptied;
    channel_emptied.notify_all();
}

kept_stream input_window_state::take_stream(size_t sequence) {
    for (size_t k = 0; k < stashed_count; ++k) {
        if (stashed[k].sequence != sequence) continue;
        kept_stream found = stashed[k].stream;
        stashed[k] = stashed[--stashed_count];
        return found;
    }
    // It was handed over before its input was finished, so it waits in the channel, ahead of
    // any that a worker sends from now on. The later inputs' streams before it go back behind
    // it rather than stay in the caller's table, where a name under /proc/self/fd would meet
    // them at another input's turn; once the first of them comes round again, all have been
    // seen.
    size_t first_sent_back = SIZE_MAX;
    channel_note note;
    while (receive_note(channel[0], &note)) {
        if (note.sequence == sequence) return note.stream;
        if (note.stream.fd < 0) continue;
        bool round_done = note.sequence == first_sent_back;
        if (send_note(channel[1], note) == 0) {
            close(note.stream.fd);
            if (first_sent_back == SIZE_MAX) first_sent_back = note.sequence;
        } else {
            stash(note);
        }
        if (round_done) break;
    }
    // Lost on its way (the caller's table was full): the name is opened again at its turn.
    return no_stream;
}

void input_window_state::close_channel() {
    if (channel[0] < 0) return;
    empty_channel();
    for (size_t k = 0; k < stashed_count; ++k) close(stashed[k].stream.fd);
    close(channel[0]);
    close(channel[1]);
    forget_own_sockets();
    free(stashed);
}

input_window::input_window(unsigned workers, const input_access &access) {
    void *room = alloc_or_die(sizeof(input_window_state));
    state_ = new (room) input_window_state;
    input_window_state &w = *state_;
    w.access_ = access;
    w.descriptors = standard_descriptors_held() ? descriptor_budget(workers) : 0;
    w.max_workers = w.descriptors > 0 ? workers : 0;
    w.threads = static_cast<pthread_t *>(calloc(std::max(w.max_workers, 1u), sizeof(pthread_t)));
    w.sized = pthread_attr_init(&w.attributes) == 0;
    if (w.sized)
        pthread_attr_setstacksize(&w.attributes, std::max<size_t>(worker_stack, PTHREAD_STACK_MIN));
    w.chunk = largest_chunk;
    if (w.max_workers > 0)
        w.chunk = std::clamp(all_buffers / (w.max_workers * size_t(lanes_per_worker)) /
                                 smallest_chunk * smallest_chunk,
                             smallest_chunk, largest_chunk);
    w.capacity = w.max_workers > 0 ? first_capacity : 1;
    w.most = w.max_workers > 0 ? most_capacity : 1;
    w.slots = static_cast<slot *>(calloc(w.capacity, sizeof(slot)));
    if (!w.threads || !w.slots) {
        // No room to read ahead: one input at a time needs a single slot.
        w.max_workers = 0;
        w.capacity = w.most = 1;
        if (!w.slots) w.slots = static_cast<slot *>(calloc_or_die(1, sizeof(slot)));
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
        w.thread_settled.wait(guard, [&w] { return !w.starting; });
    }
    for (unsigned k = 0; k < w.started; ++k) pthread_join(w.threads[k], nullptr);
    w.close_channel();
    if (w.sized) pthread_attr_destroy(&w.attributes);
    free(w.buffers);
    free(w.slots);
    free(w.threads);
    w.~input_window_state();
    free(state_);
}

bool input_window::has_room() const {
    input_window_state &w = *state_;
    if (w.outstanding() < w.capacity) return true;
    std::lock_guard guard(w.lock);
    return w.make_room();
}

size_t input_window::outstanding() const {
    return state_->outstanding();
}

void input_window_state::expect_no_more(bool ended) {
    if (ended ? input_ended : input_closed) return;
    if (staged_count > 0) flush();
    std::lock_guard guard(lock);
    input_closed = true;
    input_ended = ended;
    if (may_single_out()) single_out_large();
    work_ready.notify_all();
}

void input_window::close_input() {
    state_->expect_no_more(true);
}

void input_window::expect_end() {
    state_->expect_no_more(false);
}

size_t input_window::push(const char *name) {
    input_window_state &w = *state_;
    size_t sequence = w.tail + w.staged_count;
    w.staged[w.staged_count++] = name;
    // Without threads each input is read before the next is pushed.
    if (w.staged_count == std::size(w.staged) || w.max_workers == 0) w.flush();
    return sequence;
}

void input_window_state::flush() {
    unsigned wanted = 0;
    wakeups due;
    {
        std::lock_guard guard(lock);
        bool work = false;
        for (unsigned k = 0; k < staged_count; ++k) {
            slot &s = at(tail++);
            s = {};
            s.name = staged[k];
            // Entries without a name, and standard input, which is a stream of its own, are
            // never a worker's.
            bool is_stdin = s.name && strcmp(s.name, "-") == 0;
            if (max_workers == 0 || !s.name || is_stdin) {
                s.state = slot_state::finished;
                s.outcome = input_outcome::at_turn;
                s.fence = is_stdin;
            } else {
                s.state = slot_state::unseen;
                work = true;
            }
        }
        staged_count = 0;
        // Inputs after an end that was only expected: more may come yet.
        input_closed = input_ended;
        if (!work) return;
        // One wakes the next (trade).
        due.workers = std::min<size_t>(idle, 1);
        // Another thread while there is more work waiting than threads, but none for a run that
        // has only ever held one input.
        size_t waiting = tail - look + ready_small + ready_large;
        unsigned asked = started + to_start;
        while (asked + wanted < max_workers && tail - head >= 2 && waiting > asked + wanted)
            ++wanted;
        // The channel for the streams that early opens meet, before the first thread copies
        // the table; without it, every input is read at its turn.
        if (wanted > 0 && started == 0 && channel[0] < 0 && !open_channel()) {
            max_workers = 0;
            wanted = 0;
        }
        // Buffers for as many threads as memory allows, down to none: then the caller reads
        // each input at its turn.
        if (wanted > 0 && !buffers) {
            while (max_workers > 0 && !(buffers = static_cast<unsigned char *>(malloc(
                                            size_t(max_workers) * lanes_per_worker * chunk))))
                max_workers /= 2;
            wanted = std::min(wanted, max_workers - std::min(max_workers, asked));
        }
        if (wanted > 0 && starting) {
            // The worker that is starting threads starts these too.
            to_start += wanted;
            wanted = 0;
        } else if (wanted > 0) {
            starting = true;
            to_start = wanted - 1;
        }
    }
    send(due);
    // Started outside the lock, so that the first threads take work while the next start.
    if (wanted > 0) start_thread(starter_main);
}

bool input_window_state::take_results(int watch) {
    if (staged_count > 0) flush();
    std::unique_lock guard(lock);
    // A worker copies the table when it starts: a descriptor that the caller opens at an
    // input's turn before then would live on in the copy, and a FIFO would keep a reader
    // after its close.
    thread_settled.wait(guard, [this] { return all_settled(); });
    // Every input handed out so far has ended: the fence among them, if any, lifts.
    ended = head;
    size_t before = openable;
    advance_openable();
    if (size_t wake = workers_for(openable - before, lanes_per_worker)) {
        guard.unlock();
        send({wake, false, false});
        guard.lock();
    }
    for (;;) {
        slot &s = at(head);
        if (s.state == slot_state::finished) break;
        // Without a worker that could take it, the input is the caller's.
        if (running == 0) {
            s.state = slot_state::finished;
            s.outcome = input_outcome::at_turn;
            break;
        }
        // A worker waits with a stream for room in the channel.
        if (channel_full) {
            empty_channel();
            continue;
        }
        caller_waiting = true;
        if (watch < 0) {
            result_ready.wait(guard);
            continue;
        }
        result_ready.wait_for(guard, watch_interval);
        if (at(head).state == slot_state::finished) continue;
        guard.unlock();
        bool more = readable_now(watch);
        guard.lock();
        if (more && at(head).state != slot_state::finished) {
            caller_waiting = false;
            return false;
        }
    }
    caller_waiting = false;
    // Every finished result in a row at once, so that the lock is taken once for them; a
    // fence ends the row, since what follows it waits until it has been read.
    ready_first = 0;
    for (; ready_count < std::size(ready) && head < tail; ++head) {
        const slot &s = at(head);
        if (s.state != slot_state::finished) break;
        input_result &r = ready[ready_count++];
        r.name = s.name;
        r.sequence = head;
        r.outcome = s.outcome;
        r.error_number = s.error_number;
        memcpy(r.digest, s.digest, sizeof r.digest);
        r.stream = no_stream;
        ready_kept[ready_count - 1] = s.kept;
        if (s.fence) {
            ++head;
            break;
        }
    }
    return true;
}

input_result input_window::pop() {
    input_window_state &w = *state_;
    if (w.ready_count == 0) w.take_results(-1);
    --w.ready_count;
    unsigned at = w.ready_first++;
    input_result &r = w.ready[at];
    if (w.ready_kept[at]) {
        // Its turn has come, and only now does its descriptor enter the caller's table: the
        // results before it in the row may open names under /proc/self/fd.
        std::lock_guard guard(w.lock);
        r.stream = w.take_stream(r.sequence);
        ++w.descriptors;
    }
    return r;
}

bool input_window::wait_oldest(int watch) {
    input_window_state &w = *state_;
    return w.ready_count > 0 || w.take_results(watch);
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
