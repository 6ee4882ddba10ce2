// hashvet's command line and digest mode through the harness: the digest and string lines,
// failed operands, the usage checks in their order, help and version, and output that
// cannot be written.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness/run.h"
#include "rfc_vectors.h"
#include "run_hashvet.h"

namespace {

using harness::Stdout;

// The published MD5 values of no bytes at all and of "abc". Most tests feed "abc" as their input,
// so a differing line points at its layout rather than at the digest.
const std::string empty_digest = "d41d8cd98f00b204e9800998ecf8427e";
const std::string abc_digest = "900150983cd24fb0d6963f7d28e17f72";
// Ends the error output of every usage failure run as "hashvet". The name in it is the one the
// program was invoked by, so HelpNamesTheProgramAsInvoked spells out its own version.
const std::string try_help = "Try `hashvet --help' for more information.\n";

// Each vector goes through three routes that must agree on the digest and differ only in the name
// shown: the text in quotes, the file's name, or "-" for standard input.
TEST(Digest, RfcVectorsByStringFileAndStandardInput) {
    harness::TempDir dir;
    for (const auto &v : rfc_vectors) {
        // One file name serves all vectors, so its content has to be replaced before the routes of
        // each round run.
        dir.write("v", v.input);
        struct Route {
            std::vector<std::string> args;
            std::string in;
            std::string line;
        } routes[] = {
            {{"--string", v.input}, "", std::string(v.digest) + "  \"" + v.input + "\"\n"},
            {{"v"}, "", std::string(v.digest) + "  v\n"},
            {{}, v.input, std::string(v.digest) + "  -\n"},
        };
        // The run takes place in the temporary directory, which lets the operand be the bare "v"
        // and keeps the expected line free of a path that changes from run to run.
        for (const auto &route : routes) {
            auto r = run_hashvet(route.args, route.in, Stdout::capture, dir.path());
            EXPECT_EQ(r.out, route.line)
                << shown_args(route.args) << "for " << harness::show(v.input);
            EXPECT_EQ(r.err, "") << shown_args(route.args);
            EXPECT_EQ(r.status, 0) << shown_args(route.args);
        }
    }
}

// Of several type options the last one wins, also inside a cluster: "-bt" sets binary and then
// text, so the line ends up with a space before the name and not a "*".
TEST(Digest, MarkFollowsTheLaterTypeOption) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, abc_digest + "  -\n"},
        {{"-b"}, abc_digest + " *-\n"},
        {{"--binary", "-"}, abc_digest + " *-\n"},
        {{"-t"}, abc_digest + "  -\n"},
        {{"-b", "-t"}, abc_digest + "  -\n"},
        {{"-t", "-b"}, abc_digest + " *-\n"},
        {{"-bt"}, abc_digest + "  -\n"},
        {{"--text", "--binary"}, abc_digest + " *-\n"},
    };
    // Every case digests "abc" from standard input, with or without an explicit "-", so the one
    // character before the name is all that varies.
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args, "abc");
        EXPECT_EQ(r.out, c.out) << shown_args(c.args);
        EXPECT_EQ(r.status, 0) << shown_args(c.args);
    }
}

// A newline or a backslash in a name makes the line start with a backslash and turns the two into
// \n and \\. Blanks, tabs, quotes and "*" alone trigger nothing. For example, the name a,
// backslash, n, newline, b is printed as a\\n\nb: doubling the backslash is what keeps a literal
// backslash-n apart from an escaped newline.
TEST(Digest, NamesAreEscapedOnlyWhenNeeded) {
    harness::TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {"plain", {}, abc_digest + "  plain\n"},
        {"a\nb", {}, "\\" + abc_digest + "  a\\nb\n"},
        {"a\\b", {}, "\\" + abc_digest + "  a\\\\b\n"},
        {"a\\n\nb", {"-b"}, "\\" + abc_digest + " *a\\\\n\\nb\n"},
        {"\n", {}, "\\" + abc_digest + "  \\n\n"},
        {"  lead", {}, abc_digest + "  " + "  lead\n"},
        {"trail \t", {"-b"}, abc_digest + " *trail \t\n"},
        {"\"quoted\" *", {}, abc_digest + "  \"quoted\" *\n"},
    };
    for (const auto &c : cases) {
        dir.write(c.name, "abc");
        // The options are copied because the name is appended to them, which leaves the table
        // itself const.
        auto args = c.options;
        args.push_back(c.name);
        auto r = run_hashvet(args, "", Stdout::capture, dir.path());
        // Names and lines here hold newlines and trailing blanks, so the failure message passes
        // them through show to make them readable.
        EXPECT_EQ(r.out, c.line) << "name " << harness::show(c.name) << ": got "
                                 << harness::show(r.out) << ", wanted " << harness::show(c.line);
        EXPECT_EQ(r.status, 0) << harness::show(c.name);
    }
}

