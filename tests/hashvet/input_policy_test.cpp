// The judgement of a disk from the timings of its cold first reads: only reads that take a
// seek's time make it a spinning disk, whatever its flag says; too few timings decide nothing.
// The early open of a name that has changed kind since its look: what it keeps for the turn,
// and what the turn reads from a FIFO kept so, wherever its writer comes. The look at a name,
// the read step's pieces and its refusals, and the budget of descriptors under a given limit.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "harness/fifo_writer.h"
#include "harness/run.h"
#include "hashvet/digest.h"
#include "hashvet/input_policy.h"
#include "hashvet/md5.h"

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

TEST(DiskJudgement, ADeviceWithoutARotationalFlagIsSolidWhateverItsTimings) {
    // Device numbers that no block device has (as tmpfs, network and virtual file systems
    // have none): no flag says they spin, and slow cold reads noted there change nothing.
    const dev_t devices[] = {makedev(0, 1000003), makedev(4095, 1000004)};
    for (dev_t device : devices) {
        std::string label = std::to_string(major(device)) + ":" + std::to_string(minor(device));
        EXPECT_EQ(int(disk_verdict_of(device)), int(disk_verdict::solid)) << label;
        for (size_t k = 0; k < disk_samples; ++k) note_cold_read(device, 9000);
        EXPECT_EQ(int(disk_verdict_of(device)), int(disk_verdict::solid))
            << label << ", after slow cold reads";
    }
}

using namespace std::chrono_literals;

// Bound on a wait that must end: reached only by a failing test.
constexpr auto patience = 5s;

// What the early open makes of a name that was a regular file when it was looked at.
struct open_case {
    const char *label;
    void (*make)(const std::string &path);
    const char *want; // "regular", "kept FIFO", "kept device", "at its turn" or "a stream at
                      // its turn"
};

// A pipe and a regular file of the test's own, open while the cases run, for the links of
// /proc/self/fd that lead to them.
int own_pipe[2] = {-1, -1};
int own_file = -1;

// A link at `p` to /proc/self/fd/`fd`.
void link_to_own(const std::string &p, int fd) {
    char target[32];
    snprintf(target, sizeof target, "/proc/self/fd/%d", fd);
    (void)!symlink(target, p.c_str());
}

const open_case open_cases[] = {
    {"a regular file",
     [](const std::string &p) {
         if (FILE *f = fopen(p.c_str(), "w")) fclose(f);
     },
     "regular"},
    {"a FIFO", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, "kept FIFO"},
    {"a link to a device", [](const std::string &p) { (void)!symlink("/dev/null", p.c_str()); },
     "kept device"},
    {"a folder", [](const std::string &p) { mkdir(p.c_str(), 0700); }, "at its turn"},
    {"a link to a file of procfs",
     [](const std::string &p) { (void)!symlink("/proc/self/status", p.c_str()); }, "at its turn"},
    // The open at the turn follows the link in the caller's table: a pipe there is a stream,
    // which holds back later inputs until it has been read, as a FIFO looked at does.
    {"a link to a pipe under /proc/self/fd",
     [](const std::string &p) { link_to_own(p, own_pipe[0]); }, "a stream at its turn"},
    {"a link to a regular file under /proc/self/fd",
     [](const std::string &p) { link_to_own(p, own_file); }, "at its turn"},
};

TEST(EarlyOpen, ANameThatChangedKindIsKeptOrLeftForItsTurn) {
    ASSERT_EQ(pipe2(own_pipe, O_CLOEXEC), 0) << strerror(errno);
    own_file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own_file, 0) << strerror(errno);
    for (const open_case &c : open_cases) {
        harness::TempDir dir;
        std::string path = dir / "X";
        c.make(path);
        struct stat st;
        int fd = file_system_access.open_ahead(path.c_str(), &st);
        std::string got = fd == open_at_turn     ? "at its turn"
                          : fd == stream_at_turn ? "a stream at its turn"
                          : fd < 0               ? std::string("failed: ") + strerror(errno)
                          : S_ISREG(st.st_mode)  ? "regular"
                          : S_ISFIFO(st.st_mode) ? "kept FIFO"
                          : S_ISCHR(st.st_mode)  ? "kept device"
                                                 : "something else";
        EXPECT_EQ(got, c.want) << c.label;
        if (fd >= 0) close(fd);
    }
    for (int fd : {own_pipe[0], own_pipe[1], own_file}) close(fd);
}

