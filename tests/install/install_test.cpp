// The installation: `cmake --install` of this build tree, with DESTDIR set to a temporary
// folder, into a prefix given at install time or into the configured one, puts exactly the
// suite's files where users look for them and nothing outside the prefix, and the installed
// programs run from there: pfrule loads the installed plug-ins, the other programs speak
// through the installed catalogues.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sys/stat.h>

#include "harness/run.h"
#include "harness/suite.h"

namespace {

namespace fs = std::filesystem;

// The prefix given at install time; it differs from the configured one on purpose.
constexpr std::string_view install_prefix = "/opt/marl-test";

// One installation of the build tree, into a fresh DESTDIR: into `prefix` given at install
// time, or into the configured prefix when `prefix` is empty.
struct Installation {
    std::string prefix;
    harness::TempDir destdir;
    std::string root = destdir.path() + prefix; // the prefix inside DESTDIR

    explicit Installation(std::string_view at = install_prefix)
        : prefix(at.empty() ? MARL_INSTALL_PREFIX : at) {
        harness::Run request;
        request.program = MARL_CMAKE;
        request.args = {"--install", MARL_BUILD_DIR};
        if (!at.empty()) request.args.insert(request.args.end(), {"--prefix", prefix});
        request.env.push_back("DESTDIR=" + destdir.path());
        auto r = harness::run(request);
        EXPECT_EQ(r.status, 0) << "cmake --install failed: " << r.err;
        EXPECT_EQ(r.err, "") << "cmake --install complained";
    }
    // The installed catalogue folder, inside DESTDIR.
    std::string catalogues() const {
        std::string_view folder = MARL_LOCALEDIR;
        if (folder.front() == '/') return destdir.path() + std::string(folder);
        return root + "/" + std::string(folder);
    }
    std::string program(std::string_view name) const { return root + "/bin/" + std::string(name); }
    std::string plugin(std::string_view name) const {
        return root + "/lib/pfrule/" + std::string(name) + ".so";
    }
};

// Every file below `dir` that is not a folder, by its path relative to `dir`, with its mode.
std::map<std::string, unsigned> files_below(const std::string &dir) {
    std::map<std::string, unsigned> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_directory() && !entry.is_symlink()) continue;
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        files[fs::relative(entry.path(), dir).string()] = st.st_mode;
    }
    return files;
}

// The catalogues compiled in the build tree, by their path below the locale folder.
std::vector<std::string> built_catalogues() {
    std::vector<std::string> found;
    if (!fs::is_directory(MARL_LOCALE_BUILD_DIR)) return found;
    for (const auto &entry : fs::recursive_directory_iterator(MARL_LOCALE_BUILD_DIR))
        if (entry.is_regular_file() && entry.path().extension() == ".mo")
            found.push_back(fs::relative(entry.path(), MARL_LOCALE_BUILD_DIR).string());
    return found;
}

std::string show_mode(unsigned mode) {
    char text[16];
    snprintf(text, sizeof text, "%06o", mode);
    return text;
}

// Into a prefix given at install time and into the configured one, the installation puts
// exactly the suite's files below the prefix, the catalogues included, and nothing outside it
// (unless the build fixed an absolute catalogue folder, which is then used as it stands).
TEST(Install, PutsExactlyTheSuiteInPlace) {
    for (std::string_view at : {install_prefix, std::string_view()}) {
        Installation inst(at);
        SCOPED_TRACE("installed into " + inst.prefix);
        // What a user of the prefix must find, with the mode each file must have. Plug-ins
        // are loaded, never run, so like every shared object they are not executable.
        constexpr unsigned runnable = S_IFREG | 0755, readable = S_IFREG | 0644;
        std::map<std::string, unsigned> wanted;
        std::string under_prefix = inst.prefix.substr(1) + "/";
        for (auto name : suite::programs)
            wanted[under_prefix + "bin/" + std::string(name)] = runnable;
        for (auto name : suite::plugins)
            wanted[under_prefix + "lib/pfrule/" + std::string(name) + ".so"] = readable;
        for (auto page : suite::man_pages) {
            std::string section(page.substr(page.find('.') + 1));
            wanted[under_prefix + MARL_INSTALL_MANDIR "/man" + section + "/" + std::string(page)] =
                readable;
        }
        std::string catalogue_dir =
            fs::relative(inst.catalogues(), inst.destdir.path()).string() + "/";
        auto catalogues = built_catalogues();
        for (const auto &mo : catalogues) wanted[catalogue_dir + mo] = readable;

        auto found = files_below(inst.destdir.path());
        for (const auto &[path, mode] : wanted) {
            auto it = found.find(path);
            if (it == found.end())
                ADD_FAILURE() << "not installed: " << path;
            else
                EXPECT_EQ(show_mode(it->second), show_mode(mode)) << path;
        }
        for (const auto &[path, mode] : found)
            EXPECT_TRUE(wanted.count(path)) << "installed but not part of the suite: " << path;

        for (auto page : suite::man_pages) {
            std::string section(page.substr(page.find('.') + 1));
            std::string installed =
                inst.root + "/" MARL_INSTALL_MANDIR "/man" + section + "/" + std::string(page);
            EXPECT_TRUE(harness::read_file(installed) ==
                        harness::read_file(MARL_MAN_DIR "/" + std::string(page)))
                << page << " was changed on the way";
        }
        for (const auto &mo : catalogues)
            EXPECT_TRUE(harness::read_file(inst.catalogues() + "/" + mo) ==
                        harness::read_file(MARL_LOCALE_BUILD_DIR "/" + mo))
                << mo << " was changed on the way";
        EXPECT_FALSE(catalogues.empty()) << "no message catalogues are built in this tree";
    }
}

