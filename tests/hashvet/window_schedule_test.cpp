// The window's schedule on its own, without threads: slots put into given states through the
// calls that the window makes (names pushed, looks come back, files claimed, fences reported,
// turns ended), and then what a worker is handed: which names to look at, which files, in
// which engine, what waits behind a fence, and what goes alone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hashvet/window_ring.h"
#include "hashvet/window_schedule.h"

namespace {

constexpr off_t KiB = 1024, MiB = off_t(1) << 20;

// An input is one letter:
//   s  a small file (1 KiB)          m  a medium one (20 MiB: alone_size to always_alone_size)
//   M  2 MiB (single_out_size to alone_size)   B  always_alone_size
//   r  a small file that another worker has claimed and reads
//   p  like r, and that worker's open met a FIFO: it reports the input kept, a fence
//   u  a name handed out to be looked at, whose look has not come back
//   f  a fence by its look          d  left for its turn by its look
//   -  standard input
struct schedule_case {
    const char *label;
    const char *inputs;
    bool closed;          // no input comes after these
    unsigned running;     // workers at work
    unsigned free_lanes;  // of lanes_per_worker; all of them: an idle worker
    unsigned descriptors; // that the workers may still open
    size_t ended;         // the caller has come back after every input before this one
    work::kind want;      // none: nothing is handed out
    const char *handed;   // the inputs handed out, in the order given
};

constexpr unsigned idle = lanes_per_worker;
constexpr unsigned most_workers = 4; // the threads that the routes are judged for

constexpr schedule_case cases[] = {
    {"small files, in input order", "ssss", false, 2, idle, 100, 0, work::kind::read, "0 1 2 3"},
    {"as many as the worker has free lanes", "ssss", false, 2, 3, 100, 0, work::kind::read,
     "0 1 2"},
    {"as many as there are descriptors", "ssss", false, 2, idle, 2, 0, work::kind::read, "0 1"},
    {"no descriptor left", "ssss", false, 2, idle, 0, 0, work::kind::none, ""},
    {"a fair share each once no input comes", "ssssssss", true, 4, idle, 100, 0, work::kind::read,
     "0 1"},
    {"the run's last file, to an idle worker, alone", "rs", true, 2, idle, 100, 0,
     work::kind::read_alone, "1"},
    {"the run's last file, to a busy worker, in a lane", "rs", true, 2, 8, 100, 0, work::kind::read,
     "1"},
    {"a file while more may come, in a lane", "rs", false, 2, idle, 100, 0, work::kind::read, "1"},
    {"a fence from its look holds back what follows", "sfss", false, 2, idle, 100, 0,
     work::kind::read, "0"},
    {"standard input holds back what follows", "s-ss", false, 2, idle, 100, 0, work::kind::read,
     "0"},
    {"behind a fence nothing is handed out", "dfss", false, 2, idle, 100, 0, work::kind::none, ""},
    {"once the caller came back after the fence", "dfss", false, 2, idle, 100, 2, work::kind::read,
     "2 3"},
    {"a worker's kept stream holds back what follows", "rpss", false, 2, idle, 100, 0,
     work::kind::none, ""},
    {"a look still out holds back what follows", "susss", false, 2, idle, 100, 0, work::kind::read,
     "0"},
    {"a large file first, to an idle worker, alone", "ssBss", false, 2, idle, 100, 0,
     work::kind::read_alone, "2"},
    {"a busy worker takes nothing while a large file waits", "ssBss", false, 2, 8, 100, 0,
     work::kind::none, ""},
    {"a single worker reads up to the large file", "ssBss", false, 1, idle, 100, 0,
     work::kind::read, "0 1"},
    {"a single worker at the large file reads it alone", "Bss", false, 1, idle, 100, 0,
     work::kind::read_alone, "0"},
    {"large files shared out over the workers, in lanes", "BBBB", false, 2, idle, 100, 0,
     work::kind::read, "0 1"},
    {"a medium file ahead of the small ones before it", "sssm", false, 2, 4, 100, 0,
     work::kind::read, "3 0 1 2"},
    {"a single worker takes a medium file in input order", "sssm", false, 1, idle, 100, 0,
     work::kind::read, "0 1 2 3"},
    {"a medium file that a closed run would end on goes alone", "sssm", true, 2, idle, 100, 0,
     work::kind::read_alone, "3"},
    {"a medium file judged while a look is out, in a lane", "sssmu", true, 2, idle, 100, 0,
     work::kind::read, "3 0"},
    {"2 MiB singled out once the whole run is known", "ssMss", true, 2, idle, 100, 0,
     work::kind::read_alone, "2"},
    {"2 MiB in a lane while inputs may come", "ssMss", false, 2, idle, 100, 0, work::kind::read,
     "0 1 2 3 4"},
    {"no single out while a look is out", "ssMsu", true, 2, idle, 100, 0, work::kind::read, "0 1"},
};

off_t size_of(char input) {
    switch (input) {
    case 'm':
        return 20 * MiB;
    case 'M':
        return 2 * MiB;
    case 'B':
        return always_alone_size;
    default:
        return KiB;
    }
}

input_kind kind_of(char input) {
    return input == 'f'   ? input_kind::fence
           : input == 'd' ? input_kind::at_turn
                          : input_kind::ahead;
}

// A number's digits, spelt with snprintf and appended, never joined with +: GCC 12's
// -Wrestrict misreads a literal joined to std::to_string's result in a Release build.
std::string numeral(size_t n) {
    char digits[24];
    snprintf(digits, sizeof digits, "%zu", n);
    return digits;
}

std::string handed_out(const work &w) {
    std::string list;
    for (unsigned k = 0; k < w.count; ++k)
        list.append(k ? " " : "").append(numeral(w.items[k].sequence));
    return list;
}

// The schedule over a fresh ring, its inputs pushed and brought into the case's states.
class schedule_fixture {
  public:
    explicit schedule_fixture(const schedule_case &c) {
        EXPECT_TRUE(ring_.create(true));
        std::string inputs = c.inputs;
        for (size_t k = 0; k < inputs.size(); ++k)
            names_.push_back(inputs[k] == '-' ? "-" : std::string(1, inputs[k]).append(numeral(k)));
        for (const std::string &name : names_) schedule_.admit(name.c_str(), true);
        schedule_.input_closed = schedule_.input_ended = c.closed;
        schedule_.descriptors = 1000;
        work looks;
        EXPECT_TRUE(schedule_.hand_out_looks(idle, looks)) << c.label;
        std::vector<looked_input> looked;
        for (unsigned k = 0; k < looks.count; ++k) {
            size_t sequence = looks.items[k].sequence;
            char input = inputs[sequence];
            if (input != 'u') looked.push_back({sequence, kind_of(input), size_of(input)});
        }
        schedule_.take_looked(looked, most_workers);
        claim_taken(inputs, c.label);
        schedule_.descriptors = c.descriptors;
        if (c.ended > 0) {
            ring_.head = c.ended;
            schedule_.end_turns_before(c.ended);
        }
    }
    ~schedule_fixture() { ring_.destroy(); }
    window_schedule &schedule() { return schedule_; }

