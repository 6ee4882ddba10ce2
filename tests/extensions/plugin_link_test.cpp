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
                               "-m udp --dport 53 -m dscp ! --dscp 0x12 -j REJECT --reject-with "
                               "icmp-port-unreachable ",
                               0x4410,
                               {"match udp 0000ffff3500350000000000", "match dscp 12010000",
                                "target REJECT 03000000"}),
                   "",
                   0}});
}

// The words of the "save:" line of a rule's output, split at blanks as a shell would.
std::vector<std::string> saved_words(const std::string &out) {
    std::vector<std::string> words;
    size_t at = out.find("\nsave: ");
    if (at == std::string::npos) return words;
    at += 7;
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    for (size_t from = 0; (from = line.find_first_not_of(' ', from)) != std::string::npos;) {
        size_t to = line.find(' ', from);
        words.push_back(line.substr(from, to - from));
        from = to;
    }
    return words;
}

// The output of a rule without its cache: line.
std::string without_cache(const std::string &out) {
    size_t at = out.find("\ncache: ");
    if (at == std::string::npos) return out;
    return out.substr(0, at) + out.substr(out.find('\n', at + 1));
}

// A saved rule given back to pfrule builds the same records, so it lists and saves the same;
// the forms of inversions, full port ranges and flag tests that never pass included. A record
// made with --record comes back too when its bytes are ones the options can make.
TEST(PluginObjects, SavedRulesLoadBack) {
    const std::vector<std::vector<std::string>> rules = {
        {"-m", "dscp", "!", "--dscp", "0x12"},
        {"-m", "dscp", "--dscp", "!", "0"},
        {"-m", "dscp", "--dscp", "!0x2e"},
        {"-m", "dscp", "--dscp-class", "af41", "-j", "DSCP", "--set-dscp-class", "EF"},
        {"-m", "udp", "--sport", "!", ":", "--dport", "!", "1:2"},
        {"-m", "tcp", "!", "--dport", "0:65535", "!", "--syn", "--tcp-option", "!", "3"},
        {"-m", "tcp", "--tcp-flags", "NONE", "SYN", "--sport", "1024:"},
        {"-m", "tcp", "!", "--tcp-flags", "NONE", "NONE"},
        {"-j", "REJECT", "--reject-with", "host-prohib"},
        {"--record", "match", "dscp", "2e010000"},
        {"--record", "match", "udp", "0000ffff0000ffff03000000"},
    };
    for (std::vector<std::string> args : rules) {
        args.insert(args.begin(), "-n");
        std::string shown = "pfrule";
        for (const std::string &word : args) shown += " " + word;
        harness::Result first = pfrule(args);
        ASSERT_EQ(first.status, 0) << shown << ": " << first.err;
        std::vector<std::string> again = saved_words(first.out);
        again.insert(again.begin(), "-n");
        harness::Result second = pfrule(again);
        EXPECT_EQ(second.err, "") << shown;
        EXPECT_EQ(second.status, 0) << shown;
        // A record given with --record had no init, so only the cache flags may differ then.
        bool record = args[1] == "--record";
        EXPECT_EQ(record ? without_cache(second.out) : second.out,
                  record ? without_cache(first.out) : first.out)
            << shown << " and again from its saved form\n  first:  " << harness::show(first.out)
            << "\n  reload: " << harness::show(second.out);
    }
}

} // namespace
