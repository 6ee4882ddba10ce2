// The pieces that both of hashvet's modes read lists with, in-process: the bounded store of
// entries that wait for their turn, the buffer that a list is read into, and the pump that
// feeds the window and takes its results.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hashvet/entry_store.h"
#include "hashvet/input_policy.h"
#include "hashvet/input_pump.h"
#include "hashvet/list_buffer.h"
#include "hashvet/name_list.h"
#include "hashvet/tree_names.h"
#include "harness/run.h"

namespace {

constexpr size_t bound = size_t(12) << 20;
// The store's rings grow to blocks of this size at most: when room is refused, the oldest
// (draining) and the newest (filling) may each be mostly unused, and every block may end in
// a gap that the next entry did not fit.
constexpr size_t block = size_t(1536) << 10;

// Entries of random sizes taken and dropped in random turns, across every growth of the
// store and its wraps: each comes out whole and in order (its bytes a slice of a random
// pattern that tells entries apart); room is refused only near the bound, and what is held
// never passes it.
TEST(EntryStore, EntriesComeOutWholeAndInOrderUpToTheBound) {
    struct Case {
        size_t largest;
        int turns;
    } cases[] = {{40, 60000}, {5000, 40000}, {300000, 3000}};
    std::mt19937 random{1};
    std::vector<char> pattern(1 << 20);
    for (char &byte : pattern) byte = char(random());
    for (const Case &c : cases) {
        SCOPED_TRACE("entries of up to " + std::to_string(c.largest) + " bytes");
        struct waiting_entry {
            size_t number, size;
            const char *bytes() const { return &pattern[number * 977 % (pattern.size() / 2)]; }
            const std::vector<char> &pattern;
        };
        entry_store store;
        std::deque<waiting_entry> waiting;
        size_t held = 0, taken = 0, refused = 0;
        auto drop_oldest = [&] {
            const waiting_entry &e = waiting.front();
            ASSERT_EQ(memcmp(store.oldest(), e.bytes(), e.size), 0)
                << "entry " << e.number << " of " << e.size << " bytes came out otherwise";
            store.drop(e.size);
            held -= e.size;
            waiting.pop_front();
        };
        for (int turn = 0; turn < c.turns; ++turn) {
            // Mostly takes, so that the store fills to its bound, then drains in bursts.
            if (random() % 8 < 5 || waiting.empty()) {
                size_t size = 1 + random() % c.largest;
                void *room = store.take(size);
                if (!room) {
                    ++refused;
                    EXPECT_GE(held + 2 * block + (bound / block + 2) * c.largest, bound)
                        << "room refused with " << held << " bytes held, for " << size;
                    while (waiting.size() > 1 && random() % 64 != 0) drop_oldest();
                    continue;
                }
                waiting.push_back({taken++, size, pattern});
                memcpy(room, waiting.back().bytes(), size);
                held += size;
                EXPECT_LE(held, bound);
            } else {
                drop_oldest();
            }
            ASSERT_EQ(store.count(), waiting.size());
        }
        while (!waiting.empty()) drop_oldest();
        EXPECT_EQ(store.count(), 0u);
        if (c.largest >= 5000) {
            EXPECT_GT(refused, 0u) << "the bound was never met";
        }
    }
}

// Entries whose sizes are multiples of malloc's alignment keep it, across wraps and growth:
// the checksum lines rely on it.
TEST(EntryStore, EntriesOfAlignedSizesStayAligned) {
    constexpr size_t align = alignof(std::max_align_t);
    entry_store store;
    std::deque<size_t> sizes;
    std::mt19937 random(7);
    for (int turn = 0; turn < 40000; ++turn) {
        if (random() % 3 != 0 || sizes.empty()) {
            size_t size = align * (1 + random() % 3000);
            void *room = store.take(size);
            if (room) {
                ASSERT_EQ(reinterpret_cast<uintptr_t>(room) % align, 0u)
                    << "entry " << turn << " of " << size << " bytes";
                memset(room, 1, size);
                sizes.push_back(size);
                continue;
            }
        }
        store.drop(sizes.front());
        sizes.pop_front();
    }
}

// An entry larger than the bound waits by itself: not beside others, and nothing joins it.
TEST(EntryStore, AnEntryPastTheBoundWaitsAlone) {
    entry_store store;
    ASSERT_NE(store.take(100), nullptr);
    EXPECT_EQ(store.take(bound + 1), nullptr) << "a huge entry beside a waiting one";
    store.drop(100);
    void *huge = store.take(bound + 1);
    ASSERT_NE(huge, nullptr) << "an empty store refused room";
    memset(huge, 2, bound + 1);
    EXPECT_EQ(store.take(1), nullptr) << "an entry beside the huge one";
    EXPECT_EQ(store.oldest(), huge);
    store.drop(bound + 1);
    EXPECT_EQ(store.count(), 0u);
    EXPECT_NE(store.take(1), nullptr) << "no room after the huge entry went";
}

// A pipe holding `bytes`, its writing end closed, or left open when `more` is set.
struct pipe_with {
    int fds[2] = {-1, -1};
    explicit pipe_with(const std::string &bytes, bool more = false) {
        EXPECT_EQ(pipe(fds), 0) << strerror(errno);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        if (!more) close_writer();
    }
    ~pipe_with() {
        close(fds[0]);
        close_writer();
    }
    void close_writer() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
};

// The entries of a list, as a reader takes them from the buffer: each up to its delimiter,
// the last one perhaps without one.
std::vector<std::string> entries_of(list_buffer &buffer, char delimiter) {
    std::vector<std::string> entries;
    for (;;) {
        if (char *end = buffer.find(delimiter)) {
            size_t size = size_t(end - buffer.held());
            entries.emplace_back(buffer.held(), size);
            buffer.consume(size + 1);
            continue;
        }
        list_buffer::filled got = buffer.fill();
        if (got == list_buffer::filled::data) continue;
        EXPECT_EQ(got, list_buffer::filled::end);
        if (buffer.held_size() > 0) {
            // The byte after what is held may take a terminator.
            buffer.held()[buffer.held_size()] = '\0';
            entries.emplace_back(buffer.held());
            buffer.consume(buffer.held_size());
        }
        return entries;
    }
}

TEST(ListBuffer, HandsOutEveryEntryWhateverItsLength) {
    const std::string longer(200000, 'l'); // past the first read's size, grown for
    struct Case {
        std::string label, bytes;
        char delimiter;
        std::vector<std::string> want;
    } cases[] = {
        {"lines", "a\nbc\n\nd\n", '\n', {"a", "bc", "", "d"}},
        {"last without its end", "a\nbc", '\n', {"a", "bc"}},
        {"zero-ended", std::string("a\0b\nc\0", 6), '\0', {"a", "b\nc"}},
        {"empty", "", '\n', {}},
        {"one long entry", longer + "\nx\n", '\n', {longer, "x"}},
        {"a long last entry", "x\n" + longer, '\n', {"x", longer}},
    };
    for (const Case &c : cases) {
        // Written by a thread-free child: the pipe holds no more than its capacity at once.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0) << strerror(errno);
        pid_t child = fork();
        ASSERT_GE(child, 0) << strerror(errno);
        if (child == 0) {
            close(fds[0]);
            size_t done = 0;
            while (done < c.bytes.size()) {
                ssize_t put = write(fds[1], c.bytes.data() + done, c.bytes.size() - done);
                if (put <= 0) _exit(1);
                done += size_t(put);
            }
            _exit(0);
        }
        close(fds[1]);
        list_buffer buffer(fds[0]);
        std::vector<std::string> got = entries_of(buffer, c.delimiter);
        close(fds[0]);
        int status;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(got, c.want) << c.label;
    }
}

TEST(ListBuffer, TellsWhetherAReadWouldWaitAndWhenItFails) {
    pipe_with list("a\n", true);
    list_buffer buffer(list.fds[0]);
    EXPECT_TRUE(buffer.readable_now());
    EXPECT_EQ(buffer.fill(), list_buffer::filled::data);
    EXPECT_EQ(buffer.find('\n'), buffer.held() + 1);
    buffer.consume(2);
    EXPECT_FALSE(buffer.readable_now()) << "a pipe with nothing in it and its writer there";
    list.close_writer();
    buffer.wait_readable();
    EXPECT_TRUE(buffer.readable_now()) << "the end of the pipe";
    EXPECT_EQ(buffer.fill(), list_buffer::filled::end);

    list_buffer closed(-1);
    EXPECT_EQ(closed.fill(), list_buffer::filled::failed);
    EXPECT_EQ(errno, EBADF);
}

// A source that follows a script, one step a feed(): 'f' feeds the next input, 'l' has nothing
// yet, 'L' has nothing yet at a list's end that is likely the last, 'e' ends (as does the end
// of the script). It notes what the pump asks of it.
struct scripted_source {
    std::string script;
    input_window *window = nullptr;
    size_t at = 0, fed = 0;
    std::vector<std::string> names; // of the inputs fed, which must outlive their results
    std::vector<std::string> taken;
    int waits = 0, waits_with_results_out = 0, ends = 0;
    bool last_end_met = false;