// An installed program speaks German from the catalogues installed beside it: without them it
// is back to English, so it never read the build tree's or the machine's.
TEST(Install, ProgramsFindTheirInstalledCatalogues) {
    if (std::string_view(MARL_LOCALEDIR).front() == '/')
        GTEST_SKIP() << "this build looks for its catalogues in " MARL_LOCALEDIR " alone";
    ASSERT_TRUE(fs::exists(MARL_LOCPATH "/de_DE.UTF-8/LC_CTYPE"))
        << "the German locale was not made in " MARL_LOCPATH
        << ": localedef and Debian's locales package are needed";
    struct Case {
        const char *program;
        std::vector<std::string> args;
        const char *domain;
        std::string german;  // a piece of what the run prints in German
        std::string english; // the same piece untranslated
    } cases[] = {
        {"hashvet", {"--help"}, "quillkit", "Aufruf: hashvet", "Usage: hashvet"},
        {"unlink", {"--help"}, "treekit", "Aufruf: unlink", "Usage: unlink"},
        {"ipcview", {"-h"}, "kernkit", "Angabe der Ressourcen:", "Resource Specification:"},
        {"ipcpurge", {}, "kernkit", "Aufruf: ipcpurge", "usage: ipcpurge"},
    };
    Installation inst;
    auto german_run = [&](const Case &c) {
        harness::Run request;
        request.program = inst.program(c.program);
        request.argv0 = c.program;
        request.args = c.args;
        request.env = {"LC_ALL=de_DE.UTF-8", "LOCPATH=" MARL_LOCPATH, "PATH=/usr/bin:/bin"};
        auto r = harness::run(request);
        return r.out + r.err;
    };
    for (const auto &c : cases) {
        auto shown = german_run(c);
        EXPECT_NE(shown.find(c.german), std::string::npos)
            << c.program << ": came " << harness::show(shown) << ", wanted " << c.german;
    }
    for (const auto &c : cases) {
        fs::remove(inst.catalogues() + "/de/LC_MESSAGES/" + c.domain + ".mo");
        auto shown = german_run(c);
        EXPECT_NE(shown.find(c.english), std::string::npos)
            << c.program << " without its installed catalogue: came " << harness::show(shown)
            << ", wanted " << c.english;
    }
}

// A run of an installed program next to the same run of the built one: the installed copy
// must behave exactly alike, and the case's own expectation shows that the run did its job.
struct RunCase {
    const char *program;
    std::vector<std::string> args;
    std::string stdin_bytes;
    int status;
    std::string shows; // a piece of standard output or standard error that must come
};

harness::Result run_as(const std::string &path, const RunCase &c) {
    harness::Run request;
    request.program = path;
    request.argv0 = c.program;
    request.args = c.args;
    request.stdin_bytes = c.stdin_bytes;
    return harness::run(request);
}

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.program << " " << testing::PrintToString(c.args);
}

class InstalledProgram : public testing::TestWithParam<RunCase> {};

TEST_P(InstalledProgram, RunsLikeTheBuiltOne) {
    const RunCase &c = GetParam();
    Installation inst;
    auto installed = run_as(inst.program(c.program), c);
    auto built = run_as(harness::bin(c.program), c);
    std::string what = std::string(c.program) + " " + testing::PrintToString(c.args);
    EXPECT_EQ(installed.status, c.status) << what << ": " << harness::show(installed.err);
    EXPECT_NE((installed.out + installed.err).find(c.shows), std::string::npos)
        << what << ": came " << harness::show(installed.out) << " and "
        << harness::show(installed.err) << ", wanted " << harness::show(c.shows);
    EXPECT_EQ(installed.out, built.out) << what;
    EXPECT_EQ(installed.err, built.err) << what;
    EXPECT_EQ(installed.status, built.status) << what;
}

