// hashvet --files0-from through the real program: the names of a list, from a file or from a
// pipe, give the bytes that the same names give as operands (standard error joined to standard
// output, so that the order between the two shows), whatever the threads; empty entries and a
// "-" among names read from standard input are refused by position; the usage errors; lists
// that cannot be read; names that overflow the store of waiting names; a writer that waits for
// each answer; and one input at a time, or a single one, takes no thread.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"

namespace {

using harness::show;

// The empty setting adds no HASHVET_JOBS to the run, which is not the same as passing "1". Tests
// that loop over this table compare each setting with one expected output, so a setting may change
// how the work is shared but not a byte of the result.
const std::optional<std::string> job_settings[] = {std::nullopt, "1", "2", "3"};

std::string shown_jobs(const std::optional<std::string> &jobs) {
    return jobs ? "HASHVET_JOBS=" + *jobs + " " : "HASHVET_JOBS unset ";
}

// The line that hashvet writes for `name` over `bytes`, with the mark of `binary`.
std::string line_for(const std::string &name, std::string_view bytes, bool binary = false) {
    // The expected digest is computed in the test process through md5.h, so files of any size can
    // be checked without recorded values.
    unsigned char digest[md5_digest_size];
    std::string hex = digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
    std::string shown;
    // A newline turns into a backslash and an n, and a backslash into two, so each replacement
    // makes the name one byte longer. That is why comparing lengths is enough to tell whether
    // anything was escaped: "new\nline" grows from 8 bytes to 9.
    for (char c : name) shown += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
    bool escaped = shown.size() != name.size();
    // An escaped name is announced by a backslash before the digest, at the very start of the
    // line; the name itself comes after two spaces, or after a space and a star for binary.
    return (escaped ? "\\" : "") + hex + (binary ? " *" : "  ") + shown + "\n";
}

// Every name is ended by a NUL, the last one included. An empty name therefore adds a lone NUL,
// which is how the tests make an empty entry.
std::string joined_names(const std::vector<std::string> &names) {
    std::string list;
    for (const auto &n : names) list += n + '\0';
    return list;
}

// A run of hashvet in `cwd`, with HASHVET_JOBS set to `jobs` when given.
harness::Run hashvet_in(const std::string &cwd, const std::optional<std::string> &jobs = {}) {
    // Arguments and standard input are left for the caller to fill in, and standard error stays
    // separate unless the caller joins it.
    harness::Run run;
    run.program = harness::bin("hashvet");
    run.argv0 = "hashvet";
    run.cwd = cwd;
    if (jobs) run.env.push_back("HASHVET_JOBS=" + *jobs);
    return run;
}

// hashvet with `args` in `cwd`, standard error joined to standard output; `setup` runs in the
// child, after the joining.
harness::Result run_joined(const std::optional<std::string> &jobs, std::vector<std::string> args,
                           const std::string &cwd, std::string in = {},
                           std::function<void()> setup = {}) {
    harness::Run run = hashvet_in(cwd, jobs);
    run.args = std::move(args);
    run.stdin_bytes = std::move(in);
    // The lambda holds its own copy of `setup`. A failed dup2 exits with 126, a status that no
    // case expects, so it shows up as a failure instead of as misplaced output. An empty `setup`
    // must be skipped, since calling an empty std::function throws.
    run.child_setup = [setup] {
        if (dup2(1, 2) != 2) _exit(126);
        if (setup) setup();
    };
    return harness::run(run);
}

// Where two long outputs part, for a failure message that stays short.
std::string first_difference(const std::string &got, const std::string &want) {
    // The search stops at the length of the shorter string, so it does not run past the end of
    // `want`. When one output is the beginning of the other, the position found is that shorter
    // length.
    size_t at = std::mismatch(got.begin(), got.begin() + long(std::min(got.size(), want.size())),
                              want.begin())
                    .first -
                got.begin();
    // The subtraction is guarded because size_t would wrap below zero. For a difference at byte
    // 100 the excerpt starts at 40 and covers up to 160 bytes; `from` is at most `at`, so both
    // substr calls start within their strings.
    size_t from = at > 60 ? at - 60 : 0;
    return "parting at byte " + std::to_string(at) + "\n  came:   " + show(got.substr(from, 160)) +
           "\n  wanted: " + show(want.substr(from, 160));
}

// The expected outputs are built name by name, in step with the names, so that the same pieces
// serve for operands, for lists and, with one report put in between, for the list with a gap.
TEST(Files0From, NamesGiveWhatTheSameOperandsGive) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0) << strerror(errno);
    // The sizes sit at edges: 55 bytes is the longest input whose MD5 padding still fits in one
    // 64-byte block (55 + 1 + 8), 64 fills a block exactly, and 4097 and 65537 are one past a
    // power of two. The names cover both escapes, alone and together, and spaces at either end.
    struct file {
        std::string name;
        size_t size;
    } files[] = {{"empty", 0},
                 {"new\nline", 55},
                 {"back\\slash", 64},
                 {" lead and trail ", 4097},
                 {"both\\\nof", 65537},
                 {"big", (1 << 20) + 17},
                 {"f3", 3},
                 {"f131072", 131072}};
    std::vector<std::string> names;
    std::vector<std::string> outputs; // what each name gives, in order
    std::vector<std::string> binary_outputs;
    for (size_t k = 0; k < std::size(files); ++k) {
        std::string bytes(files[k].size, '\0');
        // As 131 is odd, the pattern runs through all 256 byte values before it repeats, NUL and
        // newline among them, and `k` shifts it so that the files differ in more than their
        // length.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + k);
        dir.write(files[k].name, bytes);
        names.push_back(files[k].name);
        outputs.push_back(line_for(files[k].name, bytes));
        binary_outputs.push_back(line_for(files[k].name, bytes, true));
        // Failing names are put in the middle, "missing" after the third file and "folder" after
        // the sixth, so that their reports must come out between the digest lines of their
        // neighbours.
        const char *other = k == 2 ? "missing" : k == 5 ? "folder" : nullptr;
        if (!other) continue;
        names.push_back(other);
        std::string failure = std::string("hashvet: ") + other +
                              (k == 2 ? ": No such file or directory\n" : ": Is a directory\n");
        outputs.push_back(failure);
        binary_outputs.push_back(failure);
    }
    // A name given twice must give its line twice, here as the first and the last entry.
    names.push_back(names[0]);
    outputs.push_back(outputs[0]);
    binary_outputs.push_back(binary_outputs[0]);
    // Joins the parts from `from` up to but not including `to`.
    auto concatenated = [](const std::vector<std::string> &parts, size_t from, size_t to) {
        std::string s;
        for (size_t k = from; k < to; ++k) s += parts[k];
        return s;
    };
    std::string want = concatenated(outputs, 0, outputs.size());
    std::string binary_want = concatenated(binary_outputs, 0, binary_outputs.size());
    // An empty entry after the fourth name: the fifth entry of the list.
    auto with_empty = [&](const std::string &label) {
        // Positions count from 1: outputs 0 to 3 come first, then the report for entry 5, then the
        // rest from index 4. `label` is the list as the message names it, either its file name or
        // "standard input".
        return concatenated(outputs, 0, 4) + "hashvet: " + label +
               ": 5: invalid zero-length file name\n" + concatenated(outputs, 4, outputs.size());
    };
    std::string list = joined_names(names);
    dir.write("list", list);
    // Without its final NUL the list ends in the bare name "empty", which must still count as an
    // entry.
    dir.write("unended", list.substr(0, list.size() - 1));
    std::vector<std::string> gapped = names;
    gapped.insert(gapped.begin() + 4, "");
    dir.write("gapped", joined_names(gapped));
    struct Case {
        std::vector<std::string> args;
        std::string in;
        // A reference, so the strings the cases share must be declared before the table and live
        // as long as it does.
        const std::string &want;
        int status;
    };
    const std::string gapped_file = with_empty("gapped"),
                      gapped_pipe = with_empty("standard input");
    const Case cases[] = {
        {names, "", want, 1},
        {{"--files0-from=list"}, "", want, 1},
        {{"--files0-from", "-"}, list, want, 1},
        {{"--files0-from=unended"}, "", want, 1},
        {{"--files0-from=-"}, list.substr(0, list.size() - 1), want, 1},
        {{"--files0-from=gapped"}, "", gapped_file, 1},
        {{"--files0-from=-"}, joined_names(gapped), gapped_pipe, 1},
        {{"-b", "--files0-from=list"}, "", binary_want, 1},
        {{"--files0-from=-", "--binary"}, list, binary_want, 1},
    };
    for (const auto &jobs : job_settings) {
        for (const auto &c : cases) {
            auto r = run_joined(jobs, c.args, dir.path(), c.in);
            // Compared as a plain truth value, since EXPECT_EQ would print both long outputs in
            // full; first_difference shows only the place where they part.
            EXPECT_TRUE(r.out == c.want)
                << shown_jobs(jobs) << shown_args(c.args).substr(0, 80) << "with " << c.in.size()
                << " bytes of input\n  " << first_difference(r.out, c.want);
            EXPECT_EQ(r.status, c.status) << shown_jobs(jobs) << shown_args(c.args).substr(0, 80);
        }
    }
}

