// hashvet's promise that several inputs print byte for byte what one input after the other
// prints (HASHVET_JOBS=1), kept where the world is hostile: private descriptor tables refused
// with standard input closed; inherited descriptors close to the open-file limit; files that
// refuse positioned reads; little address space; a file that answers slowly; a FIFO or a pipe
// whose writer changes a later file before it ends; a file that becomes a FIFO, its writer
// already waiting, between its look and its open; procfs names of the process's own files and
// of the window's own sockets.
// Standard error is joined to standard output throughout, so that the order between the two
// shows. The slow and the non-seekable files come from a FUSE file system of the test's own.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "harness/fifo_writer.h"
#include "harness/fuse_server.h"
#include "harness/live_run.h"
#include "harness/run.h"
#include "harness/seccomp.h"
#include "hashvet/md5.h"

namespace {

using namespace std::chrono_literals;
using harness::show;

// A value of HASHVET_JOBS (nullptr: unset) and how failure messages name it.
struct jobs {
    const char *value;
    const char *label;
};

// One input after the other, whose output every other setting must match.
constexpr jobs one_at_a_time = {"1", "HASHVET_JOBS=1"};
// The settings that read ahead: all the CPUs, and two threads.
constexpr jobs concurrent[] = {{nullptr, "HASHVET_JOBS unset"}, {"2", "HASHVET_JOBS=2"}};
// All three, one at a time first.
constexpr jobs every_setting[] = {one_at_a_time, concurrent[0], concurrent[1]};

// The digest line of a name that needs no escaping.
std::string digest_line(const std::string &name, std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest)) + "  " + name + "\n";
}

// The first line where `got` and `want` part, for a failure message that stays short; the
// same text for both when they are equal.
std::string parting(const std::string &got, const std::string &want) {
    size_t at = 0, line = 1;
    for (; at < got.size() && at < want.size() && got[at] == want[at]; ++at)
        line += got[at] == '\n';
    size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos || at == 0 ? 0 : from + 1;
    auto line_at = [from](const std::string &text) {
        size_t end = text.find('\n', from);
        return show(text.substr(from, end == std::string::npos ? end : end + 1 - from));
    };
    return "line " + std::to_string(line) + " of " + std::to_string(got.size()) +
           " bytes (wanted " + std::to_string(want.size()) + ")\n  got:    " + line_at(got) +
           "\n  wanted: " + line_at(want);
}

// Bound on waiting for output that must come: reached only by a failing test. Generous, as
// the thread checker's build digests thousands of entries on a loaded machine in tens of
// seconds, and only a hang is to be caught.
constexpr auto patience = 60s;

// A run of hashvet in `cwd`, `setup` in the child after its standard error has been joined
// to its standard output; descriptors from 3 on are closed at the exec, unless `setup`
// opens them.
struct run_case {
    std::vector<std::string> args;
    std::string cwd;
    std::function<void()> setup;
};

harness::Run request_for(const jobs &setting, const run_case &c) {
    harness::Run run;
    run.program = harness::bin("hashvet");
    run.argv0 = "hashvet";
    run.args = c.args;
    run.cwd = c.cwd;
    if (setting.value) run.env.push_back(std::string("HASHVET_JOBS=") + setting.value);
    run.child_setup = [setup = c.setup] {
        // Only the standard streams and what `setup` opens reach the program: nothing that
        // the test's own caller left open.
        if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) _exit(126);
        if (dup2(1, 2) != 2) _exit(126);
        if (setup) setup();
    };
    return run;
}

