// The dscp match through pfrule: code points as numbers and as class names, their bounds,
// the two options and their exclusion, inversion in both places, and the help. Also the
// class table's reverse lookup, which neither DiffServ plug-in prints, through a probe
// plug-in built from the same source.
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

using namespace pfrule_test;

// The record of a code point: the code point, the inversion byte, two bytes of padding.
std::string dscp_record(unsigned code_point, bool inverted = false) {
    return "match dscp " + u8(code_point) + u8(inverted) + "0000";
}

// What pfrule prints for a dscp rule that tests `code_point`: the listing marks an inversion
// with "!" before the number, the saved form with "! " before the option word.
std::string dscp_rule(unsigned code_point, bool inverted = false, unsigned cache = 0x0010) {
    char number[8];
    std::snprintf(number, sizeof number, "0x%02x ", code_point);
    return rule_output(std::string("DSCP match ") + (inverted ? "!" : "") + number,
                       std::string("-m dscp ") + (inverted ? "! " : "") + "--dscp " + number, cache,
                       {dscp_record(code_point, inverted)});
}

TEST(DscpMatch, Numbers) {
    std::string long_word(10000, '7');
    expect_cases({
        {{"-m", "dscp", "--dscp", "32"}, dscp_rule(32), "", 0},
        {{"-m", "dscp", "--dscp", "0x20"}, dscp_rule(32), "", 0},
        {{"-m", "dscp", "--dscp", "0X2e"}, dscp_rule(46), "", 0},
        {{"-m", "dscp", "--dscp", "0"}, dscp_rule(0), "", 0},
        {{"-m", "dscp", "--dscp", "63"}, dscp_rule(63), "", 0},
        {{"-m", "dscp", "--dscp", "0x3f"}, dscp_rule(63), "", 0},
        {{"-m", "dscp", "--dscp", "007"}, dscp_rule(7), "", 0},
        // The listing is numeric either way.
        {{"-n", "-m", "dscp", "--dscp", "46"}, dscp_rule(46), "", 0},
        refused({"-m", "dscp", "--dscp", "64"}, "DSCP `64` out of range"),
        refused({"-m", "dscp", "--dscp", "0x40"}, "DSCP `64` out of range"),
        refused({"-m", "dscp", "--dscp", "255"}, "DSCP `255` out of range"),
        refused({"-m", "dscp", "--dscp", "256"}, "Invalid dscp `256'"),
        refused({"-m", "dscp", "--dscp", "x"}, "Invalid dscp `x'"),
        refused({"-m", "dscp", "--dscp", ""}, "Invalid dscp `'"),
        refused({"-m", "dscp", "--dscp", "-1"}, "Invalid dscp `-1'"),
        refused({"-m", "dscp", "--dscp", " 1"}, "Invalid dscp ` 1'"),
        refused({"-m", "dscp", "--dscp", "0x"}, "Invalid dscp `0x'"),
        refused({"-m", "dscp", "--dscp", "4294967342"}, "Invalid dscp `4294967342'"),
        refused({"-m", "dscp", "--dscp", long_word}, "Invalid dscp `" + long_word + "'"),
        // A class name is no number.
        refused({"-m", "dscp", "--dscp", "EF"}, "Invalid dscp `EF'"),
    });
}

