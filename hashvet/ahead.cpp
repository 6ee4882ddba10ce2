// The window of inputs read ahead of their turn: its slots and cursors under one lock, the
// worker threads that claim regular files from it and digest them lane by lane, the opening
// of regular files without blocking, and the test for reads that would wait on a spinning
// disk.
#include "hashvet/ahead.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include "hashvet/digest.h"
#include "hashvet/md5_lanes.h"
#include "hashvet/progress.h"
#include "libsupport/alloc.h"

namespace {

// Bytes read for a lane at a time. Large enough that a system call costs little beside
// the transform of what it brought, small enough that the sixteen buffers of a thread stay
// in its core's cache; 32 KiB measured as fast as 64 and 128 KiB, on half the memory.
constexpr size_t chunk_size = 32 * 1024;

// ThreadSanitizer takes a descriptor number to mean the same file in every thread, so in its
// build the threads share the process's table, lest one thread's reuse of a number that
// another closed in its own table pass for a race.
#if defined(__SANITIZE_THREAD__)
constexpr bool private_descriptor_tables = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool private_descriptor_tables = false;
#else
constexpr bool private_descriptor_tables = true;
#endif
#else
constexpr bool private_descriptor_tables = true;
#endif

// Inputs in the window at most: enough to keep every lane of every thread busy behind one
// slow input, few enough that waiting results cost next to nothing.
constexpr size_t window_size = 4096;

int open_regular_ahead(const char *name, struct stat *st) {
    // Only a regular file is ever opened early: opening a FIFO, even without blocking, lets
    // its writer go on as if its reader had come, and opening a device may act on it.
    if (stat(name, st) != 0 || !S_ISREG(st->st_mode)) return open_at_turn;
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors, or a lease that a blocking open would wait out: the open at
        // the input's turn decides.
        if (errno == EMFILE || errno == ENFILE || errno == EWOULDBLOCK) return open_at_turn;
        return -1;
    }
    // The name may have come to mean something else between the two looks.
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
        close(fd);
        return open_at_turn;
    }
    return fd;
}

// Whether the block device `dev` is a spinning disk; a partition is its disk. File systems
// without a block device of their own (tmpfs, network, virtual) have no such entry.
bool device_is_rotational(dev_t dev) {
    for (const char *level : {"", "/.."}) {
        char path[96];
        snprintf(path, sizeof path, "/sys/dev/block/%u:%u%s/queue/rotational", major(dev),
                 minor(dev), level);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char flag = 0;
        bool rotational = read(fd, &flag, 1) == 1 && flag == '1';
        close(fd);
        return rotational;
    }
    return false;
}

enum class slot_state : unsigned char { pending, claimed, finished };

struct slot {
    const char *name;
    slot_state state;
    input_outcome outcome;
    int error_number;
    unsigned char digest[md5_digest_size];
};

// A result on its way from a worker into its slot.
struct finished_input {
    size_t index;
    input_outcome outcome;
    int error_number;
    unsigned char digest[md5_digest_size];
};

// A worker thread's start: `arg` is the window's state.
void *worker_main(void *arg);

} // namespace

struct input_window_state {
    input_access access;
    unsigned max_workers;
    unsigned started = 0;
    pthread_t *threads;
    // The lanes' buffers of all threads, in one block that outlives them, so that no thread
    // gives memory back to the system while the others run; only what is read into is used.
    unsigned char *buffers = nullptr;
    unsigned buffers_taken = 0;
    size_t capacity; // slots; 1 without workers
    slot *slots;
    // Cursors, counting inputs from the first pushed: the oldest not yet popped, the next to
    // push, the next that a worker may claim.
    size_t head = 0, tail = 0, claim = 0;
    unsigned descriptors; // files that the workers may still open
    unsigned idle = 0;    // workers waiting for work
    unsigned settled = 0; // started workers that have their own descriptor table
    bool caller_waiting = false;
    bool stopping = false;
    std::mutex lock;
    std::condition_variable work_ready;     // an input to claim and a descriptor for it, or the end
    std::condition_variable result_ready;   // the oldest input is finished
    std::condition_variable thread_settled; // a started worker has its own descriptor table
    // Reads that would wait on a spinning disk, one at a time, so they cost no extra seeks.
    std::mutex disk;
    // The caller's side alone: pushed names not yet in their slots, and results taken from
    // their slots and not yet popped.
    const char *staged[128];
    unsigned staged_count = 0;
    input_result ready[256];
    unsigned ready_first = 0, ready_count = 0;