// Expects one input at a time to print `want` and end with `status`, and every concurrent
// setting to print its bytes and end with its status. `label` names the case.
void expect_as_one_at_a_time(const run_case &c, const std::string &want, int status,
                             const std::string &label) {
    auto alone = harness::run(request_for(one_at_a_time, c));
    EXPECT_TRUE(alone.out == want)
        << label << " " << one_at_a_time.label << ": " << parting(alone.out, want);
    EXPECT_EQ(alone.status, status) << label << " " << one_at_a_time.label;
    for (const jobs &setting : concurrent) {
        auto r = harness::run(request_for(setting, c));
        EXPECT_TRUE(r.out == alone.out) << label << " " << setting.label
                                        << " against one at a time: " << parting(r.out, alone.out);
        EXPECT_EQ(r.status, alone.status) << label << " " << setting.label;
    }
}

// Files named `prefix` and a number, of sizes around the read chunk, some empty.
std::vector<harness::FuseFile> numbered_files(const std::string &prefix, size_t count) {
    std::vector<harness::FuseFile> files;
    for (size_t k = 0; k < count; ++k) {
        size_t size = (k * 7919) % 3 == 0 ? 0 : (k * 25013) % 90000;
        files.push_back({prefix + std::to_string(k), std::string(size, char('a' + k % 26))});
    }
    return files;
}

// The digest lines of `files` and the check lines that their list gives.
struct expected_lines {
    std::string digests, checks;
};

expected_lines lines_of(const std::vector<harness::FuseFile> &files) {
    expected_lines e;
    for (const auto &f : files) {
        e.digests += digest_line(f.name, f.content);
        e.checks += f.name + ": OK\n";
    }
    return e;
}

std::vector<std::string> names_of(const std::vector<harness::FuseFile> &files) {
    std::vector<std::string> names;
    for (const auto &f : files) names.push_back(f.name);
    return names;
}

// A test's FUSE file system at TempDir/mnt, or the reason that the test stops: skipped where
// the kernel has no FUSE device, failed where it has one and the mount fails.
class ReaderPromiseOnFuse : public testing::Test {
  protected:
    void mount(std::vector<harness::FuseFile> files) {
        if (!harness::fuse_device_present()) GTEST_SKIP() << "no /dev/fuse: FUSE is missing";
        ASSERT_EQ(::mkdir(mountpoint.c_str(), 0755), 0) << strerror(errno);
        server.emplace(mountpoint, std::move(files));
        ASSERT_EQ(server->failure(), "") << "cannot mount the test's file system";
    }
    // For a run_case: the child works in the mounted folder.
    std::function<void()> inside() {
        return [this] { server->enter(mountpoint.c_str()); };
    }

    harness::TempDir dir;
    std::string mountpoint = dir / "mnt";
    std::optional<harness::FuseServer> server; // unmounted before `dir` goes
};

TEST(ReaderPromise, ClosedStandardInputIsNeverAnotherFile) {
    // With standard input closed, a file that the program opens for itself must not become
    // descriptor 0 and pass for "-"; with private tables refused the workers open theirs in
    // the process's own table.
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0) << strerror(errno);
    dir.write("small", "s");
    run_case c{{"small", "-"}, dir.path(), {}};
    std::string want = digest_line("small", "s") + "hashvet: -: Bad file descriptor\n";
    // Enough files, and large enough, that the threads are still opening and reading them
    // when standard input's turn comes.
    for (int k = 0; k < 64; ++k) {
        std::string name = "d/" + std::to_string(k), bytes(size_t(k) * 20000, 'd');
        dir.write(name, bytes);
        c.args.push_back(name);
        want += digest_line(name, bytes);
    }
    struct policy {
        const char *label;
        void (*setup)();
    } policies[] = {
        {"private tables refused", harness::refuse_private_descriptor_tables},
        {"private tables allowed", nullptr},
    };
    for (const policy &p : policies) {
        c.setup = [setup = p.setup] {
            close(0);
            if (setup) setup();
        };
        expect_as_one_at_a_time(c, want + "hashvet: standard input: Bad file descriptor\n", 1,
                                std::string(p.label) + ", standard input closed:");
    }
}

