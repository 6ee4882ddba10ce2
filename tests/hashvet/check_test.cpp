// hashvet's check mode: the line reader in-process, and whole runs through the harness (a
// list written by the digest mode, the reader's wider rules, malformed lines, the summary
// counts and words, --status, lists that cannot be read, junk and output that is lost).
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "hashvet/check.h"
#include "harness/digest_hex.h"
#include "hashvet/md5.h"
#include "run_hashvet.h"

namespace {

using harness::Stdout;

const std::string abc = "900150983cd24fb0d6963f7d28e17f72";      // the digest of "abc"
const std::string x_digest = "9dd4e461268c8034f5c8564e155c67a6"; // of "x"

std::string digest_of(std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    return digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
}

TEST(ParseLine, AcceptsAndRejects) {
    struct Case {
        std::string line;
        bool accepted;
        std::string text, name;
        bool binary;
    } cases[] = {
        {abc + "  name", true, abc, "name", false},
        {abc + " *name", true, abc, "name", true},
        {abc + "\t name", true, abc, "name", false},
        {abc + "\t*name", true, abc, "name", true},
        {" \t " + abc + "  name", true, abc, "name", false},
        {"900150983CD24FB0D6963F7D28E17F72  n", true, "900150983CD24FB0D6963F7D28E17F72", "n",
         false},
        {abc + "    lead and trail \r", true, abc, "  lead and trail \r", false},
        {abc + "  a\\nb", true, abc, "a\\nb", false}, // plain: taken as it is
        {"\\" + abc + "  a\\nb", true, abc, "a\nb", false},
        {"\\" + abc + " *a\\\\b\\n", true, abc, "a\\b\n", true},
        {" \\" + abc + "  x", true, abc, "x", false}, // 36 bytes after the blank
        {abc + "  x", true, abc, "x", false},         // 35 bytes
        {"g" + abc.substr(1) + "  x", true, "g" + abc.substr(1), "x",
         false}, // digits checked later
        {"", false, "", "", false},
        {"   \t", false, "", "", false},
        {abc + " *", false, "", "", false},        // 34 bytes: no name
        {"\\" + abc + "  ", false, "", "", false}, // escaped, 35 bytes: no name
        {abc + " \tname", false, "", "", false},   // a tab is not a mark
        {abc + "x name", false, "", "", false},    // no separator
        {abc + "  ", false, "", "", false},
        {abc.substr(1) + "  name", false, "", "", false}, // 31 digits
        {"\\" + abc + "  a\\tb", false, "", "", false},
        {"\\" + abc + "  ab\\", false, "", "", false},
        // A zero byte anywhere, in the name of either form or in the digest text.
        {"\\" + abc + "  a" + std::string(1, '\0') + "b", false, "", "", false},
        {abc + "  ab" + std::string(1, '\0') + "cd", false, "", "", false},
        {abc + "  ab" + std::string(1, '\0'), false, "", "", false},
        {abc.substr(0, 10) + std::string(1, '\0') + abc.substr(11) + "  a", false, "", "", false},
        {" " + std::string(1, '\0') + abc + "  a", false, "", "", false},
        // The tagged form: the name runs to the last ") = ", the digest ends the line.
        {"MD5 (name) = " + abc, true, abc, "name", false},
        {"MD5 (*a) = b) = " + abc, true, abc, "*a) = b", false},
        {" \tMD5 ( x ) = 900150983CD24FB0D6963F7D28E17F72", true,
         "900150983CD24FB0D6963F7D28E17F72", " x ", false},
        {"\\MD5 (a\\nb\\\\) = " + abc, true, abc, "a\nb\\", false},
        {"MD5 (a\\nb) = " + abc, true, abc, "a\\nb", false}, // plain: taken as it is
        {"MD5 (x) = " + abc.substr(0, 31) + "g", true, abc.substr(0, 31) + "g", "x", false},
        // A carriage return after the digits ends a tagged line, as a two-byte line end
        // does; one in the name stays.
        {"MD5 (x) = " + abc + "\r", true, abc, "x", false},
        {"MD5 (x\r) = " + abc + "\r", true, abc, "x\r", false},
        {"\\MD5 (a\\nb) = " + abc + "\r", true, abc, "a\nb", false},
        {"MD5 (x) = " + abc + "\r\r", false, "", "", false},
        {"MD5 (x) = " + abc.substr(1) + "\r", false, "", "", false},
        {"MD5 (x) = \r" + abc, false, "", "", false},
        {"MD5 () = " + abc + "\r", false, "", "", false},
        {"MD5 () = " + abc, false, "", "", false},
        {"MD5 (x) = " + abc.substr(1), false, "", "", false},
        {"MD5 (x)  = " + abc, false, "", "", false},
        {"\\MD5 (a\\) = " + abc, false, "", "", false},
        {"MD5 (a" + std::string(1, '\0') + ") = " + abc, false, "", "", false},
        {"MD5(x) = " + abc, false, "", "", false},
    };
    for (const auto &c : cases) {
        // Exactly the line and its terminator, so a reach beyond shows under a memory checker.
        std::vector<char> buffer(c.line.begin(), c.line.end());
        buffer.push_back('\0');
        char *text = nullptr, *name = nullptr;
        bool binary = false;
        int got = parse_checksum_line(buffer.data(), c.line.size(), &text, &binary, &name);
        ASSERT_EQ(got, c.accepted ? 0 : 1) << harness::show(c.line);
        if (!c.accepted) continue;
        EXPECT_EQ(std::string(text), c.text) << harness::show(c.line);
        EXPECT_EQ(std::string(name), c.name)
            << harness::show(c.line) << " gave name " << harness::show(name);
        EXPECT_EQ(binary, c.binary) << harness::show(c.line);
    }
}

TEST(ParseLine, HexTest) {
    struct Case {
        const char *text;
        int hex;
    } cases[] = {
        {"", 1},     {"0123456789abcdefABCDEF", 1},
        {"g", 0},    {"12 ", 0},
        {"\xff", 0}, {"00x0", 0},
        {"-1", 0},   {"ffff", 1},
    };
    for (const auto &c : cases) EXPECT_EQ(is_hex_string(c.text), c.hex) << harness::show(c.text);
}

// A folder of files to check, and lists run against it.
class Check : public ::testing::Test {
  protected:
    harness::TempDir dir;