// Texts given with --string are printed between quotes in the order given, one line each,
// duplicates included. An attached empty argument still counts as a text, and -b leaves the two
// spaces before the quote unchanged.
TEST(Digest, StringLinesAreNotEscaped) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--string="}, empty_digest + "  \"\"\n"},
        {{"--string", "abc", "--string=abc", "-b"},
         abc_digest + "  \"abc\"\n" + abc_digest + "  \"abc\"\n"},
        {{"--string=message digest", "--string", "a"},
         "f96b697d7cb7938d525a2f31aaf161d0  \"message digest\"\n"
         "0cc175b9c0f1b6a831c399e269772661  \"a\"\n"},
    };
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args);
        EXPECT_EQ(r.out, c.out) << shown_args(c.args) << "got " << harness::show(r.out);
        EXPECT_EQ(r.status, 0) << shown_args(c.args);
    }
    // A text that a digest line would escape is printed as it is, under the digest of its bytes.
    const std::string text = "a\nb\\c\"d";
    // The expected digest is taken from the program's own standard input route, so this part
    // checks that both routes agree on the bytes and needs no further literal.
    auto from_stdin = run_hashvet({}, text);
    // 32 hex digits plus two spaces, "-" and a newline make 36 characters. A line of another size,
    // such as one with a leading backslash, stops the test here, because the next comparison
    // borrows its first 32 characters as the digest.
    ASSERT_EQ(from_stdin.out.size(), 32 + 4u) << harness::show(from_stdin.out);
    auto r = run_hashvet({"--string", text});
    EXPECT_EQ(r.out, from_stdin.out.substr(0, 32) + "  \"" + text + "\"\n") << harness::show(r.out);
}

