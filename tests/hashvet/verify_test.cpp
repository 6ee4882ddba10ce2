// hashvet's check mode as scripts use it: --quiet, --ignore-missing, --strict, lists and result
// lines that end with a zero byte (-z), and tagged lines ("MD5 (NAME) = DIGEST") written by
// --tag and read back, mixed with the usual ones. Every case runs under each HASHVET_JOBS
// setting and must print the same bytes under all of them.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "harness/fuse_server.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"

namespace {

using harness::show;

const std::string abc = "900150983cd24fb0d6963f7d28e17f72";      // the digest of "abc"
const std::string x_digest = "9dd4e461268c8034f5c8564e155c67a6"; // of "x"
// Built from a count, because the literal "\0" alone would convert to an empty string. It is
// appended wherever an expected line of a -z run ends.
const std::string z(1, '\0');
// What follows the line number in a -w report. The cases put the list's name and the number before
// it, as in "hashvet: list: 2" + improper.
const std::string improper = ": improperly formatted MD5 checksum line\n";

// The hex digest of `bytes`, computed in-process, so the expected lists don't come from the run
// that is being tested. The length is passed along, so bytes of zero inside the text count too.
std::string digest_of(std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
}

// One list and the options it is checked with, and what must come of it.
struct Case {
    // Shown only in failure messages, to tell which case of the table went wrong.
    const char *what;
    // The raw bytes of the list file, line ends included, since several cases turn on a missing or
    // an odd one.
    std::string list;
    // Without "-c" and the list's name, which expect_cases() puts before and after them.
    std::vector<std::string> options;
    // Compared whole and byte for byte, so the order of the lines within each stream matters too.
    std::string out, err;
    int status;
};

// A folder that the unprivileged user may enter, with files that match, one that does not,
// a folder, a file nobody may read and a link to nothing.
class Verify : public ::testing::Test {
  protected:
    // The test framework makes a new fixture for each test, so the extra files that one test
    // writes are not there in the next one. The tagged-line test relies on this: its `a\b` must
    // not exist, although the zero-ended test creates a file of that name.
    harness::TempDir dir;

    // Sets up the names that the shared list lines refer to. "missing" and "nowhere" are never
    // created, and no test may add them, as the expected errors depend on their absence. A failed
    // ASSERT here keeps the test's body from running.
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
        dir.write("a", "abc");
        dir.write("b", "abc");
        dir.write("c", "x");
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0) << strerror(errno);
        // Mode 0 stops only a user without root's rights, so the "Permission denied" result needs
        // run() to give those up.
        ASSERT_EQ(chmod(dir.write("locked", "abc").c_str(), 0), 0) << strerror(errno);
        // The link itself exists but opening it fails with ENOENT, so --ignore-missing is expected
        // to treat it like a name that isn't there.
        ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0) << strerror(errno);
    }

    // hashvet with `args`, run as the unprivileged user in the folder.
    harness::Result run(const std::optional<std::string> &jobs,
                        const std::vector<std::string> &args, const std::string &in = {}) {
        // The folder is the run's working directory, which lets the lists and the expected output
        // use bare names such as "a" rather than the temporary path. As root, "locked" would open
        // and its case would come out differently.
        return run_hashvet_with(jobs, args, dir.path(), in, harness::become_unprivileged);
    }

    // Each case's list as the file "list", checked with its options under every setting.
    void expect_cases(std::span<const Case> cases) {
        // The expected texts don't depend on `jobs`, so comparing each run with them also shows
        // that the settings agree with one another.
        for (const auto &jobs : promised_jobs) {
            for (const auto &c : cases) {
                // Written again for each run under one fixed name, because the expected messages
                // quote it, as in "hashvet: list: 2".
                dir.write("list", c.list);
                auto args = c.options;
                // The options keep their order after "-c": {"--quiet", "-w"} runs as -c --quiet -w
                // list. Cases that swap --status with -w need this.
                args.insert(args.begin(), "-c");
                args.push_back("list");
                auto r = run(jobs, args);
                // These are EXPECTs, so that one failing case doesn't hide the result of the cases
                // and settings after it.
                EXPECT_EQ(r.out, c.out) << jobs_label(jobs) << c.what << ", " << shown_args(args)
                                        << "got " << show(r.out) << ", wanted " << show(c.out);
                EXPECT_EQ(r.err, c.err) << jobs_label(jobs) << c.what << ", " << shown_args(args)
                                        << "got " << show(r.err) << ", wanted " << show(c.err);
                EXPECT_EQ(r.status, c.status)
                    << jobs_label(jobs) << c.what << ", " << shown_args(args);
            }
        }
    }
};

