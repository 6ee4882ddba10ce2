// unlink: every usage and failure path, the removal itself, the quoted name in the failure
// message, and the closing of standard output at exit; each run in a fresh folder of files.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/run.h"

namespace {

using harness::show;
using harness::Stdout;

// Expected on standard error after each usage error. The name in it comes from argv[0], so it fits
// only runs whose argv0 is "unlink"; InvocationNameAsTyped spells out its own text.
const std::string hint = "Try `unlink --help' for more information.\n";

// Compared byte for byte. The two blank lines in a row come from separate writes: the option list
// ends with an empty line, and the bug line's format begins with a newline.
const std::string help_text = "Usage: unlink [OPTION]... FILE\n"
                              "unlink the FILE.\n"
                              "\n"
                              "      --help            display this help and exit\n"
                              "      --version         output version information and exit\n"
                              "\n"
                              "\n"
                              "Report bugs to <marl-bugs@example.org>.\n";

const std::string banner = "unlink (treekit) 4.1\n"
                           "Written by Ada Marlowe.\n"
                           "\n"
                           "Copyright (C) 2026 The Marl developers.\n"
                           "This program is free software: you may copy, change and share it.\n"
                           "It comes with no warranty, to the extent the law allows.\n";

// Uses lstat so that a symbolic link is looked at itself; stat would follow it and report on the
// target. A failure of lstat for whatever reason counts as absent.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A folder holding the files "a", "b", "-f" and "file", the folder "dir" and the symbolic
// link "link" to "dir".
struct workspace {
    harness::TempDir dir;
    workspace() {
        // "-f" is a file whose name is also an accepted option letter, so the cases can tell an
        // operand after "--" from an option.
        for (const char *name : {"a", "b", "-f", "file"}) dir.write(name, "data\n");
        mkdir((dir / "dir").c_str(), 0755);
        // The target is relative and is resolved from the link's own folder, so it means the "dir"
        // made just above.
        if (symlink("dir", (dir / "link").c_str()) != 0)
            ADD_FAILURE() << "symlink in " << dir.path();
    }
};

// One run and its expected outcome. The cases fill it by position, so one that sets stdout_mode
// must also write out gone and locale, as in {}, "C", Stdout::closed.
struct unlink_case {
    const char *what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // Only names listed in all_names are checked. Left empty, it demands that the whole workspace
    // survives the run.
    std::vector<std::string> gone = {}; // names removed by the run
    // Becomes LC_ALL, which decides both the language of the messages and which bytes of a quoted
    // name count as printable.
    const char *locale = "C";
    Stdout stdout_mode = Stdout::capture;
};

// Must list the same names as workspace creates: an entry missing here would go unchecked, and an
// extra one would fail in every case that does not list it as gone.
const std::vector<std::string> all_names = {"a", "b", "-f", "file", "dir", "link"};

// Builds a new workspace for each case, so a removal in one cannot affect the next and the order
// of the cases does not matter. Output, errors and status must match exactly, and then the folder
// is compared with the names in gone.
void run_case(const unlink_case &c) {
    workspace ws;
    harness::Run run;
    run.program = harness::bin("unlink");
    run.argv0 = "unlink";
    run.args = c.args;
    // Operands such as "a" or "file/x" are relative, so the program has to start inside the
    // workspace to find them.
    run.cwd = ws.dir.path();
    run.env = {std::string("LC_ALL=") + c.locale, "PATH=/usr/bin:/bin"};
    run.out = c.stdout_mode;
    harness::Result r = harness::run(run);
    EXPECT_EQ(r.out, c.out) << c.what << ": got " << show(r.out);
    EXPECT_EQ(r.err, c.err) << c.what << ": got " << show(r.err) << ", want " << show(c.err);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Checks both directions. With gone = {"a"}, "a" must be absent and the other five names
    // present, which also catches a run that removes too much.
    for (const std::string &name : all_names) {
        bool removed = std::find(c.gone.begin(), c.gone.end(), name) != c.gone.end();
        EXPECT_EQ(exists(ws.dir / name), !removed)
            << c.what << ": " << name << (removed ? " should be gone" : " should be kept");
    }
}

// Options and operand count are dealt with before the unlink call, so nothing may disappear even
// when "a" exists. The letters in short_options pass getopt_long silently and yield the hint
// alone, while "-x" first draws getopt's own message. "a -v" fails as well, because getopt_long
// also finds options placed after operands.
TEST(Unlink, UsageErrors) {
    const unlink_case cases[] = {
        {"no operand", {}, "", "unlink: too few arguments\n" + hint, 1},
        {"two operands", {"a", "b"}, "", "unlink: too many arguments\n" + hint, 1},
        {"three operands, one missing",
         {"a", "b", "none"},
         "",
         "unlink: too many arguments\n" + hint,
         1},
        {"-d", {"-d", "a"}, "", hint, 1},
        {"-f", {"-f", "a"}, "", hint, 1},
        {"-i", {"-i", "a"}, "", hint, 1},
        {"-r", {"-r", "a"}, "", hint, 1},
        {"-v", {"-v", "a"}, "", hint, 1},
        {"-R", {"-R", "a"}, "", hint, 1},
        {"the letters together", {"-dfirvR", "a"}, "", hint, 1},
        {"a letter after the operand", {"a", "-v"}, "", hint, 1},
        {"a letter alone", {"-r"}, "", hint, 1},
        {"an unknown letter", {"-x", "a"}, "", "unlink: invalid option -- 'x'\n" + hint, 1},
        {"an unknown long option",
         {"--bogus", "a"},
         "",
         "unlink: unrecognized option '--bogus'\n" + hint,
         1},
        {"an argument to --help",
         {"--help=yes"},
         "",
         "unlink: option '--help' doesn't allow an argument\n" + hint,
         1},
        {"only --", {"--"}, "", "unlink: too few arguments\n" + hint, 1},
    };
    for (const auto &c : cases) run_case(c);
}

// getopt_long accepts unambiguous prefixes, hence "--he" and "--vers". The first of these options
// to be parsed ends the program, so "--help --version" prints only the help, and an operand "a"
// beside them is kept.
TEST(Unlink, HelpAndVersion) {
    const unlink_case cases[] = {
        {"--help", {"--help"}, help_text, "", 0},
        {"--he", {"--he"}, help_text, "", 0},
        {"--help before an operand", {"--help", "a"}, help_text, "", 0},
        {"--version", {"--version"}, banner, "", 0},
        {"--vers", {"--vers"}, banner, "", 0},
        {"--version after an operand", {"a", "--version"}, banner, "", 0},
        {"--help first of two", {"--help", "--version"}, help_text, "", 0},
    };
    for (const auto &c : cases) run_case(c);
}

TEST(Unlink, Removal) {
    const unlink_case cases[] = {
        {"a file", {"a"}, "", "", 0, {"a"}},
        {"-f after --", {"--", "-f"}, "", "", 0, {"-f"}},
        {"a symbolic link goes, its target stays", {"link"}, "", "", 0, {"link"}},
        {"a file in a UTF-8 locale", {"file"}, "", "", 0, {"file"}, "C.UTF-8"},
    };
    for (const auto &c : cases) run_case(c);
}

// The message holds the quoted name and then the system's error text. Bytes that are not printable
// in the locale appear as three octal digits: 0xff becomes \377, and 0xc3 0xa9 becomes \303\251 in
// the C locale but stays as it is in C.UTF-8. The name of 5000 bytes exceeds Linux's path limit of
// 4096.
TEST(Unlink, FailedRemoval) {
    const unlink_case cases[] = {
        {"a missing file",
         {"none"},
         "",
         "unlink: unlinking `none': No such file or directory\n",
         1},
        {"a directory", {"dir"}, "", "unlink: unlinking `dir': Is a directory\n", 1},
        {"a file used as a folder",
         {"file/x"},
         "",
         "unlink: unlinking `file/x': Not a directory\n",
         1},
        {"an empty name", {""}, "", "unlink: unlinking `': No such file or directory\n", 1},
        {"a name that is too long",
         {std::string(5000, 'n')},
         "",
         "unlink: unlinking `" + std::string(5000, 'n') + "': File name too long\n",
         1},
        {"a newline in the name",
         {"a\nb"},
         "",
         "unlink: unlinking `a\\nb': No such file or directory\n",
         1},
        {"an apostrophe in the name",
         {"it's"},
         "",
         "unlink: unlinking `it\\'s': No such file or directory\n",
         1},
        {"-f is an option without --", {"-f"}, "", hint, 1},
        {"an invalid UTF-8 byte",
         {"n\xff"},
         "",
         "unlink: unlinking `n\\377': No such file or directory\n",
         1,
         {},
         "C.UTF-8"},
        {"an incomplete UTF-8 character",
         {"n\xe2\x82"},
         "",
         "unlink: unlinking `n\\342\\202': No such file or directory\n",
         1,
         {},
         "C.UTF-8"},
        {"a printable UTF-8 character",
         {"\xc3\xa9"},
         "",
         "unlink: unlinking `\xc3\xa9': No such file or directory\n",
         1,
         {},
         "C.UTF-8"},
        {"the same byte in the C locale",
         {"\xc3\xa9"},
         "",
         "unlink: unlinking `\\303\\251': No such file or directory\n",
         1},
    };
    for (const auto &c : cases) run_case(c);
}

// A lost write turns help or version into status 1. A run that writes nothing to standard output
// keeps its own status and messages: a removal still returns 0 with the output closed or full, and
// a failed one adds no second error.
TEST(Unlink, StandardOutputAtExit) {
    const unlink_case cases[] = {
        {"--version to a full device",
         {"--version"},
         "",
         "unlink: write error: No space left on device\n",
         1,
         {},
         "C",
         Stdout::dev_full},
        {"--help to a closed output",
         {"--help"},
         "",
         "unlink: write error: Bad file descriptor\n",
         1,
         {},
         "C",
         Stdout::closed},
        {"a removal with output closed", {"a"}, "", "", 0, {"a"}, "C", Stdout::closed},
        {"a removal with output full", {"b"}, "", "", 0, {"b"}, "C", Stdout::dev_full},
        {"a failure with output closed",
         {"none"},
         "",
         "unlink: unlinking `none': No such file or directory\n",
         1,
         {},
         "C",
         Stdout::closed},
        {"a usage error with output full",
         {},
         "",
         "unlink: too few arguments\n" + hint,
         1,
         {},
         "C",
         Stdout::dev_full},
    };
    for (const auto &c : cases) run_case(c);
}

// A folder that nobody may write (its owner included; root only through its privilege, which
// the program drops when the suite runs as root): the entry stays and the refusal is told.
TEST(Unlink, RefusedWithoutWritePermission) {
    workspace ws;
    // Removing an entry needs write permission on the folder, not on the file. Mode 0555 keeps
    // search permission, so "a" can still be reached and the refusal concerns the removal itself.
    ASSERT_EQ(chmod(ws.dir.path().c_str(), 0555), 0);
    harness::Run run;
    run.program = harness::bin("unlink");
    run.argv0 = "unlink";
    run.args = {"a"};
    run.cwd = ws.dir.path();
    run.child_setup = harness::become_unprivileged;
    harness::Result r = harness::run(run);
    // Restores write permission before the checks; without it an ordinary user could not delete
    // the folder's contents afterwards.
    chmod(ws.dir.path().c_str(), 0755);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unlink: unlinking `a': Permission denied\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists(ws.dir / "a"));
}

// The binary is started from its real path while argv[0] differs, which shows that messages, hint
// and usage line repeat the name as given, folders included.
TEST(Unlink, InvocationNameAsTyped) {
    workspace ws;
    harness::Run run;
    run.program = harness::bin("unlink");
    run.argv0 = "./tools/unlink";
    run.cwd = ws.dir.path();
    harness::Result r = harness::run(run);
    EXPECT_EQ(r.err, "./tools/unlink: too few arguments\n"
                     "Try `./tools/unlink --help' for more information.\n");
    EXPECT_EQ(r.status, 1);

    // The same request is run again with only the arguments changed, so argv0 and the folder carry
    // over.
    run.args = {"--help"};
    r = harness::run(run);
    // Only the first line holds the name. If there were no newline, find would return npos and
    // substr would yield the whole text, so the comparison would fail without throwing.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Usage: ./tools/unlink [OPTION]... FILE");
}

} // namespace
