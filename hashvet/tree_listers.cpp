// The reading of a directory's listing, and the listers that read them ahead of a walk: jobs in
// a fixed table under one lock, taken nearest in walk order first, so that the directories the
// cursor is about to enter are read while it hands out the files before them.
#include "hashvet/tree_listers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

// A lister keeps a block of directory records and a sort on its stack, and little else.
constexpr size_t lister_stack = 256 * 1024;

// Grows `*block` of `*size` elements so that it holds `need` at least: false when memory
// cannot be had, with the block as it was.
template <class T>
bool make_room(T **block, size_t *size, size_t need) {
    if (need <= *size) return true;
    size_t grown = *size == 0 ? 16 : *size;
    while (grown < need) grown *= 2;
    void *moved = realloc(*block, grown * sizeof(T));
    if (!moved) return false;
    *block = static_cast<T *>(moved);
    *size = grown;
    return true;
}

// The times the calling thread has given up its CPU to wait: for a disk or a network, when
// it reads a directory. Unlike the time a read takes, it does not count the waits of a thread
// that others crowd out of the CPUs.
long voluntary_switches() {
    rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

bool earlier(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

void directory_listing::release() {
    free(entries);
    free(order);
    *this = directory_listing{};
}

int read_listing(int fd, directory_listing *l, bool *slow) {
    long slept = slow ? voluntary_switches() : 0;
    // The records straight from the descriptor, which stays open for the opens below it: a
    // directory stream would cost a copy of the descriptor, its checks and its buffer for
    // every directory, as much again as the read itself over a tree in the cache.
    alignas(dirent64) char records[32 * 1024];
    size_t used = 0, bytes = 0, slots = 0;
    int e = 0;
    for (;;) {
        ssize_t got = getdents64(fd, records, sizeof records);
        if (got <= 0) {
            if (got < 0) e = errno;
            break;
        }
        for (ssize_t at = 0; at < got && e == 0;) {
            const auto *d = reinterpret_cast<const dirent64 *>(records + at);
            at += d->d_reclen;
            const char *n = d->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            size_t length = strlen(n);
            if (!make_room(&l->entries, &bytes, used + length + 2) ||
                !make_room(&l->order, &slots, l->count + 1)) {
                e = -1;
                break;
            }
            l->entries[used] = char(d->d_type);
            memcpy(l->entries + used + 1, n, length + 1);
            l->order[l->count++] = used;
            used += length + 2;
        }
        if (e != 0) break;
    }
    if (slow) *slow = voluntary_switches() != slept;
    l->held = bytes + slots * sizeof(size_t);
    if (e != 0) return e;
    const char *entries = l->entries;
    // strcmp orders by bytes as unsigned char, whatever the locale.
    std::sort(l->order, l->order + l->count, [entries](size_t a, size_t b) {
        return strcmp(entries + a + 1, entries + b + 1) < 0;
    });
    return 0;
}

tree_listers::tree_listers(unsigned threads, const ahead_rules &rules)
    : rules_(rules), wanted_threads_(std::min(threads, max_threads)) {}

tree_listers::~tree_listers() {
    {
        held_lock held(lock_);
        stopping_ = true;
        for (job &j : jobs_)
            if (j.state == job_state::queued) j.state = job_state::free, free_job(j);
        work_.notify_all();
    }
    for (unsigned k = 0; k < threads_; ++k) pthread_join(ids_[k], nullptr);
    for (job &j : jobs_)
        if (j.state != job_state::free) free_job(j);
}

bool tree_listers::start() {
    started_ = true;
    pthread_attr_t attributes;
    bool sized = pthread_attr_init(&attributes) == 0;
    if (sized)
        pthread_attr_setstacksize(&attributes, std::max<size_t>(lister_stack, PTHREAD_STACK_MIN));
    while (threads_ < wanted_threads_ &&
           pthread_create(&ids_[threads_], sized ? &attributes : nullptr, lister_main, this) == 0)
        ++threads_;
    if (sized) pthread_attr_destroy(&attributes);
    return threads_ > 0;
}

void *tree_listers::lister_main(void *self) {
    static_cast<tree_listers *>(self)->serve();
    return nullptr;
}

void tree_listers::serve() {
    held_lock held(lock_);
    for (;;) {
        job *next = nullptr;
        if (may_begin())
            for (job &j : jobs_)
                if (j.state == job_state::queued &&
                    (!next || j.depth > next->depth ||
                     (j.depth == next->depth && j.index < next->index)))
                    next = &j;
        if (!next) {
            if (stopping_) return;
            work_.wait(held);
            continue;
        }
        next->state = job_state::reading;
        held.unlock();
        read_job(*next);
        held.lock();
        if (next->dropped) {
            free_job(*next);
            next->state = job_state::free;
        } else {
            next->state = job_state::done;
            held_bytes_ += next->result.listing.held;
        }
        finished_.notify_all();
    }
}

// Without the lock: the job is this thread's own while it is being read.
void tree_listers::read_job(job &j) {
    listed_ahead &r = j.result;
    // The clock that the file systems stamp their changes from.
    timespec before;
    clock_gettime(CLOCK_REALTIME_COARSE, &before);
    r.fd = openat(j.parent, j.name, rules_.open_flags);
    close(j.parent);
    j.parent = -1;
    if (r.fd < 0 || fstat(r.fd, &r.st) != 0) {
        r.error = errno;
    } else {
        r.settled = earlier(r.st.st_mtim, before) && earlier(r.st.st_ctim, before);
        if (rules_.one_file_system && r.st.st_dev != rules_.top_device) return;
        r.error = read_listing(r.fd, &r.listing, &r.slow);
        r.listed = r.error == 0;
    }
    if (r.error == 0) return;
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
    r.listing.release();
}

void tree_listers::free_job(job &j) {
    if (j.parent >= 0) close(j.parent);
    if (j.result.fd >= 0) close(j.result.fd);
    j.result.listing.release();
    free(j.name);
    j = job{};
}

tree_listers::job *tree_listers::find(size_t depth, size_t index) {
    for (job &j : jobs_)
        if (j.state != job_state::free && !j.dropped && j.depth == depth && j.index == index)
            return &j;
    return nullptr;
}

bool tree_listers::has_room() {
    held_lock held(lock_);
    for (const job &j : jobs_)
        if (j.state == job_state::free) return true;
    return false;
}

bool tree_listers::submit(int parent, const char *name, size_t length, size_t depth, size_t index) {
    if (!started_ && !start()) return false;
    if (threads_ == 0) return false;
    held_lock held(lock_);
    if (!may_begin()) return false;
    job *slot = nullptr;
    for (job &j : jobs_)
        if (j.state == job_state::free) {
            slot = &j;
            break;
        }
    if (!slot) return false;
    char *copy = static_cast<char *>(malloc(length + 1));
    int own = copy ? fcntl(parent, F_DUPFD_CLOEXEC, 0) : -1;
    if (own < 0) {
        free(copy);
        return false;
    }
    memcpy(copy, name, length + 1);
    slot->state = job_state::queued;
    slot->depth = depth;
    slot->index = index;
    slot->parent = own;
    slot->name = copy;
    work_.notify_one();
    return true;
}

bool tree_listers::withdraw_farther(size_t depth, size_t *at_depth, size_t *at_index) {
    held_lock held(lock_);
    job *farthest = nullptr;
    for (job &j : jobs_)
        if (j.state == job_state::queued && j.depth < depth &&
            (!farthest || j.depth < farthest->depth ||
             (j.depth == farthest->depth && j.index > farthest->index)))
            farthest = &j;
    if (!farthest) return false;
    *at_depth = farthest->depth;
    *at_index = farthest->index;
    free_job(*farthest);
    return true;
}

bool tree_listers::take(size_t depth, size_t index, listed_ahead *out) {
    if (!started_) return false;
    held_lock held(lock_);
    job *j = find(depth, index);
    if (!j) return false;
    if (j->state == job_state::queued) {
        free_job(*j);
        return false;
    }
    finished_.wait(held, [j] { return j->state == job_state::done; });
    release_bytes(j->result.listing.held);
    *out = j->result;
    j->result = listed_ahead{};
    free_job(*j);
    return true;
}

// With the lock held: `bytes` of a listing held no longer; listers that stopped at the bound
// may begin again.
void tree_listers::release_bytes(size_t bytes) {
    bool stopped = !may_begin();
    held_bytes_ -= bytes;
    if (stopped && may_begin()) work_.notify_all();
}

void tree_listers::let_go(size_t depth) {
    if (!started_) return;
    held_lock held(lock_);
    for (job &j : jobs_) {
        if (j.state == job_state::free || j.dropped || j.depth < depth) continue;
        if (j.state == job_state::reading) {
            j.dropped = true;
            continue;
        }
        if (j.state == job_state::done) release_bytes(j.result.listing.held);
        free_job(j);
    }
}

void tree_listers::settle() {
    if (!started_) return;
    held_lock held(lock_);
    finished_.wait(held, [this] {
        for (const job &j : jobs_)
            if (j.state == job_state::reading || (j.state == job_state::queued && may_begin()))
                return false;
        return true;
    });
}