// Lines shared by the tables. `bad_c` is well formed but gives the digest of "abc" for a file that
// holds "x", so it is a mismatch and not an improper line. These strings are built from `abc` when
// the program starts, in the order of their definitions, so they must stay below it.
const std::string ok_a = abc + "  a\n", ok_b = abc + "  b\n", bad_c = abc + "  c\n",
                  gone = abc + "  missing\n", junk = "junk\n";
const std::string missing = "hashvet: missing: No such file or directory\n";
// Counts only files that were read. In a list of ok_a, bad_c, gone and ok_b, four files are listed
// and one can't be read, which leaves three computed digests, one of them wrong.
const std::string one_mismatch_of_3 = "hashvet: WARNING: 1 of 3 computed checksums did NOT match\n";

// --quiet drops only the OK lines: failures, warnings and the exit status stay. Under --status the
// warnings go as well, yet the error for a file that can't be opened still reaches standard error.
TEST_F(Verify, QuietLeavesOutTheOkLines) {
    const Case cases[] = {
        {"all matched", ok_a + ok_b, {"--quiet"}, "", "", 0},
        {"failures stay",
         ok_a + bad_c + gone + ok_b,
         {"--quiet"},
         "c: FAILED\nmissing: FAILED open or read\n",
         missing + "hashvet: WARNING: 1 of 4 listed files could not be read\n\n" +
             one_mismatch_of_3,
         1},
        {"--status still silences everything",
         ok_a + bad_c + gone,
         {"--quiet", "--status"},
         "",
         missing,
         1},
        {"in either order", ok_a + bad_c + gone, {"--status", "--quiet"}, "", missing, 1},
        {"with -w",
         ok_a + junk + bad_c + ok_b,
         {"--quiet", "-w"},
         "c: FAILED\n",
         "hashvet: list: 2" + improper + one_mismatch_of_3,
         1},
        // -w and --status clear each other, and leave --quiet as it was.
        {"-w after --status",
         ok_a + junk + bad_c + ok_b,
         {"--quiet", "--status", "-w"},
         "c: FAILED\n",
         "hashvet: list: 2" + improper + one_mismatch_of_3,
         1},
        {"--status after -w", ok_a + junk + bad_c + ok_b, {"--quiet", "-w", "--status"}, "", "", 1},
        {"no properly formatted line",
         junk,
         {"--quiet"},
         "",
         "hashvet: list: no properly formatted MD5 checksum lines found\n",
         1},
    };
    expect_cases(cases);
}

