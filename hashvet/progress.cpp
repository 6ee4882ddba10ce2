// The progress line: counters that any thread adds to, a drawing thread that turns them into
// one line on the terminal of standard error, and the erasing of that line before anything
// else reaches the terminal. The line is drawn and erased with standard error's stream lock
// held. The C library's `error` takes that lock only after it has called the hook that
// erases the line, so the hook also keeps the line away until the thread that reported the
// message reports again (its next result, or the end), when the message is out whole.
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
#include <iterator>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsupport/i18n.h"

namespace {

// Bytes hashed, in counters of their own cache line each, so that the threads that read
// ahead never contend for one line; a thread takes its counter on first use.
constexpr unsigned stripe_count = 16;
struct alignas(64) byte_stripe {
    std::atomic<uint64_t> bytes{0};
};
byte_stripe stripes[stripe_count];
std::atomic<unsigned> stripes_taken{0};
thread_local unsigned own_stripe = stripe_count;

// Set once, before any other thread exists.
bool drawing = false;
bool shares_terminal = false; // standard output is the terminal of the line

std::atomic<uint64_t> inputs_done{0};
std::atomic<int64_t> list_done{0};

// What the caller tells the drawing thread, and its end, under `control`.
pthread_mutex_t control = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake; // on the monotonic clock, made by progress_start
bool stop_requested = false;
const char *const *operand_names = nullptr;
int operand_count = 0;
int64_t list_size = -1;

pthread_t drawer;
bool drawer_running = false; // the caller's thread alone

// The terminal's state, changed only with standard error's lock held; atomic because the
// thread checkers do not see that lock.
std::atomic<bool> line_shown{false};
std::atomic<bool> closed{false};
std::atomic<bool> message_open{false}; // a message of `error` is on its way
// A signal is ending the program, and the drawing thread is writing the line: the handler,
// which cannot take the lock, waits for that write to end before it erases, and no write
// starts after it.
std::atomic<bool> ending{false};
std::atomic<bool> drawer_writing{false};

// The signals that end the program and take the line along.
constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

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

// With standard error's lock held.
void erase_line() {
    if (!line_shown.load(std::memory_order_relaxed)) return;
    write_to_terminal(erase_sequence, sizeof erase_sequence - 1);
    line_shown.store(false, std::memory_order_relaxed);
}

// `error` calls this in place of writing the program's name, before its own lock.
void erase_before_message() {
    flockfile(stderr);
    erase_line();
    message_open.store(true, std::memory_order_relaxed);
    funlockfile(stderr);
    fprintf(stderr, "%s: ", program_invocation_name);
}

// The caller reports again: any message that it wrote is out, and the line may come back.
void message_done() {
    if (message_open.load(std::memory_order_relaxed))
        message_open.store(false, std::memory_order_relaxed);
}

// At exit, which `error` may call with standard error locked and the drawing thread waiting
// for that lock: the line goes and never comes back, and nobody waits for the thread.
void close_at_exit() {
    flockfile(stderr);
    closed.store(true, std::memory_order_relaxed);
    erase_line();
    funlockfile(stderr);
}

// A signal that ends the program (an interrupt, a closed pipe on standard output) takes the
// line along; the signal then does what it would have done.
void erase_and_end(int signal_number) {
    // The drawing thread blocks these signals, so this never waits for itself.
    ending.store(true);
    while (drawer_writing.load()) {
    }
    // A terminal that takes nothing more is beyond help here.
    if (line_shown.load(std::memory_order_relaxed))
        (void)!write(STDERR_FILENO, erase_sequence, sizeof erase_sequence - 1);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
}

// Only for signals whose action is the default: one that the caller ignores or handles stays
// so.
void erase_on_fatal_signals() {
    for (int signal_number : fatal_signals) {
        struct sigaction old;
        if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction action = {};
        action.sa_handler = erase_and_end;
        sigemptyset(&action.sa_mask);
        // Not blocked in its handler, so that raising it there ends the program at once.
        action.sa_flags = SA_NODEFER;
        sigaction(signal_number, &action, nullptr);
    }
}

uint64_t bytes_hashed() {
    uint64_t sum = 0;
    for (const byte_stripe &s : stripes) sum += s.bytes.load(std::memory_order_relaxed);
    return sum;
}

// "1.25 GiB": three significant digits in binary units, the decimal mark the locale's.
void format_size(char *out, size_t room, double value) {
    static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    unsigned unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    int decimals = unit == 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
    snprintf(out, room, "%.*f %s", decimals, value, units[unit]);
}

// "0:07", "12:30", "1:02:03".
void format_duration(char *out, size_t room, double seconds) {
    auto s = static_cast<unsigned long long>(seconds + 0.999);
    if (s >= 3600)
        snprintf(out, room, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(out, room, "%llu:%02llu", s / 60, s % 60);
}

// Appends `text` to the line in `line` (`room` bytes), after a separator unless it is first.
void append(char *line, size_t room, const char *text) {
    size_t used = strlen(line);
    if (used + 2 >= room) return;
    if (used > 0) used += size_t(snprintf(line + used, room - used, ", "));
    snprintf(line + used, room - used, "%s", text);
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
};

// The line as it stands; empty when there is nothing to tell yet.
void compose_line(drawer_state &d, int64_t now, int count, int64_t list_bytes, char *line,
                  size_t room) {
    uint64_t bytes = bytes_hashed();
    uint64_t done = inputs_done.load(std::memory_order_relaxed);
    int64_t list_at = list_done.load(std::memory_order_relaxed);
    d.add_sample(now, bytes);
    char part[128];
    line[0] = '\0';
    auto n = static_cast<unsigned long long>(done);
    if (count > 0)
        snprintf(part, sizeof part, ngettext("%llu/%llu file", "%llu/%llu files", count), n,
                 static_cast<unsigned long long>(count));
    else
        snprintf(part, sizeof part, ngettext("%llu file", "%llu files", n), n);
    append(line, room, part);
    // The share of the list whose lines are done, and what it says of the rest.
    double fraction = -1;
    if (list_bytes > 0) {
        fraction = double(list_at) / double(list_bytes);
        snprintf(part, sizeof part, _("%d%% of the list"), int(fraction * 100));
        append(line, room, part);
    } else if (count > 1) {
        fraction = double(done) / count;
    }
    format_size(part, sizeof part, double(bytes));
    append(line, room, part);
    double rate = d.rate();
    char size[64];
    format_size(size, sizeof size, rate);
    snprintf(part, sizeof part, _("%s/s"), size);
    append(line, room, part);
    // From the bytes still to hash where the operands' sizes tell them, else from the share
    // of inputs or of the list done so far at the pace so far.
    double seconds_left = -1;
    if (count > 0 && d.sizes_known && d.operands_sized == count) {
        if (rate > 0 && d.total_bytes > bytes) seconds_left = double(d.total_bytes - bytes) / rate;
    } else if (fraction > 0 && fraction < 1) {
        seconds_left = double(now - d.start) / nanoseconds * (1 - fraction) / fraction;
    }
    // A pace so slow that the estimate says nothing (a stalled input) gives none.
    constexpr double longest_estimate = 1e7;
    if (seconds_left >= 0 && seconds_left < longest_estimate) {
        char duration[32];
        format_duration(duration, sizeof duration, seconds_left);
        snprintf(part, sizeof part, _("%s left"), duration);
        append(line, room, part);
    }
}

// Cuts `line` to fewer columns than the terminal has, so that it never wraps and the
// carriage return finds its start; a multibyte character counts one column.
void fit_to_terminal(char *line) {
    winsize size;
    unsigned columns = 80;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) columns = size.ws_col;
    unsigned used = 0;
    for (char *p = line; *p; ++p) {
        bool continuation = (static_cast<unsigned char>(*p) & 0xc0) == 0x80;
        if (!continuation && ++used == columns) {
            *p = '\0';
            return;
        }
    }
}

void draw(const char *text) {
    // A run sent to the background leaves the terminal to whoever has it now.
    if (tcgetpgrp(STDERR_FILENO) != getpgrp()) return;
    char out[600];
    int len = snprintf(out, sizeof out, "\r%s\033[K", text);
    if (len <= 0 || size_t(len) >= sizeof out) return;
    flockfile(stderr);
    if (!closed.load(std::memory_order_relaxed) && !message_open.load(std::memory_order_relaxed)) {
        drawer_writing.store(true);
        if (!ending.load()) {
            write_to_terminal(out, size_t(len));
            line_shown.store(true, std::memory_order_relaxed);
        }
        drawer_writing.store(false);
    }
    funlockfile(stderr);
}

void *drawer_main(void *) {
    drawer_state d;
    d.start = monotonic_now();
    d.add_sample(d.start, 0);
    int64_t next = d.start + first_draw;
    pthread_mutex_lock(&control);
    while (!stop_requested) {
        timespec until = as_timespec(next);
        pthread_cond_timedwait(&wake, &control, &until);
        if (stop_requested) break;
        int64_t now = monotonic_now();
        if (now < next) continue;
        const char *const *names = operand_names;
        int count = operand_count;
        int64_t list_bytes = list_size;
        pthread_mutex_unlock(&control);
        d.size_operands(names, count, now + redraw_interval / 2);
        char line[512];
        compose_line(d, now, count, list_bytes, line, sizeof line);
        fit_to_terminal(line);
        draw(line);
        next = std::max(next + redraw_interval, now + redraw_interval / 2);
        pthread_mutex_lock(&control);
    }
    pthread_mutex_unlock(&control);
    return nullptr;
}

} // namespace