// For a run_case: the child starts with `count` more descriptors open (on /dev/null, from 3
// on, around the close-on-exec one that the program is run through, which goes at the exec)
// under an open-file limit of `limit`; with `refused`, private descriptor tables are refused.
std::function<void()> crowded_table(int count, int limit, bool refused) {
    return [=] {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0) _exit(126);
        int made = 0;
        bool kept = false;
        for (int fd = 3; made < count; ++fd) {
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && (flags & O_PATH)) continue;
            kept = kept || fd == null;
            if (fd != null && dup2(null, fd) != fd) _exit(126);
            ++made;
        }
        if (!kept) close(null);
        rlimit room = {rlim_t(limit), rlim_t(limit)};
        if (setrlimit(RLIMIT_NOFILE, &room) != 0) _exit(126);
        if (refused) harness::refuse_private_descriptor_tables();
    };
}

TEST(ReaderPromise, InheritedDescriptorsLeaveTheirRoom) {
    // A process that starts with most of its open-file limit taken: one descriptor below the
    // limit is free, which is all that one input at a time needs, so no input may fail for
    // want of descriptors. A list takes one of them itself.
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0) << strerror(errno);
    std::vector<std::string> names;
    std::string digests, checks;
    for (int k = 0; k < 200; ++k) {
        std::string name = "d/" + std::to_string(k), bytes(size_t(k % 50) * 700, 'i');
        dir.write(name, bytes);
        names.push_back(name);
        digests += digest_line(name, bytes);
        checks += name + ": OK\n";
    }
    dir.write("list", digests);
    constexpr int limit = 24;
    struct mode {
        const char *label;
        std::vector<std::string> args;
        const std::string &want;
        int inherited;
    } modes[] = {
        {"digest mode,", names, digests, 20},
        {"check mode,", {"-c", "list"}, checks, 19},
    };
    for (const mode &m : modes) {
        for (bool refused : {true, false}) {
            run_case c{m.args, dir.path(), crowded_table(m.inherited, limit, refused)};
            std::string label = std::string(m.label) + " " + std::to_string(m.inherited) +
                                " descriptors inherited under a limit of " + std::to_string(limit) +
                                ", private tables " + (refused ? "refused:" : "allowed:");
            expect_as_one_at_a_time(c, m.want, 0, label);
        }
    }
}

TEST_F(ReaderPromiseOnFuse, ANonSeekableRegularFileIsReadLikeAnyOther) {
    // A regular file that refuses pread and lseek (ESPIPE) still reads from its start.
    auto files = numbered_files("f", 12);
    files.insert(files.begin() + 5, {"stream", std::string(100000, 's'), true});
    files.insert(files.begin() + 9, {"short-stream", "tiny", true});
    auto lines = lines_of(files);
    files.push_back({"list", lines.digests});
    mount(files);
    if (IsSkipped() || HasFatalFailure()) return;
    files.pop_back();
    expect_as_one_at_a_time({names_of(files), "", inside()}, lines.digests, 0, "digest mode:");
    expect_as_one_at_a_time({{"-c", "list"}, "", inside()}, lines.checks, 0, "check mode:");
}

