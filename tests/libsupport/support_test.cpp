// The support library: banner layout, allocation wrappers and the closing of standard output,
// driven through a probe program against real streams, and the wrappers' results in-process.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness/run.h"
#include "libsupport/alloc.h"

namespace {

using harness::Stdout;

harness::Result probe(std::string action, Stdout out = Stdout::capture) {
    harness::Run request;
    request.program = harness::test_program("support_probe");
    request.argv0 = "probe";
    request.args = {std::move(action)};
    request.out = out;
    return harness::run(request);
}

const char banner_tail[] = "\n"
                           "Copyright (C) 2026 The Marl developers.\n"
                           "This program is free software: you may copy, change and share it.\n"
                           "It comes with no warranty, to the extent the law allows.\n";

TEST(Banner, Layout) {
    struct Case {
        const char *action;
        std::string out;
    } cases[] = {
        {"banner", std::string("probe (Marl probekit) 9.9\nWritten by A. Writer.\n") + banner_tail},
        {"banner-nocmd", std::string("Marl probekit 9.9\nWritten by A. Writer.\n") + banner_tail},
        {"banner-now",
         std::string("probe (Marl probekit) 9.9\nWritten by A. Writer.\n") + banner_tail},
    };
    for (const auto &c : cases) {
        auto r = probe(c.action);
        EXPECT_EQ(r.out, c.out) << c.action;
        EXPECT_EQ(r.err, "") << c.action;
        EXPECT_EQ(r.status, 0) << c.action;
    }
}

TEST(CloseStdout, ReportsLostOutput) {
    struct Case {
        const char *action;
        Stdout out;
        const char *err;
        int status;
    } cases[] = {
        {"banner", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"banner", Stdout::closed, "probe: write error: Bad file descriptor\n", 1},
        {"print-exit", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"print-exit", Stdout::capture, "", 3},
        {"silent-exit", Stdout::dev_full, "", 0},
        {"silent-exit", Stdout::closed, "", 0},
        // The first write filled the buffer and failed; what is left fails again at the close.
        {"spilled-exit", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"status-zero", Stdout::dev_full, "probe: write error: No space left on device\nwent on\n",
         4},
        {"now", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"now", Stdout::closed, "probe: write error: Bad file descriptor\n", 1},
        {"now", Stdout::capture, "", 0},
        {"now-flagged", Stdout::dev_full, "probe: write error\n", 1},
        // The flag is told before the close, which would name the closed descriptor.
        {"now-flagged", Stdout::closed, "probe: write error\n", 1},
        {"banner-now", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"banner-now", Stdout::closed, "probe: write error: Bad file descriptor\n", 1},
        // A descriptor closed and never written to has lost nothing.
        {"now-silent", Stdout::closed, "", 0},
        {"now-silent", Stdout::dev_full, "", 0},
        // The end-of-run check reports what was lost and hands back the run's status otherwise.
        {"end-print", Stdout::capture, "", 3},
        {"end-print", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"end-print", Stdout::closed, "probe: write error: Bad file descriptor\n", 1},
        {"end-silent", Stdout::capture, "", 5},
        {"end-silent", Stdout::dev_full, "", 5},
        {"end-silent", Stdout::closed, "", 5},
        // The flag tells of a loss but carries no error number.
        {"end-flagged", Stdout::dev_full, "probe: write error\n", 1},
        // The first failed flush gives its number, though the close itself succeeds.
        {"end-flushed", Stdout::capture, "", 3},
        {"end-flushed", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"end-flushed", Stdout::closed, "probe: write error: Bad file descriptor\n", 1},
        // Pieces that stdio writes straight through and drops when the write fails: nothing is
        // left for the close to fail on, and the number comes from the failed write.
        {"end-written", Stdout::capture, "", 3},
        {"end-written", Stdout::dev_full, "probe: write error: No space left on device\n", 1},
        {"end-written", Stdout::closed, "probe: write error: Bad file descriptor\n", 1},
        {"end-ignored", Stdout::dev_full, "", 3},
        {"end-ignored", Stdout::closed, "", 3},
        {"start", Stdout::dev_full, "named: write error: No space left on device\n", 1},
        {"start", Stdout::capture, "", 3},
    };
    for (const auto &c : cases) {
        auto r = probe(c.action, c.out);
        EXPECT_EQ(r.err, c.err) << c.action << " with stdout mode " << int(c.out);
        EXPECT_EQ(r.status, c.status) << c.action << " with stdout mode " << int(c.out);
    }
}

TEST(CloseStdout, FlushedLinesGoOut) {
    auto r = probe("end-flushed");
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.status, 3);
}

TEST(CloseStdout, WrittenPiecesGoOut) {
    auto r = probe("end-written");
    EXPECT_EQ(r.out, std::string(2 * 65536, 'x'));
    EXPECT_EQ(r.status, 3);
}

TEST(OutOfMemory, ReportsAndEnds) {
    struct Case {
        const char *action;
        const char *err;
    } cases[] = {
        {"oom", "probe: memory exhausted\n"},
        {"oom-hook", "hook ran\nprobe: memory exhausted\n"},
        {"oom-calloc", "probe: Memory exhausted\n"},
    };
    for (const auto &c : cases) {
        auto r = probe(c.action);
        EXPECT_EQ(harness::without_allocation_notes(r.err), c.err) << c.action;
        EXPECT_EQ(r.status, 1) << c.action;
        EXPECT_EQ(r.out, "") << c.action;
    }
}

TEST(StandardDescriptors, ClosedOnesAreHeldForTheRunAndClosedAgainAtItsEnd) {
    // Each set of closed standard descriptors, as bits 0 to 2.
    for (unsigned closed = 0; closed < 8; ++closed) {
        harness::TempDir dir;
        harness::Run request;
        request.program = harness::test_program("support_probe");
        request.argv0 = "probe";
        request.args = {"hold-standard", dir / "report"};
        request.child_setup = [closed] {
            for (int fd = 0; fd < 3; ++fd)
                if (closed & (1u << fd)) close(fd);
        };
        auto r = harness::run(request);
        auto state = [closed](int fd, const char *when_closed) {
            return closed & (1u << fd) ? when_closed : "open";
        };
        std::string want = std::string("held: 0 ") + state(0, "held") + ", 1 " + state(1, "held") +
                           ", 2 " + state(2, "held") + "\nnext open: past 2\nall held: yes\n" +
                           "released: 0 " + state(0, "closed") + ", 1 " + state(1, "closed") +
                           ", 2 " + state(2, "closed") + "\ntaken after release: kept\n";
        std::string label = "descriptors closed at start (bits): " + std::to_string(closed);
        EXPECT_EQ(r.status, 0) << label << "; stderr: " << r.err;
        EXPECT_EQ(harness::read_file(dir / "report"), want) << label;
    }
}

TEST(Alloc, ZeroSizesStayAllocated) {
    auto *one = static_cast<char *>(alloc_or_die(0));
    ASSERT_NE(one, nullptr);
    one[0] = 'x'; // a usable byte
    auto *kept = static_cast<char *>(realloc_or_die(one, 0));
    ASSERT_NE(kept, nullptr);
    kept[0] = 'y';
    free(kept);

    auto *fresh = static_cast<char *>(realloc_or_die(nullptr, 10));
    ASSERT_NE(fresh, nullptr);
    memset(fresh, 'z', 10);
    free(fresh);

    auto *zeros = static_cast<unsigned char *>(calloc_or_die(8, 4));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(zeros[i], 0) << "byte " << i;
    free(zeros);
}

} // namespace
