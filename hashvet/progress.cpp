// The progress line's terminal side: counters that any thread adds to, a drawing thread that
// turns them into figures for the line's text (progress_line.h) and puts it on the terminal of
// standard error, and the erasing of that line before anything else reaches the terminal, at
// the end, before a signal ends the run and before Ctrl-Z stops it. The line is drawn and
// erased with standard error's stream lock held, and only while the run is in the terminal's
// foreground, which is looked at right before each write: a run in the background leaves the
// terminal to whoever has it now, and with `stty tostop` a write from there would stop it. The
// C library's `error` takes that lock only after it has called the hook that erases the line,
// so the hook also keeps the line away until the thread that reported the message reports
// again (its next result, or the end), when the message is out whole.
#include "hashvet/progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <error.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hashvet/progress_line.h"

namespace {

// Bytes hashed, in counters of their own cache line each, so that the threads that read
// ahead never contend for one line; a thread takes its counter on first use.
constexpr unsigned stripe_count = 16;
struct alignas(64) byte_stripe {
    std::atomic<uint64_t> bytes{0};
};
thread_local unsigned own_stripe = stripe_count;

// Everything that the threads of a run and the signal handlers share about the line, by who
// may touch it.
struct progress_state {
    // Set by progress_start before any other thread exists, read only afterwards.
    bool drawing = false;
    bool shares_terminal = false;           // standard output is the terminal of the line
    const char *columns_variable = nullptr; // COLUMNS, for a terminal that tells no width
    sigset_t handled{};                     // the signals whose handlers erase the line

    // Added to by any thread, read by the drawing thread.
    byte_stripe stripes[stripe_count];
    std::atomic<unsigned> stripes_taken{0};
    std::atomic<uint64_t> inputs_done{0};
    std::atomic<int64_t> list_done{0};

    // What the caller tells the drawing thread, and its end, under `control`; `wake` waits on
    // the monotonic clock.
    pthread_mutex_t control = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    bool stop_requested = false;
    const char *const *operand_names = nullptr;
    int operand_count = 0;
    int64_t list_size = -1;

    // The caller's thread alone.
    pthread_t drawer{};
    bool drawer_running = false;