TEST_F(ReaderPromiseOnFuse, ASlowFileHoldsBackNoEarlierResult) {
    // The 16th file answers no read until the test lets it: the first 15 lines must be out
    // while it waits, as they are when one input is read after the other.
    auto files = numbered_files("f", 24);
    files[15] = {"slow", "the slow file's content", false, true};
    auto lines = lines_of(files);
    files.push_back({"list", lines.digests});
    mount(files);
    if (IsSkipped() || HasFatalFailure()) return;
    files.pop_back();
    // Digest lines go out one by one where the output is a terminal, check lines always; a
    // list on standard input comes from a writer that waits for the answers before it ends.
    struct mode {
        const char *label;
        std::vector<std::string> args;
        const std::string &want;
        harness::LiveOutput output;
        std::string input;
    } modes[] = {
        {"digest mode to a terminal", names_of(files), lines.digests, harness::LiveOutput::terminal,
         ""},
        {"check mode to a pipe", {"-c", "list"}, lines.checks, harness::LiveOutput::pipe, ""},
        {"check mode, the list on a pipe",
         {"-c"},
         lines.checks,
         harness::LiveOutput::pipe,
         lines.digests},
    };
    for (const mode &m : modes) {
        size_t cut = 0;
        for (int k = 0; k < 15; ++k) cut = m.want.find('\n', cut) + 1;
        for (const jobs &setting : every_setting) {
            server->close_gate();
            std::string label = std::string(m.label) + ", " + setting.label;
            harness::LiveRun live(request_for(setting, {m.args, "", inside()}), m.output);
            ASSERT_EQ(write(live.input(), m.input.data(), m.input.size()), ssize_t(m.input.size()))
                << label;
            std::string before = live.read_lines(15, patience);
            EXPECT_EQ(before, m.want.substr(0, cut))
                << label << ": what came while the 16th file was held";
            EXPECT_TRUE(server->wait_for_held_reads(1, patience))
                << label << ": the 16th file was never read";
            server->open_gate();
            auto r = live.finish();
            EXPECT_EQ(r.out, m.want) << label;
            EXPECT_EQ(r.status, 0) << label;
        }
    }
}

TEST_F(ReaderPromiseOnFuse, ASlowFileHoldsBackNoEarlierColdFile) {
    // Files on the disk whose pages are dropped before each run, then a file that answers no
    // read until the test lets it, then more cold files: the cold files' first reads are
    // started together before any is waited for, and every one before the slow file must be
    // out while it waits.
    constexpr size_t before_slow = 30;
    const auto cold = numbered_files(dir / "d", before_slow + 10);
    for (const auto &f : cold) dir.write(f.name.substr(dir.path().size() + 1), f.content);
    auto drop_pages = [&cold] {
        for (const auto &f : cold) {
            int fd = ::open(f.name.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << f.name << ": " << strerror(errno);
            EXPECT_EQ(fsync(fd), 0) << f.name << ": " << strerror(errno);
            EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0) << f.name;
            close(fd);
        }
    };
    auto files = cold;
    files.insert(files.begin() + before_slow, {"slow", "the slow file's content", false, true});
    mount({files[before_slow]});
    if (IsSkipped() || HasFatalFailure()) return;
    std::string want = lines_of(files).digests;
    size_t cut = 0;
    for (size_t k = 0; k < before_slow; ++k) cut = want.find('\n', cut) + 1;
    for (const jobs &setting : every_setting) {
        drop_pages();
        if (HasFatalFailure()) return;
        server->close_gate();
        harness::LiveRun live(request_for(setting, {names_of(files), "", inside()}),
                              harness::LiveOutput::terminal);
        EXPECT_EQ(live.read_lines(before_slow, patience), want.substr(0, cut))
            << setting.label << ": what came while the slow file was held";
        EXPECT_TRUE(server->wait_for_held_reads(1, patience))
            << setting.label << ": the slow file was never read";
        server->open_gate();
        auto r = live.finish();
        EXPECT_EQ(r.out, want) << setting.label;
        EXPECT_EQ(r.status, 0) << setting.label;
    }
}