    explicit scripted_source(std::string s) : script(std::move(s)) {
        for (char step : script)
            if (step == 'f') names.push_back("input " + std::to_string(names.size()));
    }
    pump_step feed(input_window &w) {
        char step = at < script.size() ? script[at++] : 'e';
        last_end_met = step == 'L';
        if (step == 'e') {
            ++ends;
            return pump_step::end;
        }
        if (step != 'f') return pump_step::later;
        w.push(names[fed++].c_str());
        return pump_step::fed;
    }
    bool end_met() const { return last_end_met; }
    int writer_descriptor() const { return -1; }
    void wait_for_more() {
        ++waits;
        if (window->outstanding() > 0) ++waits_with_results_out;
    }
    void take(const input_result &r) { taken.push_back(r.name); }
};

// With no threads the window holds one input, so each result is taken before the next is
// fed: every input comes back once, in order; the source is waited on only with nothing left
// in the window, and the pump ends at the source's end once everything is taken.
TEST(InputPump, FeedsInOrderAndWaitsOnlyWithNothingOut) {
    struct Case {
        const char *script;
        int waits; // how often nothing was out and the source had nothing yet
    } cases[] = {
        {"", 0},     {"fff", 0},      {"flflf", 2},     {"fLfLe", 2},
        {"llfe", 2}, {"ffllffle", 3}, {"fffffffff", 0}, {"e", 0},
    };
    for (const Case &c : cases) {
        scripted_source source(c.script);
        input_window window(0, file_system_access);
        source.window = &window;
        pump_inputs(source, window);
        std::vector<std::string> want(source.names.begin(), source.names.end());
        EXPECT_EQ(source.taken, want) << "script \"" << c.script << "\"";
        EXPECT_EQ(source.waits, c.waits) << "script \"" << c.script << "\"";
        EXPECT_EQ(source.waits_with_results_out, 0) << "script \"" << c.script << "\"";
        EXPECT_EQ(window.outstanding(), 0u) << "script \"" << c.script << "\"";
        EXPECT_GE(source.ends, 1) << "script \"" << c.script << "\"";
    }
}

// The pump lets the window choose as at the run's end, and watches the list's writer while
// it waits, only as the name source tells it: where no walk is under way (without -r, or
// with it between walks), the walked names must tell what their list tells.
TEST(TreeNames, TellTheListsEndAndWriterWhereNoWalkIsUnderWay) {
    harness::TempDir dir;
    std::string regular = dir.write("list", std::string("a\0b\0", 4));
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    std::string piped = std::string("/dev/fd/").append(std::to_string(pipe_ends[0]));
    struct Case {
        const char *what;
        const std::string &list;
        size_t entries; // handed out before the list says later
        bool end_met;   // and why: its end, met with those entries waiting
        bool watched;   // or its writer, whose descriptor is to be watched
    } cases[] = {
        {"a regular list", regular, 2, true, false},
        {"a pipe whose writer waits", piped, 1, false, true},
    };
    const walk_rules rules{};
    for (const Case &c : cases) {
        for (const walk_rules *walks : {static_cast<const walk_rules *>(nullptr), &rules}) {
            std::string what = std::string(c.what).append(walks ? " under -r" : "");
            // One entry for each reading of the pipe, whose writer then stays.
            if (c.watched) {
                ASSERT_EQ(write(pipe_ends[1], "a\0", 2), 2) << what;
            }
            run_settings settings;
            run_context run{settings, file_system_access};
            name_list list(c.list.c_str(), run);
            tree_names names(list, walks);
            const char *name;
            for (size_t k = 0; k < c.entries; ++k)
                ASSERT_EQ(names.next(&name), name_list::step::entry) << what << ", entry " << k;
            ASSERT_EQ(names.next(&name), name_list::step::later) << what;
            EXPECT_EQ(names.end_met(), c.end_met) << what;
            EXPECT_EQ(names.writer_descriptor() >= 0, c.watched) << what;
            EXPECT_EQ(names.writer_descriptor(), list.writer_descriptor()) << what;
            for (size_t k = 0; k < c.entries; ++k) names.release();
        }
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

} // namespace
