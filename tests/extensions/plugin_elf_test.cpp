// Every built plug-in loads into a host that lends it everything: no NEEDED entries, and its
// initialisation entry _init as the one symbol it defines for others.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "extensions/pfrule_run.h"

namespace {

std::vector<std::string> plugins_in(const std::string &folder) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("pfx_") && name.ends_with(".so")) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(PluginObjects, NeedNothingAndExportOnlyInit) {
    std::vector<std::string> all = plugins_in(harness::plugin_dir());
    ASSERT_TRUE(std::find(all.begin(), all.end(), harness::plugin_dir() + "/pfx_tcp.so") !=
                all.end());
    for (const std::string &probe : plugins_in(PROBE_PLUGIN_DIR)) all.push_back(probe);
    for (const std::string &path : all) {
        pfrule_test::ElfFacts facts = pfrule_test::read_elf_facts(path);
        EXPECT_EQ(facts.error, "") << path;
        EXPECT_EQ(facts.needed, std::vector<std::string>{}) << path;
        EXPECT_EQ(facts.exported, std::vector<std::string>{"_init"}) << path;
    }
}

// The reader itself sees NEEDED entries and exports where there are some.
TEST(PluginObjects, ReaderSeesNeededAndExports) {
    pfrule_test::ElfFacts facts = pfrule_test::read_elf_facts(harness::bin("pfrule"));
    EXPECT_EQ(facts.error, "");
    EXPECT_TRUE(std::find(facts.needed.begin(), facts.needed.end(), "libc.so.6") !=
                facts.needed.end());
    for (const char *name :
         {"register_match", "register_target", "exit_error", "check_inverse", "string_to_number"})
        EXPECT_TRUE(std::find(facts.exported.begin(), facts.exported.end(), name) !=
                    facts.exported.end())
            << name;
}

} // namespace
