// The DSCP target through pfrule: a code point set as a number or a class name, read from the
// option's own value, its bounds, the two options and their exclusion, and the help.
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

using namespace pfrule_test;

// What pfrule prints for a DSCP target that sets `code_point`; the target adds no cache bit.
std::string set_rule(unsigned code_point) {
    // Holds "0x", two digits, the space and the terminator, six bytes for a code point up to 0xff.
    // Up to 0xffff would still fit; a longer value would be cut by snprintf.
    char number[8];
    // The trailing space is part of the text because both printed forms below end in it. Two
    // digits are the minimum, so 0 becomes "0x00 ".
    std::snprintf(number, sizeof number, "0x%02x ", code_point);
    // For 46 the expected texts are "DSCP set 0x2e " and "-j DSCP --set-dscp 0x2e ". A rule given
    // by class name is therefore expected back as a number.
    return rule_output(std::string("DSCP set ") + number,
                       std::string("-j DSCP --set-dscp ") + number, 0,
                       {"target DSCP " + u8(code_point) + "000000"});
}

// Numbers are refused in two ways, and the rows pin the borders: 63 (0x3f) is the largest
// accepted, 64 and 255 are reported as out of range, and 256 is already invalid, like a word that
// is no number.
TEST(DscpTarget, NumbersAndClasses) {
    // Both options must refuse this word and repeat all 10000 characters in the message, so a
    // message cut at some fixed length fails the test.
    std::string long_word(10000, '9');
    // Class names match in either case and by their beginning: "Af111" counts as AF11, 1 * 8 + 1 *
    // 2 = 10, and "CS7 and more" as CS7, 7 * 8 = 56. A name that stops short, such as "AF1", is
    // refused.
    expect_cases({
        {{"-j", "DSCP", "--set-dscp", "32"}, set_rule(32), "", 0},
        {{"-j", "DSCP", "--set-dscp=32"}, set_rule(32), "", 0},
        {{"-j", "DSCP", "--set-dscp", "0x3f"}, set_rule(63), "", 0},
        {{"-j", "DSCP", "--set-dscp", "0"}, set_rule(0), "", 0},
        {{"-n", "-j", "DSCP", "--set-dscp", "10"}, set_rule(10), "", 0},
        {{"-j", "DSCP", "--set-dscp-class", "EF"}, set_rule(46), "", 0},
        {{"-j", "DSCP", "--set-dscp-class=be"}, set_rule(0), "", 0},
        {{"-j", "DSCP", "--set-dscp-class", "cs0"}, set_rule(0), "", 0},
        {{"-j", "DSCP", "--set-dscp-class", "af43"}, set_rule(38), "", 0},
        {{"-j", "DSCP", "--set-dscp-class", "Af111"}, set_rule(10), "", 0},
        {{"-j", "DSCP", "--set-dscp-class", "CS7 and more"}, set_rule(56), "", 0},
        refused({"-j", "DSCP", "--set-dscp", "64"}, "DSCP `64` out of range"),
        refused({"-j", "DSCP", "--set-dscp=255"}, "DSCP `255` out of range"),
        refused({"-j", "DSCP", "--set-dscp", "256"}, "Invalid dscp `256'"),
        refused({"-j", "DSCP", "--set-dscp", "ten"}, "Invalid dscp `ten'"),
        refused({"-j", "DSCP", "--set-dscp="}, "Invalid dscp `'"),
        refused({"-j", "DSCP", "--set-dscp", long_word}, "Invalid dscp `" + long_word + "'"),
        refused({"-j", "DSCP", "--set-dscp-class", "AF"}, "Invalid DSCP value `AF'"),
        refused({"-j", "DSCP", "--set-dscp-class", "AF1"}, "Invalid DSCP value `AF1'"),
        refused({"-j", "DSCP", "--set-dscp-class", "32"}, "Invalid DSCP value `32'"),
        refused({"-j", "DSCP", "--set-dscp-class", long_word},
                "Invalid DSCP value `" + long_word + "'"),
    });
}