// When the writer of a FIFO that the early open met comes.
enum class writer_comes { before_the_open, between_the_open_and_the_turn, after_the_turn };

struct fifo_case {
    const char *label;
    writer_comes when;
    std::string bytes;
};

const fifo_case fifo_cases[] = {
    {"a writer waiting before the open, writing", writer_comes::before_the_open, "fifo-data"},
    {"a writer waiting before the open, writing nothing", writer_comes::before_the_open, ""},
    {"a writer waiting before the open, writing more than the pipe holds",
     writer_comes::before_the_open, std::string(300000, 'w')},
    {"a writer between the open and the turn, writing", writer_comes::between_the_open_and_the_turn,
     "fifo-data"},
    {"a writer between the open and the turn, writing nothing",
     writer_comes::between_the_open_and_the_turn, ""},
    {"a writer after the turn, writing", writer_comes::after_the_turn, "fifo-data"},
    {"a writer after the turn, writing nothing", writer_comes::after_the_turn, ""},
};

// Reads at the turn that the kept stream is not meant to go to: counted, and failing.
int turn_reads;
int read_at_turn(const char *name, bool binary, unsigned char *digest, bool *stdin_was_read) {
    ++turn_reads;
    return digest_named_file(name, binary, digest, stdin_was_read);
}
int read_at_turn_if_present(const char *name, bool binary, unsigned char *digest,
                            bool *stdin_was_read) {
    ++turn_reads;
    return digest_file_if_present(name, binary, digest, stdin_was_read);
}
constexpr input_access counting_access = {read_at_turn, nullptr, nullptr, read_at_turn_if_present};

// Digests `k` at its turn in a thread of its own; when that has not ended within `patience`,
// a writer comes and goes (which ends any wait of the FIFO's) and the hang is reported.
struct turn_outcome {
    int status = -1;
    std::string digest;
    bool hung = false;
};

// With `chunk_read`, through read_kept_stream with it.
turn_outcome digest_at_its_turn(kept_stream k, const std::string &path, bool pass_missing = false,
                                void (*chunk_read)(size_t bytes) = nullptr) {
    turn_outcome o;
    unsigned char digest[md5_digest_size] = {};
    bool stdin_was_read = false;
    auto done = std::async(std::launch::async, [&] {
        if (chunk_read)
            return read_kept_stream(k, path.c_str(), false, counting_access, digest,
                                    &stdin_was_read, pass_missing, chunk_read);
        return digest_kept_stream(k, path.c_str(), false, counting_access, digest, &stdin_was_read,
                                  pass_missing);
    });
    if (done.wait_for(patience) != std::future_status::ready) {
        o.hung = true;
        int unstick = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (unstick >= 0) close(unstick);
    }
    o.status = done.get();
    o.digest = digest_hex(digest);
    return o;
}