// --tag and -z, alone and together, for files (several in one run, so that threads read them
// ahead) and --string texts; every case prints the same bytes under each HASHVET_JOBS setting.
TEST(Digest, TaggedAndZeroEndedLines) {
    harness::TempDir dir;
    // None of these three bytes forms valid UTF-8: 0xff and 0xfe never occur in it, and 0xc3 opens
    // a sequence that nothing completes. The name must come out byte for byte.
    const std::string bad_utf8 = "bad\xff\xfe\xc3";
    // The last name contains ") = ", the same characters that close the name in a tagged line. It
    // is expected unescaped, since only newlines and backslashes call for escaping.
    for (const std::string name : {"plain", "new\nline", "back\\slash", "x) = y"})
        dir.write(name, "abc");
    dir.write(bad_utf8, "abc");
    // A tagged line is tag + name + is, without its ending: "plain" gives "MD5 (plain) = " and the
    // digest of "abc". As that digest is built in, a case with other content has to spell out its
    // own ending.
    const std::string tag = "MD5 (", is = ") = " + abc_digest;
    // Built by count because a "\0" literal would be taken as a C string and yield an empty
    // std::string.
    const std::string z(1, '\0');
    // Two rules combine in these cases. With newline endings, a tagged file name is escaped like a
    // plain one, and the warning backslash stands before "MD5". With zero endings, names appear
    // raw and without that backslash, tagged or not. Texts from --string stay raw in either form.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--tag", "plain", "new\nline", "back\\slash", "x) = y", bad_utf8},
         tag + "plain" + is + "\n\\" + tag + "new\\nline" + is + "\n\\" + tag + "back\\\\slash" +
             is + "\n" + tag + "x) = y" + is + "\n" + tag + bad_utf8 + is + "\n"},
        // The format has no mark: -b changes nothing, and -t before it is overruled.
        {{"--tag", "-b", "plain"}, tag + "plain" + is + "\n"},
        {{"-t", "--tag", "-b", "plain"}, tag + "plain" + is + "\n"},
        {{"-z", "plain", "new\nline", "back\\slash", bad_utf8},
         abc_digest + "  plain" + z + abc_digest + "  new\nline" + z + abc_digest +
             "  back\\slash" + z + abc_digest + "  " + bad_utf8 + z},
        {{"--zero", "-b", "new\nline", "plain"},
         abc_digest + " *new\nline" + z + abc_digest + " *plain" + z},
        {{"--tag", "-z", "new\nline", "back\\slash"},
         tag + "new\nline" + is + z + tag + "back\\slash" + is + z},
        {{"-z"}, abc_digest + "  -" + z},
        {{"--tag"}, tag + "-" + is + "\n"},
        {{"--tag", "--string=abc", "--string", "a\nb\\"},
         tag + "\"abc\"" + is + "\n" + tag + "\"a\nb\\\"" +
             ") = c462b89af91cf46925a2287bbc33ff84\n"},
        {{"-z", "--string=abc", "--string="},
         abc_digest + "  \"abc\"" + z + empty_digest + "  \"\"" + z},
        {{"-z", "--tag", "--string=abc"}, tag + "\"abc\"" + is + z},
    };
    // The expected bytes do not depend on the jobs setting, so lines must appear in operand order
    // however the files are read. Each run also gets "abc" on standard input, which matters only
    // to the cases without a file or text.
    for (const auto &jobs : promised_jobs) {
        for (const auto &c : cases) {
            auto r = run_hashvet_with(jobs, c.args, dir.path(), "abc");
            EXPECT_EQ(r.out, c.out) << jobs_label(jobs) << shown_args(c.args) << "got "
                                    << harness::show(r.out) << ", wanted " << harness::show(c.out);
            EXPECT_EQ(r.err, "") << jobs_label(jobs) << shown_args(c.args);
            EXPECT_EQ(r.status, 0) << jobs_label(jobs) << shown_args(c.args);
        }
    }
}

// An operand that fails costs only its own line: the later ones are still digested, a name given
// twice is digested twice, and the status is 1 even though other files succeeded.
TEST(Digest, FailedOperandsAreReportedAndTheRunGoesOn) {
    harness::TempDir dir;
    dir.write("good", "abc");
    // Asserted, because without the directory "sub" would be reported as missing and the "Is a
    // directory" message would go untested.
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    auto r = run_hashvet({"missing", "good", "sub", "good"}, "", Stdout::capture, dir.path());
    EXPECT_EQ(r.out, abc_digest + "  good\n" + abc_digest + "  good\n");
    // The messages follow operand order. The two streams are compared separately, so how they
    // interleave is not checked.
    EXPECT_EQ(r.err, "hashvet: missing: No such file or directory\n"
                     "hashvet: sub: Is a directory\n");
    EXPECT_EQ(r.status, 1);
}

// The first "-" reads to the end of the input, so the second finds nothing left and gets the
// digest of no bytes. That is not an error, and the status stays 0.
TEST(Digest, StandardInputTwiceReadsWhatIsLeft) {
    auto r = run_hashvet({"-", "-"}, "abc");
    EXPECT_EQ(r.out, abc_digest + "  -\n" + empty_digest + "  -\n");
    EXPECT_EQ(r.status, 0);
}

