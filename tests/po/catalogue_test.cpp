// The message catalogues keep up with the sources: each committed template is what the sources
// give today (so no marked text is left out of it), and each translation of a domain carries
// a reviewed translation of every message of that template and nothing that is gone from it.
// The templates are made again in the build tree with the script of the `pot` target.
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "harness/run.h"
#include "harness/suite.h"

namespace {

namespace fs = std::filesystem;

// The template of `domain` made from today's sources into `dir`; empty when it fails.
std::string fresh_template(const std::string &domain, const harness::TempDir &dir) {
    std::string out = dir / (domain + ".pot");
    auto r = harness::run(MARL_CMAKE, {"-DXGETTEXT=" MARL_XGETTEXT, "-DDOMAIN=" + domain,
                                       "-DVERSION=" MARL_VERSION, "-DSOURCE_DIR=" MARL_SOURCE_DIR,
                                       "-DFILES=" MARL_PO_BUILD_DIR "/" + domain + ".files",
                                       "-DOUTPUT=" + out, "-P", MARL_TEMPLATE_SCRIPT});
    EXPECT_EQ(r.status, 0) << "the template of " << domain << " could not be made: " << r.err;
    return r.status == 0 ? out : std::string();
}

// The lines of a template without its creation date, which changes with every run.
std::vector<std::string> dated_lines_dropped(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == text.npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.starts_with("\"POT-Creation-Date: ")) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class Domain : public testing::TestWithParam<std::string> {};

TEST_P(Domain, CommittedTemplateMatchesTheSources) {
    const std::string &domain = GetParam();
    ASSERT_EQ(std::string_view(MARL_XGETTEXT).find('/'), 0u)
        << "xgettext was not found when the tree was configured (Debian's gettext)";
    harness::TempDir dir;
    std::string fresh = fresh_template(domain, dir);
    ASSERT_FALSE(fresh.empty());
    std::string committed_path = MARL_SOURCE_DIR "/po/" + domain + ".pot";
    ASSERT_TRUE(fs::exists(committed_path)) << committed_path << " is missing";
    auto want = dated_lines_dropped(harness::read_file(fresh));
    auto have = dated_lines_dropped(harness::read_file(committed_path));
    size_t k = 0;
    while (k < want.size() && k < have.size() && want[k] == have[k]) ++k;
    EXPECT_TRUE(k == want.size() && k == have.size())
        << "po/" << domain << ".pot is out of date (cmake --build build --target pot "
        << "refreshes it); first difference at line " << k + 1 << " of the fresh template: came "
        << harness::show(k < have.size() ? have[k] : "(end)") << ", wanted "
        << harness::show(k < want.size() ? want[k] : "(end)");
}

TEST_P(Domain, EveryTranslationIsCompleteAndReviewed) {
    const std::string &domain = GetParam();
    ASSERT_EQ(std::string_view(MARL_MSGCMP).find('/'), 0u)
        << "msgcmp was not found when the tree was configured (Debian's gettext)";
    std::string folder = MARL_SOURCE_DIR "/po/" + domain;
    EXPECT_TRUE(fs::exists(folder + "/de.po")) << domain << " has no German translation";
    harness::TempDir dir;
    std::string fresh = fresh_template(domain, dir);
    ASSERT_FALSE(fresh.empty());
    std::vector<fs::path> translations;
    if (fs::is_directory(folder))
        for (const auto &entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".po") translations.push_back(entry.path());
    for (const auto &po : translations) {
        // Every message of the template has a translation in the file, none of them fuzzy;
        // msgcmp names each one that has not.
        auto r = harness::run(MARL_MSGCMP, {po.string(), fresh});
        EXPECT_EQ(r.status, 0) << po.filename() << " of " << domain
                               << " lacks translations or has fuzzy ones:\n"
                               << r.err;
        // And nothing in the file is gone from the sources (obsolete entries excepted).
        r = harness::run(MARL_MSGCMP, {"--use-untranslated", fresh, po.string()});
        EXPECT_EQ(r.status, 0) << po.filename() << " of " << domain
                               << " holds messages that the sources no longer have:\n"
                               << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogues, Domain,
                         testing::ValuesIn(std::vector<std::string>(std::begin(suite::text_domains),
                                                                    std::end(suite::text_domains))),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

} // namespace