    slot &at(size_t index) { return slots[index % capacity]; }
    // Moves the staged names into their slots and starts threads for them.
    void flush();
};

namespace {

// One worker thread: one engine, a buffer and a file for each lane.
class worker {
  public:
    explicit worker(input_window_state &w) : w_(w) {
        md5_lanes_init(&lanes_, md5_lane_impl_best());
        std::lock_guard guard(w_.lock);
        buffers_ = w_.buffers + w_.buffers_taken++ * md5_lanes_max * chunk_size;
    }
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;

    void run() {
        while (claim()) {
            if (busy_ == 0) continue;
            uint32_t ready = md5_lanes_run(&lanes_);
            for (; ready != 0; ready &= ready - 1) {
                unsigned lane = unsigned(std::countr_zero(ready));
                if (lanes_.done & (1u << lane))
                    complete(lane);
                else
                    feed(lane, false);
            }
            // Results go out as soon as they are there: the caller may be waiting for one.
            if (result_count_ > 0) {
                std::lock_guard guard(w_.lock);
                publish();
            }
        }
    }

  private:
    struct lane_file {
        size_t index;
        int fd;
        off_t offset;
        off_t size; // where the reads expect the end, from fstat
        dev_t device;
        int error_number; // of a failed read; the lane then finishes on nothing
        bool nowait;      // its file system can tell a read that would wait (/proc cannot)
    };

    struct device_note {
        dev_t device;
        bool rotational;
    };

    input_window_state &w_;
    md5_lanes lanes_;
    unsigned char *buffers_;
    lane_file files_[md5_lanes_max];
    uint32_t busy_ = 0; // lanes with a file
    finished_input results_[md5_lanes_max];
    unsigned result_count_ = 0;
    device_note devices_[8];
    unsigned device_count_ = 0;

    unsigned char *buffer(unsigned lane) { return buffers_ + lane * chunk_size; }

    bool rotational(dev_t device) {
        for (unsigned k = 0; k < device_count_; ++k)
            if (devices_[k].device == device) return devices_[k].rotational;
        bool answer = device_is_rotational(device);
        if (device_count_ < std::size(devices_)) devices_[device_count_++] = {device, answer};
        return answer;
    }

    // Moves the results gathered so far into their slots; the lock is held.
    void publish() {
        for (unsigned k = 0; k < result_count_; ++k) {
            const finished_input &r = results_[k];
            slot &s = w_.at(r.index);
            s.outcome = r.outcome;
            s.error_number = r.error_number;
            memcpy(s.digest, r.digest, sizeof s.digest);
            s.state = slot_state::finished;
            if (r.index == w_.head && w_.caller_waiting) w_.result_ready.notify_one();
        }
        // Only a worker that waits for a descriptor has use for the ones given back.
        if (result_count_ > 0 && w_.descriptors == 0 && w_.idle > 0) w_.work_ready.notify_all();
        w_.descriptors += result_count_;
        result_count_ = 0;
    }

    void finish(size_t index, input_outcome outcome, int error_number,
                const unsigned char *digest = nullptr) {
        finished_input &r = results_[result_count_++];
        r.index = index;
        r.outcome = outcome;
        r.error_number = error_number;
        if (digest) memcpy(r.digest, digest, sizeof r.digest);
    }