// Exactly one complaint is printed even when several rules are broken, so the order of the checks
// is visible behaviour. Moving one check past another changes the message users see for the same
// command.
TEST(Usage, ChecksAfterParsingInTheirOrder) {
    const std::string binary_text =
        "hashvet: the --binary and --text options are meaningless when verifying checksums\n";
    const std::string exclusive =
        "hashvet: the --string and --check options are mutually exclusive\n";
    // These messages name the long form of the option even when the short one was typed, as the
    // "-w" cases show.
    auto check_only = [](const std::string &option) {
        return "hashvet: the " + option + " option is meaningful only when verifying checksums\n";
    };
    const std::string status = check_only("--status"), warn = check_only("--warn"),
                      quiet = check_only("--quiet"),
                      ignore_missing = check_only("--ignore-missing"),
                      strict = check_only("--strict");
    const std::string tag_check =
        "hashvet: the --tag option is meaningless when verifying checksums\n";
    const std::string tag_text = "hashvet: the --tag and --text options are mutually exclusive\n";
    // Cases that break two rules fix the precedence. With --check, the --binary/--text complaint
    // comes before the --tag one, and that before the --string one: "-c --tag -t" reports
    // binary_text, "--string=x --tag -c" reports tag_check. Without --check, --status is reported
    // ahead of --warn and --quiet, and --ignore-missing ahead of --strict, whatever order they
    // were typed in.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-c", "-b"}, binary_text},
        {{"-t", "--check"}, binary_text},
        {{"-c", "-b", "--string=x", "--status"}, binary_text},
        {{"--string=x", "-c"}, exclusive},
        {{"--string=x", "-c", "-w"}, exclusive},
        {{"--status"}, status},
        {{"-w", "--status"}, status},
        {{"--status", "--string=x"}, status},
        {{"-w"}, warn},
        {{"--status", "-w", "file"}, warn},
        {{"--tag", "-c"}, tag_check},
        {{"-c", "--tag", "-t"}, binary_text},
        {{"--string=x", "--tag", "-c"}, tag_check},
        {{"--quiet"}, quiet},
        {{"-z", "--quiet", "file"}, quiet},
        {{"--quiet", "--status"}, status},
        {{"--ignore-missing", "--string=x"}, ignore_missing},
        {{"--strict", "--ignore-missing"}, ignore_missing},
        {{"--strict", "-"}, strict},
        {{"--tag", "--strict"}, strict},
        {{"--tag", "-t"}, tag_text},
        {{"-t", "--tag", "file"}, tag_text},
        {{"-b", "--tag", "-t", "--string=x"}, tag_text},
        {{"--string", "x", "file"}, "hashvet: no files may be specified when using --string\n"},
        {{"-c", "a", "b"}, "hashvet: only one argument may be specified when using --check\n"},
        {{"a", "-c", "-"}, "hashvet: only one argument may be specified when using --check\n"},
    };
    // Standard output must stay empty, also for the cases with a --string text, so the checks have
    // to finish before the first digest line is written.
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args);
        EXPECT_EQ(r.err, c.err + try_help) << shown_args(c.args);
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

