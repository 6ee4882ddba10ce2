// hashvet over many inputs at once: whatever the number of threads, and with HASHVET_JOBS=1's
// one input at a time, the same bytes come out in the same order (standard error joined to
// standard output, so that the order between the two shows) with the same status, in digest
// and in check mode: over a tree of files of many sizes and names, among them a missing file,
// a folder and standard input twice; FIFOs whose writers come late; a list whose writer waits
// for the answers; a list that arrives through a pipe in pieces over time; a low open-file limit;
// twenty thousand files; unreadable files; output that is lost. And the values that
// HASHVET_JOBS may take.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "harness/live_run.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"

namespace {

using harness::show;

// Every run is tried with all the CPUs, one input at a time, and a few threads.
const std::optional<std::string> job_settings[] = {std::nullopt, "1", "2", "3"};

std::string shown_jobs(const std::optional<std::string> &jobs) {
    return jobs ? "HASHVET_JOBS=" + *jobs + " " : "HASHVET_JOBS unset ";
}

std::string hex_digest(std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
}

// The digest line that hashvet writes for `name` with the digest of `bytes`.
std::string digest_line(const std::string &name, std::string_view bytes) {
    bool escaped = name.find_first_of("\n\\") != std::string::npos;
    std::string shown_name;
    for (char c : name) shown_name += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
    return (escaped ? "\\" : "") + hex_digest(bytes) + "  " + shown_name + "\n";
}

// Where two long outputs part, for a failure message that stays short.
std::string first_difference(const std::string &got, const std::string &want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    size_t from = want.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    return "they part at byte " + std::to_string(at) +
           "\n  came:   " + show(got.substr(from, at - from + 80)) +
           "\n  wanted: " + show(want.substr(from, at - from + 80));
}

struct file {
    std::string name;
    std::string bytes;
};

// A run of hashvet with standard error joined to standard output (unless the output goes to
// a device), with HASHVET_JOBS set to `jobs` when given.
struct request {
    std::vector<std::string> args;
    std::string cwd;
    std::string in;
    std::function<void()> setup;
    harness::Stdout out = harness::Stdout::capture;
};

// hashvet with `args` in `cwd`, with HASHVET_JOBS set to `jobs` when given.
harness::Run hashvet_run(const std::optional<std::string> &jobs, std::vector<std::string> args,
                         const std::string &cwd) {
    harness::Run run;
    run.program = harness::bin("hashvet");
    run.argv0 = "hashvet";
    run.args = std::move(args);
    run.cwd = cwd;
    if (jobs) run.env.push_back("HASHVET_JOBS=" + *jobs);
    return run;
}

harness::Result run_with(const std::optional<std::string> &jobs, const request &q) {
    harness::Run run = hashvet_run(jobs, q.args, q.cwd);
    run.stdin_bytes = q.in;
    run.out = q.out;
    bool join = q.out == harness::Stdout::capture;
    run.child_setup = [setup = q.setup, join] {
        if (setup) setup();
        if (join && dup2(1, 2) != 2) _exit(126);
    };
    return harness::run(run);
}

// Runs `q` under every job setting, expecting `want` (standard output and error joined) and
// `status` from each.
void expect_everywhere(const request &q, const std::string &want, int status) {
    for (const auto &jobs : job_settings) {
        auto r = run_with(jobs, q);
        EXPECT_TRUE(r.out == want) << shown_jobs(jobs) << shown_args(q.args).substr(0, 200)
                                   << "\n  " << first_difference(r.out, want);
        EXPECT_EQ(r.status, status) << shown_jobs(jobs) << shown_args(q.args).substr(0, 200);
    }
}

// Writes the files into `dir` and returns the list that hashvet writes for them.
std::string write_files(const harness::TempDir &dir, const std::vector<file> &files) {
    std::string list;
    for (const auto &f : files) {
        dir.write(f.name, f.bytes);
        list += digest_line(f.name, f.bytes);
    }
    return list;
}

// Files of many sizes, around the block, a read chunk and beyond, some with names that need
// escaping or keep blanks; random bytes.
std::vector<file> sized_files() {
    const size_t sizes[] = {0,     1,     55,     56,     63,     64,      65,
                            119,   120,   128,    4095,   4096,   4097,    65535,
                            65536, 65537, 131071, 131072, 131073, 1 << 20, (3 << 20) + 17};
    const char *odd_names[] = {"new\nline", "back\\slash", " lead", "trail ", "both\\\nof them"};
    std::mt19937 random(17);
    std::vector<file> files;
    size_t k = 0;
    for (size_t size : sizes) {
        std::string bytes(size, '\0');
        for (auto &b : bytes) b = char(random());
        std::string name = k % 4 == 1 && k / 4 < std::size(odd_names)
                               ? std::string(odd_names[k / 4]) + std::to_string(size)
                               : std::string("f") + std::to_string(size);
        files.push_back({name, bytes});
        ++k;
    }
    return files;
}

TEST(ManyInputs, DigestModeGivesTheSameWhateverTheThreads) {
    harness::TempDir dir;
    auto files = sized_files();
    write_files(dir, files);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0) << strerror(errno);
    const std::string in = "standard input's bytes";
    // Every fifth place something that is not a regular file to read.
    const std::string others[] = {"missing", "-", "folder", "-"};
    request q{{}, dir.path(), in, {}};
    std::string want;
    bool stdin_left = true;
    for (size_t k = 0; k < files.size(); ++k) {
        q.args.push_back(files[k].name);
        want += digest_line(files[k].name, files[k].bytes);
        if (k % 5 != 4 || k / 5 >= std::size(others)) continue;
        const std::string &other = others[k / 5];
        q.args.push_back(other);
        if (other == "missing") want += "hashvet: missing: No such file or directory\n";
        if (other == "folder") want += "hashvet: folder: Is a directory\n";
        if (other == "-") want += digest_line("-", stdin_left ? in : "");
        if (other == "-") stdin_left = false;
    }
    expect_everywhere(q, want, 1);
    q.args.insert(q.args.begin(), "-b");
    std::string binary_want;
    for (size_t from = 0, to; from < want.size(); from = to + 1) {
        to = want.find('\n', from);
        std::string line = want.substr(from, to - from + 1);
        // The mark follows the digest and the blank, one further on for an escaped name.
        size_t mark = line[0] == '\\' ? 34 : 33;
        if (line.compare(0, 9, "hashvet: ") != 0) line[mark] = '*';
        binary_want += line;
    }
    expect_everywhere(q, binary_want, 1);
}

