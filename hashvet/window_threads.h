// What the window's threads stand on: the lock and its conditions, a private table of
// descriptors for each worker, and the workers themselves (their stack size, the one block
// that their lanes read into, and their start one after another by a starter thread).
#pragma once

#include <cstddef>
#include <mutex>
#include <pthread.h>

// The window's lock: held for a few microseconds at a time by many threads, so a thread that
// finds it taken spins a little before it sleeps, rather than wait for a wake-up that costs
// more than the wait.
class spin_then_sleep_mutex {
  public:
    spin_then_sleep_mutex();
    ~spin_then_sleep_mutex() { pthread_mutex_destroy(&mutex_); }
    spin_then_sleep_mutex(const spin_then_sleep_mutex &) = delete;
    spin_then_sleep_mutex &operator=(const spin_then_sleep_mutex &) = delete;
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t *native() { return &mutex_; }

  private:
    pthread_mutex_t mutex_;
};

using held_lock = std::unique_lock<spin_then_sleep_mutex>;

// A condition of that lock, whose timed waits run on the monotonic clock.
class condition {
  public:
    condition();
    ~condition() { pthread_cond_destroy(&cond_); }
    condition(const condition &) = delete;
    condition &operator=(const condition &) = delete;
    void wait(held_lock &held) { pthread_cond_wait(&cond_, held.mutex()->native()); }
    template <class done>
    void wait(held_lock &held, done ready) {
        while (!ready()) wait(held);
    }
    // Waits until woken, or for `nanoseconds` at most.
    void wait_for(held_lock &held, long nanoseconds);
    void notify_one() { pthread_cond_signal(&cond_); }
    void notify_all() { pthread_cond_broadcast(&cond_); }

  private:
    pthread_cond_t cond_;
};

// Gives the calling thread a table of descriptors of its own, a copy of the process's, where
// the system allows it; otherwise it goes on sharing the process's table.
void take_private_descriptor_table();

// The workers' threads. Who touches what: `attributes`, `sized`, `threads` and `chunk` are set
// at creation; `buffers` once, before the first thread starts; the rest under the window's
// lock.
struct worker_threads {
    unsigned max_workers = 0;
    unsigned started = 0; // threads started
    unsigned running = 0; // started threads past their start
    unsigned settled = 0; // started threads past their start (own table, buffers)
    // A worker that starts the others is at it, and how many it is yet to start: so that the
    // caller goes on with its inputs meanwhile.
    bool starting = false;
    unsigned to_start = 0;
    pthread_attr_t attributes;
    bool sized = false; // `attributes` holds the workers' stack size
    pthread_t *threads = nullptr;
    size_t chunk = 0; // the bytes of one lane's buffer
    // The lanes' buffers of all threads, in one block that outlives them, so that no thread
    // gives memory back to the system while the others run; only what is read into is used.
    unsigned char *buffers = nullptr;

    // For `workers` threads at most, each lane's buffer sized for that many: false when the
    // list of threads cannot be had.
    bool create(unsigned workers);
    // Frees what create() and allocate_buffers() took; every thread has been joined.
    void destroy();
    // How many threads to ask for beyond those asked for already: another while more inputs
    // wait (`waiting`) than threads, but none while the window has only ever held one input.
    unsigned more_wanted(size_t waiting, size_t held) const;
    // Buffers for as many threads as memory allows, down to none (then no thread starts);
    // returns how many of `wanted` more threads they leave room for.
    unsigned allocate_buffers(unsigned wanted);
    // Asks for `wanted` more threads: true when the caller is to start the starter, which
    // starts the rest; false when a starter at work takes them on.
    bool ask(unsigned wanted);
    // The starter's side: whether it is to start one more; false once it is done (nothing
    // left to start, or the window `stopping`), and then no start is under way.
    bool more_to_start(bool stopping);
    // Creates a thread at `entry` with the workers' stack size. The lock is not held.
    bool spawn(void *(*entry)(void *), void *arg, pthread_t *id) const;
    // Records the start of thread `id` (`created`), one of those the starter is to start
    // (`started_by_starter`); when it was refused, no more are to come, and the threads that
    // did start are all the window has. False then.
    bool record_start(bool created, pthread_t id, bool started_by_starter);
    // A started worker is past its start: returns its part of the buffers.
    unsigned char *settle();
    // Whether every thread that was asked for has started and settled.
    bool all_settled() const { return !starting && settled == started; }
    void join_all();
};