// Files passed over leave no result line and enter no count: gone, ok_a, bad_c, gone, ok_b gives
// "1 of 3". What decides is the error. "nowhere/a" fails with ENOENT and is skipped, while "a/x"
// fails with ENOTDIR, as "a" is a plain file, and is reported.
TEST_F(Verify, IgnoreMissingPassesOverFilesThatDoNotExist) {
    // Expected with status 1 when every listed file was passed over, even under --status or
    // --quiet. A single mismatch is enough to keep it away: gone + bad_c gives only the mismatch
    // warning.
    const std::string none_verified = "hashvet: list: no file was verified\n";
    const Case cases[] = {
        {"all missing", gone + abc + "  dangling\n", {"--ignore-missing"}, "", none_verified, 1},
        {"all missing, under --status",
         gone,
         {"--ignore-missing", "--status"},
         "",
         none_verified,
         1},
        {"all missing, with --quiet", gone, {"--quiet", "--ignore-missing"}, "", none_verified, 1},
        {"some missing",
         ok_a + gone + abc + "  dangling\n" + ok_b,
         {"--ignore-missing"},
         "a: OK\nb: OK\n",
         "",
         0},
        {"the others still count",
         gone + ok_a + bad_c + gone + ok_b,
         {"--ignore-missing"},
         "a: OK\nc: FAILED\nb: OK\n",
         one_mismatch_of_3,
         1},
        {"a missing file with --quiet", ok_a + gone, {"--ignore-missing", "--quiet"}, "", "", 0},
        {"with --quiet and a mismatch",
         gone + bad_c,
         {"--ignore-missing", "--quiet"},
         "c: FAILED\n",
         "hashvet: WARNING: 1 of 1 computed checksum did NOT match\n",
         1},
        // Only a file that does not exist is passed over.
        {"unreadable files",
         gone + abc + "  sub\n" + abc + "  locked\n" + abc + "  a/x\n" + ok_a,
         {"--ignore-missing"},
         "sub: FAILED open or read\nlocked: FAILED open or read\na/x: FAILED open or read\n"
         "a: OK\n",
         "hashvet: sub: Is a directory\nhashvet: locked: Permission denied\n"
         "hashvet: a/x: Not a directory\n"
         "hashvet: WARNING: 3 of 4 listed files could not be read\n\n",
         1},
        {"a missing folder on the way",
         abc + "  nowhere/a\n" + ok_a,
         {"--ignore-missing"},
         "a: OK\n",
         "",
         0},
        {"no properly formatted line",
         junk,
         {"--ignore-missing"},
         "",
         "hashvet: list: no properly formatted MD5 checksum lines found\n",
         1},
        {"without it, as before",
         ok_a + gone,
         {},
         "a: OK\nmissing: FAILED open or read\n",
         missing + "hashvet: WARNING: 1 of 2 listed files could not be read\n\n",
         1},
    };
    expect_cases(cases);
}

// On a file system of the test's own: a file that a look finds and its open does not, as one
// removed in between, and one whose reads fail with the error of a missing file. The open that
// finds a file gone passes it over, whether a thread read ahead or the file waited for its
// turn; a read that fails is reported, whatever its error.
TEST(VerifyOnFuse, IgnoreMissingGoesByTheOpen) {
    // Without the device the test is skipped rather than failed, as nothing can be mounted.
    if (!harness::fuse_device_present()) GTEST_SKIP() << "no /dev/fuse: FUSE is missing";
    harness::TempDir dir;
    std::string mountpoint = dir / "mnt";
    ASSERT_EQ(mkdir(mountpoint.c_str(), 0755), 0) << strerror(errno);
    // Both files fail with ENOENT in the end, but at different steps: `vanished` at its open,
    // `lost` only once it is open and being read.
    harness::FuseFile vanished{"vanished", "abc"}, lost{"lost", "abc"};
    // The flags have to be set before the server is made, because the braced list given to it
    // holds copies of these objects.
    vanished.vanished = true;
    lost.read_error = ENOENT;
    // Declared after `dir`, so it is destroyed first, before the folder that holds its mountpoint.
    harness::FuseServer server(mountpoint, {{"a", "abc"}, vanished, lost, {"b", "abc"}});
    ASSERT_EQ(server.failure(), "") << "cannot mount the test's file system";
    const std::string lost_line = abc + "  lost\n",
                      lost_err = "hashvet: lost: No such file or directory\n";
    // The last case has no "no file was verified" message, although nothing matched: `lost` was
    // opened and failed, so not every file was passed over. `vanished` is left out of the count,
    // hence "1 of 1".
    const Case cases[] = {
        {"gone at the open",
         ok_a + abc + "  vanished\n" + ok_b,
         {"--ignore-missing"},
         "a: OK\nb: OK\n",
         "",
         0},
        {"gone at the open, without it",
         ok_a + abc + "  vanished\n" + ok_b,
         {},
         "a: OK\nvanished: FAILED open or read\nb: OK\n",
         "hashvet: vanished: No such file or directory\n"
         "hashvet: WARNING: 1 of 3 listed files could not be read\n\n",
         1},
        {"a failed read",
         ok_a + lost_line + ok_b,
         {"--ignore-missing"},
         "a: OK\nlost: FAILED open or read\nb: OK\n",
         lost_err + "hashvet: WARNING: 1 of 3 listed files could not be read\n\n",
         1},
        {"a failed read alone",
         lost_line + abc + "  vanished\n",
         {"--ignore-missing"},
         "lost: FAILED open or read\n",
         lost_err + "hashvet: WARNING: 1 of 1 listed file could not be read\n\n",
         1},
    };
    // Does the work of expect_cases(), which belongs to the Verify fixture and runs in its folder
    // as its user. Here the run enters the mounted file system instead.
    for (const auto &jobs : promised_jobs) {
        for (const auto &c : cases) {
            dir.write("list", c.list);
            auto args = c.options;
            args.insert(args.begin(), "-c");
            // The list lies beside the mount, not in it, so it is named by its path through `dir`,
            // while the names inside the list are looked up in the mount.
            args.push_back(dir / "list");
            auto r =
                run_hashvet_with(jobs, args, {}, {}, [&] { server.enter(mountpoint.c_str()); });
            EXPECT_EQ(r.out, c.out) << jobs_label(jobs) << c.what << ": got " << show(r.out)
                                    << ", wanted " << show(c.out);
            EXPECT_EQ(r.err, c.err) << jobs_label(jobs) << c.what << ": got " << show(r.err)
                                    << ", wanted " << show(c.err);
            EXPECT_EQ(r.status, c.status) << jobs_label(jobs) << c.what;
        }
    }
}