    // Publishes what is finished and takes inputs for the idle lanes, waiting only while no
    // lane has a file. Returns false when the window is closing and nothing is left to do.
    bool claim() {
        unsigned idle_lanes = lanes_.width - unsigned(std::popcount(busy_));
        if (idle_lanes == 0) return true;
        size_t taken[md5_lanes_max];
        const char *names[md5_lanes_max];
        unsigned count = 0;
        bool alone;
        {
            std::unique_lock guard(w_.lock);
            publish();
            for (;;) {
                while (w_.claim < w_.tail && w_.at(w_.claim).state != slot_state::pending)
                    ++w_.claim;
                if (!w_.stopping && w_.claim < w_.tail && w_.descriptors > 0) break;
                if (busy_ != 0) return true;
                if (w_.stopping) return false;
                ++w_.idle;
                w_.work_ready.wait(guard);
                --w_.idle;
            }
            // A fair share once few are left, so that the last files spread over the threads
            // instead of queueing in the lanes of one.
            size_t share = std::max<size_t>(1, (w_.tail - w_.claim) / std::max(w_.started, 1u));
            size_t limit = std::min<size_t>({idle_lanes, w_.descriptors, share});
            for (; w_.claim < w_.tail && count < limit; ++w_.claim) {
                slot &s = w_.at(w_.claim);
                if (s.state != slot_state::pending) continue;
                s.state = slot_state::claimed;
                taken[count] = w_.claim;
                names[count++] = s.name;
            }
            w_.descriptors -= count;
            // Fewer files left than threads: each will have at most one.
            alone = busy_ == 0 && count == 1 && w_.tail - w_.claim < w_.started;
        }
        for (unsigned k = 0; k < count; ++k) start(taken[k], names[k], alone);
        if (result_count_ > 0) {
            std::lock_guard guard(w_.lock);
            publish();
        }
        return true;
    }

    // Opens the input and gives it a lane, or, when it is `alone` (no other file in this
    // worker, and too few left to claim for another), the single-stream engine, which runs
    // one stream about twice as fast as one lane of the vectors.
    void start(size_t index, const char *name, bool alone) {
        struct stat st;
        int fd = w_.access.open_ahead(name, &st);
        if (fd == open_at_turn) return finish(index, input_outcome::at_turn, 0);
        if (fd < 0) return finish(index, input_outcome::failed, errno);
        unsigned lane = unsigned(std::countr_zero(~busy_));
        files_[lane] = {index, fd, 0, st.st_size, st.st_dev, 0, true};
        if (alone) return digest_alone(lane);
        busy_ |= 1u << lane;
        if (!feed(lane, true)) {
            busy_ &= ~(1u << lane);
            close(fd);
            finish(index, input_outcome::at_turn, 0);
        }
    }

    void digest_alone(unsigned lane) {
        lane_file &f = files_[lane];
        md5_accumulator acc;
        md5_acc_reset(&acc);
        for (bool first = true;; first = false) {
            ssize_t got = read_chunk(lane, first);
            if (got == -2) {
                close(f.fd);
                return finish(f.index, input_outcome::at_turn, 0);
            }
            if (got < 0) {
                f.error_number = errno;
                break;
            }
            md5_acc_feed(buffer(lane), size_t(got), &acc);
            f.offset += got;
            if (ends_stream(f, got)) break;
        }
        unsigned char digest[md5_digest_size];
        md5_acc_finish(&acc, digest);
        close_and_finish(f, digest);
    }

    // A short read that reaches the size found at the open is the end; anything else (a file
    // that grew, or one whose size says nothing, as in /proc) reads on to a read that brings
    // nothing.
    static bool ends_stream(const lane_file &f, ssize_t got) {
        return got == 0 || (size_t(got) < chunk_size && f.offset == f.size);
    }

    // Reads the lane's next chunk. Returns the bytes read, -1 with errno for a failed read,
    // or -2 when the file's first read would wait on a spinning disk.
    ssize_t read_chunk(unsigned lane, bool first) {
        lane_file &f = files_[lane];
        iovec piece = {buffer(lane), chunk_size};
        if (f.nowait) {
            ssize_t got = preadv2(f.fd, &piece, 1, f.offset, RWF_NOWAIT);
            if (got >= 0) return got;
            if (errno == EOPNOTSUPP || errno == EINVAL) {
                f.nowait = false;
            } else if (errno != EAGAIN) {
                return -1;
            } else if (rotational(f.device)) {
                // A file whose reading waits on the disk from the start is read at its turn;
                // one that does so in its middle still waits on the disk alone.
                if (first) return -2;
                std::lock_guard guard(w_.disk);
                return pread(f.fd, piece.iov_base, chunk_size, f.offset);
            }
        }
        return pread(f.fd, piece.iov_base, chunk_size, f.offset);
    }