// Long options may be shortened as long as one option fits. "--st" could be --string, --status or
// --strict, and "--t" could be --text or --tag, so both are refused. Adding an option can make a
// beginning ambiguous that was accepted before.
TEST(Usage, OptionsTheParserRejects) {
    // The parser's own diagnostic comes first, in the C library's words.
    struct Case {
        // Only a fragment of the diagnostic is compared, which leaves the C library free to add to
        // it, for instance by listing the candidates.
        std::vector<std::string> args;
        std::string mentions;
    } cases[] = {
        {{"--st"}, "'--st' is ambiguous"},
        {{"--st=x", "--string=y"}, "'--st=x' is ambiguous"},
        // Beginnings that the check's options share with --string and --text.
        {{"--str=x"}, "'--str=x' is ambiguous"},
        {{"--t", "file"}, "'--t' is ambiguous"},
        {{"-q"}, "invalid option -- 'q'"},
        {{"--string"}, "'--string' requires an argument"},
        {{"--bogus", "--version"}, "unrecognized option '--bogus'"},
        {{"--binary=yes"}, "'--binary' doesn't allow an argument"},
    };
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(r.err.rfind("hashvet: ", 0), 0u) << shown_args(c.args) << harness::show(r.err);
        EXPECT_NE(r.err.find(c.mentions), std::string::npos)
            << shown_args(c.args) << "got " << harness::show(r.err) << ", wanted " << c.mentions;
        // The leading newline requires the hint to start a line of its own, after a complete
        // diagnostic.
        EXPECT_TRUE(r.err.ends_with("\n" + try_help)) << shown_args(c.args) << harness::show(r.err);
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

// Compared as a whole, so wording, column alignment and spelling all count: a new or changed
// option needs the same edit here. The name in the first two lines is the invoked one.
const std::string help_text =
    "Usage: hashvet [OPTION] [FILE]...\n"
    "  or:  hashvet [OPTION] --check [FILE]\n"
    "Print or check MD5 checksums.\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "      --audit=LIST        walk each FILE as -r does and compare its files with\n"
    "                            LIST: OK, FAILED, NEW, MISSING or MOVED\n"
    "      --update            with --audit, append the lines of the NEW files to\n"
    "                            LIST\n"
    "  -b, --binary            read files in binary mode (default on DOS/Windows)\n"
    "  -c, --check             check MD5 sums against given list\n"
    "      --files0-from=F     read NUL-separated file names from F (- for stdin)\n"
    "  -r, --recursive         digest every regular file below each directory FILE\n"
    "      --shard=K/N         take only the files whose name falls in share K of N\n"
    "                            (1 <= K <= N): N runs cover every file once\n"
    "  -t, --text              read files in text mode (default)\n"
    "      --progress          show progress on standard error if it is a terminal\n"
    "      --tag               write BSD-style lines: MD5 (NAME) = DIGEST\n"
    "  -z, --zero              end lines with a zero byte, not a newline, and leave\n"
    "                            names unescaped; with --check, read the list so too\n"
    "\n"
    "The following three options are useful only with --recursive or --audit:\n"
    "      --exclude=PATTERN   leave out files and folders whose name (or, when\n"
    "                            PATTERN holds a /, whose path below FILE) matches\n"
    "  -L, --follow            follow symbolic links below FILE too\n"
    "  -x, --one-file-system   enter no folder on another file system than FILE's\n"
    "\n"
    "The following five options are useful only when verifying checksums:\n"
    "      --ignore-missing    pass over listed files that do not exist\n"
    "      --quiet             print no OK line for a file that matched\n"
    "      --status            don't output anything, status code shows success\n"
    "      --strict            fail when any line is improperly formatted\n"
    "  -w, --warn              warn about improperly formated MD5 checksum lines\n"
    "\n"
    "      --help              display this help and exit\n"
    "      --version           output version information and exit\n"
    "\n"
    "The sums are computed as described in RFC 1321.  When checking, the input\n"
    "should be a former output of this program.  The default mode is to print\n"
    "a line with checksum, a character indicating type (`*' for binary, ` ' for\n"
    "text), and name for each FILE.\n"
    "\n"
    "Report bugs to <marl-bugs@example.org>.\n";

// Also compared byte for byte, so a version change in the program must be repeated here.
const std::string banner = "hashvet (Marl quillkit) 2.0\n"
                           "Written by Ada Marlowe.\n"
                           "\n"
                           "Copyright (C) 2026 The Marl developers.\n"
                           "This program is free software: you may copy, change and share it.\n"
                           "It comes with no warranty, to the extent the law allows.\n";

// Both options act while the arguments are still being parsed. Whatever follows is never looked
// at, so "--he --bogus" prints the help, and the checks made after parsing never run, so "-c -b
// --help" succeeds. When both are given, the first one wins.
TEST(Usage, HelpAndVersionActAtOnce) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--help"}, help_text},
        {{"--he", "--bogus", "extra"}, help_text},
        {{"-c", "-b", "--help"}, help_text},
        {{"--version"}, banner},
        {{"--v"}, banner},
        {{"--version", "--bogus"}, banner},
        {{"--status", "--version", "--help"}, banner},
    };
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args);
        EXPECT_EQ(r.out, c.out) << shown_args(c.args);
        EXPECT_EQ(r.err, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 0) << shown_args(c.args);
    }
}

// The invocation name differs from the path of the binary, which shows that messages use argv[0]
// as given, directory part included.
TEST(Usage, HelpNamesTheProgramAsInvoked) {
    harness::Run request;
    request.program = harness::bin("hashvet");
    request.argv0 = "./tools/hv";
    request.args = {"--help"};
    auto r = harness::run(request);
    EXPECT_TRUE(r.out.starts_with("Usage: ./tools/hv [OPTION] [FILE]...\n"
                                  "  or:  ./tools/hv [OPTION] --check [FILE]\n"))
        << harness::show(r.out);
    // The same request is reused with new arguments, so the changed name still applies. Here it
    // must appear both in the complaint and in the hint below it.
    request.args = {"-w"};
    r = harness::run(request);
    EXPECT_EQ(r.err, "./tools/hv: the --warn option is meaningful only when verifying "
                     "checksums\nTry `./tools/hv --help' for more information.\n");
}