// --strict changes only the exit status. An improper line makes it 1 with no message of its own,
// and the files that are listed properly are still checked and printed. -w is what names the
// lines: in ok_a, junk, ok_b and an empty line, those are 2 and 4.
TEST_F(Verify, StrictFailsOnImproperLines) {
    const Case cases[] = {
        {"junk fails the run", ok_a + junk + ok_b, {"--strict"}, "a: OK\nb: OK\n", "", 1},
        {"-w still reports each one",
         ok_a + junk + ok_b + "\n",
         {"--strict", "-w"},
         "a: OK\nb: OK\n",
         "hashvet: list: 2" + improper + "hashvet: list: 4" + improper,
         1},
        {"without it, junk passes",
         ok_a + junk + ok_b,
         {"-w"},
         "a: OK\nb: OK\n",
         "hashvet: list: 2" + improper,
         0},
        {"comments are not improper", "#" + junk + ok_a, {"--strict"}, "a: OK\n", "", 0},
        {"a proper list passes", ok_a + ok_b, {"--strict", "-w"}, "a: OK\nb: OK\n", "", 0},
        {"under --status", ok_a + junk, {"--strict", "--status"}, "", "", 1},
        {"with a failure too",
         junk + bad_c,
         {"--strict"},
         "c: FAILED\n",
         "hashvet: WARNING: 1 of 1 computed checksum did NOT match\n",
         1},
        {"a malformed tagged line",
         ok_a + "MD5 (a) = " + abc + " \n",
         {"--strict"},
         "a: OK\n",
         "",
         1},
    };
    expect_cases(cases);
}

// With -z the zero byte takes the newline's place at the end of list lines and result lines, while
// messages on standard error still end with a newline. In the --quiet case, `gone` ends the list
// without a zero byte, so its name is "missing\n", which doesn't exist either and is passed over.
TEST_F(Verify, ZeroEndedListsAndResults) {
    const Case cases[] = {
        // The whole list is one line, whose name runs to its end.
        {"a list of newline-ended lines",
         ok_a + ok_b,
         {"-z"},
         "a\n" + ok_b + ": FAILED open or read" + z,
         "hashvet: a\n" + ok_b + ": No such file or directory\n" +
             "hashvet: WARNING: 1 of 1 listed file could not be read\n\n",
         1},
        {"a list of zero-ended lines",
         abc + "  a" + z + abc + "  c" + z + abc + "  missing" + z,
         {"-z"},
         "a: OK" + z + "c: FAILED" + z + "missing: FAILED open or read" + z,
         missing + "hashvet: WARNING: 1 of 3 listed files could not be read\n\n" +
             "hashvet: WARNING: 1 of 2 computed checksums did NOT match\n",
         1},
        {"the last line needs no zero byte",
         abc + "  a" + z + abc + "  b",
         {"--zero"},
         "a: OK" + z + "b: OK" + z,
         "",
         0},
        {"a newline belongs to the name",
         abc + "  a\n" + z,
         {"-z", "-w"},
         "a\n: FAILED open or read" + z,
         "hashvet: a\n: No such file or directory\n"
         "hashvet: WARNING: 1 of 1 listed file could not be read\n\n",
         1},
        {"escapes are still read",
         "\\" + abc + "  a\\\\b" + z + "\\" + abc + " *a\\" + z,
         {"-z", "-w"},
         "a\\b: OK" + z,
         "hashvet: list: 2" + improper,
         0},
        {"with --quiet and --ignore-missing",
         abc + "  a" + z + abc + "  c" + z + gone,
         {"-z", "--quiet", "--ignore-missing"},
         "c: FAILED" + z,
         "hashvet: WARNING: 1 of 2 computed checksums did NOT match\n",
         1},
        {"tagged lines",
         "MD5 (a) = " + abc + z + "MD5 (c) = " + abc + z,
         {"-z"},
         "a: OK" + z + "c: FAILED" + z,
         "hashvet: WARNING: 1 of 2 computed checksums did NOT match\n",
         1},
    };
    // The file that the escaped name `a\\b` stands for. The second line of that case ends in a
    // lone backslash, which escapes nothing, so the line is improper; without --strict the status
    // stays 0.
    dir.write("a\\b", "abc");
    expect_cases(cases);
}