    // Hands the lane its next chunk; a failed read ends its stream on nothing, so that the
    // lane comes free. Returns false only for a first read left for the file's turn.
    bool feed(unsigned lane, bool first) {
        lane_file &f = files_[lane];
        ssize_t got = read_chunk(lane, first);
        if (got == -2) return false;
        if (first) md5_lanes_begin(&lanes_, lane);
        if (got < 0) {
            f.error_number = errno;
            md5_lanes_feed(&lanes_, lane, buffer(lane), 0, true);
            return true;
        }
        f.offset += got;
        progress_add_bytes(size_t(got));
        md5_lanes_feed(&lanes_, lane, buffer(lane), size_t(got), ends_stream(f, got));
        return true;
    }

    void complete(unsigned lane) {
        lane_file &f = files_[lane];
        unsigned char digest[md5_digest_size];
        md5_lanes_digest(&lanes_, lane, digest);
        busy_ &= ~(1u << lane);
        close_and_finish(f, digest);
    }

    void close_and_finish(const lane_file &f, const unsigned char *digest) {
        int read_error = f.error_number;
        if (close(f.fd) != 0 && read_error == 0)
            finish(f.index, input_outcome::failed, errno);
        else if (read_error != 0)
            finish(f.index, input_outcome::failed, read_error);
        else
            finish(f.index, input_outcome::digested, 0, digest);
    }
};

void *worker_main(void *arg) {
    // A table of descriptors of its own: opening and closing many small files from every
    // thread would otherwise queue on the one table's lock. The copies of what the process
    // had open go when the thread ends, before the caller closes the standard streams.
    auto &w = *static_cast<input_window_state *>(arg);
    if (private_descriptor_tables) unshare(CLONE_FILES);
    {
        std::lock_guard guard(w.lock);
        ++w.settled;
        w.thread_settled.notify_all();
    }
    worker self(w);
    self.run();
    return nullptr;
}

// Files that the workers may hold open at once: a quarter of the process's limit, so that a
// worker's table, which starts as a copy of the process's, keeps room below the limit, and,
// where the tables are shared, the open at an input's turn and the list keep theirs.
unsigned descriptor_budget(unsigned workers) {
    rlimit limit;
    rlim_t room = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = limit.rlim_cur;
    return unsigned(std::min<rlim_t>(room / 4, rlim_t(workers) * md5_lanes_max));
}

} // namespace

const input_access file_system_access = {digest_named_file, open_regular_ahead};

unsigned worker_count(unsigned long cap) {
    unsigned cpus = 1;
    for (size_t n = 1024; n <= 1u << 20; n *= 2) {
        cpu_set_t *set = CPU_ALLOC(n);
        if (!set) break;
        size_t size = CPU_ALLOC_SIZE(n);
        int status = sched_getaffinity(0, size, set);
        int error_number = errno;
        if (status == 0) cpus = unsigned(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (status == 0 || error_number != EINVAL) break;
    }
    if (cap != 0 && cap < cpus) cpus = unsigned(cap);
    return std::max(cpus, 1u);
}

input_window::input_window(unsigned workers, const input_access &access) {
    void *room = alloc_or_die(sizeof(input_window_state));
    state_ = new (room) input_window_state;
    state_->access = access;
    state_->descriptors = descriptor_budget(workers);
    state_->max_workers = state_->descriptors > 0 ? workers : 0;
    state_->threads =
        static_cast<pthread_t *>(calloc_or_die(std::max(workers, 1u), sizeof(pthread_t)));
    state_->capacity = state_->max_workers > 0 ? window_size : 1;
    state_->slots = static_cast<slot *>(calloc_or_die(state_->capacity, sizeof(slot)));
    // Only workers read into buffers; a window without them needs none.
    if (state_->max_workers > 0)
        state_->buffers = static_cast<unsigned char *>(
            alloc_or_die(state_->max_workers * md5_lanes_max * chunk_size));
}

input_window::~input_window() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
        state_->work_ready.notify_all();
    }
    for (unsigned k = 0; k < state_->started; ++k) pthread_join(state_->threads[k], nullptr);
    free(state_->buffers);
    free(state_->slots);
    free(state_->threads);
    state_->~input_window_state();
    free(state_);
}