    void SetUp() override {
        dir.write("a", "abc");
        dir.write("b", "abc");
        dir.write("c", "x");
    }

    harness::Result check(const std::string &list, std::vector<std::string> options = {},
                          Stdout out = Stdout::capture) {
        dir.write("list", list);
        options.insert(options.begin(), "-c");
        options.push_back("list");
        return run_hashvet(options, "", out, dir.path());
    }
};

TEST_F(Check, ListWrittenByTheDigestModeVerifies) {
    const std::vector<std::string> names = {"plain",  "a\nb",    "a\\b",    "\\n\n\\",
                                            "  lead", "trail  ", "tab\tin", "*star"};
    for (const auto &n : names) dir.write(n, "content of " + n);
    auto text = run_hashvet(names, "", Stdout::capture, dir.path());
    auto binary = run_hashvet({"-b", "plain", "a\nb"}, "", Stdout::capture, dir.path());
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(binary.status, 0) << binary.err;
    std::string want;
    for (const auto &n : names) want += n + ": OK\n";
    want += "plain: OK\na\nb: OK\n";

    auto from_file = check(text.out + binary.out);
    EXPECT_EQ(from_file.out, want);
    EXPECT_EQ(from_file.err, "");
    EXPECT_EQ(from_file.status, 0);

    auto from_stdin = run_hashvet({"--check"}, text.out + binary.out, Stdout::capture, dir.path());
    EXPECT_EQ(from_stdin.out, want);
    EXPECT_EQ(from_stdin.status, 0);
}

TEST_F(Check, ReaderRules) {
    const std::string improper = ": improperly formatted MD5 checksum line\n";
    struct Case {
        const char *what;
        std::string list;
        std::string out, err;
        int status;
    } cases[] = {
        {"upper case", "900150983CD24FB0D6963F7D28E17F72  a\n", "a: OK\n", "", 0},
        {"mixed case", "900150983cD24fB0D6963F7d28E17F72 *a\n", "a: OK\n", "", 0},
        {"tab after the digest", abc + "\t a\n" + abc + "\t*b\n", "a: OK\nb: OK\n", "", 0},
        {"leading blanks", " \t  " + abc + "  a\n\t\\" + abc + "  b\n", "a: OK\nb: OK\n", "", 0},
        {"comments count as lines", "#one\n#" + abc + "  a\n" + abc + "  b\nbad\n", "b: OK\n",
         "hashvet: list: 4" + improper, 0},
        {"blank then # is no comment", " #" + abc + "  a\n" + abc + "  b\n", "b: OK\n",
         "hashvet: list: 1" + improper, 0},
        {"last line without newline", abc + "  a\n" + x_digest + "  c", "a: OK\nc: OK\n", "", 0},
        {"name with carriage return", abc + "  a\r\n", "a\r: FAILED open or read\n",
         "hashvet: a\r: No such file or directory\n"
         "hashvet: WARNING: 1 of 1 listed file could not be read\n\n",
         1},
        // A zero byte makes the line malformed: the name or the digest before it is not taken.
        {"zero byte in the digest text",
         abc.substr(0, 10) + std::string(1, '\0') + abc.substr(11) + "  a\n" + abc + "  a\n",
         "a: OK\n", "hashvet: list: 1" + improper, 0},
        {"zero byte in the name", abc + "  a" + std::string(1, '\0') + "../x\n", "",
         "hashvet: list: 1" + improper +
             "hashvet: list: no properly formatted MD5 checksum lines found\n",
         1},
        {"leading blanks of any length", std::string(10000, ' ') + abc + "  a\n", "a: OK\n", "", 0},
    };
    for (const auto &c : cases) {
        auto r = check(c.list, {"-w"});
        EXPECT_EQ(r.out, c.out) << c.what << ": got " << harness::show(r.out);
        EXPECT_EQ(r.err, c.err) << c.what << ": got " << harness::show(r.err);
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

TEST_F(Check, MalformedLinesAreWarnedAboutWithMinusW) {
    const std::string list = "\n"                                // 1: empty
                             + abc + " *\n"                      // 2: 34 bytes
                             + "\\" + abc + "  \n"               // 3: escaped, 35 bytes
                             + "\\" + abc + "  a\\tb\n"          // 4: unknown escape
                             + "\\" + abc + "  a\\\n"            // 5: a lone backslash ends it
                             + abc + " \ta\n"                    // 6: a tab as the mark
                             + abc + "-*a\n"                     // 7: no separator
                             + "z" + abc.substr(1) + "  a\n"     // 8: not a digit
                             + "\\" + abc + "  a" + '\0' + "b\n" // 9: zero byte, escaped
                             + abc.substr(0, 31) + "  a\n"       // 10: 31 digits
                             + abc + "  a" + '\0' + "b\n"        // 11: zero byte, plain
                             + abc + "  a\n";                    // 12: fine
    std::string warnings;
    for (int line : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})
        warnings += "hashvet: LABEL: " + std::to_string(line) +
                    ": improperly formatted MD5 checksum line\n";
    auto labelled = [&](const std::string &label) {
        std::string s = warnings;
        for (size_t at; (at = s.find("LABEL")) != std::string::npos;) s.replace(at, 5, label);
        return s;
    };
    struct Case {
        std::vector<std::string> options;
        bool from_stdin;
        std::string out, err;
    } cases[] = {
        {{}, false, "a: OK\n", ""},
        {{"-w"}, false, "a: OK\n", labelled("list")},
        {{"--warn"}, true, "a: OK\n", labelled("standard input")},
        {{"--status", "-w"}, false, "a: OK\n", labelled("list")},
        {{"-w", "--status"}, false, "", ""},
    };
    dir.write("list", list);
    for (const auto &c : cases) {
        auto args = c.options;
        args.insert(args.begin(), "-c");
        if (!c.from_stdin) args.push_back("list");
        auto r = run_hashvet(args, c.from_stdin ? list : "", Stdout::capture, dir.path());
        EXPECT_EQ(r.out, c.out) << shown_args(args);
        EXPECT_EQ(r.err, c.err) << shown_args(args) << "got " << harness::show(r.err);
        EXPECT_EQ(r.status, 0) << shown_args(args);
    }
}

TEST_F(Check, SummaryCountsAndWords) {
    const std::string missing = "hashvet: missing: No such file or directory\n";
    const std::string ok_a = abc + "  a\n", ok_b = abc + "  b\n", bad_c = abc + "  c\n",
                      gone = abc + "  missing\n";
    struct Case {
        const char *what;
        std::string list;
        std::string out, err;
        int status;
        std::string quiet_err; // standard error under --status (standard output is empty)
    } cases[] = {
        {"all matched", ok_a + ok_b, "a: OK\nb: OK\n", "", 0, ""},
        {"one of two unreadable", ok_a + gone, "a: OK\nmissing: FAILED open or read\n",
         missing + "hashvet: WARNING: 1 of 2 listed files could not be read\n\n", 1, missing},
        {"the only one unreadable", gone, "missing: FAILED open or read\n",
         missing + "hashvet: WARNING: 1 of 1 listed file could not be read\n\n", 1, missing},
        {"one of three mismatched", ok_a + ok_b + bad_c, "a: OK\nb: OK\nc: FAILED\n",
         "hashvet: WARNING: 1 of 3 computed checksums did NOT match\n", 1, ""},
        {"the only one mismatched", bad_c, "c: FAILED\n",
         "hashvet: WARNING: 1 of 1 computed checksum did NOT match\n", 1, ""},
        {"one unreadable, one mismatched", gone + bad_c,
         "missing: FAILED open or read\nc: FAILED\n",
         missing + "hashvet: WARNING: 1 of 2 listed files could not be read\n\n"
                   "hashvet: WARNING: 1 of 1 computed checksum did NOT match\n",
         1, missing},
        {"two unreadable, two mismatched", gone + bad_c + ok_a + gone + bad_c,
         "missing: FAILED open or read\nc: FAILED\na: OK\nmissing: FAILED open or read\n"
         "c: FAILED\n",
         missing + missing +
             "hashvet: WARNING: 2 of 5 listed files could not be read\n\n"
             "hashvet: WARNING: 2 of 3 computed checksums did NOT match\n",
         1, missing + missing},
        {"only comments and junk", "#" + ok_a + "junk\n", "",
         "hashvet: list: no properly formatted MD5 checksum lines found\n", 1,
         "hashvet: list: no properly formatted MD5 checksum lines found\n"},
        {"empty list", "", "", "hashvet: list: no properly formatted MD5 checksum lines found\n", 1,
         "hashvet: list: no properly formatted MD5 checksum lines found\n"},
    };
    for (const auto &c : cases) {
        auto r = check(c.list);
        EXPECT_EQ(r.out, c.out) << c.what << ": got " << harness::show(r.out);
        EXPECT_EQ(r.err, c.err) << c.what << ": got " << harness::show(r.err);
        EXPECT_EQ(r.status, c.status) << c.what;

        auto quiet = check(c.list, {"--status"});
        EXPECT_EQ(quiet.out, "") << c.what << " under --status";
        EXPECT_EQ(quiet.err, c.quiet_err)
            << c.what << " under --status: got " << harness::show(quiet.err);
        EXPECT_EQ(quiet.status, c.status) << c.what << " under --status";
    }
}

TEST_F(Check, ResultsComeInOrderWithTheDiagnostics) {
    dir.write("list", abc + "  a\n" + abc + "  missing\n" + abc + "  b\n");
    harness::Run request;
    request.program = harness::bin("hashvet");
    request.argv0 = "hashvet";
    request.args = {"-c", "list"};
    request.cwd = dir.path();
    request.child_setup = [] { dup2(2, 1); }; // both streams into one pipe, in writing order
    auto r = harness::run(request);
    EXPECT_EQ(r.err, "a: OK\n"
                     "hashvet: missing: No such file or directory\n"
                     "missing: FAILED open or read\n"
                     "b: OK\n"
                     "hashvet: WARNING: 1 of 3 listed files could not be read\n\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Check, StandardInputAsAListedName) {
    // Read from a list file, "-" digests standard input.
    dir.write("list", abc + "  -\n" + abc + "  a\n");
    auto r = run_hashvet({"-c", "list"}, "abc", Stdout::capture, dir.path());
    EXPECT_EQ(r.out, "-: OK\na: OK\n");
    EXPECT_EQ(r.status, 0);

    // Read from the list itself, "-" takes the rest of the list, and checking ends there.
    const std::string rest = abc + "  a\n" + abc + "  missing\n";
    r = run_hashvet({"-c", "-"}, digest_of(rest) + "  -\n" + rest, Stdout::capture, dir.path());
    EXPECT_EQ(r.out, "-: OK\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Check, LongLinesAreReadWhole) {
    // Too long a name to open, but it reaches the open whole, and the next line is line 3.
    const std::string name(10000, 'n');
    auto r = check(abc + "  " + name + "\n" + abc + "  a\nbad\n", {"-w"});
    EXPECT_EQ(r.out, name + ": FAILED open or read\na: OK\n");
    EXPECT_EQ(r.err, "hashvet: " + name +
                         ": File name too long\n"
                         "hashvet: list: 3: improperly formatted MD5 checksum line\n"
                         "hashvet: WARNING: 1 of 2 listed files could not be read\n\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Check, ListsThatCannotBeRead) {
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-c", "nolist"}, "hashvet: nolist: No such file or directory\n"},
        {{"-c", "folder"}, "hashvet: folder: read error\n"},
        {{"-c", "--status", "folder"}, "hashvet: folder: read error\n"},
    };
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args, "", Stdout::capture, dir.path());
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.err, c.err) << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }

    harness::Run request;
    request.program = harness::bin("hashvet");
    request.argv0 = "hashvet";
    request.args = {"-c"};
    request.stdin_path = dir / "folder";
    auto r = harness::run(request);
    EXPECT_EQ(r.err, "hashvet: standard input: read error\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Check, JunkNeverCrashes) {
    std::mt19937 random(20260101);
    for (int round = 0; round < 20; ++round) {
        std::string junk(20000, '\0');
        for (auto &byte : junk) {
            unsigned v = random() % 300;
            // Now and then a newline, a blank, a backslash or a digit, so lines come in all
            // lengths and some get past the first rules.
            byte = v < 256 ? char(v) : "\n \\\t*0a"[v % 7];
        }
        auto r = check(junk, {"-w"});
        EXPECT_EQ(r.signal, 0) << "round " << round;
        EXPECT_EQ(r.status, 1) << "round " << round;
        EXPECT_TRUE(r.err.ends_with("hashvet: list: no properly formatted MD5 checksum lines "
                                    "found\n"))
            << "round " << round;
    }
}

TEST_F(Check, LineTooLongForMemoryEndsTheRun) {
    // A line that cannot fit in memory must not pass for the end of the list. The file is
    // sparse: a gigabyte of zero bytes without a newline costs no disk.
    std::string list = dir / "list";
    dir.write("list", abc + "  a\n");
    int fd = open(list.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 30), 0);
    close(fd);
    harness::Run request;
    request.program = harness::bin("hashvet");
    request.argv0 = "hashvet";
    request.args = {"-c", "list"};
    request.cwd = dir.path();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer reserves far more address space than any limit would leave; its own
    // allocation cap makes the growing line buffer fail the same way.
#ifdef __SANITIZE_ADDRESS__
    const char *options = "ASAN_OPTIONS";
#else
    const char *options = "TSAN_OPTIONS";
#endif
    const char *sanitizer = getenv(options);
    request.env.push_back(std::string(options) + "=" + (sanitizer ? sanitizer : "") +
                          ":allocator_may_return_null=1:max_allocation_size_mb=64");
#else
    request.child_setup = [] {
        rlimit limit{64 << 20, 64 << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    };
#endif
    auto r = harness::run(request);
    EXPECT_EQ(r.out, "a: OK\n");
    EXPECT_EQ(harness::without_allocation_notes(r.err), "hashvet: Memory exhausted\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Check, LostResultLinesAreReported) {
    // Every result line is flushed on its own, so nothing is pending when standard output is
    // closed: the first failed flush tells why the lines were lost. With --status nothing is
    // written, so a full device or a closed descriptor loses nothing, and the status is the
    // answer of the check alone.
    struct Case {
        std::vector<std::string> options;
        Stdout out;
        std::string list;
        std::string err;
        int status;
    } cases[] = {
        {{},
         Stdout::dev_full,
         abc + "  a\n" + abc + "  b\n",
         "hashvet: write error: No space left on device\n",
         1},
        {{},
         Stdout::closed,
         abc + "  a\n" + abc + "  b\n",
         "hashvet: write error: Bad file descriptor\n",
         1},
        {{"--status"}, Stdout::dev_full, abc + "  a\n" + abc + "  b\n", "", 0},
        {{"--status"}, Stdout::closed, abc + "  a\n" + abc + "  b\n", "", 0},
        {{"--status"}, Stdout::closed, abc + "  a\n" + abc + "  c\n", "", 1},
        {{"-z"},
         Stdout::dev_full,
         abc + "  a" + '\0',
         "hashvet: write error: No space left on device\n",
         1},
        // No OK line, and a missing file passed over: nothing written, nothing lost.
        {{"--quiet", "--ignore-missing"},
         Stdout::closed,
         abc + "  a\n" + abc + "  missing\n",
         "",
         0},
    };
    for (const auto &c : cases) {
        auto r = check(c.list, c.options, c.out);
        std::string what = shown_args(c.options) + " with stdout mode " +
                           std::to_string(int(c.out)) + " and list " + harness::show(c.list);
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.status, c.status) << what;
    }
}

} // namespace