    // The terminal's state, changed only with standard error's lock held (line_shown by the
    // signal handlers too, which cannot take it); atomic because the thread checkers do not see
    // that lock.
    std::atomic<bool> line_shown{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> message_open{false}; // a message of `error` is on its way

    // A signal handler is erasing the line (`ending`: for good, `stopping`: until the run is
    // continued), and a thread is writing to the terminal: the handler waits for that write to
    // end before it erases, and no write starts after it.
    std::atomic<bool> ending{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> writing{false};
};
constinit progress_state state;

// The signals that end the program and take the line along.
constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
// The stop that the terminal's suspend key asks for, which takes the line along until the run
// is continued.
constexpr int stop_signal = SIGTSTP;

// Back to the start of the line, and everything from there to its end erased.
constexpr char erase_sequence[] = "\r\033[K";

constexpr int64_t nanoseconds = 1000000000;
constexpr int64_t redraw_interval = nanoseconds / 10;
// Runs shorter than this never show the line, so that they do not flicker.
constexpr int64_t first_draw = nanoseconds / 4;
// The rate is that of the last few seconds, so that the time left follows a change of pace.
constexpr unsigned rate_samples = 30;

int64_t monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * nanoseconds + t.tv_nsec;
}

timespec as_timespec(int64_t t) {
    return {time_t(t / nanoseconds), long(t % nanoseconds)};
}

// Whether the terminal is the run's to write on: a job in the background leaves it alone.
// Safe in a signal handler.
bool in_foreground() {
    return tcgetpgrp(STDERR_FILENO) == getpgrp();
}

void write_to_terminal(const char *text, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        // A terminal that takes nothing more gets no line; the run goes on regardless.
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

// With standard error's lock held: writes `text`, after which the line is shown or not as
// `shown` says, where the run is in the foreground and no handler is erasing the line (which
// then sees to `line_shown` itself). A line left behind by a run that is now in the background
// is no longer where the run put it, and not the run's to erase. The handled signals wait
// meanwhile, so that a handler runs on another thread, where it waits for the write to end: a
// stop cannot come between the look at the foreground and the write, which would then come
// from the background.
void put_on_terminal(const char *text, size_t len, bool shown) {
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &state.handled, &old_mask);
    state.writing.store(true);
    if (!state.ending.load() && !state.stopping.load()) {
        bool ours = in_foreground();
        if (ours) write_to_terminal(text, len);
        state.line_shown.store(ours && shown, std::memory_order_relaxed);
    }
    state.writing.store(false);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// With standard error's lock held.
void erase_line() {
    if (state.line_shown.load(std::memory_order_relaxed))
        put_on_terminal(erase_sequence, sizeof erase_sequence - 1, false);
}

// `error` calls this in place of writing the program's name, before its own lock.
void erase_before_message() {
    flockfile(stderr);
    erase_line();
    state.message_open.store(true, std::memory_order_relaxed);
    funlockfile(stderr);
    fprintf(stderr, "%s: ", program_invocation_name);
}

// The caller reports again: any message that it wrote is out, and the line may come back.
void message_done() {
    if (state.message_open.load(std::memory_order_relaxed))
        state.message_open.store(false, std::memory_order_relaxed);
}

// At exit, which `error` may call with standard error locked and the drawing thread waiting
// for that lock: the line goes and never comes back, and nobody waits for the thread.
void close_at_exit() {
    flockfile(stderr);
    state.closed.store(true, std::memory_order_relaxed);
    erase_line();
    funlockfile(stderr);
}

// In a signal handler, once `ending` or `stopping` is set. A thread that writes blocks the
// handled signals, so this never waits for itself.
void erase_from_handler() {
    while (state.writing.load()) {
    }
    // A terminal that takes nothing more is beyond help here.
    if (state.line_shown.load(std::memory_order_relaxed) && in_foreground())
        (void)!write(STDERR_FILENO, erase_sequence, sizeof erase_sequence - 1);
    state.line_shown.store(false, std::memory_order_relaxed);
}

void take_default_action(int signal_number) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
}

// A signal that ends the program (an interrupt, a closed pipe on standard output) takes the
// line along; the signal then does what it would have done.
void erase_and_end(int signal_number) {
    state.ending.store(true);
    erase_from_handler();
    take_default_action(signal_number);
}

// An end is not blocked in its handler, so that raising it there ends the program at once; a
// stop restarts what it interrupted, since the run goes on after it.
constexpr int end_flags = SA_NODEFER;
constexpr int stop_flags = SA_RESTART;

void handle(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal_number, &action, nullptr);
}

// Ctrl-Z: the line goes, the run stops as it would have without the line, and once it is
// continued the drawing thread draws the line again at its next redraw, where the run is in
// the foreground then.
void erase_and_stop(int signal_number) {
    int saved_errno = errno;
    state.stopping.store(true);
    erase_from_handler();
    // Pending until it is let through: the stop is blocked in its own handler.
    take_default_action(signal_number);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    // Continued.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    handle(signal_number, erase_and_stop, stop_flags);
    state.stopping.store(false);
    errno = saved_errno;
}

// Only for signals whose action is the default: one that the caller ignores or handles stays
// so.
void erase_on_signals() {
    auto handle_default = [](int signal_number, void (*handler)(int), int flags) {
        struct sigaction old;
        if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            handle(signal_number, handler, flags);
    };
    for (int signal_number : fatal_signals) handle_default(signal_number, erase_and_end, end_flags);
    handle_default(stop_signal, erase_and_stop, stop_flags);
}

uint64_t bytes_hashed() {
    uint64_t sum = 0;
    for (const byte_stripe &s : state.stripes) sum += s.bytes.load(std::memory_order_relaxed);
    return sum;
}

// What the drawing thread keeps between redraws.
struct drawer_state {
    int64_t start;
    struct sample {
        int64_t time;
        uint64_t bytes;
    } samples[rate_samples];
    unsigned sample_count = 0, oldest = 0;
    // The operands' sizes, looked up a few at a time between redraws.
    int operands_sized = 0;
    bool sizes_known = true; // every operand looked at so far is a regular file
    uint64_t total_bytes = 0;

    void add_sample(int64_t time, uint64_t bytes) {
        if (sample_count < rate_samples) {
            samples[sample_count++] = {time, bytes};
            return;
        }
        samples[oldest] = {time, bytes};
        oldest = (oldest + 1) % rate_samples;
    }

    // Bytes a second over the samples kept.
    double rate() const {
        const sample &first = samples[oldest];
        const sample &last = samples[(oldest + sample_count - 1) % rate_samples];
        if (last.time <= first.time) return 0;
        return double(last.bytes - first.bytes) * nanoseconds / double(last.time - first.time);
    }

    // Looks up operand sizes until `deadline`; a name that is no regular file (standard
    // input, a pipe, a device) or cannot be looked at leaves the total unknown.
    void size_operands(const char *const *names, int count, int64_t deadline) {
        while (sizes_known && operands_sized < count) {
            struct stat st;
            const char *name = names[operands_sized++];
            if (strcmp(name, "-") == 0 || stat(name, &st) != 0 || !S_ISREG(st.st_mode))
                sizes_known = false;
            else
                total_bytes += uint64_t(st.st_size);
            if (operands_sized % 64 == 0 && monotonic_now() >= deadline) return;
        }
    }