TEST(ReaderPromise, NothingAfterAStreamIsReadBeforeItEnds) {
    // The writer of a FIFO, or of the pipe on standard input, rewrites the file named after
    // it before it closes: read one input after the other, that file is read with its new
    // content.
    harness::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "F").c_str(), 0600), 0) << strerror(errno);
    const std::string data = "data\n";
    dir.write("list", digest_line("F", data) + digest_line("X", "new content"));
    struct stream {
        const char *label;
        std::vector<std::string> args;
        bool fifo; // the FIFO F, or else standard input
        std::string want;
    } streams[] = {
        {"hashvet F X", {"F", "X"}, true, digest_line("F", data) + digest_line("X", "new content")},
        {"hashvet - X",
         {"-", "X"},
         false,
         digest_line("-", data) + digest_line("X", "new content")},
        {"hashvet -c list, listing F and X", {"-c", "list"}, true, "F: OK\nX: OK\n"},
    };
    for (const stream &s : streams) {
        for (const jobs &setting : every_setting) {
            std::string label = std::string(s.label) + ", " + setting.label;
            dir.write("X", "old content");
            harness::LiveRun live(request_for(setting, {s.args, dir.path(), {}}));
            int writer = s.fifo ? -1 : live.input();
            // The FIFO's writer comes once hashvet has opened it for reading.
            auto deadline = std::chrono::steady_clock::now() + patience;
            while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
                writer = open((dir / "F").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer < 0) std::this_thread::sleep_for(1ms);
            }
            ASSERT_GE(writer, 0) << label << ": hashvet never opened the FIFO";
            ASSERT_EQ(write(writer, data.data(), data.size()), ssize_t(data.size())) << label;
            // Once hashvet has taken the data, and a little more, any reading ahead of X
            // would have happened.
            int unread = 1;
            while (unread > 0 && std::chrono::steady_clock::now() < deadline) {
                if (ioctl(writer, FIONREAD, &unread) != 0) break;
                std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(100ms);
            dir.write("X", "new content");
            if (s.fifo)
                close(writer);
            else
                live.close_input();
            auto r = live.finish();
            EXPECT_EQ(r.out, s.want) << label;
            EXPECT_EQ(r.status, 0) << label;
        }
    }
}

// The FIFO `path` opened for writing once a reader has opened it, or -1 when none has within
// `patience`.
int writer_once_read(const std::string &path) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0 || std::chrono::steady_clock::now() >= deadline) return writer;
        std::this_thread::sleep_for(1ms);
    }
}

TEST(ReaderPromise, AFileSwappedForAFifoKeepsTheWriterItReleased) {
    // hashvet gate X Y: while it waits at the FIFO gate, X (looked at by then, a regular file)
    // becomes a FIFO whose writer waits in its open; then gate ends. An early open of X
    // releases that writer, which must neither die of SIGPIPE nor lose its bytes to a second
    // open: X's line is the digest of what the writer wrote, as one input at a time gives.
    const std::string data = "fifo-data";
    struct mode {
        const char *label;
        std::vector<std::string> args;
        std::string want;
    } modes[] = {
        {"hashvet gate X Y",
         {"gate", "X", "Y"},
         digest_line("gate", "") + digest_line("X", data) + digest_line("Y", "y")},
        {"hashvet -c list, listing gate, X and Y", {"-c", "list"}, "gate: OK\nX: OK\nY: OK\n"},
    };
    constexpr int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        for (const mode &m : modes) {
            for (const jobs &setting : every_setting) {
                std::string label = std::string(m.label) + ", " + setting.label + ", round " +
                                    std::to_string(round + 1);
                harness::TempDir dir;
                dir.write("X", "old");
                dir.write("Y", "y");
                dir.write("list",
                          digest_line("gate", "") + digest_line("X", data) + digest_line("Y", "y"));
                ASSERT_EQ(mkfifo((dir / "gate").c_str(), 0600), 0) << strerror(errno);
                harness::LiveRun live(request_for(setting, {m.args, dir.path(), {}}));
                // hashvet opens gate at its turn; X has been looked at with it.
                int gate = writer_once_read(dir / "gate");
                ASSERT_GE(gate, 0) << label << ": hashvet never opened gate";
                ASSERT_EQ(unlink((dir / "X").c_str()), 0) << strerror(errno);
                ASSERT_EQ(mkfifo((dir / "X").c_str(), 0600), 0) << strerror(errno);
                harness::FifoWriter writer(dir / "X", data);
                close(gate);
                // Three lines, or a hang: then the run is killed when `live` goes.
                std::string out = live.read_lines(3, patience);
                bool ended = std::count(out.begin(), out.end(), '\n') >= 3;
                int status = -1;
                if (ended) {
                    auto r = live.finish();
                    out = r.out;
                    status = r.status;
                }
                EXPECT_TRUE(ended) << label << ": hung after " << show(out);
                EXPECT_TRUE(out == m.want) << label << ": " << parting(out, m.want);
                EXPECT_EQ(status, 0) << label;
                EXPECT_EQ(writer.finish(patience), "exit 0") << label << ": X's writer";
                if (HasFailure()) return;
            }
        }
    }
}

