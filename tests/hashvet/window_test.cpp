// The window in-process, over a stand-in input_access whose names say what they are: the
// results come out in push order with the outcome that each name asks for, whatever the number
// of workers and whether the names are pushed at once or over time, and nothing after a stream
// read at its turn is opened before the caller came back after it, nor after a FIFO that an open
// met; a caller that awaits a result is let go when its own inputs have more for it; and the routes
// of files by size.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "hashvet/lane_worker.h"
#include "hashvet/md5.h"
#include "hashvet/window.h"
#include "hashvet/window_schedule.h"

namespace {

// A name is its kind, one letter, and its place: "a3". The kinds:
//   a  a regular file, read ahead (its bytes depend on its place)
//   L  as large as to be digested alone, by the look's account, unless many inputs wait
//      with it (then into a lane, before the small files ahead of it)
//   B  so large as to be digested alone, however many wait with it
//   M  2 MiB by the look's account: alone in a run of small files that the window holds whole
//   s  a regular file whose open is slow
//   g  a regular file whose open waits until the test lets it through (open_gate)
//   d  left for its turn by the look (a folder)
//   f  a fence: read at its turn, and nothing after it opened before it has ended
//   p  a regular file to the look, a FIFO by the open, whose writer has written and gone: the
//      open's descriptor is kept for its turn, which reads it
//   q  a regular file to the look, by the open a link of /proc/PID/fd to a stream: read at
//      its turn, and nothing after it opened before it has ended
//   x  an open that fails as the turn would (EACCES)
//   t  an open that leaves the file for its turn (no descriptor to be had)
//   -  standard input
//   n  an entry without a name
constexpr char kinds[] = "aLBMsgdfpqxt-n";

// The bytes of the file at `place`: sizes around a lane's read and past it.
std::string bytes_of(size_t place) {
    std::string bytes(place * 997 % 70000, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = char(k * 31 + place);
    return bytes;
}

size_t place_of(const char *name) {
    return size_t(atol(name + 1));
}

// Results handed to the test's caller side so far, before it comes back for the next one;
// and opens of a name after a fence that had not ended then.
std::atomic<size_t> came_back;
std::atomic<int> opened_too_early;
std::vector<size_t> fence_places; // set before the window starts, read by the workers
std::atomic<bool> gate_open{true};

input_kind look(const char *name, off_t *size) {
    switch (name[0]) {
    case 'd':
        return input_kind::at_turn;
    case 'f':
        return input_kind::fence;
    case 'L':
        *size = alone_size;
        return input_kind::ahead;
    case 'B':
        *size = always_alone_size;
        return input_kind::ahead;
    case 'M':
        *size = 2 << 20;
        return input_kind::ahead;
    default:
        *size = off_t(bytes_of(place_of(name)).size());
        return input_kind::ahead;
    }
}

int open_ahead(const char *name, struct stat *st) {
    size_t place = place_of(name);
    for (size_t fence : fence_places)
        if (fence < place && came_back <= fence) ++opened_too_early;
    if (name[0] == 'x') {
        errno = EACCES;
        return -1;
    }
    if (name[0] == 't') return open_at_turn;
    if (name[0] == 'q') return stream_at_turn;
    if (name[0] == 'p') {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return open_at_turn;
        std::string bytes = bytes_of(place);
        // More than a pipe holds would wait for a reader: the stand-in's FIFOs stay small.
        bytes.resize(std::min<size_t>(bytes.size(), 4096));
        bool written = write(ends[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
        close(ends[1]);
        if (!written || fstat(ends[0], st) != 0) {
            close(ends[0]);
            return open_at_turn;
        }
        return ends[0];
    }
    if (name[0] == 's') std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (name[0] == 'g' && !gate_open)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    int fd = memfd_create("window_test", MFD_CLOEXEC);
    if (fd < 0) return open_at_turn;
    std::string bytes = bytes_of(place);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || fstat(fd, st) != 0) {
        close(fd);
        return open_at_turn;
    }
    return fd;
}

int digest_at_turn(const char *, bool, unsigned char *, bool *) {
    return 1;
}

constexpr input_access stand_in = {digest_at_turn, open_ahead, look};

struct window_case {
    const char *label;
    const char *names; // one kind a name
    size_t repeat;     // the names over and over, this many times
    // Names pushed at a time, with a pause after each group and results popped meanwhile, as
    // names arrive from a list that its writer fills over time; 0: all at once.
    size_t arriving = 0;
};

constexpr window_case cases[] = {
    {"regular files only", "aaaaaaaaaaaaaaaaaaaaaaaa", 1},
    {"one input", "a", 1},
    {"every kind", "aadaxafaLatas-anapaqaa", 1},
    {"files that became FIFOs", "aapaaapppaaaaaaaaaaaaaaaaaaaaaaaap", 10},
    {"files that became links to streams", "aaqaaaqqqaaaaaaaaaaaaaaaaaaaaaaaaq", 10},
    {"fences in a row", "ffaff-fa", 1},
    {"a slow name among others", "aaaasaaaaaaaasaaa", 1},
    {"large ones together", "LLLaLLLLaLL", 1},
    {"failed opens only", "xxxxxtttxx", 1},
    {"more than the first slots", "aaaaaaaaadaaaaaaaxaaaaaaaaaaaaaLaaaaaaaaaaf", 20},
    {"mid-sized files among small ones", "aaaaaMaaaaaaaaaaMaaaxaaaMa", 3},
    {"a deep window, large files in it", "aaaaaaaaaaaaaaLaaaaaaaaaaaaaaaaBaaaaaaaaaLaax", 100},
    {"names over time, large files among them", "aaaaaaaLaaaaaaaaaaaaBaaaaaMaaaaaaaaadaLaax", 20,
     30},
    {"names over time, a fence among them", "aaaaaaafaaaaaLaaaaaaaaaaxaa", 10, 7},
};

constexpr unsigned worker_settings[] = {0, 1, 2, 4};

TEST(Window, ResultsComeInOrderWithTheirOutcomes) {
    for (const window_case &c : cases) {
        std::vector<std::string> names;
        fence_places.clear();
        for (size_t round = 0; round < c.repeat; ++round) {
            for (const char *kind = c.names; *kind; ++kind) {
                ASSERT_NE(strchr(kinds, *kind), nullptr) << c.label;
                size_t place = names.size();
                if (*kind == 'f' || *kind == '-') fence_places.push_back(place);
                names.push_back(*kind == '-' ? "-" : *kind + std::to_string(place));
            }
        }
        for (unsigned workers : worker_settings) {
            std::string where = std::string(c.label) + ", " + std::to_string(workers) + " workers";
            came_back = 0;
            opened_too_early = 0;
            input_window window(workers, stand_in);
            size_t pushed = 0, popped = 0;
            bool after_fifo = false;
            size_t arrived = c.arriving ? 0 : names.size();
            while (pushed < names.size() || window.outstanding() > 0) {
                if (pushed == arrived && arrived < names.size()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                    arrived = std::min(names.size(), arrived + c.arriving);
                }
                while (pushed < arrived && window.has_room()) {
                    const char *name = names[pushed][0] == 'n' ? nullptr : names[pushed].c_str();
                    EXPECT_EQ(window.push(name), pushed) << where;
                    ++pushed;
                }
                // Workers with nothing left to take may end while the results are popped.
                if (pushed == names.size()) window.close_input();
                if (window.outstanding() == 0) continue;
                came_back = popped;
                input_result r = window.pop();
                ASSERT_EQ(r.sequence, popped) << where;
                const std::string &name = names[popped];
                char kind = name[0] == '-' ? '-' : name[0];
                EXPECT_EQ(r.name, kind == 'n' ? nullptr : name.c_str()) << where;
                // A window that only ever held one input starts no thread.
                bool ahead = workers > 0 && names.size() > 1;
                input_outcome want = input_outcome::at_turn;
                if (ahead && strchr("aLBMs", kind)) want = input_outcome::digested;
                if (ahead && kind == 'x') want = input_outcome::failed;
                // After a FIFO that an open met, a worker opens nothing more of the inputs it
                // was given: those come back for their turn, untouched.
                bool held_back =
                    after_fifo && r.outcome == input_outcome::at_turn && r.stream.fd < 0;
                if (!held_back) {
                    EXPECT_EQ(int(r.outcome), int(want)) << where << ": " << name;
                }
                after_fifo = after_fifo || kind == 'p' || kind == 'q';
                if (r.outcome == input_outcome::digested) {
                    std::string bytes = bytes_of(popped);
                    unsigned char digest[md5_digest_size];
                    md5_digest_memory(bytes.data(), bytes.size(), digest);
                    EXPECT_EQ(digest_hex(r.digest), digest_hex(digest)) << where << ": " << name;
                }
                if (r.outcome == input_outcome::failed) {
                    EXPECT_EQ(r.error_number, EACCES) << where << ": " << name;
                }
                // A FIFO that the open met is read at its turn, from the open's descriptor.
                EXPECT_EQ(r.stream.fd >= 0, ahead && kind == 'p' && !held_back)
                    << where << ": " << name;
                if (r.stream.fd >= 0) {
                    std::string bytes = bytes_of(popped).substr(0, 4096);
                    unsigned char want[md5_digest_size], got[md5_digest_size];
                    bool stdin_was_read = false;
                    EXPECT_EQ(digest_result(r, false, stand_in, got, &stdin_was_read), 0)
                        << where << ": " << name;
                    md5_digest_memory(bytes.data(), bytes.size(), want);
                    EXPECT_EQ(digest_hex(got), digest_hex(want)) << where << ": " << name;
                    EXPECT_EQ(fcntl(r.stream.fd, F_GETFD), -1)
                        << where << ": " << name << ": still open after its turn";
                }
                ++popped;
            }
            EXPECT_EQ(popped, names.size()) << where;
            EXPECT_EQ(opened_too_early, 0) << where << ": names after a fence opened early";
        }
    }
}

TEST(Window, ANameThatBecameALinkToAStreamHoldsBackLaterOpens) {
    // One worker, given the names in order: from the open that finds the stream on, nothing
    // after it is opened before the caller has come back after it.
    std::vector<std::string> names = {"a0", "q1"};
    for (size_t place = 2; place < 60; ++place) {
        char name[24];
        snprintf(name, sizeof name, "a%zu", place);
        names.push_back(name);
    }
    fence_places = {1};
    came_back = 0;
    opened_too_early = 0;
    {
        input_window window(1, stand_in);
        for (const std::string &name : names) {
            ASSERT_TRUE(window.has_room());
            window.push(name.c_str());
        }
        window.close_input();
        for (size_t popped = 0; popped < names.size(); ++popped) {
            came_back = popped;
            input_result r = window.pop();
            EXPECT_EQ(r.sequence, popped);
            if (popped == 1) {
                EXPECT_EQ(int(r.outcome), int(input_outcome::at_turn));
                EXPECT_LT(r.stream.fd, 0);
            }
        }
    }
    EXPECT_EQ(opened_too_early, 0) << "names after the stream opened before its turn ended";
    fence_places.clear();
}

// Descriptors that the caller's own table holds, or only its pipes (/proc/self/fd shows the
// main thread's table, which the workers' private ones are not). Found by number and by link,
// without a descriptor of its own that a worker's table could hold as another file.
size_t open_descriptors(bool pipes_only = false) {
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) continue;
        char path[32], target[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        ssize_t got = pipes_only ? readlink(path, target, sizeof target - 1) : 0;
        count += !pipes_only || (got > 5 && strncmp(target, "pipe:", 5) == 0);
    }
    return count;
}

// 300 names, every third a file that becomes a FIFO by its open.
std::vector<std::string> fifos_among_files() {
    std::vector<std::string> names;
    for (size_t place = 0; place < 300; ++place) {
        // Spelt with snprintf, which GCC 12's -Wrestrict does not misread in a Release build.
        char name[24];
        snprintf(name, sizeof name, "%c%zu", place % 3 == 1 ? 'p' : 'a', place);
        names.push_back(name);
    }
    return names;
}

TEST(Window, KeptFifosThatNeverCameToTheirTurnAreClosed) {
    // A run that ends early (a failure that ends the program's use of the window) leaves
    // FIFOs kept for their turns in the channel, stashed or in the row popped last: the
    // window closes them all when it goes.
    const std::vector<std::string> names = fifos_among_files();
    fence_places.clear();
    for (unsigned workers : {1u, 4u}) {
        for (size_t popped_before_end : {size_t(0), size_t(2), size_t(40)}) {
            size_t before = open_descriptors();
            {
                input_window window(workers, stand_in);
                for (const std::string &name : names) {
                    ASSERT_TRUE(window.has_room());
                    window.push(name.c_str());
                }
                window.close_input();
                for (size_t k = 0; k < popped_before_end; ++k) {
                    input_result r = window.pop();
                    unsigned char digest[md5_digest_size];
                    bool stdin_was_read = false;
                    if (r.stream.fd >= 0)
                        digest_result(r, false, stand_in, digest, &stdin_was_read);
                }
                // Let the workers meet every FIFO before the window goes.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(open_descriptors(), before)
                << workers << " workers, " << popped_before_end << " results popped";
        }
    }
}

TEST(Window, KeptStreamsStayOutOfTheCallersTableUntilTheirTurns) {
    // A name under /proc/self/fd read at its turn must not meet a stream kept for another
    // input: each kept stream enters the caller's table when its own result is popped, and
    // not before, whichever results come before it in a row and however many wait at once.
    const std::vector<std::string> names = fifos_among_files();
    fence_places.clear();
    size_t before = open_descriptors(true);
    for (unsigned workers : {2u, 4u}) {
        input_window window(workers, stand_in);
        for (const std::string &name : names) {
            ASSERT_TRUE(window.has_room());
            window.push(name.c_str());
        }
        window.close_input();
        for (size_t popped = 0; popped < names.size(); ++popped) {
            input_result r = window.pop();
            size_t own = r.stream.fd >= 0 ? 1 : 0;
            EXPECT_EQ(open_descriptors(true), before + own)
                << workers << " workers, at the turn of " << names[popped];
            if (r.stream.fd < 0) continue;
            unsigned char digest[md5_digest_size];
            bool stdin_was_read = false;
            digest_result(r, false, stand_in, digest, &stdin_was_read);
        }
    }
}

TEST(Window, ACallerAwaitingAResultIsLetGoWhenItsInputsHaveMore) {
    // The oldest input's open is held, so that its result cannot come before the test lets
    // it; the descriptors watched are pipes that the test writes.
    fence_places.clear();
    came_back = 0;
    gate_open = false;
    int quiet[2];
    ASSERT_EQ(pipe(quiet), 0) << strerror(errno);
    {
        input_window window(4, stand_in);
        window.push("g0");
        window.push("a1");
        // Nothing to read: it waits for the result until the gate opens.
        std::thread opener([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            gate_open = true;
        });
        EXPECT_TRUE(window.wait_oldest(quiet[0])) << "g0's result, with nothing to read";
        opener.join();
        EXPECT_EQ(int(window.pop().outcome), int(input_outcome::digested));
        EXPECT_EQ(window.pop().sequence, 1u);
        // A pipe made once the workers run, so that only the test holds its writing end.
        int ends[2];
        ASSERT_EQ(pipe(ends), 0) << strerror(errno);
        gate_open = false;
        window.push("g2");
        ASSERT_EQ(write(ends[1], "x", 1), 1);
        EXPECT_FALSE(window.wait_oldest(ends[0])) << "g2 held, and the pipe has a byte";
        // A pipe whose writer has gone has come to its end: that lets the caller go too.
        char byte;
        ASSERT_EQ(read(ends[0], &byte, 1), 1);
        close(ends[1]);
        EXPECT_FALSE(window.wait_oldest(ends[0])) << "g2 held, and the pipe at its end";
        gate_open = true;
        window.close_input();
        EXPECT_TRUE(window.wait_oldest(-1)) << "g2's result, once its open was let go";
        input_result r = window.pop();
        EXPECT_EQ(r.sequence, 2u);
        EXPECT_EQ(int(r.outcome), int(input_outcome::digested));
        close(ends[0]);
    }
    for (int end : quiet) close(end);
}

TEST(Window, FilesTakeTheRouteThatEndsTheRunSoonest) {
    constexpr off_t MiB = off_t(1) << 20;
    constexpr uint64_t GiB = uint64_t(1) << 30;
    struct route_case {
        off_t size;
        bool input_closed;
        uint64_t ready_bytes; // this file among them
        unsigned workers;
        file_route want;
    } routes[] = {
        {0, false, 0, 15, file_route::lane},
        {alone_size - 1, true, uint64_t(alone_size), 15, file_route::lane},
        // While names still come, a medium file goes into a lane however little waits with it.
        {alone_size, false, uint64_t(alone_size), 15, file_route::medium},
        {40 * MiB, false, 41 * MiB, 15, file_route::medium},
        {always_alone_size - 1, false, uint64_t(always_alone_size), 1, file_route::medium},
        // Once none come, a run whose unbegun files spread over the lanes take less time than
        // the file alone would end on it in a lane.
        {alone_size, true, uint64_t(alone_size), 15, file_route::alone},
        {40 * MiB, true, 2 * GiB, 15, file_route::alone},
        {40 * MiB, true, 40 * 120 * MiB, 15, file_route::alone},
        {40 * MiB, true, 40 * 120 * MiB + 120, 15, file_route::medium},
        {40 * MiB, true, 5 * GiB, 15, file_route::medium},
        // Fewer workers, less room beside it.
        {40 * MiB, true, 2 * GiB, 2, file_route::medium},
        {40 * MiB, true, 320 * MiB, 1, file_route::alone},
        {always_alone_size, false, uint64_t(always_alone_size), 15, file_route::alone},
        {always_alone_size, true, 5 * GiB, 15, file_route::alone},
        {off_t(139) * MiB, false, 5 * GiB, 15, file_route::alone},
    };
    for (const route_case &c : routes) {
        file_route got = route_for(c.size, {c.input_closed, c.ready_bytes, c.workers});
        EXPECT_EQ(int(got), int(c.want))
            << c.size << " bytes, input " << (c.input_closed ? "closed" : "open") << ", "
            << c.ready_bytes << " bytes ready, " << c.workers << " workers";
    }
    struct first_case {
        off_t size;
        uint64_t ready_bytes; // this file among them
        unsigned workers;
        bool want;
    } firsts[] = {
        // 15 workers: the rest spread over them takes ready / 120 of one stream's time.
        {12 * MiB, uint64_t(100) * MiB, 15, true},
        {4 * MiB, uint64_t(256) * 4 * MiB, 15, false},
        {9 * MiB, uint64_t(256) * 4 * MiB, 15, true},
        {8 * MiB, uint64_t(1000) * MiB, 15, false},
        // Below a mebibyte a file is never worth a core of its own.
        {single_out_size - 1, uint64_t(single_out_size), 15, false},
        {single_out_size, uint64_t(single_out_size), 2, true},
        // A single worker reads in input order.
        {64 * MiB, uint64_t(64) * MiB, 1, false},
    };
    for (const first_case &c : firsts) {
        EXPECT_EQ(goes_first_alone(c.size, c.ready_bytes, c.workers), c.want)
            << c.size << " bytes of " << c.ready_bytes << " ready, " << c.workers << " workers";
    }
}

TEST(Window, WithoutWorkersItHoldsOneInput) {
    input_window window(0, stand_in);
    EXPECT_TRUE(window.has_room());
    window.push("a0");
    EXPECT_FALSE(window.has_room());
    EXPECT_EQ(window.outstanding(), 1u);
    EXPECT_EQ(int(window.pop().outcome), int(input_outcome::at_turn));
    EXPECT_TRUE(window.has_room());
}

} // namespace