TEST(EarlyOpen, AKeptFifoReadsWhatItsWriterWroteWhereverItCame) {
    for (const fifo_case &c : fifo_cases) {
        harness::TempDir dir;
        std::string path = dir / "X";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        std::optional<harness::FifoWriter> writer;
        if (c.when == writer_comes::before_the_open) writer.emplace(path, c.bytes);
        struct stat st;
        int fd = file_system_access.open_ahead(path.c_str(), &st);
        ASSERT_GE(fd, 0) << c.label << ": " << strerror(errno);
        ASSERT_TRUE(S_ISFIFO(st.st_mode)) << c.label;
        kept_stream k = keep_stream(fd, st);
        // A writer that fits in the pipe has written and gone before the turn.
        if (c.when == writer_comes::between_the_open_and_the_turn) writer.emplace(path, c.bytes);
        if (writer && c.bytes.size() < 4096) {
            EXPECT_EQ(writer->finish(patience), "exit 0") << c.label << ", before the turn";
        }
        std::thread late;
        if (c.when == writer_comes::after_the_turn)
            late = std::thread([&] {
                std::this_thread::sleep_for(50ms);
                writer.emplace(path, c.bytes);
            });
        turn_reads = 0;
        turn_outcome o = digest_at_its_turn(k, path);
        if (late.joinable()) late.join();
        unsigned char want[md5_digest_size];
        md5_digest_memory(c.bytes.data(), c.bytes.size(), want);
        EXPECT_FALSE(o.hung) << c.label << ": the turn waited on";
        EXPECT_EQ(o.status, 0) << c.label;
        EXPECT_EQ(o.digest, digest_hex(want)) << c.label;
        EXPECT_EQ(turn_reads, 0) << c.label << ": the name was opened again";
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.label << ": the kept descriptor is still open";
        if (writer) {
            EXPECT_EQ(writer->finish(patience), "exit 0") << c.label << ": the writer";
        }
    }
}

TEST(EarlyOpen, AKeptFifoWhoseNameLeadsElsewhereIsReadByName) {
    // No writer has come, and the name now names a regular file or nothing: the turn reads the
    // name, as a reading of the name at its turn would; a name that leads nowhere is missing
    // where missing files are passed over, and fails otherwise.
    struct name_case {
        const char *label;
        bool replaced; // a regular file holding "new" has taken the name
        bool pass_missing;
        int status;
    } cases[] = {
        {"a regular file in its place", true, false, 0},
        {"a regular file in its place, missing files passed over", true, true, 0},
        {"nothing in its place", false, false, 1},
        {"nothing in its place, missing files passed over", false, true, input_missing},
    };
    for (const name_case &c : cases) {
        harness::TempDir dir;
        std::string path = dir / "X";
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
        struct stat st;
        int fd = file_system_access.open_ahead(path.c_str(), &st);
        ASSERT_GE(fd, 0) << strerror(errno);
        kept_stream k = keep_stream(fd, st);
        ASSERT_EQ(unlink(path.c_str()), 0) << strerror(errno);
        if (c.replaced) dir.write("X", "new");
        turn_reads = 0;
        turn_outcome o = digest_at_its_turn(k, path, c.pass_missing);
        unsigned char want[md5_digest_size];
        EXPECT_FALSE(o.hung) << c.label;
        EXPECT_EQ(o.status, c.status) << c.label;
        if (c.replaced) {
            EXPECT_EQ(o.digest, digest_hex(md5_digest_memory("new", 3, want))) << c.label;
        }
        EXPECT_EQ(turn_reads, 1) << c.label;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << c.label << ": the kept descriptor is still open";
    }
}

TEST(EarlyOpen, AKeptDeviceIsReadFromItsDescriptor) {
    harness::TempDir dir;
    std::string path = dir / "X";
    ASSERT_EQ(symlink("/dev/null", path.c_str()), 0) << strerror(errno);
    struct stat st;
    int fd = file_system_access.open_ahead(path.c_str(), &st);
    ASSERT_GE(fd, 0) << strerror(errno);
    turn_reads = 0;
    turn_outcome o = digest_at_its_turn(keep_stream(fd, st), path);
    unsigned char want[md5_digest_size];
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.digest, digest_hex(md5_digest_memory("", 0, want)));
    EXPECT_EQ(turn_reads, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the kept descriptor is still open";
}

// What the kept stream's read gave its counter, piece by piece.
size_t counted_bytes;
unsigned counted_pieces;
void count_piece(size_t bytes) {
    counted_bytes += bytes;
    ++counted_pieces;
}