// Every class, as the DiffServ standards number them.
struct ds_row {
    const char *name;
    unsigned code_point;
};
constexpr ds_row classes[] = {
    {"CS0", 0},   {"CS1", 8},   {"CS2", 16},  {"CS3", 24},  {"CS4", 32},  {"CS5", 40},
    {"CS6", 48},  {"CS7", 56},  {"BE", 0},    {"AF11", 10}, {"AF12", 12}, {"AF13", 14},
    {"AF21", 18}, {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30},
    {"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"EF", 46},
};

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(DscpMatch, EveryClassInEitherCaseAndWithTrailingText) {
    for (const ds_row &row : classes) {
        // Mixed case: the first letter upper, the rest lower.
        std::string mixed = lower(row.name);
        mixed[0] = row.name[0];
        for (const std::string &word :
             {std::string(row.name), lower(row.name), mixed, std::string(row.name) + "X",
              lower(row.name) + "1:anything"}) {
            expect_cases(
                {{{"-m", "dscp", "--dscp-class", word}, dscp_rule(row.code_point), "", 0}});
        }
    }
}

TEST(DscpMatch, TextsThatNoClassBegins) {
    std::string long_word(10000, 'A');
    std::vector<Case> cases;
    for (const char *word : {"AF", "AF1", "af4", "A", "E", "C", "CS", "CS8", "B", "XEF", " EF", "",
                             "46", "0x2e", "%s%n"})
        cases.push_back(refused({"-m", "dscp", "--dscp-class", word},
                                std::string("Invalid DSCP value `") + word + "'"));
    cases.push_back(refused({"-m", "dscp", "--dscp-class", long_word},
                            "Invalid DSCP value `" + long_word + "'"));
    for (const Case &c : cases) expect_cases({c});
}

TEST(DscpMatch, OneOptionOnceAndRequired) {
    expect_cases({
        refused({"-m", "dscp", "--dscp", "10", "--dscp-class", "AF11"},
                "DSCP match: Only use --dscp-class ONCE!"),
        refused({"-m", "dscp", "--dscp-class", "AF11", "--dscp", "10"},
                "DSCP match: Only use --dscp ONCE!"),
        refused({"-m", "dscp", "--dscp", "10", "--dscp", "10"},
                "DSCP match: Only use --dscp ONCE!"),
        refused({"-m", "dscp", "--dscp-class", "EF", "--dscp-class", "EF"},
                "DSCP match: Only use --dscp-class ONCE!"),
        // The repeat is refused before its value is read.
        refused({"-m", "dscp", "--dscp", "10", "--dscp", "junk"},
                "DSCP match: Only use --dscp ONCE!"),
        refused({"-m", "dscp"}, "DSCP match: Parameter --dscp is required"),
        refused({"-m", "dscp", "-n"}, "DSCP match: Parameter --dscp is required"),
    });
}

TEST(DscpMatch, InversionInBothPlaces) {
    expect_cases({
        {{"-m", "dscp", "!", "--dscp", "46"}, dscp_rule(46, true), "", 0},
        {{"-m", "dscp", "--dscp", "!", "46"}, dscp_rule(46, true), "", 0},
        {{"-m", "dscp", "!", "--dscp-class", "EF"}, dscp_rule(46, true), "", 0},
        {{"-m", "dscp", "--dscp-class", "!", "ef"}, dscp_rule(46, true), "", 0},
        {{"-m", "dscp", "--dscp", "!", "0"}, dscp_rule(0, true), "", 0},
        // The value after "!" goes through the same parsers.
        refused({"-m", "dscp", "--dscp", "!", "64"}, "DSCP `64` out of range"),
        refused({"-m", "dscp", "--dscp-class", "!", "AF"}, "Invalid DSCP value `AF'"),
        // A "!" with nothing after it, and two of them, are the host's to refuse.
        refused({"-m", "dscp", "--dscp", "!"}, "`!' must be followed by a value"),
        refused({"-m", "dscp", "--dscp-class", "!"}, "`!' must be followed by a value"),
        refused({"-m", "dscp", "!", "--dscp", "!", "46"}, "multiple `!' flags not allowed"),
    });
}

// Rules saved before the inversion moved in front of the option word hold "!" glued to the
// number; they load as the inverted test, and the "!" still counts as one.
TEST(DscpMatch, OldSavedFormLoads) {
    expect_cases({
        {{"-m", "dscp", "--dscp", "!0x12"}, dscp_rule(0x12, true), "", 0},
        {{"-m", "dscp", "--dscp", "!46"}, dscp_rule(46, true), "", 0},
        refused({"-m", "dscp", "!", "--dscp", "!0x12"}, "multiple `!' flags not allowed"),
        refused({"-m", "dscp", "--dscp", "!", "!0x12"}, "multiple `!' flags not allowed"),
        refused({"-m", "dscp", "--dscp", "!64"}, "DSCP `64` out of range"),
        refused({"-m", "dscp", "--dscp", "!x"}, "Invalid dscp `x'"),
        // Class names were never saved, so their option knows no glued "!".
        refused({"-m", "dscp", "--dscp-class", "!EF"}, "Invalid DSCP value `!EF'"),
    });
}

TEST(DscpMatch, RecordsAsTheyStand) {
    expect_cases({
        {{"--record", "match", "dscp", "2e010000"}, dscp_rule(0x2e, true, 0), "", 0},
        // Any non-zero inversion byte counts; the code point prints as its byte.
        {{"--record", "match", "dscp", "ff020000"},
         rule_output("DSCP match !0xff ", "-m dscp ! --dscp 0xff ", 0, {"match dscp ff020000"}),
         "",
         0},
    });
}

TEST(DscpMatch, Help) {
    harness::Result host = pfrule({"-h"});
    ASSERT_EQ(host.status, 0) << host.err;
    expect_cases({{{"-m", "dscp", "-h"},
                   host.out + "DSCP match v1.2.8 options\n"
                              "[!] --dscp value\t\tMatch DSCP codepoint with numerical value\n"
                              "  \t\t                This value can be in decimal (ex: 32)\n"
                              "               \t\tor in hex (ex: 0x20)\n"
                              "[!] --dscp-class name\t\tMatch the DiffServ class. This value may\n"
                              "\t\t\t\tbe any of the BE,EF, AFxx or CSx classes\n"
                              "\n"
                              "\t\t\t\tThese two options are mutually exclusive !\n",
                   "",
                   0}});
}

// The probe plug-in dsname lists the class name of the code point that its 32-bit record
// holds, through the table's reverse lookup.
std::string dsname_rule(unsigned code_point, std::string_view name) {
    return rule_output(std::string(name) + " ", "-m dsname ", 0,
                       {"match dsname " + u32(code_point)});
}

Case dsname(unsigned code_point, std::string out, std::string err = "", int status = 0) {
    return {{"--plugin-dir", PROBE_PLUGIN_DIR, "--record", "match", "dsname", u32(code_point)},
            std::move(out),
            std::move(err),
            status};
}

TEST(DscpNames, FirstClassOfEachCodePoint) {
    for (const ds_row &row : classes) {
        // BE shares 0 with CS0, which comes first.
        std::string name = row.code_point == 0 ? "CS0" : row.name;
        expect_cases({dsname(row.code_point, dsname_rule(row.code_point, name))});
    }
    for (unsigned code_point : {1u, 9u, 47u, 63u, 64u, 255u, 4294967295u})
        expect_cases({dsname(
            code_point,
            "list: ", "pfrule: Invalid DSCP value `" + std::to_string(code_point) + "'\n", 2)});
}

} // namespace