void progress_start() {
    if (!isatty(STDERR_FILENO)) return;
    struct stat out, err;
    shares_terminal = isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
                      fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attr);
    pthread_condattr_destroy(&attr);
    drawing = true;
    // The drawing thread leaves the signals that end the program to the others.
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    for (int signal_number : fatal_signals) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    int created = pthread_create(&drawer, nullptr, drawer_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (created != 0) {
        drawing = false;
        return;
    }
    drawer_running = true;
    error_print_progname = erase_before_message;
    atexit(close_at_exit);
    erase_on_fatal_signals();
}

void progress_set_operands(const char *const *names, int count) {
    if (!drawing) return;
    pthread_mutex_lock(&control);
    operand_names = names;
    operand_count = count;
    pthread_mutex_unlock(&control);
}

void progress_set_list_size(int64_t size) {
    if (!drawing) return;
    pthread_mutex_lock(&control);
    list_size = size;
    pthread_mutex_unlock(&control);
}

void progress_add_bytes(size_t bytes) {
    if (!drawing) return;
    unsigned stripe = own_stripe;
    if (stripe == stripe_count)
        own_stripe = stripe = stripes_taken.fetch_add(1, std::memory_order_relaxed) % stripe_count;
    stripes[stripe].bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_input_done(int64_t list_offset, unsigned inputs) {
    if (!drawing) return;
    message_done();
    inputs_done.fetch_add(inputs, std::memory_order_relaxed);
    if (list_offset >= 0) list_done.store(list_offset, std::memory_order_relaxed);
}

progress_output_hold::progress_output_hold() : held_(drawing && shares_terminal) {
    if (drawing) message_done();
    if (!held_) return;
    flockfile(stderr);
    erase_line();
}

progress_output_hold::~progress_output_hold() {
    if (held_) funlockfile(stderr);
}

void progress_stop() {
    if (!drawer_running) return;
    pthread_mutex_lock(&control);
    stop_requested = true;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&control);
    pthread_join(drawer, nullptr);
    drawer_running = false;
    flockfile(stderr);
    closed.store(true, std::memory_order_relaxed);
    erase_line();
    funlockfile(stderr);
    error_print_progname = nullptr;
}