TEST(Files0From, EntriesThatAreRefusedOrReadStandardInput) {
    harness::TempDir dir;
    dir.write("a", "abc");
    const std::string a = line_for("a", "abc");
    const std::string dash_refused = ": no file name `-' allowed when reading file names from "
                                     "standard input\n";
    dir.write("dashes", std::string("-\0a\0-\0", 6));
    dir.write("zero", std::string("\0", 1));
    dir.write("empty", "");
    struct Case {
        std::vector<std::string> args;
        std::string in;
        std::string out;
        int status;
    } cases[] = {
        {{"--files0-from=-"},
         std::string("\0", 1),
         "hashvet: standard input: 1: invalid zero-length file name\n",
         1},
        {{"--files0-from=-"},
         std::string("a\0\0\0a", 5),
         a +
             "hashvet: standard input: 2: invalid zero-length file name\n"
             "hashvet: standard input: 3: invalid zero-length file name\n" +
             a,
         1},
        {{"--files0-from=-"},
         std::string("-\0a\0-", 5),
         "hashvet: standard input: 1" + dash_refused + a + "hashvet: standard input: 3" +
             dash_refused,
         1},
        {{"--files0-from=zero"}, "", "hashvet: zero: 1: invalid zero-length file name\n", 1},
        // From a list in a file, "-" is standard input, twice as for operands.
        {{"--files0-from=dashes"}, "abc", line_for("-", "abc") + a + line_for("-", ""), 0},
        {{"-", "a", "-"}, "abc", line_for("-", "abc") + a + line_for("-", ""), 0},
        // No entries, nothing to do.
        {{"--files0-from=empty"}, "", "", 0},
        {{"--files0-from=-"}, "", "", 0},
        // Standard input by another name is standard input all the same: its "-" would read
        // the rest of the list itself.
        {{"--files0-from=/dev/stdin"},
         std::string("-\0a\0-", 5),
         "hashvet: /dev/stdin: 1" + dash_refused + a + "hashvet: /dev/stdin: 3" + dash_refused,
         1},
        {{"--files0-from=/proc/self/fd/0"},
         std::string("a\0-\0", 4),
         a + "hashvet: /proc/self/fd/0: 2" + dash_refused,
         1},
    };
    for (const auto &jobs : job_settings) {
        for (const auto &c : cases) {
            auto r = run_joined(jobs, c.args, dir.path(), c.in);
            EXPECT_EQ(r.out, c.out)
                << shown_jobs(jobs) << shown_args(c.args) << "input " << show(c.in);
            EXPECT_EQ(r.status, c.status)
                << shown_jobs(jobs) << shown_args(c.args) << "input " << show(c.in);
        }
        // The list file itself as standard input, under its own name or as /dev/stdin.
        for (std::string list : {"dashes", "/dev/stdin"}) {
            harness::Run run = hashvet_in(dir.path(), jobs);
            run.args = {"--files0-from=" + list};
            run.stdin_path = dir / "dashes";
            run.child_setup = [] {
                if (dup2(1, 2) != 2) _exit(126);
            };
            auto r = harness::run(run);
            std::string want = "hashvet: " + list + ": 1" + dash_refused + a + "hashvet: " + list +
                               ": 3" + dash_refused;
            EXPECT_EQ(r.out, want) << shown_jobs(jobs) << list << " < dashes";
            EXPECT_EQ(r.status, 1) << shown_jobs(jobs) << list << " < dashes";
        }
    }
}