TEST(ReaderPromise, AListThatGrowsWhileItIsReadIsReadOn) {
    // A list file holds names (or check lines), a FIFO among them; while hashvet waits at the
    // FIFO, its writer appends more to the list before it ends. One input at a time reads the
    // list only when it needs the next name, after the FIFO, and so reads the appended ones.
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0) << strerror(errno);
    constexpr int files = 200;
    std::vector<std::string> contents;
    for (int k = 0; k < files; ++k) {
        contents.push_back(std::string(size_t(k * 97 % 20000), char('a' + k % 26)));
        dir.write("d/" + std::to_string(k), contents.back());
    }
    const std::string fifo_data = "the FIFO's bytes\n";
    constexpr int before = 1000, after = 1000, appended = 5000;
    struct mode {
        const char *label;
        std::vector<std::string> args;
        bool check;
    } modes[] = {
        {"hashvet --files0-from=list", {"--files0-from=list"}, false},
        {"hashvet -c list", {"-c", "list"}, true},
    };
    for (const mode &m : modes) {
        // The entry for `k` (the FIFO for -1), and the line that it gives.
        auto entry = [&](int k) {
            std::string name = k < 0 ? "F" : "d/" + std::to_string(k % files);
            std::string line = digest_line(name, k < 0 ? fifo_data : contents[size_t(k % files)]);
            return m.check ? line : name + '\0';
        };
        auto result = [&](int k) {
            std::string name = k < 0 ? "F" : "d/" + std::to_string(k % files);
            if (m.check) return name + ": OK\n";
            return digest_line(name, k < 0 ? fifo_data : contents[size_t(k % files)]);
        };
        std::string first, more, want;
        for (int k = 0; k < before + after; ++k) {
            if (k == before) first += entry(-1);
            first += entry(k);
        }
        for (int k = 0; k < before + after; ++k) {
            if (k == before) want += result(-1);
            want += result(k);
        }
        for (int k = 0; k < appended; ++k) {
            more += entry(k * 7 + 3);
            want += result(k * 7 + 3);
        }
        for (const jobs &setting : every_setting) {
            std::string label = std::string(m.label) + ", " + setting.label;
            dir.write("list", first);
            unlink((dir / "F").c_str());
            ASSERT_EQ(mkfifo((dir / "F").c_str(), 0600), 0) << strerror(errno);
            harness::LiveRun live(request_for(setting, {m.args, dir.path(), {}}));
            int writer = writer_once_read(dir / "F");
            ASSERT_GE(writer, 0) << label << ": hashvet never opened F";
            {
                int list = open((dir / "list").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(list, 0) << strerror(errno);
                EXPECT_EQ(write(list, more.data(), more.size()), ssize_t(more.size())) << label;
                close(list);
            }
            EXPECT_EQ(write(writer, fifo_data.data(), fifo_data.size()), ssize_t(fifo_data.size()))
                << label;
            close(writer);
            size_t lines = size_t(std::count(want.begin(), want.end(), '\n'));
            std::string out = live.read_lines(lines, patience);
            bool ended = size_t(std::count(out.begin(), out.end(), '\n')) >= lines;
            EXPECT_TRUE(ended) << label << ": " << parting(out, want);
            if (!ended) continue;
            auto r = live.finish();
            EXPECT_TRUE(r.out == want) << label << ": " << parting(r.out, want);
            EXPECT_EQ(r.status, 0) << label;
        }
    }
}