// Output is buffered, so a failed write may show only when the stream is flushed or closed at the
// end. A run whose lines were lost there must not exit with 0.
TEST(Output, LostOutputIsReported) {
    harness::TempDir dir;
    dir.write("f", "abc");
    // Standard output to /dev/full is buffered in 4096-byte blocks; a 4097-byte line spills
    // only its newline past the full buffer, whose failed flush leaves nothing pending, so
    // the close succeeds and only the error indicator tells that the line was lost.
    std::string long_name = "." + std::string(4060, '/') + "f";
    // The reason in the message comes from the failing call: /dev/full refuses writes for lack of
    // space, and a closed standard output has no valid descriptor.
    const std::string nospace = "hashvet: write error: No space left on device\n";
    const std::string badfd = "hashvet: write error: Bad file descriptor\n";
    // The long name is 1 + 4060 + 1 = 4062 characters, and repeated slashes still lead to "f". Its
    // line takes 32 + 2 + 4062 + 1 = 4097 bytes, one more than a block, and the message then has
    // no reason to give. With "f" after it, output is pending again at the close, which fails with
    // a reason. A lost --help is expected to pass silently with status 0, unlike a lost --version.
    struct Case {
        std::vector<std::string> args;
        Stdout out;
        std::string err;
        int status;
    } cases[] = {
        {{"f"}, Stdout::dev_full, nospace, 1},
        {{"f"}, Stdout::closed, badfd, 1},
        {{"--string=abc"}, Stdout::dev_full, nospace, 1},
        {{"--tag", "f"}, Stdout::dev_full, nospace, 1},
        {{"-z", "f"}, Stdout::closed, badfd, 1},
        {{"-z", "--tag", "--string=abc"}, Stdout::dev_full, nospace, 1},
        {{"--version"}, Stdout::dev_full, nospace, 1},
        {{"--version"}, Stdout::closed, badfd, 1},
        {{"--help"}, Stdout::dev_full, "", 0},
        {{"--help"}, Stdout::closed, "", 0},
        {{long_name}, Stdout::dev_full, "hashvet: write error\n", 1},
        {{long_name, "f"}, Stdout::dev_full, nospace, 1},
        // Nothing written, nothing lost.
        {{"missing"}, Stdout::dev_full, "hashvet: missing: No such file or directory\n", 1},
    };
    for (const auto &c : cases) {
        auto r = run_hashvet(c.args, "", c.out, dir.path());
        // The arguments are cut to 60 characters so that the long name does not flood the message,
        // and the mode is cast because a scoped enum cannot be streamed.
        EXPECT_EQ(r.err, c.err) << shown_args(c.args).substr(0, 60) << "to stdout mode "
                                << int(c.out);
        EXPECT_EQ(r.status, c.status)
            << shown_args(c.args).substr(0, 60) << "to stdout mode " << int(c.out);
    }
}

// When standard input is needed but closed, two messages appear: one for the failed read of "-"
// and one for the failed close at exit. With only a file to read, standard input is not used, and
// its state must not affect the result.
TEST(Output, StandardInputIsClosedWhenItWasRead) {
    harness::TempDir dir;
    dir.write("f", "abc");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{},
         "",
         "hashvet: -: Bad file descriptor\nhashvet: standard input: Bad file descriptor\n",
         1},
        {{"f"}, abc_digest + "  f\n", "", 0},
    };
    for (const auto &c : cases) {
        harness::Run request;
        request.program = harness::bin("hashvet");
        request.argv0 = "hashvet";
        request.args = c.args;
        request.cwd = dir.path();
        // Closing descriptor 0 differs from passing empty input, which would simply be digested as
        // no bytes.
        request.child_setup = [] { close(0); };
        auto r = harness::run(request);
        EXPECT_EQ(r.out, c.out) << shown_args(c.args);
        EXPECT_EQ(r.err, c.err) << shown_args(c.args);
        EXPECT_EQ(r.status, c.status) << shown_args(c.args);
    }
}

} // namespace