const RunCase run_cases[] = {
    {"hashvet", {"--string", "abc"}, "", 0, "900150983cd24fb0d6963f7d28e17f72  \"abc\"\n"},
    {"hashvet", {}, "abc", 0, "900150983cd24fb0d6963f7d28e17f72  -\n"},
    {"unlink", {}, "", 1, "unlink: too few arguments\n"},
    {"ipcview", {"-h"}, "", 0, "ipcview provides information on ipc facilities"},
    {"ipcpurge", {"shm", "12x"}, "", 1, "invalid id: 12x\n"},
    {"pfrule", {"-h"}, "", 0, "-m"},
};

INSTANTIATE_TEST_SUITE_P(Suite, InstalledProgram, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<RunCase> &info) {
                             return std::string(info.param.program) + std::to_string(info.index);
                         });

TEST(InstalledUnlink, RemovesTheEntry) {
    Installation inst;
    harness::TempDir work;
    std::string victim = work.write("victim", "x");
    auto r = harness::run(inst.program("unlink"), {victim});
    EXPECT_EQ(r.status, 0) << harness::show(r.err);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(fs::exists(victim)) << "unlink left " << victim;
}

// A rule for one plug-in, run through the installed pfrule with its default plug-in folder.
struct PluginCase {
    const char *plugin;
    std::vector<std::string> args;
    std::string listing; // the plug-in's listing form, which the list line must hold
};

void PrintTo(const PluginCase &c, std::ostream *os) {
    *os << "pfrule " << testing::PrintToString(c.args);
}

class InstalledPlugin : public testing::TestWithParam<PluginCase> {};

TEST_P(InstalledPlugin, IsLoadedFromTheInstalledTree) {
    const PluginCase &c = GetParam();
    Installation inst;
    auto installed = harness::run(inst.program("pfrule"), c.args);
    auto built = harness::run(harness::bin("pfrule"), c.args);
    std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(installed.status, 0) << what << ": " << harness::show(installed.err);
    EXPECT_NE(installed.out.find("list: " + c.listing), std::string::npos)
        << what << ": came " << harness::show(installed.out) << ", wanted the listing "
        << harness::show(c.listing);
    EXPECT_EQ(installed.out, built.out) << what;
    EXPECT_EQ(installed.err, built.err) << what;

    // Without the installed plug-in, the installed pfrule has nothing to load: it never
    // reached into the build tree.
    ASSERT_TRUE(fs::remove(inst.plugin(c.plugin))) << inst.plugin(c.plugin);
    auto without = harness::run(inst.program("pfrule"), c.args);
    EXPECT_NE(without.status, 0) << what << " ran without " << c.plugin;
    EXPECT_EQ(without.out, "") << what;
    EXPECT_NE(without.err, "") << what;
}

const PluginCase plugin_cases[] = {
    {"pfx_tcp", {"-n", "-m", "tcp", "--dport", "80"}, "tcp dpt:80 "},
    {"pfx_udp", {"-n", "-m", "udp", "--sport", "53"}, "udp spt:53 "},
    {"pfx_dscp", {"-m", "dscp", "--dscp", "32"}, "DSCP match 0x20 "},
    {"pfx_DSCP", {"-j", "DSCP", "--set-dscp-class", "EF"}, "DSCP set 0x2e "},
    {"pfx_REJECT", {"-j", "REJECT", "--reject-with", "tcp"}, "reject-with tcp-reset "},
};

INSTANTIATE_TEST_SUITE_P(Plugins, InstalledPlugin, testing::ValuesIn(plugin_cases),
                         [](const testing::TestParamInfo<PluginCase> &info) {
                             return std::string(info.param.plugin);
                         });

// Every program and plug-in of the suite is run from the installed tree by a case above.
TEST(Install, EveryDeliverableRunsFromTheInstalledTree) {
    for (auto name : suite::programs)
        EXPECT_TRUE(std::any_of(std::begin(run_cases), std::end(run_cases),
                                [&](const RunCase &c) { return c.program == name; }))
            << name << " has no run from the installed tree";
    for (auto name : suite::plugins)
        EXPECT_TRUE(std::any_of(std::begin(plugin_cases), std::end(plugin_cases),
                                [&](const PluginCase &c) { return c.plugin == name; }))
            << name << " is never loaded from the installed tree";
}

} // namespace