// Tagged lines are told from the usual ones line by line, so one list may hold both, and both
// kinds go into the same counts.
TEST_F(Verify, TaggedLinesAreReadMixedWithTheUsualOnes) {
    dir.write("x) = y", "abc");
    const std::string lookalike = "p) = " + abc; // a name that holds a whole line's end
    // Holds "x" so that only the right split can match. "MD5 (p) = <digest of abc>) = <digest of
    // x>" cut at the first ") = " would give the name "p", which doesn't exist.
    dir.write(lookalike, "x");
    // The mixed case also covers leading blanks, a tab before "*", upper-case digits and an
    // escaped tagged name. The "#" line is a comment and isn't counted, which leaves a, b, c, a
    // and `a\b`: five listed, one unreadable, four computed, one mismatch.
    const Case cases[] = {
        {"tagged lines",
         "MD5 (a) = " + abc + "\nMD5 (c) = " + abc + "\n",
         {},
         "a: OK\nc: FAILED\n",
         "hashvet: WARNING: 1 of 2 computed checksums did NOT match\n",
         1},
        {"the name runs to the last ) = ",
         "MD5 (x) = y) = " + abc + "\nMD5 (" + lookalike + ") = " + x_digest + "\n",
         {},
         "x) = y: OK\n" + lookalike + ": OK\n",
         "",
         0},
        {"mixed with the usual lines",
         ok_a + "MD5 (b) = " + abc + "\n" + " \t" + abc + "\t*c\n" +
             " \tMD5 (a) = 900150983CD24FB0D6963F7D28E17F72\n" + "#MD5 (c) = " + abc + "\n" +
             "\\MD5 (a\\\\b) = " + abc + "\n",
         {},
         "a: OK\nb: OK\nc: FAILED\na: OK\na\\b: FAILED open or read\n",
         "hashvet: a\\b: No such file or directory\n"
         "hashvet: WARNING: 1 of 5 listed files could not be read\n\n"
         "hashvet: WARNING: 1 of 4 computed checksums did NOT match\n",
         1},
        // Lists published with two-byte line ends: a tagged line ends at its digits, while
        // the usual line's name runs to its end, carriage return and all.
        {"lines with two-byte ends",
         "MD5 (a) = " + abc + "\r\n" + abc + "  b\r\n" + "MD5 (c) = " + abc + "\r\n",
         {"--strict"},
         "a: OK\nb\r: FAILED open or read\nc: FAILED\n",
         "hashvet: b\r: No such file or directory\n"
         "hashvet: WARNING: 1 of 3 listed files could not be read\n\n"
         "hashvet: WARNING: 1 of 2 computed checksums did NOT match\n",
         1},
        {"improper tagged lines",
         std::string("MD5 () = ") + abc + "\n" + "MD5 (a) = " + abc + " \n" + "MD5 (a)= " + abc +
             "\n" + "MD5 (a) = " + abc.substr(1) + "\n" + "md5 (a) = " + abc + "\n" +
             "\\MD5 (a\\tb) = " + abc + "\n" + "MD5 (a) = " + abc.substr(0, 31) + "g\n" +
             "MD5(a) = " + abc + "\n" + "MD5 (b) = " + abc + "\n",
         {"-w"},
         "b: OK\n",
         [] {
             // One report for each of the first eight lines, each of which breaks the form in one
             // way, such as an empty name, a space after the digest, 31 digits or an unknown
             // escape. The ninth line is proper, so the run verifies a file and ends with 0.
             std::string err;
             for (int line = 1; line <= 8; ++line)
                 err += "hashvet: list: " + std::to_string(line) + improper;
             return err;
         }(),
         0},
    };
    expect_cases(cases);
}