TEST(ManyInputs, CheckModeGivesTheSameWhateverTheThreads) {
    harness::TempDir dir;
    auto files = sized_files();
    std::string list = write_files(dir, files);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0) << strerror(errno);
    const std::string in = "standard input's bytes";
    // Lines of every kind between the written ones, each with what it gives, under -w.
    struct extra {
        std::string line;
        std::string out;
    } extras[] = {
        {"# a comment\n", ""},
        {"not a checksum line\n", "hashvet: list: %: improperly formatted MD5 checksum line\n"},
        {hex_digest("other") + "  f0\n", "f0: FAILED\n"},
        {hex_digest("") + "  missing\n",
         "hashvet: missing: No such file or directory\nmissing: FAILED open or read\n"},
        {hex_digest("") + "  folder\n",
         "hashvet: folder: Is a directory\nfolder: FAILED open or read\n"},
        {hex_digest(in) + "  -\n", "-: OK\n"},
        {hex_digest("") + "  -\n", "-: OK\n"},
    };
    std::string mixed, want_warned, want_plain;
    size_t line_number = 0, extra = 0;
    for (size_t from = 0, k = 0; from < list.size(); ++k) {
        size_t to = list.find('\n', from);
        mixed += list.substr(from, to - from + 1);
        ++line_number;
        from = to + 1;
        std::string ok = files[k].name + ": OK\n";
        want_warned += ok;
        want_plain += ok;
        if (k % 3 != 2 || extra >= std::size(extras)) continue;
        const auto &e = extras[extra++];
        mixed += e.line;
        ++line_number;
        std::string out = e.out;
        size_t mark = out.find('%');
        if (mark != std::string::npos) {
            want_warned += out.replace(mark, 1, std::to_string(line_number));
            continue;
        }
        want_warned += out;
        want_plain += out;
    }
    ASSERT_EQ(extra, std::size(extras));
    dir.write("list", mixed);
    size_t accepted = files.size() + 5;
    std::string summary = "hashvet: WARNING: 2 of " + std::to_string(accepted) +
                          " listed files could not be read\n\n"
                          "hashvet: WARNING: 1 of " +
                          std::to_string(accepted - 2) + " computed checksums did NOT match\n";
    expect_everywhere({{"-c", "-w", "list"}, dir.path(), in, {}}, want_warned + summary, 1);
    expect_everywhere({{"-c", "list"}, dir.path(), in, {}}, want_plain + summary, 1);
    expect_everywhere({{"-c", "--status", "list"}, dir.path(), in, {}},
                      "hashvet: missing: No such file or directory\n"
                      "hashvet: folder: Is a directory\n",
                      1);
}

