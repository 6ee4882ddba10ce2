// The host pfrule: plug-in loading and its refusals, how option words reach the plug-ins
// (merged tables, the last loaded owner, "!", optind), --record, -h, the default plug-in
// folder and lost output. Probe plug-ins report each parse call on standard error.
#include <filesystem>
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

using pfrule_test::Case;
using pfrule_test::expect_cases;
using pfrule_test::refused;
using pfrule_test::rule_output;

const std::string probes = PROBE_PLUGIN_DIR;

// The words with the probe folder in front.
std::vector<std::string> with_probes(std::vector<std::string> args) {
    args.insert(args.begin(), {"--plugin-dir", probes});
    return args;
}

Case probe_refused(std::vector<std::string> args, std::string_view message) {
    return refused(with_probes(std::move(args)), message);
}

// A plug-in that is not what was asked for: status 1, nothing listed.
Case load_refused(std::vector<std::string> args, std::string_view message) {
    return {with_probes(std::move(args)), "", "pfrule: " + std::string(message) + "\n", 1};
}

const char usage[] =
    "Usage: pfrule [-n|--numeric] [--plugin-dir DIR] [-m MATCH [[!] OPTION [VALUE]]...]...\n"
    "              [-j TARGET [OPTION [VALUE]]...] [-h|--help]\n"
    "       pfrule [-n|--numeric] [--plugin-dir DIR] --record match|target NAME HEX\n"
    "Loads each MATCH and TARGET from DIR/pfx_NAME.so (by default ../lib/pfrule beside\n"
    "the folder of this program), builds one rule from the options that follow them and\n"
    "prints its listing, its saved form, its cache flags and its records in hexadecimal.\n"
    "With --record, lists and saves the given record bytes of one plug-in as they stand.\n"
    "  -n, --numeric      list addresses, ports and flags as numbers\n"
    "  -m, --match NAME   add the match plug-in NAME to the rule\n"
    "  -j, --jump NAME    make the target plug-in NAME the rule's target\n"
    "      --plugin-dir DIR\n"
    "                     load the plug-ins from DIR; give it before any -m or -j\n"
    "  -h, --help         print this help and the help of the plug-ins loaded so far\n"
    "\n";

TEST(Pfrule, HandsEachPluginItsOwnOptions) {
    expect_cases({
        // "--same" is owned by both probes with the same value: the last loaded takes it.
        // "--probe_a-only" has that value too in probe_a's table and still reaches probe_a.
        // "!" before a word sets invert; "!" as a value is stepped over by check_inverse.
        {with_probes({"-m", "probe_a", "-m", "probe_b", "--same", "1", "--probe_a-only", "2", "!",
                      "--flag", "--same", "!", "3", "-n"}),
         rule_output("probe_a numeric=1 probe_b numeric=1 ",
                     "-m probe_a --probe_a -m probe_b --probe_b ", 0x0001,
                     {"match probe_a aa010000", "match probe_b aa030000"}),
         "probe_b: c=v invert=0 optarg=1 word=1 optind=9\n"
         "probe_a: c=v invert=0 optarg=2 word=2 optind=11\n"
         "probe_b: c=f invert=1 optarg=(null) word=--flag optind=13\n"
         "probe_b: c=v invert=1 optarg=! word=3 optind=16\n"
         "probe_a: final_check 1\n"
         "probe_b: final_check 3\n",
         0},
        // A word goes to the last owner loaded before it.
        {with_probes({"-m", "probe_a", "--same", "1", "-m", "probe_b", "--same", "2"}),
         rule_output("probe_a numeric=0 probe_b numeric=0 ",
                     "-m probe_a --probe_a -m probe_b --probe_b ", 0x0001,
                     {"match probe_a aa010000", "match probe_b aa010000"}),
         "probe_a: c=v invert=0 optarg=1 word=1 optind=7\n"
         "probe_b: c=v invert=0 optarg=2 word=2 optind=11\n"
         "probe_a: final_check 1\n"
         "probe_b: final_check 1\n",
         0},
        // Matches are listed, saved and checked before the target, whatever the order given.
        {with_probes({"-j", "probe_t", "-m", "probe_a", "--same", "x"}),
         rule_output("probe_a numeric=0 probe_t numeric=0 ",
                     "-m probe_a --probe_a -j probe_t --probe_t ", 0x0003,
                     {"match probe_a aa010000", "target probe_t aa000000"}),
         "probe_a: c=v invert=0 optarg=x word=x optind=9\n"
         "probe_a: final_check 1\n"
         "probe_t: final_check 0\n",
         0},
        {{}, rule_output("", "", 0, {}), "", 0},
    });
}

