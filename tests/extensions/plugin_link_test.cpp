// The plug-ins as shared objects: every one of the suite needs no library of its own and
// exports nothing but its initialisation entry; the udp, dscp, DSCP and REJECT plug-ins
// register under their own names.
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"
#include "harness/suite.h"

namespace {

using namespace pfrule_test;

TEST(PluginObjects, NoNeededEntryAndOnlyInitExported) {
    for (auto name : suite::plugins) {
        std::string path = harness::plugin_dir() + "/" + std::string(name) + ".so";
        ElfFacts facts = read_elf_facts(path);
        ASSERT_EQ(facts.error, "") << path;
        EXPECT_EQ(facts.needed, std::vector<std::string>{}) << path;
        EXPECT_EQ(facts.exported, std::vector<std::string>{"_init"}) << path;
    }
}

TEST(PluginObjects, RegisterUnderTheirNames) {
    // Each record as the options leave it; a wrong name or version would be refused.
    expect_cases({
        {{"--record", "match", "udp", "0000ffff0000ffff00000000"},
         rule_output("udp ", "-m udp ", 0, {"match udp 0000ffff0000ffff00000000"}),
         "",
         0},
        {{"--record", "match", "dscp", "2e000000"},
         rule_output("DSCP match 0x2e ", "-m dscp --dscp 0x2e ", 0, {"match dscp 2e000000"}),
         "",
         0},
        {{"--record", "target", "DSCP", "2e000000"},
         rule_output("DSCP set 0x2e ", "-j DSCP --set-dscp 0x2e ", 0, {"target DSCP 2e000000"}),
         "",
         0},
        {{"--record", "target", "REJECT", "07000000"},
         rule_output("reject-with tcp-reset ", "-j REJECT --reject-with tcp-reset ", 0,
                     {"target REJECT 07000000"}),
         "",
         0},
    });
}

TEST(PluginObjects, MatchesAndTargetTogether) {
    expect_cases({{{"-n", "-m", "udp", "--dport", "53", "-m", "dscp", "!", "--dscp-class", "af21",
                    "-j", "REJECT", "--reject-with", "port"},
                   rule_output("udp dpt:53 DSCP match !0x12 reject-with icmp-port-unreachable ",
                               "-m udp --dport 53 -m dscp --dscp !0x12 -j REJECT --reject-with "
                               "icmp-port-unreachable ",
                               0x4410,
                               {"match udp 0000ffff3500350000000000", "match dscp 12010000",
                                "target REJECT 03000000"}),
                   "",
                   0}});
}

} // namespace