TEST(ReaderPromise, ProcessOwnDescriptorNamesAreReadAtTheirTurn) {
    // /proc/thread-self/fd/N names whatever the reading thread has open as N: at its turn,
    // with one input read after the other, nothing is open there.
    harness::TempDir dir;
    run_case c{{}, dir.path(), {}};
    std::string want;
    auto add_files = [&](const char *prefix) {
        for (int k = 0; k < 8; ++k) {
            std::string name = prefix + std::to_string(k), bytes(200000 + size_t(k), 'p');
            dir.write(name, bytes);
            c.args.push_back(name);
            want += digest_line(name, bytes);
        }
    };
    add_files("before");
    for (int fd = 3; fd <= 10; ++fd) {
        std::string name = "/proc/thread-self/fd/" + std::to_string(fd);
        c.args.push_back(name);
        want += "hashvet: " + name + ": No such file or directory\n";
    }
    add_files("after");
    expect_as_one_at_a_time(c, want, 1, "procfs names among files:");
}

TEST(ReaderPromise, NamesOfTheWindowsOwnSocketsFindNothing) {
    // The window's two sockets sit at descriptors 62 and 63, or at the last two below a lower
    // open-file limit: with one input read after the other nothing is open there, so a name
    // that leads to them finds nothing, and --ignore-missing passes over it.
    harness::TempDir dir;
    // Eight files before the names and eight after, their digest lines and their check lines.
    std::vector<std::string> before, after;
    std::string lines[2], checks;
    for (int k = 0; k < 16; ++k) {
        char name[16];
        snprintf(name, sizeof name, "f%d", k);
        std::string bytes(200000 + size_t(k), 'o');
        dir.write(name, bytes);
        (k < 8 ? before : after).push_back(name);
        lines[k / 8] += digest_line(name, bytes);
        checks += std::string(name) + ": OK\n";
    }
    for (int limit : {4096, 40}) {
        int top = std::min(limit, 64);
        char names[3][48];
        snprintf(names[0], sizeof names[0], "/proc/self/fd/%d", top - 2);
        snprintf(names[1], sizeof names[1], "/dev/fd/%d", top - 1);
        snprintf(names[2], sizeof names[2], "/proc/thread-self/fd/%d", top - 1);
        std::vector<std::string> args = before;
        std::string want = lines[0], listed;
        for (const std::string name : names) {
            args.push_back(name);
            want += "hashvet: " + name + ": No such file or directory\n";
            listed += digest_line(name, "");
        }
        args.insert(args.end(), after.begin(), after.end());
        want += lines[1];
        dir.write("list", lines[0] + listed + lines[1]);
        auto limited = [limit] {
            rlimit room = {rlim_t(limit), rlim_t(limit)};
            if (setrlimit(RLIMIT_NOFILE, &room) != 0) _exit(126);
        };
        char label[48];
        snprintf(label, sizeof label, "under an open-file limit of %d,", limit);
        expect_as_one_at_a_time({args, dir.path(), limited}, want, 1,
                                std::string(label) + " digest mode:");
        expect_as_one_at_a_time({{"-c", "--ignore-missing", "list"}, dir.path(), limited}, checks,
                                0, std::string(label) + " check mode with --ignore-missing:");
    }
}

// A sanitizer reserves far more address space than these limits leave.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_limits_work = false;
#else
constexpr bool address_limits_work = true;
#endif

// For a run_case: limits the child's address space to `kib` KiB, as `ulimit -v` does.
std::function<void()> address_space_limit(rlim_t kib) {
    return [kib] {
        rlimit limit = {kib * 1024, kib * 1024};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    };
}

TEST(ReaderPromise, TwoSmallFilesInTenMegabytes) {
    // Two small files need next to no memory, whatever the number of CPUs: 10,000 KiB of
    // address space are plenty for one at a time.
    if (!address_limits_work)
        GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
    harness::TempDir dir;
    dir.write("f1", "one");
    dir.write("f2", "two");
    std::string want = digest_line("f1", "one") + digest_line("f2", "two");
    expect_as_one_at_a_time({{"f1", "f2"}, dir.path(), address_space_limit(10000)}, want, 0,
                            "ulimit -v 10000; hashvet f1 f2:");
}