TEST(EarlyOpen, AKeptStreamGivesEveryPieceItReadsToItsCounter) {
    // More than the pipe holds, so that the bytes come in several pieces.
    const std::string bytes(300000, 'w');
    harness::TempDir dir;
    std::string path = dir / "X";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << strerror(errno);
    harness::FifoWriter writer(path, bytes);
    struct stat st;
    int fd = file_system_access.open_ahead(path.c_str(), &st);
    ASSERT_GE(fd, 0) << strerror(errno);
    counted_bytes = 0;
    counted_pieces = 0;
    turn_outcome o = digest_at_its_turn(keep_stream(fd, st), path, false, count_piece);
    unsigned char want[md5_digest_size];
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.digest, digest_hex(md5_digest_memory(bytes.data(), bytes.size(), want)));
    EXPECT_EQ(counted_bytes, bytes.size()) << "in " << counted_pieces << " pieces";
    EXPECT_GT(counted_pieces, 1u);
    EXPECT_EQ(writer.finish(patience), "exit 0");
}

// A stand-in for what the caller does before a read that waits: counted.
unsigned waits_announced;
void announce_wait(void *, wait_kind) {
    ++waits_announced;
}
constexpr before_wait counting_hook = {announce_wait, nullptr};

TEST(ReadStep, GivesBackEachPieceItReadAndMovesOnByIt) {
    // A file's bytes in pieces of the buffer's size, and an empty piece at its end.
    struct read_case {
        const char *label;
        std::string bytes;
        size_t buffer_size;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a file in pieces", "0123456789", 4, {"0123", "4567", "89", ""}},
        {"a file in one piece", "0123456789", 16, {"0123456789", ""}},
        {"an empty file", "", 8, {""}},
    };
    for (const read_case &c : cases) {
        harness::TempDir dir;
        int fd = open(dir.write("f", c.bytes).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        early_file f = early_file_for(fd, st.st_dev);
        std::vector<unsigned char> buffer(c.buffer_size);
        off_t offset = 0;
        for (size_t k = 0; k < c.pieces.size(); ++k) {
            read_result r = read_next(f, buffer, k == 0, counting_hook);
            std::string label = std::string(c.label) + ", read " + std::to_string(k);
            ASSERT_EQ(int(r.status), int(read_status::data))
                << label << ": " << strerror(r.error_number);
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + r.bytes), c.pieces[k]) << label;
            offset += off_t(c.pieces[k].size());
            EXPECT_EQ(f.offset, offset) << label;
        }
        close(fd);
    }
}

TEST(ReadStep, AFileThatCannotBeReadHereGoesToItsTurnOrFails) {
    // A pipe refuses positioned reads: read at its turn, from its start. A descriptor open for
    // writing only fails the read with its own error.
    harness::TempDir dir;
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0) << strerror(errno);
    int write_only = open(dir.write("f", "bytes").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0) << strerror(errno);
    struct fd_case {
        const char *label;
        int fd;
        read_status want;
        int error_number;
    } cases[] = {
        {"a pipe", pipe_ends[0], read_status::at_turn, 0},
        {"a file open for writing only", write_only, read_status::failed, EBADF},
    };
    for (const fd_case &c : cases) {
        struct stat st;
        ASSERT_EQ(fstat(c.fd, &st), 0) << c.label << ": " << strerror(errno);
        early_file f = early_file_for(c.fd, st.st_dev);
        unsigned char buffer[16];
        read_result r = read_next(f, buffer, true, counting_hook);
        EXPECT_EQ(int(r.status), int(c.want)) << c.label;
        EXPECT_EQ(r.bytes, 0u) << c.label;
        EXPECT_EQ(r.error_number, c.error_number)
            << c.label << ": came " << strerror(r.error_number) << ", wanted "
            << strerror(c.error_number);
        EXPECT_EQ(f.offset, 0) << c.label;
    }
    for (int fd : {pipe_ends[0], pipe_ends[1], write_only}) close(fd);
}