// What the digest mode writes with -z, --tag or both, the check mode reads back to the same
// names, whatever bytes they hold; and the lists themselves are the same bytes under every
// setting.
TEST_F(Verify, WrittenListsReadBack) {
    // Names that could be mistaken for line ends, escapes, separators or whole tagged lines, and
    // one that isn't valid UTF-8. A new one must not begin with a dash, as the names directly
    // follow the options, nor be "list", which the test overwrites.
    const std::vector<std::string> names = {
        "plain",  "new\nline", "back\\slash", "\n\\n\\", "bad\xff\xfe\xc3", " lead and trail ",
        "x) = y", "tab\there", "end\n",       "0123",    "MD5 (q",          "MD5 (q) = " + abc};
    for (const auto &n : names) dir.write(n, "content of " + n);
    // A way of writing lists with the options that read it back. `tag` and `binary` choose the
    // layout of the expected list, and `end` is the byte that ends lines both in the list and in
    // the check's results.
    struct Form {
        std::vector<std::string> write, check;
        bool tag, binary;
        char end;
    } forms[] = {
        {{"-z"}, {"-z"}, false, false, '\0'},
        {{"--tag"}, {}, true, false, '\n'},
        {{"--tag", "-z"}, {"-z"}, true, false, '\0'},
        {{"-z", "-b"}, {"--zero"}, false, true, '\0'},
    };
    for (const auto &f : forms) {
        std::string want_list, want_results;
        for (const auto &n : names) {
            // The content includes the name, so each file has a digest of its own and a line that
            // paired a digest with the wrong name would fail the check.
            std::string hex = digest_of("content of " + n);
            if (f.tag)
                want_list += "MD5 (" + n + ") = " + hex;
            else
                want_list += hex + (f.binary ? " *" : "  ") + n;
            // A zero byte whatever `f.end` is, because this text is compared only for the
            // zero-ended forms.
            want_list += '\0';
            // The name is expected raw even when lines end with a newline: "new\nline" comes back
            // as "new\nline: OK\n", unescaped.
            want_results += n + ": OK" + f.end;
        }
        for (const auto &jobs : promised_jobs) {
            auto args = f.write;
            args.insert(args.end(), names.begin(), names.end());
            auto written = run(jobs, args);
            // A newline-ended list escapes some of the names: only the check reads it.
            if (f.end == '\0') {
                EXPECT_EQ(written.out, want_list)
                    << jobs_label(jobs) << shown_args(f.write) << "wrote " << show(written.out);
            }
            // Fatal, unlike the checks around it, since reading back a list from a failed run
            // would only add misleading failures.
            ASSERT_EQ(written.status, 0) << jobs_label(jobs) << shown_args(f.write) << written.err;
            // The bytes go into the file just as they were printed, so the check reads exactly
            // what the digest run wrote, escapes included.
            dir.write("list", written.out);
            auto check_args = f.check;
            check_args.insert(check_args.begin(), "-c");
            check_args.push_back("list");
            auto r = run(jobs, check_args);
            EXPECT_EQ(r.out, want_results) << jobs_label(jobs) << shown_args(f.write) << "then "
                                           << shown_args(check_args) << "got " << show(r.out);
            EXPECT_EQ(r.err, "") << jobs_label(jobs) << shown_args(check_args);
            EXPECT_EQ(r.status, 0) << jobs_label(jobs) << shown_args(check_args);
        }
    }
}

} // namespace