TEST(Pfrule, RefusesBadWords) {
    expect_cases({
        probe_refused({"-m", "probe_a", "--nosuch"}, "unknown option `--nosuch'"),
        probe_refused({"--same", "1", "-m", "probe_a"}, "unknown option `--same'"),
        probe_refused({"-m", "probe_a", "-x"}, "unknown option `-x'"),
        // Inside a cluster the word before is not the one refused.
        {with_probes({"-m", "probe_a", "--flag", "-xn"}), "",
         "probe_a: c=f invert=0 optarg=(null) word=--flag optind=6\n"
         "pfrule: unknown option `-x'\n",
         2},
        probe_refused({"--numeric", "-nxn"}, "unknown option `-x'"),
        probe_refused({"-m", "probe_a", "-m", "probe_b", "--probe_"},
                      "ambiguous option `--probe_'"),
        probe_refused({"-m", "probe_a", "--flag=3"}, "option `--flag' takes no value"),
        probe_refused({"-m", "probe_a", "--same"}, "option `--same' requires a value"),
        probe_refused({"-m"}, "option `-m' requires a value"),
        probe_refused({"-m", "probe_a", "--refused"},
                      "probe_a did not take its option `--refused'"),
        probe_refused({"-m", "probe_a", "stray"}, "unexpected word `stray'"),
        probe_refused({"-m", "probe_a", "--", "--flag"}, "unexpected word `--flag'"),
        // "!" must stand before a plug-in's option, once, or be a value with a word after it.
        probe_refused({"-m", "probe_a", "--same", "!"}, "`!' must be followed by a value"),
        {with_probes({"-m", "probe_a", "--flag", "!"}), "",
         "probe_a: c=f invert=0 optarg=(null) word=--flag optind=6\n"
         "pfrule: `!' must be followed by an option\n",
         2},
        probe_refused({"-m", "probe_a", "!", "!", "--flag"}, "multiple `!' flags not allowed"),
        probe_refused({"-m", "probe_a", "!", "--same", "!", "1"}, "multiple `!' flags not allowed"),
        probe_refused({"!", "-m", "probe_a"}, "`!' cannot stand before --match"),
        probe_refused({"-m", "probe_a", "!", "-n"}, "`!' cannot stand before --numeric"),
        // A target's options cannot be inverted; the target's parse is not called.
        probe_refused({"-m", "probe_a", "-j", "probe_t", "!", "--same", "1"},
                      "`!' cannot stand before --same: the target probe_t cannot be inverted"),
        // Names become part of a path.
        probe_refused({"-m", "../probe_a"},
                      "invalid plug-in name `../probe_a': use 1 to 28 letters, digits or "
                      "underscores"),
        probe_refused({"-m", ""},
                      "invalid plug-in name `': use 1 to 28 letters, digits or underscores"),
        probe_refused({"-j", "probe.t"},
                      "invalid plug-in name `probe.t': use 1 to 28 letters, digits or "
                      "underscores"),
        probe_refused({"-m", std::string(29, 'a')},
                      "invalid plug-in name `" + std::string(29, 'a') +
                          "': use 1 to 28 letters, digits or underscores"),
        probe_refused({"-m", "probe_a", "-m", "probe_a"}, "`probe_a' is already loaded"),
        probe_refused({"-j", "probe_t", "-j", "probe_t"}, "only one target is allowed"),
        // Refused before the second is looked for: the probes' folder holds no DSCP.
        probe_refused({"-j", "probe_t", "-j", "DSCP"}, "only one target is allowed"),
        probe_refused({"--plugin-dir", "", "-m", "probe_a"}, "--plugin-dir needs a folder"),
        // A folder given after a plug-in was loaded would not apply to it.
        refused({"-m", "udp", "--plugin-dir", "/nonexistent"},
                "--plugin-dir must come before the first -m or -j"),
        probe_refused({"-j", "probe_t", "--plugin-dir", probes, "-h"},
                      "--plugin-dir must come before the first -m or -j"),
    });
}

TEST(Pfrule, RefusesPluginsThatAreNotWhatWasAsked) {
    expect_cases({
        load_refused({"-m", "oldver"}, "match `oldver' has version 1.2.7, not 1.2.8"),
        load_refused({"-m", "misnamed"}, "pfx_misnamed.so does not register the match `misnamed'"),
        load_refused({"-m", "twice"}, "pfx_twice.so does not register the match `twice'"),
        load_refused({"-m", "silent"}, "pfx_silent.so does not register the match `silent'"),
        load_refused({"-m", "probe_t"}, "pfx_probe_t.so does not register the match `probe_t'"),
        load_refused({"-j", "probe_a"}, "pfx_probe_a.so does not register the target `probe_a'"),
    });
    auto r = pfrule_test::pfrule(with_probes({"-m", "nosuch"}));
    EXPECT_EQ(r.err.rfind("pfrule: cannot load match `nosuch': " + probes + "/pfx_nosuch.so: ", 0),
              0u)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
}