  private:
    // Another worker, alone at work, claims the files that the case has taken (they come first
    // among the ready ones), and reports the kept streams among them.
    void claim_taken(const std::string &inputs, const char *label) {
        std::string taken;
        std::vector<finished_input> kept;
        for (size_t k = 0; k < inputs.size(); ++k) {
            if (inputs[k] != 'r' && inputs[k] != 'p') continue;
            taken.append(taken.empty() ? "" : " ").append(numeral(k));
            if (inputs[k] == 'p')
                kept.push_back({k, input_outcome::at_turn, false, true, false, 0, {}});
        }
        if (taken.empty()) return;
        work claimed;
        auto count = std::count_if(inputs.begin(), inputs.end(),
                                   [](char input) { return input == 'r' || input == 'p'; });
        schedule_.hand_out_reads(unsigned(count), false, 1, claimed);
        ASSERT_EQ(handed_out(claimed), taken) << label << ": the files taken beforehand";
        schedule_.take_finished(kept);
    }

    window_ring ring_;
    window_schedule schedule_{ring_};
    std::vector<std::string> names_;
};

TEST(WindowSchedule, WhatAWorkerIsHandedNext) {
    for (const schedule_case &c : cases) {
        schedule_fixture fixture(c);
        work next;
        bool idle_worker = c.free_lanes == lanes_per_worker;
        fixture.schedule().hand_out_reads(c.free_lanes, idle_worker, c.running, next);
        std::string got = handed_out(next);
        EXPECT_EQ(got, c.handed) << c.label << " (" << c.inputs << "): handed out";
        if (c.want == work::kind::none || next.count == 0) continue;
        EXPECT_EQ(int(next.what), int(c.want))
            << c.label << " (" << c.inputs << "): read alone is " << int(work::kind::read_alone)
            << ", in lanes " << int(work::kind::read);
    }
}

// Runs of consecutive sequence numbers handed out: "0-127", "0 2 4".
std::string handed_ranges(const work &w) {
    std::string list;
    for (unsigned k = 0; k < w.count;) {
        unsigned last = k;
        while (last + 1 < w.count && w.items[last + 1].sequence == w.items[last].sequence + 1)
            ++last;
        list.append(k ? " " : "").append(numeral(w.items[k].sequence));
        if (last > k) list.append("-").append(numeral(w.items[last].sequence));
        k = last + 1;
    }
    return list;
}

TEST(WindowSchedule, NamesAreHandedOutToBeLookedAtInOrder) {
    // The inputs, over and over: a a name, - standard input, n an entry without a name.
    struct look_case {
        const char *label;
        const char *inputs;
        size_t repeat;
        unsigned batches_before; // handed out and looked at before, all regular files
        unsigned free_lanes;
        const char *handed;
    } cases[] = {
        {"one batch at most", "a", 300, 0, idle, "0-127"},
        {"the next batch after the first", "a", 300, 1, idle, "128-255"},
        {"the rest of the names", "a", 300, 2, idle, "256-299"},
        {"nothing left to look at", "a", 300, 3, idle, ""},
        {"standard input and empty entries are not looked at", "a-an", 2, 0, idle, "0 2 4 6"},
        {"a worker without a free lane is given no names", "aaa", 1, 0, 0, ""},
        {"a worker with one free lane is given a whole batch", "a", 200, 0, 1, "0-127"},
    };
    for (const look_case &c : cases) {
        window_ring ring;
        ASSERT_TRUE(ring.create(true));
        window_schedule schedule(ring);
        std::vector<std::string> names;
        for (size_t round = 0; round < c.repeat; ++round)
            for (const char *input = c.inputs; *input; ++input)
                names.push_back(*input == '-' ? "-"
                                              : std::string("a").append(numeral(names.size())));
        for (size_t k = 0; k < names.size(); ++k) {
            // As push() finds room, growing the ring past its first slots.
            ASSERT_TRUE(ring.make_room()) << c.label;
            schedule.admit(c.inputs[k % strlen(c.inputs)] == 'n' ? nullptr : names[k].c_str(),
                           true);
        }
        for (unsigned batch = 0; batch < c.batches_before; ++batch) {
            work looks;
            schedule.hand_out_looks(idle, looks);
            std::vector<looked_input> looked;
            for (unsigned k = 0; k < looks.count; ++k)
                looked.push_back({looks.items[k].sequence, input_kind::ahead, KiB});
            schedule.take_looked(looked, most_workers);
        }
        work next;
        bool handed = schedule.hand_out_looks(c.free_lanes, next);
        EXPECT_EQ(handed_ranges(next), c.handed) << c.label;
        EXPECT_EQ(handed, next.count > 0) << c.label;
        if (handed) {
            EXPECT_EQ(int(next.what), int(work::kind::look)) << c.label;
        }
        for (unsigned k = 0; k < next.count; ++k)
            EXPECT_EQ(next.items[k].name, names[next.items[k].sequence].c_str()) << c.label;
        ring.destroy();
    }
}

} // namespace