TEST(Files0From, UsageErrors) {
    const std::string try_help = "Try `hashvet --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--files0-from=list", "a"}, "no files may be specified when using --files0-from"},
        {{"-", "--files0-from=-"}, "no files may be specified when using --files0-from"},
        {{"-c", "--files0-from=list"},
         "the --files0-from and --check options are mutually exclusive"},
        {{"--files0-from=-", "--check", "list"},
         "the --files0-from and --check options are mutually exclusive"},
        {{"--files0-from=list", "--string=x"},
         "the --string and --files0-from options are mutually exclusive"},
        // An empty value names no list at all.
        {{"--files0-from="}, "an empty list name was given to --files0-from"},
        {{"--files0-from", ""}, "an empty list name was given to --files0-from"},
        // The checks that came before keep their places.
        {{"-c", "-b", "--files0-from=list"},
         "the --binary and --text options are meaningless when verifying checksums"},
        {{"--string=x", "-c", "--files0-from=list"},
         "the --string and --check options are mutually exclusive"},
        {{"--files0-from=list", "--status"},
         "the --status option is meaningful only when verifying checksums"},
    };
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args);
        EXPECT_EQ(r.err, "hashvet: " + c.err + "\n" + try_help) << shown_args(c.args);
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
    auto r = run_hashvet({"--files0-from"});
    EXPECT_NE(r.err.find("'--files0-from' requires an argument"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + try_help)) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(Files0From, ListsThatCannotBeRead) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0) << strerror(errno);
    struct Case {
        std::vector<std::string> args;
        bool stdin_closed;
        std::string err;
    } cases[] = {
        {{"--files0-from=missing"}, false, "hashvet: missing: No such file or directory\n"},
        {{"--files0-from=folder"}, false, "hashvet: folder: Is a directory\n"},
        {{"--files0-from=-"},
         true,
         "hashvet: standard input: Bad file descriptor\n"
         "hashvet: standard input: Bad file descriptor\n"},
    };
    for (const auto &c : cases) {
        harness::Run run = hashvet_in(dir.path());
        run.args = c.args;
        // Closing descriptor 0 in the child makes the program start with no standard input at all,
        // which gives "Bad file descriptor" where an empty input would simply give no names.
        if (c.stdin_closed) run.child_setup = [] { close(0); };
        auto r = harness::run(run);
        EXPECT_EQ(r.err, c.err) << shown_args(c.args);
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

TEST(Files0From, NamesBeyondTheStoreOfWaitingNames) {
    // Long names, a few MiB of them in the window at once, fill the store of waiting names and
    // wrap around in it; one name longer than the whole store waits alone.
    harness::TempDir dir;
    std::string files[7];
    // The files grow by 999 bytes, from an empty f0 to 5994 bytes in f6, each filled with its own
    // letter, so a name that leads to the wrong file gives a wrong digest.
    for (size_t k = 0; k < std::size(files); ++k) {
        files[k] = std::string(k * 999, char('a' + k));
        dir.write("f" + std::to_string(k), files[k]);
    }
    std::vector<std::string> names;
    std::string want;
    for (size_t k = 0; k < 3000; ++k) {
        // Steps of two kinds, so that a name written over another shows.
        std::string prefix;
        // The number of steps is 500 + (k * 37) % 800; for k = 1 that is 537 steps of "./", or
        // 1074 bytes. The longest prefix is 1298 steps of three bytes, 3894 in all, which stays
        // below Linux's path limit of 4096, so these names open normally.
        for (size_t steps = 500 + k * 37 % 800; steps > 0; --steps) prefix += k % 2 ? "./" : ".//";
        names.push_back(prefix + "f" + std::to_string(k % 7));
        want += line_for(names.back(), files[k % 7]);
        if (k != 2900) continue;
        // Five MiB of slashes is far past the path limit, so this entry can only give a report,
        // and it is why the status is 1. It follows k = 2900, leaving 99 ordinary names that must
        // still come out in order behind it.
        std::string huge(5 << 20, '/');
        names.push_back(huge + "f0");
        want += "hashvet: " + names.back() + ": File name too long\n";
    }
    dir.write("list", joined_names(names));
    for (const auto &jobs : job_settings) {
        for (std::string from : {"list", "-"}) {
            std::string in = from == "-" ? joined_names(names) : "";
            auto r = run_joined(jobs, {"--files0-from=" + from}, dir.path(), in);
            EXPECT_TRUE(r.out == want)
                << shown_jobs(jobs) << "from " << from << "\n  " << first_difference(r.out, want);
            EXPECT_EQ(r.status, 1) << shown_jobs(jobs) << "from " << from;
        }
    }
}

TEST(Files0From, AShortListTakesLittleMemory) {
    // The store of waiting names grows with them: one name needs about what it needs as an
    // operand, far below the store's bound (which alone would not fit in this limit).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit allows";
#endif
    harness::TempDir dir;
    dir.write("a", "abc");
    dir.write("list", std::string("a\0", 2));
    auto limited = [] {
        rlimit limit = {15000 * 1024, 15000 * 1024};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    };
    struct Case {
        std::vector<std::string> args;
        std::string in;
    } cases[] = {{{"a"}, ""}, {{"--files0-from=list"}, ""}, {{"--files0-from=-"}, "a"}};
    for (const auto &jobs : job_settings) {
        for (const auto &c : cases) {
            auto r = run_joined(jobs, c.args, dir.path(), c.in, limited);
            EXPECT_EQ(r.out, line_for("a", "abc"))
                << "ulimit -v 15000; " << shown_jobs(jobs) << shown_args(c.args);
            EXPECT_EQ(r.status, 0) << "ulimit -v 15000; " << shown_jobs(jobs) << shown_args(c.args);
        }
    }
}

// A pipe whose both ends close with the object.
struct pipe_ends {
    // Starting from -1 leaves the destructor nothing to close if pipe2 fails.
    int fd[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of hashvet itself. Copies made with dup2 in the
    // child do not inherit the flag, so the ends placed on 1 and 2 survive the exec.
    pipe_ends() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0) << strerror(errno); }
    ~pipe_ends() {
        for (int end : fd)
            if (end >= 0) close(end);
    }
    // A copy would close the same descriptors a second time, perhaps after their numbers had been
    // given to something else.
    pipe_ends(const pipe_ends &) = delete;
    pipe_ends &operator=(const pipe_ends &) = delete;
};