TEST(Pfrule, HelpShowsThePluginsLoadedBeforeIt) {
    expect_cases({
        {with_probes({"-h"}), usage, "", 0},
        {with_probes({"--help", "-m", "probe_a"}), usage, "", 0},
        // No final_check: the probes would report it.
        {with_probes({"-m", "probe_a", "-j", "probe_t", "-h", "-m", "probe_b"}),
         std::string(usage) + "probe_a help\nprobe_t help\n", "", 0},
    });
}

TEST(Pfrule, RecordModeListsGivenBytes) {
    expect_cases({
        // Neither init (which would set aa and a cache bit) nor parse nor final_check runs.
        {with_probes({"--record", "match", "probe_a", "0102Fe04"}),
         rule_output("probe_a numeric=0 ", "-m probe_a --probe_a ", 0, {"match probe_a 0102fe04"}),
         "", 0},
        {with_probes({"-n", "--record", "target", "probe_t", "00000000"}),
         rule_output("probe_t numeric=1 ", "-j probe_t --probe_t ", 0, {"target probe_t 00000000"}),
         "", 0},
        probe_refused({"--record", "match", "probe_a", "010203"},
                      "the record of `probe_a' takes 4 bytes as 8 hexadecimal digits, not "
                      "`010203'"),
        probe_refused({"--record", "match", "probe_a", "0102030g"},
                      "the record of `probe_a' takes 4 bytes as 8 hexadecimal digits, not "
                      "`0102030g'"),
        probe_refused({"--record", "match", "probe_a", "0102030405"},
                      "the record of `probe_a' takes 4 bytes as 8 hexadecimal digits, not "
                      "`0102030405'"),
        probe_refused({"--record", "rule", "probe_a", "00000000"},
                      "--record takes `match' or `target', not `rule'"),
        probe_refused({"--record", "match", "probe_a"},
                      "use --record alone: --record match|target NAME HEX"),
        probe_refused({"--record", "match", "probe_a", "00000000", "-n"},
                      "use --record alone: --record match|target NAME HEX"),
        probe_refused({"-m", "probe_b", "--record", "match", "probe_a", "00000000"},
                      "use --record alone: --record match|target NAME HEX"),
        probe_refused({"--record", "match", "../x", "00"},
                      "invalid plug-in name `../x': use 1 to 28 letters, digits or underscores"),
    });
}

// The plug-in folder is found beside the executable's own folder, wherever it is installed.
TEST(Pfrule, FindsPluginsBesideItsFolder) {
    harness::TempDir root;
    namespace fs = std::filesystem;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib/pfrule");
    fs::copy_file(harness::bin("pfrule"), root / "bin/pfrule");
    fs::copy_file(probes + "/pfx_probe_a.so", root / "lib/pfrule/pfx_probe_a.so");
    auto r = harness::run(root / "bin/pfrule", {"-m", "probe_a"});
    EXPECT_EQ(r.out, rule_output("probe_a numeric=0 ", "-m probe_a --probe_a ", 1,
                                 {"match probe_a aa000000"}));
    EXPECT_EQ(r.err, "probe_a: final_check 0\n");
    EXPECT_EQ(r.status, 0);

    // The build's own folder holds no probe.
    r = pfrule_test::pfrule({"-m", "probe_a"});
    EXPECT_EQ(r.err.rfind("pfrule: cannot load match `probe_a': " + harness::bin("") +
                              "../lib/pfrule/pfx_probe_a.so: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(Pfrule, ReportsLostOutput) {
    // A rule's lines, and the help, which ends the run by its own path.
    const struct {
        std::vector<std::string> args;
        std::string err_before;
    } runs[] = {
        {with_probes({"-m", "probe_a"}), "probe_a: final_check 0\n"},
        {with_probes({"-m", "probe_a", "-h"}), ""},
    };
    for (const auto &run : runs) {
        for (auto out : {harness::Stdout::dev_full, harness::Stdout::closed}) {
            harness::Run request;
            request.program = harness::bin("pfrule");
            request.args = run.args;
            request.out = out;
            auto r = harness::run(request);
            EXPECT_EQ(r.err, run.err_before + "pfrule: write error: " +
                                 (out == harness::Stdout::dev_full ? "No space left on device"
                                                                   : "Bad file descriptor") +
                                 "\n")
                << run.args.back();
            EXPECT_EQ(r.status, 1) << run.args.back();
        }
    }
}

} // namespace