    // The figures of the line as it stands, with the bytes hashed by now kept for the rate.
    progress_figures figures(int64_t now, int count, int64_t list_bytes) {
        progress_figures f;
        f.bytes_hashed = bytes_hashed();
        add_sample(now, f.bytes_hashed);
        f.inputs_done = state.inputs_done.load(std::memory_order_relaxed);
        f.input_count = uint64_t(std::max(count, 0));
        f.list_size = std::max<int64_t>(list_bytes, 0);
        f.list_done = state.list_done.load(std::memory_order_relaxed);
        f.rate = rate();
        bool all_sized = count > 0 && sizes_known && operands_sized == count;
        f.total_bytes = all_sized ? int64_t(total_bytes) : -1;
        f.elapsed = double(now - start) / nanoseconds;
        return f;
    }
};

// The terminal's width as it is now.
unsigned terminal_columns() {
    winsize size;
    unsigned reported = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    return progress_columns(reported, state.columns_variable);
}

// Puts `text` in place of the line, or erases it where nothing fits.
void draw(std::string_view text) {
    char out[600];
    int len = snprintf(out, sizeof out, "\r%.*s\033[K", int(text.size()), text.data());
    if (len <= 0 || size_t(len) >= sizeof out) return;
    flockfile(stderr);
    if (text.empty()) {
        erase_line();
    } else if (!state.closed.load(std::memory_order_relaxed) &&
               !state.message_open.load(std::memory_order_relaxed)) {
        put_on_terminal(out, size_t(len), true);
    }
    funlockfile(stderr);
}

void *drawer_main(void *) {
    drawer_state d;
    d.start = monotonic_now();
    d.add_sample(d.start, 0);
    int64_t next = d.start + first_draw;
    pthread_mutex_lock(&state.control);
    while (!state.stop_requested) {
        timespec until = as_timespec(next);
        pthread_cond_clockwait(&state.wake, &state.control, CLOCK_MONOTONIC, &until);
        if (state.stop_requested) break;
        int64_t now = monotonic_now();
        if (now < next) continue;
        const char *const *names = state.operand_names;
        int count = state.operand_count;
        int64_t list_bytes = state.list_size;
        pthread_mutex_unlock(&state.control);
        d.size_operands(names, count, now + redraw_interval / 2);
        char line[512];
        draw(compose_progress_line(d.figures(now, count, list_bytes), terminal_columns(), line));
        next = std::max(next + redraw_interval, now + redraw_interval / 2);
        pthread_mutex_lock(&state.control);
    }
    pthread_mutex_unlock(&state.control);
    return nullptr;
}

} // namespace

void progress_start() {
    if (!isatty(STDERR_FILENO)) return;
    struct stat out, err;
    state.shares_terminal = isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
                            fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
    state.columns_variable = getenv("COLUMNS");
    state.drawing = true;
    // The drawing thread leaves the signals that the handlers take to the others.
    sigemptyset(&state.handled);
    for (int signal_number : fatal_signals) sigaddset(&state.handled, signal_number);
    sigaddset(&state.handled, stop_signal);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &state.handled, &old_mask);
    int created = pthread_create(&state.drawer, nullptr, drawer_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (created != 0) {
        state.drawing = false;
        return;
    }
    state.drawer_running = true;
    error_print_progname = erase_before_message;
    atexit(close_at_exit);
    erase_on_signals();
}

void progress_set_operands(const char *const *names, int count) {
    if (!state.drawing) return;
    pthread_mutex_lock(&state.control);
    state.operand_names = names;
    state.operand_count = count;
    pthread_mutex_unlock(&state.control);
}

void progress_set_list_size(int64_t size) {
    if (!state.drawing) return;
    pthread_mutex_lock(&state.control);
    state.list_size = size;
    pthread_mutex_unlock(&state.control);
}

void progress_add_bytes(size_t bytes) {
    if (!state.drawing) return;
    unsigned stripe = own_stripe;
    if (stripe == stripe_count)
        own_stripe = stripe =
            state.stripes_taken.fetch_add(1, std::memory_order_relaxed) % stripe_count;
    state.stripes[stripe].bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_input_done(int64_t list_offset, unsigned inputs) {
    if (!state.drawing) return;
    message_done();
    state.inputs_done.fetch_add(inputs, std::memory_order_relaxed);
    if (list_offset >= 0) state.list_done.store(list_offset, std::memory_order_relaxed);
}

progress_output_hold::progress_output_hold() : held_(state.drawing && state.shares_terminal) {
    if (state.drawing) message_done();
    if (!held_) return;
    flockfile(stderr);
    erase_line();
}

progress_output_hold::~progress_output_hold() {
    if (held_) funlockfile(stderr);
}

void progress_stop() {
    if (!state.drawer_running) return;
    pthread_mutex_lock(&state.control);
    state.stop_requested = true;
    pthread_cond_signal(&state.wake);
    pthread_mutex_unlock(&state.control);
    pthread_join(state.drawer, nullptr);
    state.drawer_running = false;
    flockfile(stderr);
    state.closed.store(true, std::memory_order_relaxed);
    erase_line();
    funlockfile(stderr);
    error_print_progname = nullptr;
}