TEST(ManyInputs, FifosAreOpenedAndReadAtTheirTurn) {
    // A writer whose reader went away must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    harness::TempDir dir;
    std::vector<std::string> names;
    std::string listed, want_digests, want_checks;
    for (int k = 0; k < 12; ++k) {
        std::string name = k == 3 ? "first-fifo" : k == 8 ? "second-fifo" : "r" + std::to_string(k);
        std::string bytes = k == 3 ? "one" : k == 8 ? "two" : std::string(size_t(k) * 5000, 'r');
        if (k != 3 && k != 8) dir.write(name, bytes);
        names.push_back(name);
        listed += digest_line(name, bytes);
        want_digests += digest_line(name, bytes);
        want_checks += name + ": OK\n";
    }
    dir.write("list", listed);
    struct mode {
        std::vector<std::string> args;
        const std::string &want;
    } modes[] = {{names, want_digests}, {{"-c", "list"}, want_checks}};
    for (const auto &m : modes) {
        for (const auto &jobs : job_settings) {
            for (const char *fifo : {"first-fifo", "second-fifo"}) {
                unlink((dir / fifo).c_str());
                ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0) << strerror(errno);
            }
            std::atomic<bool> first_written{false}, second_early{false};
            // The first writer comes late, when hashvet may well be waiting for it already.
            std::thread first([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                int fd = open((dir / "first-fifo").c_str(), O_WRONLY);
                first_written = fd >= 0 && write(fd, "one", 3) == 3;
                if (fd >= 0) close(fd);
            });
            // The second waits for any reader at all, which must come after the first FIFO
            // was written to its end; a reader that came early and went again is waited out,
            // so that hashvet still finds a writer at the FIFO's turn.
            std::thread second([&] {
                bool early = false;
                for (int tries = 0; tries < 2; ++tries) {
                    int fd = open((dir / "second-fifo").c_str(), O_WRONLY);
                    if (fd < 0) return;
                    early = early || !first_written;
                    bool written = write(fd, "two", 3) == 3;
                    close(fd);
                    if (written) break;
                }
                second_early = early;
            });
            auto r = run_with(jobs, {m.args, dir.path(), "", {}});
            // Writers that hashvet left waiting are let go.
            int first_reader = open((dir / "first-fifo").c_str(), O_RDONLY | O_NONBLOCK);
            int second_reader = open((dir / "second-fifo").c_str(), O_RDONLY | O_NONBLOCK);
            first.join();
            second.join();
            close(first_reader);
            close(second_reader);
            EXPECT_EQ(r.out, m.want) << shown_jobs(jobs) << shown_args(m.args);
            EXPECT_EQ(r.status, 0) << shown_jobs(jobs) << shown_args(m.args);
            EXPECT_FALSE(second_early) << shown_jobs(jobs) << shown_args(m.args)
                                       << ": the second FIFO was opened before the first was read";
        }
    }
}

