// The window's lock and conditions over the system's threads, a worker's private table of
// descriptors, and the bookkeeping of the workers' starts, stacks and buffers.
#include "hashvet/window_threads.h"

#include <algorithm>
#include <cstdlib>
#include <sched.h>
#include <time.h>

#include "hashvet/window_protocol.h"

namespace {

// What the lanes' buffers of all workers cost at most, whatever the number of CPUs: a lane
// reads 16 KiB at a time (as fast as larger reads, and the sixteen of a worker stay in its
// core's cache) until the workers are so many that it must read less.
constexpr size_t all_buffers = size_t(8) << 20;
constexpr size_t largest_chunk = 16 * 1024;
constexpr size_t smallest_chunk = 4 * 1024;
// Where the lanes' buffers start. The kernel copies page-cache pages into them with a string
// move, which runs at a fraction of its speed into memory that does not start on a cache line
// (on a tree, the copy took four times as long into malloc's 16-byte-aligned block); on a page,
// every lane's buffer starts on one too, its size being a multiple of it.
constexpr size_t buffer_alignment = 4096;
static_assert(smallest_chunk % buffer_alignment == 0 && largest_chunk % buffer_alignment == 0);

// The stack of a worker: it keeps the engine's state and little else.
constexpr size_t worker_stack = 256 * 1024;

} // namespace

spin_then_sleep_mutex::spin_then_sleep_mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

condition::condition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attributes);
    pthread_condattr_destroy(&attributes);
}

void condition::wait_for(held_lock &held, long nanoseconds) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += nanoseconds;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    pthread_cond_timedwait(&cond_, held.mutex()->native(), &until);
}

void take_private_descriptor_table() {
    // Opening and closing many small files from every thread would otherwise queue on the one
    // table's lock. Where that is refused (a seccomp policy), the worker shares the process's
    // table, which is as sound: descriptors 0 to 2 are held from the start and the caller keeps
    // a reserve of its own. The copies of what the process had open go when the thread ends,
    // before the caller closes the standard streams.
    unshare(CLONE_FILES);
}

bool worker_threads::create(unsigned workers) {
    max_workers = workers;
    threads = static_cast<pthread_t *>(calloc(std::max(workers, 1u), sizeof(pthread_t)));
    sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        pthread_attr_setstacksize(&attributes, std::max<size_t>(worker_stack, PTHREAD_STACK_MIN));
    chunk = largest_chunk;
    if (workers > 0)
        chunk = std::clamp(all_buffers / (workers * size_t(lanes_per_worker)) / smallest_chunk *
                               smallest_chunk,
                           smallest_chunk, largest_chunk);
    return threads != nullptr;
}

void worker_threads::destroy() {
    if (sized) pthread_attr_destroy(&attributes);
    free(buffers);
    free(threads);
}

unsigned worker_threads::more_wanted(size_t waiting, size_t held) const {
    unsigned asked = started + to_start, wanted = 0;
    while (asked + wanted < max_workers && held >= 2 && waiting > asked + wanted) ++wanted;
    return wanted;
}

unsigned worker_threads::allocate_buffers(unsigned wanted) {
    while (max_workers > 0 &&
           !(buffers = static_cast<unsigned char *>(
                 aligned_alloc(buffer_alignment, size_t(max_workers) * lanes_per_worker * chunk))))
        max_workers /= 2;
    unsigned asked = started + to_start;
    return std::min(wanted, max_workers - std::min(max_workers, asked));
}

bool worker_threads::ask(unsigned wanted) {
    if (wanted == 0) return false;
    if (starting) {
        to_start += wanted;
        return false;
    }
    starting = true;
    to_start = wanted - 1;
    return true;
}

bool worker_threads::more_to_start(bool stopping) {
    if (to_start > 0 && !stopping) return true;
    starting = false;
    to_start = 0;
    return false;
}

bool worker_threads::spawn(void *(*entry)(void *), void *arg, pthread_t *id) const {
    return pthread_create(id, sized ? &attributes : nullptr, entry, arg) == 0;
}

bool worker_threads::record_start(bool created, pthread_t id, bool started_by_starter) {
    if (!created) {
        // What the threads that did start cannot take, the caller reads at its turn.
        max_workers = started;
        starting = false;
        to_start = 0;
        return false;
    }
    threads[started++] = id;
    // The starter itself is not among the threads it is to start.
    if (started_by_starter && to_start > 0) --to_start;
    return true;
}

unsigned char *worker_threads::settle() {
    unsigned char *mine = buffers + size_t(settled++) * lanes_per_worker * chunk;
    ++running;
    return mine;
}

void worker_threads::join_all() {
    for (unsigned k = 0; k < started; ++k) pthread_join(threads[k], nullptr);
}