TEST(ReaderPromise, ManyFilesWhenNotEveryThreadCanStart) {
    // Under 10,000 KiB of address space the stacks of some workers cannot be had (on 15 CPUs,
    // 4 of the 15 threads): the first worker, which starts the others, stops there, and the
    // threads that did start read everything.
    if (!address_limits_work)
        GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
    harness::TempDir dir;
    std::vector<std::string> names;
    std::string want;
    for (int k = 0; k < 200; ++k) {
        // Spelt with snprintf: GCC 12 misreads "f" + std::to_string(k) under -O3 (-Wrestrict).
        char name[16];
        snprintf(name, sizeof name, "f%d", k);
        std::string bytes(k * 37, char('a' + k % 26));
        dir.write(name, bytes);
        names.push_back(name);
        want += digest_line(name, bytes);
    }
    expect_as_one_at_a_time({names, dir.path(), address_space_limit(10000)}, want, 0,
                            "ulimit -v 10000; hashvet f0 ... f199:");
}

TEST(ReaderPromise, LongListedNamesUnderAnAddressLimit) {
    // 5,000 listed names of 100 KB each, none of which can be opened (too long a name): what
    // waits for its turn must not grow with the names' length past what one at a time needs.
    if (!address_limits_work)
        GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
    harness::TempDir dir;
    std::string list_path = dir / "list";
    FILE *list = fopen(list_path.c_str(), "w");
    ASSERT_NE(list, nullptr) << strerror(errno);
    const std::string tail(100 * 1024, 'n');
    const std::string empty_digest = digest_line("", "").substr(0, 32);
    md5_accumulator want;
    md5_acc_reset(&want);
    size_t want_size = 0;
    for (int k = 0; k < 5000; ++k) {
        std::string name = std::to_string(k) + tail;
        fprintf(list, "%s  %s\n", empty_digest.c_str(), name.c_str());
        std::string report = "hashvet: " + name + ": File name too long\n";
        md5_acc_feed(report.data(), report.size(), &want);
        want_size += report.size();
    }
    ASSERT_EQ(fclose(list), 0) << strerror(errno);
    unsigned char want_digest[md5_digest_size];
    const std::string wanted = digest_hex(md5_acc_finish(&want, want_digest));

    // The output, half a gigabyte, is digested as it comes rather than kept.
    struct outcome {
        std::string digest, start;
        size_t size = 0;
        int status = -1;
    };
    auto run_with = [&](const jobs &setting) {
        harness::LiveRun live(request_for(
            setting, {{"-c", "--status", "list"}, dir.path(), address_space_limit(300000)}));
        outcome o;
        md5_accumulator acc;
        md5_acc_reset(&acc);
        auto r = live.finish([&](std::string_view piece) {
            md5_acc_feed(piece.data(), piece.size(), &acc);
            if (o.start.size() < 300) o.start += piece.substr(0, 300 - o.start.size());
            o.size += piece.size();
        });
        unsigned char d[md5_digest_size];
        o.digest = digest_hex(md5_acc_finish(&acc, d));
        o.status = r.status;
        return o;
    };
    outcome alone = run_with(one_at_a_time);
    EXPECT_EQ(alone.digest, wanted)
        << one_at_a_time.label << ": " << alone.size << " bytes (wanted " << want_size
        << ") starting " << show(alone.start);
    EXPECT_EQ(alone.status, 1) << one_at_a_time.label;
    for (const jobs &setting : concurrent) {
        outcome o = run_with(setting);
        EXPECT_EQ(o.digest, alone.digest) << setting.label << ": " << o.size << " bytes (wanted "
                                          << alone.size << ") starting " << show(o.start);
        EXPECT_EQ(o.status, alone.status) << setting.label;
    }
}

} // namespace