TEST(ManyInputs, AListFedLineByLineIsAnsweredLineByLine) {
    // The list comes from a writer that waits for hashvet to read the FIFO named on its
    // second line before it writes the third: reading the list ahead must not wait for it.
    signal(SIGPIPE, SIG_IGN);
    harness::TempDir dir;
    dir.write("f", "abc");
    const std::string first = hex_digest("abc") + "  f\n" + hex_digest("x") + "  answer\n";
    const std::string last = hex_digest("abc") + "  f\n";
    for (const auto &jobs : job_settings) {
        for (const char *fifo : {"list", "answer"}) {
            unlink((dir / fifo).c_str());
            ASSERT_EQ(mkfifo((dir / fifo).c_str(), 0600), 0) << strerror(errno);
        }
        std::atomic<bool> answered{false};
        std::thread writer([&] {
            int list = open((dir / "list").c_str(), O_WRONLY);
            if (list < 0) return;
            bool written = write(list, first.data(), first.size()) == ssize_t(first.size());
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int answer = -1;
            while (written && answer < 0 && std::chrono::steady_clock::now() < deadline) {
                answer = open((dir / "answer").c_str(), O_WRONLY | O_NONBLOCK);
                if (answer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            answered = answer >= 0;
            (void)!write(list, last.data(), last.size());
            close(list);
            // Given up waiting: the FIFO still gets its writer, so that hashvet ends.
            if (answer < 0) answer = open((dir / "answer").c_str(), O_WRONLY);
            if (answer >= 0) {
                fcntl(answer, F_SETFL, 0);
                (void)!write(answer, "x", 1);
                close(answer);
            }
        });
        harness::Run run = hashvet_run(jobs, {"-c"}, dir.path());
        run.stdin_path = dir / "list";
        auto r = harness::run(run);
        writer.join();
        EXPECT_EQ(r.out, "f: OK\nanswer: OK\nf: OK\n") << shown_jobs(jobs);
        EXPECT_EQ(r.err, "") << shown_jobs(jobs);
        EXPECT_EQ(r.status, 0) << shown_jobs(jobs);
        EXPECT_TRUE(answered) << shown_jobs(jobs) << ": the list was read ahead of its writer";
    }
}

TEST(ManyInputs, AListThatArrivesInPiecesGivesWhatOneAtATimeGives) {
    // As a tree walk hands over its names: pieces that cut names and lines apart, with pauses
    // between them, so that the window fills while results are awaited and files large and
    // small arrive among what is already being read.
    signal(SIGPIPE, SIG_IGN);
    harness::TempDir dir;
    auto files = sized_files();
    std::string lines = write_files(dir, files);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0) << strerror(errno);
    std::string names, checks;
    for (int round = 0; round < 12; ++round) {
        for (const auto &f : files) names += f.name + '\0';
        names += std::string("missing\0folder\0", 15);
        checks += lines + hex_digest("") + "  missing\n" + hex_digest("x") + "  f1\n";
    }
    struct mode {
        std::vector<std::string> args;
        const std::string &list;
    } modes[] = {{{"--files0-from=-"}, names}, {{"-c"}, checks}, {{"-c", "--status"}, checks}};
    const size_t pieces[] = {1, 5, 64, 300, 17, 900};
    for (const mode &m : modes) {
        harness::Result want = run_with("1", {m.args, dir.path(), m.list, {}});
        for (const auto &jobs : job_settings) {
            harness::LiveRun live(hashvet_run(jobs, m.args, dir.path()));
            for (size_t from = 0, k = 0; from < m.list.size(); ++k) {
                size_t size = std::min(pieces[k % std::size(pieces)], m.list.size() - from);
                if (write(live.input(), m.list.data() + from, size) != ssize_t(size)) break;
                from += size;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            harness::Result r = live.finish();
            EXPECT_TRUE(r.out == want.out) << shown_jobs(jobs) << shown_args(m.args) << "\n  "
                                           << first_difference(r.out, want.out);
            EXPECT_EQ(r.status, want.status) << shown_jobs(jobs) << shown_args(m.args);
        }
    }
}

// `count` small files named after their place, in the folder "d", and their list.
std::vector<file> numbered_files(size_t count) {
    std::vector<file> files;
    for (size_t k = 0; k < count; ++k)
        files.push_back({"d/" + std::to_string(k), std::string(k % 97, char('a' + k % 26))});
    return files;
}

// Digest and check mode over `files`, with `setup` in the child.
void expect_both_modes(const std::vector<file> &files, const std::function<void()> &setup) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0) << strerror(errno);
    std::string list = write_files(dir, files);
    dir.write("list", list);
    request digests{{}, dir.path(), "", setup};
    std::string checks;
    for (const auto &f : files) {
        digests.args.push_back(f.name);
        checks += f.name + ": OK\n";
    }
    expect_everywhere(digests, list, 0);
    expect_everywhere({{"-c", "list"}, dir.path(), "", setup}, checks, 0);
}

TEST(ManyInputs, ALowOpenFileLimitFailsNoInput) {
    expect_both_modes(numbered_files(300), [] {
        rlimit limit = {24, 24};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    });
}

TEST(ManyInputs, TwentyThousandFiles) {
    expect_both_modes(numbered_files(20000), {});
}