TEST(Look, TellsWhatANameIsBeforeAnythingIsOpened) {
    struct look_case {
        const char *label;
        void (*make)(const harness::TempDir &dir); // makes "X"
        input_kind want;
        off_t size; // for `ahead`
    } cases[] = {
        {"a regular file", [](const harness::TempDir &d) { d.write("X", "12345"); },
         input_kind::ahead, 5},
        {"an empty file", [](const harness::TempDir &d) { d.write("X", ""); }, input_kind::ahead,
         0},
        {"a link to a regular file",
         [](const harness::TempDir &d) {
             d.write("target", "123");
             (void)!symlink("target", (d / "X").c_str());
         },
         input_kind::ahead, 3},
        {"a folder", [](const harness::TempDir &d) { mkdir((d / "X").c_str(), 0700); },
         input_kind::at_turn, 0},
        {"nothing", [](const harness::TempDir &) {}, input_kind::at_turn, 0},
        {"a link that leads nowhere",
         [](const harness::TempDir &d) { (void)!symlink("gone", (d / "X").c_str()); },
         input_kind::at_turn, 0},
        {"a FIFO", [](const harness::TempDir &d) { mkfifo((d / "X").c_str(), 0600); },
         input_kind::fence, 0},
        {"a link to a device",
         [](const harness::TempDir &d) { (void)!symlink("/dev/null", (d / "X").c_str()); },
         input_kind::fence, 0},
        {"a link to a file of procfs",
         [](const harness::TempDir &d) { (void)!symlink("/proc/self/status", (d / "X").c_str()); },
         input_kind::fence, 0},
    };
    for (const look_case &c : cases) {
        harness::TempDir dir;
        c.make(dir);
        off_t size = -1;
        input_kind got = look_at_name((dir / "X").c_str(), &size);
        EXPECT_EQ(int(got), int(c.want))
            << c.label << ": came " << int(got) << ", wanted " << int(c.want);
        if (c.want == input_kind::ahead) {
            EXPECT_EQ(size, c.size) << c.label;
        }
    }
}

// The open-file limit of the test process, lowered for a while and put back.
class lowered_file_limit {
  public:
    explicit lowered_file_limit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~lowered_file_limit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    lowered_file_limit(const lowered_file_limit &) = delete;
    lowered_file_limit &operator=(const lowered_file_limit &) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_;
    bool ok_ = false;
};

// The open-file limit under which `free` numbers are not open in the test process: the
// budget counts what is open below the limit, and descriptors that the suite's runner left
// open may lie anywhere.
rlim_t limit_leaving(rlim_t free) {
    rlim_t fd = 0;
    for (rlim_t count = 0; count < free; ++fd) count += fcntl(int(fd), F_GETFD) == -1;
    return fd;
}

TEST(ReaderBudget, DescriptorsAreWhatTheLimitLeavesLessAReserveAtMostSixteenAWorker) {
    // With no number left free, even the look at /proc/self/fd finds no descriptor, and the
    // numbers are probed instead.
    struct budget_case {
        rlim_t free;
        unsigned workers;
        unsigned want;
    } cases[] = {
        {0, 4, 0}, {8, 4, 0}, {9, 4, 1}, {20, 4, 12}, {100, 2, 32}, {100, 8, 92},
    };
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0) << strerror(errno);
    for (const budget_case &c : cases) {
        rlim_t soft = limit_leaving(c.free);
        if (soft > limit.rlim_cur) continue;
        unsigned got;
        {
            lowered_file_limit lowered(soft);
            ASSERT_TRUE(lowered.ok()) << strerror(errno);
            got = descriptor_budget(c.workers);
        }
        EXPECT_EQ(got, c.want) << c.free << " numbers free under a limit of " << soft << ", "
                               << c.workers << " workers";
    }
}

} // namespace