bool input_window::has_room() const {
    return outstanding() < state_->capacity;
}

size_t input_window::outstanding() const {
    const input_window_state &w = *state_;
    return w.tail - w.head + w.staged_count + w.ready_count;
}

size_t input_window::capacity() const {
    return state_->capacity;
}

void input_window::push(const char *name) {
    input_window_state &w = *state_;
    w.staged[w.staged_count++] = name;
    // Without threads each input is read before the next is pushed.
    if (w.staged_count == std::size(w.staged) || w.max_workers == 0) w.flush();
}

void input_window_state::flush() {
    unsigned wanted = 0;
    {
        std::lock_guard guard(lock);
        bool work = false;
        for (unsigned k = 0; k < staged_count; ++k) {
            slot &s = at(tail++);
            s.name = staged[k];
            // Standard input and entries without a name are never a worker's.
            if (max_workers == 0 || !s.name || strcmp(s.name, "-") == 0) {
                s.state = slot_state::finished;
                s.outcome = input_outcome::at_turn;
            } else {
                s.state = slot_state::pending;
                work = true;
            }
        }
        staged_count = 0;
        if (!work) return;
        if (idle > 0) work_ready.notify_all();
        // Another thread while there is more unclaimed work than threads, but none for a
        // run that has only ever held one input.
        while (started + wanted < max_workers && tail - head >= 2 &&
               tail - claim > started + wanted)
            ++wanted;
        if (started == 0 && wanted > 0) claim = head;
    }
    // Started outside the lock, so that the first threads claim work while the next start.
    for (; wanted > 0; --wanted) {
        pthread_t id;
        bool created = pthread_create(&id, nullptr, worker_main, this) == 0;
        std::lock_guard guard(lock);
        if (!created) {
            // What the threads that did start cannot take, the caller reads at its turn.
            max_workers = started;
            break;
        }
        threads[started++] = id;
    }
    // A worker copies the table when it starts: a descriptor that the caller opens at an input's
    // turn before then would live on in the copy, and a FIFO would keep a reader after its close.
    std::unique_lock guard(lock);
    thread_settled.wait(guard, [this] { return settled == started; });
}

input_result input_window::pop() {
    input_window_state &w = *state_;
    if (w.ready_count == 0) {
        if (w.staged_count > 0) w.flush();
        std::unique_lock guard(w.lock);
        if (w.started == 0) {
            slot &s = w.at(w.head);
            if (s.state != slot_state::finished) {
                s.state = slot_state::finished;
                s.outcome = input_outcome::at_turn;
            }
        }
        while (w.at(w.head).state != slot_state::finished) {
            w.caller_waiting = true;
            w.result_ready.wait(guard);
        }
        w.caller_waiting = false;
        // Every finished result in a row at once, so that the lock is taken once for them.
        w.ready_first = 0;
        for (; w.ready_count < std::size(w.ready) && w.head < w.tail; ++w.head) {
            const slot &s = w.at(w.head);
            if (s.state != slot_state::finished) break;
            input_result &r = w.ready[w.ready_count++];
            r.name = s.name;
            r.outcome = s.outcome;
            r.error_number = s.error_number;
            memcpy(r.digest, s.digest, sizeof r.digest);
        }
        if (w.claim < w.head) w.claim = w.head;
    }
    --w.ready_count;
    return w.ready[w.ready_first++];
}

int digest_result(const input_result &r, bool binary, const input_access &access,
                  unsigned char *digest, bool *stdin_was_read) {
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
    return access.digest_at_turn(r.name, binary, digest, stdin_was_read);
}