TEST(ManyInputs, UnreadableFilesAmongOthers) {
    harness::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
    request digests{{}, dir.path(), "", harness::become_unprivileged};
    std::string list, want_digests, want_checks;
    int unreadable = 0;
    for (int k = 0; k < 60; ++k) {
        std::string name = "f" + std::to_string(k), bytes = std::string(size_t(k) * 100, 'u');
        dir.write(name, bytes);
        list += digest_line(name, bytes);
        digests.args.push_back(name);
        if (k % 7 != 3) {
            want_digests += digest_line(name, bytes);
            want_checks += name + ": OK\n";
            continue;
        }
        ASSERT_EQ(chmod((dir / name).c_str(), 0), 0) << strerror(errno);
        std::string denied = "hashvet: " + name + ": Permission denied\n";
        want_digests += denied;
        want_checks += denied + name + ": FAILED open or read\n";
        ++unreadable;
    }
    dir.write("list", list);
    expect_everywhere(digests, want_digests, 1);
    expect_everywhere({{"-c", "list"}, dir.path(), "", harness::become_unprivileged},
                      want_checks + "hashvet: WARNING: " + std::to_string(unreadable) +
                          " of 60 listed files could not be read\n\n",
                      1);
}

TEST(ManyInputs, LostOutputIsReportedAsWithOneInputAtATime) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0) << strerror(errno);
    auto files = numbered_files(500);
    dir.write("list", write_files(dir, files));
    request digests{{}, dir.path(), "", {}, harness::Stdout::dev_full};
    for (const auto &f : files) digests.args.push_back(f.name);
    request checks{{"-c", "list"}, dir.path(), "", {}, harness::Stdout::dev_full};
    for (const request &q : {digests, checks}) {
        auto alone = run_with("1", q);
        EXPECT_EQ(alone.err.compare(0, 20, "hashvet: write error"), 0)
            << shown_args(q.args).substr(0, 40) << show(alone.err);
        EXPECT_EQ(alone.status, 1) << shown_args(q.args).substr(0, 40);
        for (const auto &jobs : job_settings) {
            auto r = run_with(jobs, q);
            EXPECT_EQ(r.err, alone.err) << shown_jobs(jobs) << shown_args(q.args).substr(0, 40);
            EXPECT_EQ(r.status, 1) << shown_jobs(jobs) << shown_args(q.args).substr(0, 40);
        }
    }
}

TEST(ManyInputs, HashvetJobsTakesOnlyPositiveDecimalNumbers) {
    harness::TempDir dir;
    std::string list = write_files(dir, {{"a", "abc"}, {"b", ""}});
    dir.write("list", list);
    const std::vector<std::string> modes[] = {{"a", "b"}, {"-c", "list"}, {"a"}};
    for (const char *value : {"0", "00", "-1", "+2", " 2", "2 ", "two", "1.5", "0x10"}) {
        for (const auto &args : modes) {
            auto r = run_with(value, {args, dir.path(), "", {}});
            EXPECT_EQ(r.out, std::string("hashvet: HASHVET_JOBS must be a positive decimal number, "
                                         "not `") +
                                 value + "'\nTry `hashvet --help' for more information.\n")
                << "HASHVET_JOBS=" << show(value) << " " << shown_args(args);
            EXPECT_EQ(r.status, 1) << "HASHVET_JOBS=" << show(value) << " " << shown_args(args);
        }
    }
    // An empty value is no value at all, as though the variable were unset.
    const std::string string_line = "900150983cd24fb0d6963f7d28e17f72  \"abc\"\n";
    for (const char *value : {"", "1", "2", "15", "007", "99999999999999999999999"}) {
        auto r = run_with(value, {modes[0], dir.path(), "", {}});
        EXPECT_EQ(r.out, list) << "HASHVET_JOBS=" << show(value);
        EXPECT_EQ(r.status, 0) << "HASHVET_JOBS=" << show(value);
        r = run_with(value, {modes[1], dir.path(), "", {}});
        EXPECT_EQ(r.out, "a: OK\nb: OK\n") << "HASHVET_JOBS=" << show(value);
        EXPECT_EQ(r.status, 0) << "HASHVET_JOBS=" << show(value);
        r = run_with(value, {{"--string=abc"}, dir.path(), "", {}});
        EXPECT_EQ(r.out, string_line) << "HASHVET_JOBS=" << show(value);
        EXPECT_EQ(r.status, 0) << "HASHVET_JOBS=" << show(value);
    }
}

} // namespace
