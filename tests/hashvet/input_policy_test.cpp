// The judgement of a disk from the timings of its cold first reads: only reads that take a
// seek's time make it a spinning disk, whatever its flag says; too few timings decide nothing.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hashvet/input_policy.h"

namespace {

struct disk_case {
    std::vector<uint32_t> micros;
    disk_verdict want;
};

const disk_case disk_cases[] = {
    {{}, disk_verdict::undecided},
    {{9000, 9000, 9000, 9000}, disk_verdict::undecided},
    // A virtual disk backed by memory or a solid-state device: a fraction of a millisecond.
    {{80, 120, 95, 60, 300}, disk_verdict::solid},
    // A spinning disk: a seek and half a turn each.
    {{8000, 12000, 4500, 9500, 15000}, disk_verdict::spinning},
    // The median decides: a few reads that met the disk's own cache, or a few slow ones
    // among fast ones (a busy device), change nothing.
    {{150, 200, 9000, 11000, 8000}, disk_verdict::spinning},
    {{150, 200, 9000, 11000, 300}, disk_verdict::solid},
    {{1999, 1999, 1999, 1999, 1999}, disk_verdict::solid},
    {{2000, 2000, 2000, 2000, 2000}, disk_verdict::spinning},
    // Further timings than are needed are not looked at.
    {{100, 100, 100, 100, 100, 9000, 9000, 9000}, disk_verdict::solid},
};

std::string shown(const std::vector<uint32_t> &micros) {
    std::string text = "{";
    for (uint32_t m : micros) text += std::to_string(m) + " ";
    return text + "}";
}

TEST(DiskJudgement, OnlyReadsThatTakeASeeksTimeMakeASpinningDisk) {
    for (const disk_case &c : disk_cases)
        EXPECT_EQ(int(judge_disk(c.micros)), int(c.want))
            << "timings " << shown(c.micros) << ": came " << int(judge_disk(c.micros))
            << ", wanted " << int(c.want);
}

} // namespace
