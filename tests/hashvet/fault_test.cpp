// hashvet under faults that the file system and the devices bring: files and lists that the
// user may not read (the program runs as an unprivileged user when the suite runs as root),
// and a read that fails in the middle of standard input, after data, both for a digested
// input and for a checksum list, alone and among files read ahead of it. The failing read comes
// from a terminal whose other side has gone: the kernel hands out the bytes still buffered, then
// fails the next read with EIO.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "run_hashvet.h"

namespace {

using harness::show;

const std::string abc_digest = "900150983cd24fb0d6963f7d28e17f72";

struct fault_case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

// Runs every case in `cwd` with `setup` in the child, expecting status 1.
void expect_failures(const std::vector<fault_case> &cases, const std::string &cwd,
                     const std::function<void()> &setup) {
    for (const auto &c : cases) {
        harness::Run request;
        request.program = harness::bin("hashvet");
        request.argv0 = "hashvet";
        request.args = c.args;
        request.cwd = cwd;
        request.child_setup = setup;
        auto r = harness::run(request);
        EXPECT_EQ(r.out, c.out) << shown_args(c.args) << "\n  stdout came: " << show(r.out);
        EXPECT_EQ(r.err, c.err) << shown_args(c.args) << "\n  stderr came: " << show(r.err);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

TEST(Faults, UnreadableFilesAndLists) {
    // A folder that everybody may enter, with a readable file and list and, with mode 0, an
    // unreadable file and an unreadable list: their owner is root, or the user running the
    // suite, to whom mode 0 denies reading too.
    harness::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
    dir.write("open", "abc");
    ASSERT_EQ(chmod(dir.write("secret", "abc").c_str(), 0), 0) << strerror(errno);
    dir.write("list", abc_digest + "  open\n" + abc_digest + "  secret\n");
    ASSERT_EQ(chmod(dir.write("closed-list", abc_digest + "  open\n").c_str(), 0), 0)
        << strerror(errno);
    const std::string denied = "hashvet: secret: Permission denied\n";
    expect_failures(
        {
            {{"secret"}, "", denied},
            {{"secret", "open"}, abc_digest + "  open\n", denied},
            {{"-c", "list"},
             "open: OK\nsecret: FAILED open or read\n",
             denied + "hashvet: WARNING: 1 of 2 listed files could not be read\n\n"},
            {{"-c", "--status", "list"}, "", denied},
            {{"-c", "closed-list"}, "", "hashvet: closed-list: Permission denied\n"},
        },
        dir.path(), harness::become_unprivileged);
}

// A terminal's controlling side that holds `bytes` for its reader and whose other side is
// closed: reads give the bytes, then fail with EIO. -1 when no terminal can be had.
int terminal_ending_in_eio(const std::string &bytes) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return -1;
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw); // the bytes pass unchanged, newlines included
    tcsetattr(slave, TCSANOW, &raw);
    bool written = write(slave, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(slave);
    if (!written) {
        close(master);
        return -1;
    }
    return master;
}

TEST(Faults, ReadErrorInTheMiddleOfStandardInput) {
    harness::TempDir dir;
    dir.write("f", "abc");
    // Standard input among many files, which are read ahead of it; in a list too.
    std::vector<std::string> many(30, "f");
    many.push_back("-");
    many.insert(many.end(), 30, "f");
    std::string thirty_lines;
    for (int k = 0; k < 30; ++k) thirty_lines += abc_digest + "  f\n";
    std::string thirty_oks;
    for (int k = 0; k < 30; ++k) thirty_oks += "f: OK\n";
    dir.write("list", thirty_lines + abc_digest + "  -\n" + thirty_lines);
    struct Case {
        std::vector<std::string> args;
        std::string in; // what standard input holds before its read fails
        std::string out;
        std::string err;
    } cases[] = {
        // More than one chunk of data: the first is digested, then the read fails.
        {{"-"}, std::string(5000, 'x'), "", "hashvet: -: Input/output error\n"},
        {{"f", "-", "f"},
         "abc",
         abc_digest + "  f\n" + abc_digest + "  f\n",
         "hashvet: -: Input/output error\n"},
        // The lines read before the failure are verified; a failed list has no summary.
        {{"-c"},
         abc_digest + "  f\n" + abc_digest + "  f\n",
         "f: OK\nf: OK\n",
         "hashvet: standard input: read error\n"},
        // A last line cut short by the failure is still a line read, and verified.
        {{"-c"},
         abc_digest + "  f\n" + abc_digest + "  missing\n" + abc_digest + "  f",
         "f: OK\nmissing: FAILED open or read\nf: OK\n",
         "hashvet: missing: No such file or directory\nhashvet: standard input: read error\n"},
        {many, "abc", thirty_lines + thirty_lines, "hashvet: -: Input/output error\n"},
        {{"-c", "list"},
         "abc",
         thirty_oks + "-: FAILED open or read\n" + thirty_oks,
         "hashvet: -: Input/output error\nhashvet: WARNING: 1 of 61 listed files could not be "
         "read\n\n"},
    };
    for (const auto &c : cases) {
        int terminal = terminal_ending_in_eio(c.in);
        ASSERT_GE(terminal, 0) << "no pseudo-terminal: " << strerror(errno);
        harness::Run request;
        request.program = harness::bin("hashvet");
        request.argv0 = "hashvet";
        request.args = c.args;
        request.cwd = dir.path();
        request.child_setup = [terminal] {
            if (dup2(terminal, 0) != 0) _exit(126);
        };
        auto r = harness::run(request);
        close(terminal);
        EXPECT_EQ(r.out, c.out) << shown_args(c.args) << "\n  stdout came: " << show(r.out);
        EXPECT_EQ(r.err, c.err) << shown_args(c.args) << "\n  stderr came: " << show(r.err);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

} // namespace
