// Directory listings, and the few threads that read them ahead of a walk's cursor: each job is
// a directory opened through a descriptor of its parent, looked at, read whole and sorted by
// the bytes of its names, then held until the cursor takes it or lets it go. A listing read
// ahead is only ever a head start: whatever went wrong with it, the cursor does the work again
// at its turn, as it would without the threads.
#pragma once

#include <array>
#include <cstddef>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "hashvet/window_threads.h"

// One directory's entries: each one its type (a d_type value), its name and a zero byte, in
// `entries`; `order` holds their offsets in the byte order of the names.
struct directory_listing {
    char *entries = nullptr;
    size_t *order = nullptr;
    size_t count = 0;
    size_t held = 0; // the bytes of both blocks

    const char *name(size_t k) const { return entries + order[k] + 1; }
    unsigned char type(size_t k) const { return static_cast<unsigned char>(entries[order[k]]); }
    // Frees both blocks and leaves the listing empty.
    void release();
};

// Reads the directory `fd`, fresh from its open (the read starts at the descriptor's offset and
// leaves it at the end), whole into `*listing`, which is empty, and sorts it: 0, the error
// number of the read, or -1 when memory for the listing cannot be had, with what was read left
// for release(). `fd` stays open. `*slow`, unless `slow` is null, says whether the read
// waited for a disk or a network file system, rather than finding the entries in the cache.
int read_listing(int fd, directory_listing *listing, bool *slow);

// What a listing read ahead came to.
struct listed_ahead {
    int error = 0;     // of the open, the look or the read: then nothing else is held
    int fd = -1;       // the directory, opened through its parent
    struct stat st {}; // looked at before the read
    // False for a directory on another file system than the walk's top under -x: not read.
    bool listed = false;
    bool slow = false; // as read_listing says
    // Its times were those of a tick of the clock before the look, so that any change after
    // the look shows in them; a directory changed in the tick of the look may change again
    // with the same times.
    bool settled = false;
    directory_listing listing;
};

// How every directory of one walk is opened, and whether one on another file system is read.
struct ahead_rules {
    int open_flags = 0;
    bool one_file_system = false;
    dev_t top_device = 0;
};

// The listers of one walk. Jobs are known by the place of their directory: the depth of its
// parent on the walk's path and its index in the parent's listing; a thread takes the queued
// job nearest in walk order first (the deepest parent, then the lowest index). The threads
// start at the first submit and are joined when this ends; failing that, nothing is submitted.
class tree_listers {
  public:
    static constexpr unsigned max_threads = 8;
    // What is held ahead: at most this many jobs, and no new one begins while the listings
    // held reach max_bytes; a job already begun is finished, so at most max_threads listings
    // go beyond it.
    static constexpr size_t max_jobs = 64;
    static constexpr size_t max_bytes = size_t(4) << 20;

    // `threads` listers at most (max_threads above that).
    tree_listers(unsigned threads, const ahead_rules &rules);
    // Lets every job go and joins the threads.
    ~tree_listers();
    tree_listers(const tree_listers &) = delete;
    tree_listers &operator=(const tree_listers &) = delete;

    // Whether a job is free.
    bool has_room();
    // Queues the listing of `name` (`length` bytes) below the open directory `parent`, at
    // (`depth`, `index`): false when no job is free, the listings held have reached max_bytes,
    // the threads cannot start, or a descriptor or memory for the job cannot be had; nothing
    // is queued then.
    bool submit(int parent, const char *name, size_t length, size_t depth, size_t index);
    // Makes a job free by letting go of the queued job farthest in walk order whose parent is
    // shallower than `depth`: true with its place in `*at_depth` and `*at_index`, false when
    // there is none.
    bool withdraw_farther(size_t depth, size_t *at_depth, size_t *at_index);
    // The job at (`depth`, `index`): waits for it when it is being read, and moves what it came
    // to into `*out`, which the caller then owns. False, with the job let go, when there is
    // none or it has not begun: then the caller lists it itself, sooner than wait for a turn.
    bool take(size_t depth, size_t index, listed_ahead *out);
    // Lets go of every job whose parent is at `depth` or deeper.
    void let_go(size_t depth);
    // Waits until no job is being read and none that may begin is queued.
    void settle();

  private:
    enum class job_state { free, queued, reading, done };
    struct job {
        job_state state = job_state::free;
        bool dropped = false; // let go while being read: freed by its thread when read
        size_t depth = 0, index = 0;
        int parent = -1; // a descriptor of the job's own, closed once the directory is open
        char *name = nullptr;
        listed_ahead result;
    };

    ahead_rules rules_;
    unsigned wanted_threads_;
    unsigned threads_ = 0;
    bool started_ = false, stopping_ = false;
    std::array<pthread_t, max_threads> ids_;
    std::array<job, max_jobs> jobs_;
    size_t held_bytes_ = 0; // of the listings of the jobs done
    spin_then_sleep_mutex lock_;
    condition work_;     // a job was queued, or the listers are to stop
    condition finished_; // a job being read is done

    static void *lister_main(void *self);
    void serve();
    void read_job(job &j);
    bool start();
    job *find(size_t depth, size_t index);
    bool may_begin() const { return held_bytes_ < max_bytes; }
    void release_bytes(size_t bytes);
    static void free_job(job &j);
};