// Opens the FIFO `path` for writing once a reader has it open, giving up after ten seconds;
// -1 then.
int open_fifo_writer(const std::string &path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Without O_NONBLOCK the open would block until a reader came, with no way to give up.
        // With it, the open fails while there is no reader and is tried again each millisecond
        // until the deadline.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Clears O_NONBLOCK again, so that later writes wait for room in the pipe instead of
            // failing.
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(Files0From, AWriterThatWaitsForEachAnswerGetsIt) {
    // The names come from a coprocess that writes the next one only once the answer to the
    // last has come: the digest line, or the report on standard error.
    signal(SIGPIPE, SIG_IGN);
    harness::TempDir dir;
    dir.write("a", "abc");
    dir.write("b", "");
    const std::string entries[] = {"a", "missing", "b", "", "a"};
    const std::string answers[] = {
        line_for("a", "abc"), "hashvet: missing: No such file or directory\n", line_for("b", ""),
        "hashvet: standard input: 4: invalid zero-length file name\n", line_for("a", "abc")};
    for (const auto &jobs : job_settings) {
        // Each setting starts with a new FIFO. On the first round there is nothing to remove, so
        // the result of unlink is ignored.
        unlink((dir / "names").c_str());
        ASSERT_EQ(mkfifo((dir / "names").c_str(), 0600), 0) << strerror(errno);
        pipe_ends out;
        std::string got;
        size_t answered = 0;
        // Feeding needs its own thread, because harness::run occupies this one until hashvet has
        // ended, while hashvet waits for names that come only after its answers.
        std::thread writer([&] {
            int names = open_fifo_writer(dir / "names");
            for (const auto &entry : entries) {
                // The extra byte is the NUL at the end of c_str(), which ends the entry; the empty
                // entry is sent as that NUL alone.
                if (names < 0 || write(names, entry.c_str(), entry.size() + 1) < 0) break;
                // An answer is one line.
                pollfd ready = {out.fd[0], POLLIN, 0};
                bool line = false;
                // The wait is limited to ten seconds for each byte. The test holds the pipe's
                // writing end open itself, so end of file cannot signal that hashvet is gone; only
                // the timeout ends the wait.
                while (!line && poll(&ready, 1, 10000) > 0) {
                    char c;
                    if (read(out.fd[0], &c, 1) != 1) break;
                    got += c;
                    line = c == '\n';
                }
                // With no answer the writer stops and closes the FIFO below, so hashvet meets the
                // end of its list and the run can finish. The failure then shows in `answered`,
                // not as a hang.
                if (!line) break;
                ++answered;
            }
            if (names >= 0) close(names);
        });
        harness::Run run = hashvet_in(dir.path(), jobs);
        run.args = {"--files0-from=-"};
        run.stdin_path = dir / "names";
        int answer_end = out.fd[1];
        // Both streams go into the one pipe, so a report counts as an answer just as a digest line
        // does, and the writer reads them in order.
        run.child_setup = [answer_end] {
            if (dup2(answer_end, 1) != 1 || dup2(answer_end, 2) != 2) _exit(126);
        };
        auto r = harness::run(run);
        // `got` and `answered` are plain variables that the thread writes, so they may be read
        // only after the join.
        writer.join();
        std::string wanted;
        for (const auto &a : answers) wanted += a;
        EXPECT_EQ(answered, std::size(entries)) << shown_jobs(jobs) << "answers " << show(got);
        EXPECT_EQ(got, wanted) << shown_jobs(jobs);
        EXPECT_EQ(r.status, 1) << shown_jobs(jobs);
    }
}

// The threads of the process `pid`, from its status in /proc.
int thread_count(pid_t pid) {
    // Reads word by word until the label "Threads:" and takes the word after it. The result is -1
    // if the process is gone or the label is not found.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "Threads:" && status >> word) return std::stoi(word);
    return -1;
}

TEST(Files0From, OneInputAtATimeOrASingleOneTakesNoThread) {
    // While hashvet reads a FIFO at its turn, its threads are counted.
    signal(SIGPIPE, SIG_IGN);
    harness::TempDir dir;
    dir.write("a", "abc");
    dir.write("one", std::string("fifo\0", 5));
    dir.write("three", std::string("a\0fifo\0a\0", 9));
    const std::string a = line_for("a", "abc"), fifo = line_for("fifo", "x");
    struct Case {
        std::optional<std::string> jobs;
        std::vector<std::string> args;
        std::string out;
        bool threads; // whether workers are expected
    } cases[] = {
        {std::nullopt, {"fifo"}, fifo, false},
        {std::nullopt, {"--files0-from=one"}, fifo, false},
        {"1", {"a", "fifo", "a"}, a + fifo + a, false},
        {"1", {"--files0-from=three"}, a + fifo + a, false},
        // Several regular files with more than one job do take workers; those after the FIFO
        // keep them (a worker with nothing left to take ends early).
        {"2", {"fifo", "a", "a"}, fifo + a + a, true},
        {"2", {"--files0-from=three"}, a + fifo + a, true},
    };
    for (const auto &c : cases) {
        unlink((dir / "fifo").c_str());
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0) << strerror(errno);
        pipe_ends pid_pipe;
        int threads = -1;
        std::thread writer([&] {
            pid_t pid = 0;
            pollfd ready = {pid_pipe.fd[0], POLLIN, 0};
            if (poll(&ready, 1, 10000) <= 0 || read(pid_pipe.fd[0], &pid, sizeof pid) != sizeof pid)
                return;
            int fd = open_fifo_writer(dir / "fifo");
            if (fd < 0) return;
            threads = thread_count(pid);
            (void)!write(fd, "x", 1);
            close(fd);
        });
        int pid_end = pid_pipe.fd[1];
        auto r = run_joined(c.jobs, c.args, dir.path(), "", [pid_end] {
            pid_t self = getpid();
            if (write(pid_end, &self, sizeof self) != sizeof self) _exit(126);
        });
        writer.join();
        EXPECT_EQ(r.out, c.out) << shown_jobs(c.jobs) << shown_args(c.args);
        EXPECT_EQ(r.status, 0) << shown_jobs(c.jobs) << shown_args(c.args);
        if (c.threads)
            EXPECT_GT(threads, 1) << shown_jobs(c.jobs) << shown_args(c.args);
        else
            EXPECT_EQ(threads, 1) << shown_jobs(c.jobs) << shown_args(c.args);
    }
}