// The place of "!" decides which message appears. The class "junk" shows the order of the checks:
// the complaint is about the inversion, not about the unknown class.
TEST(DscpTarget, NoInversion) {
    // In the last row the match record 01010000 holds code point 1 and then 1 for the inversion,
    // while the target record holds only its code point, 2.
    expect_cases({
        // "!" is the option's value and goes to the number parser.
        refused({"-j", "DSCP", "--set-dscp", "!", "10"}, "Invalid dscp `!'"),
        refused({"-j", "DSCP", "--set-dscp-class", "!", "EF"}, "Invalid DSCP value `!'"),
        // Before the option word the host refuses it, before the value is read.
        refused({"-j", "DSCP", "!", "--set-dscp", "10"},
                "`!' cannot stand before --set-dscp: the target DSCP cannot be inverted"),
        refused({"-j", "DSCP", "!", "--set-dscp-class", "junk"},
                "`!' cannot stand before --set-dscp-class: the target DSCP cannot be inverted"),
        // A match's option may still be inverted in the same rule.
        {{"-m", "dscp", "!", "--dscp", "1", "-j", "DSCP", "--set-dscp", "2"},
         rule_output("DSCP match !0x01 DSCP set 0x02 ",
                     "-m dscp ! --dscp 0x01 -j DSCP --set-dscp 0x02 ", 0x0010,
                     {"match dscp 01010000", "target DSCP 02000000"}),
         "",
         0},
    });
}

// The two options count as one: whichever comes second is refused, and the message names that
// second one. With neither given, the message names only --set-dscp, although a class alone is
// enough.
TEST(DscpTarget, OneOptionOnceAndRequired) {
    // Equal values make no difference: AF11 is 10, so the first two rows ask for the same code
    // point twice and are still refused.
    expect_cases({
        refused({"-j", "DSCP", "--set-dscp", "10", "--set-dscp-class", "AF11"},
                "DSCP target: Only use --set-dscp-class ONCE!"),
        refused({"-j", "DSCP", "--set-dscp-class", "AF11", "--set-dscp", "10"},
                "DSCP target: Only use --set-dscp ONCE!"),
        refused({"-j", "DSCP", "--set-dscp", "10", "--set-dscp", "10"},
                "DSCP target: Only use --set-dscp ONCE!"),
        refused({"-j", "DSCP", "--set-dscp-class", "EF", "--set-dscp-class=EF"},
                "DSCP target: Only use --set-dscp-class ONCE!"),
        refused({"-j", "DSCP"}, "DSCP target: Parameter --set-dscp is required"),
    });
}

// Match and target get different classes, EF (46, 0x2e) and CS1 (8, 0x08), so a value that ended
// up in the wrong record would show.
TEST(DscpTarget, WithTheDscpMatch) {
    // Each plug-in carries its own class table; the match alone adds its cache bit.
    expect_cases({{{"-m", "dscp", "--dscp-class", "EF", "-j", "DSCP", "--set-dscp-class", "CS1"},
                   rule_output("DSCP match 0x2e DSCP set 0x08 ",
                               "-m dscp --dscp 0x2e -j DSCP --set-dscp 0x08 ", 0x0010,
                               {"match dscp 2e000000", "target DSCP 08000000"}),
                   "",
                   0}});
}

// A record given directly does not pass through the option parser, so it can hold 0xff, which
// --set-dscp=255 refuses. Printing must show such a value unmasked and without an error.
TEST(DscpTarget, RecordsAsTheyStand) {
    expect_cases(
        {{{"--record", "target", "DSCP", "ff000000"},
          rule_output("DSCP set 0xff ", "-j DSCP --set-dscp 0xff ", 0, {"target DSCP ff000000"}),
          "",
          0}});
}

TEST(DscpTarget, Help) {
    // The host's own help is taken from a run without a target, so this test pins only the
    // target's part and keeps passing when the host's text changes.
    harness::Result host = pfrule({"-h"});
    // Stops the test here on failure, since the output of a failed run would be no use as the
    // start of the expected text below.
    ASSERT_EQ(host.status, 0) << host.err;
    // The target's help must follow the host's directly, with nothing between them, and its tabs
    // and spaces are part of the expected text.
    expect_cases(
        {{{"-j", "DSCP", "-h"},
          host.out + "DSCP target options\n"
                     "  --set-dscp value\t\tSet DSCP field in packet header to value\n"
                     "  \t\t                This value can be in decimal (ex: 32)\n"
                     "               \t\tor in hex (ex: 0x20)\n"
                     "  --set-dscp-class class\tSet the DSCP field in packet header to the\n"
                     "\t\t\t\tvalue represented by the DiffServ class value.\n"
                     "\t\t\t\tThis class may be EF,BE or any of the CSxx \t\t\t\tor AFxx "
                     "classes.\n"
                     "\n"
                     "\t\t\t\tThese two options are mutually exclusive !\n",
          "",
          0}});
}

} // namespace