// The 500 lines add up to nearly 20,000 bytes, yet a single write error is expected. The run with
// operands sets the standard, and lists from a file and from a pipe must report the same.
TEST(Files0From, LostOutputIsReportedAsForOperands) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0) << strerror(errno);
    std::vector<std::string> names;
    for (int k = 0; k < 500; ++k) {
        names.push_back("d/" + std::to_string(k));
        dir.write(names.back(), std::string(size_t(k), 'x'));
    }
    dir.write("list", joined_names(names));
    for (const auto &jobs : job_settings) {
        harness::Run run = hashvet_in(dir.path(), jobs);
        // Writes to /dev/full fail with "No space left on device", so every digest line is lost
        // although the inputs themselves can be read.
        run.out = harness::Stdout::dev_full;
        run.args = names;
        auto operands = harness::run(run);
        EXPECT_EQ(operands.err, "hashvet: write error: No space left on device\n")
            << shown_jobs(jobs);
        for (std::string from : {"list", "-"}) {
            run.args = {"--files0-from=" + from};
            // The same request is used again for each source, so the input is set on both paths
            // and nothing is left over from another run.
            run.stdin_bytes = from == "-" ? joined_names(names) : "";
            auto r = harness::run(run);
            EXPECT_EQ(r.err, operands.err) << shown_jobs(jobs) << "from " << from;
            EXPECT_EQ(r.status, 1) << shown_jobs(jobs) << "from " << from;
        }
    }
}

} // namespace
