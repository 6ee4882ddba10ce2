// The configure step on a machine that lacks a package: with each of the Debian packages that
// the tests or the benchmarks need hidden in turn (an empty folder, or /dev/null, mounted over
// what it installs, in a private mount namespace of the configure run alone), configure builds
// the programs and says in one line that the part is off, or, when the part is asked for, stops
// once, naming the package; with all of them hidden it names them all together.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <vector>

#include "harness/private.h"
#include "harness/run.h"

namespace {

using harness::show;

constexpr std::string_view arch = MARL_LIBRARY_ARCHITECTURE;

struct Hidden {
    const char *package;
    const char *part; // what goes off without it
    std::vector<std::string> paths;
};

const std::vector<Hidden> &hidden_packages() {
    static const std::vector<Hidden> table = {
        {"gettext",
         "Tests",
         {"/usr/bin/msgfmt", "/usr/bin/xgettext", "/usr/bin/msgmerge", "/usr/bin/msgcmp"}},
        {"netbase", "Tests", {"/etc/services"}},
        {"libgtest-dev",
         "Tests",
         {"/usr/include/gtest", "/usr/lib/" + std::string(arch) + "/cmake/GTest"}},
        {"nlohmann-json3-dev", "Tests", {"/usr/include/nlohmann"}},
        {"locales", "Tests", {"/usr/share/i18n"}},
        {"groff-base", "Tests", {"/usr/bin/groff"}},
        {"tzdata", "Tests", {"/usr/share/zoneinfo"}},
        {"libbenchmark-dev", "Benchmarks", {"/usr/lib/" + std::string(arch) + "/cmake/benchmark"}},
    };
    return table;
}

// Configures the tree into a fresh folder with `options`, the `hidden` paths hidden: a folder
// by an empty one, a file by /dev/null.
harness::Result configure(const std::vector<const Hidden *> &hidden,
                          std::vector<std::string> options) {
    harness::TempDir build;
    std::vector<std::string> paths;
    for (const Hidden *h : hidden) paths.insert(paths.end(), h->paths.begin(), h->paths.end());
    harness::Run run;
    run.program = MARL_CMAKE;
    run.args = {"-S",
                MARL_SOURCE_DIR,
                "-B",
                build.path(),
                "-DCMAKE_C_COMPILER=" MARL_C_COMPILER,
                "-DCMAKE_CXX_COMPILER=" MARL_CXX_COMPILER};
    run.args.insert(run.args.end(), options.begin(), options.end());
    // Made before the fork: the set-up in the child allocates nothing.
    std::vector<harness::Bind> binds;
    for (const auto &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue; // not there to hide
        binds.push_back({S_ISDIR(st.st_mode) ? nullptr : "/dev/null", path.c_str()});
    }
    run.child_setup = [&binds] { harness::private_mounts(binds); };
    return harness::run(run);
}

size_t occurrences(std::string_view text, std::string_view part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string off_line(const std::string &part, const std::string &packages) {
    return "-- " + part + ": off, for lack of the Debian packages " + packages +
           " (scripts/install-deps --tests installs them)\n";
}

TEST(Configure, EachMissingPackageTurnsItsPartOffOrIsNamedOnce) {
    for (const Hidden &h : hidden_packages()) {
        std::string what = std::string("without ") + h.package + ": ";
        auto r = configure({&h}, {});
        EXPECT_EQ(r.status, 0) << what << show(r.err);
        EXPECT_NE(r.out.find(off_line(h.part, h.package)), std::string::npos) << what << r.out;
        EXPECT_EQ(occurrences(r.out, ": off, for lack of the Debian packages"), 1u)
            << what << r.out;
        if (std::string_view(h.package) == "gettext") {
            EXPECT_NE(r.out.find("-- Message catalogues: off, for lack of msgfmt (Debian's "
                                 "gettext); the programs speak English\n"),
                      std::string::npos)
                << what << r.out;
        }

        r = configure({&h}, {"-DMARL_TESTS=ON", "-DMARL_BENCH=ON"});
        what += "-DMARL_TESTS=ON -DMARL_BENCH=ON: ";
        EXPECT_EQ(r.status, 1) << what << r.out;
        EXPECT_EQ(occurrences(r.err, "CMake Error"), 1u) << what << r.err;
        std::string option =
            std::string_view(h.part) == "Tests" ? "MARL_TESTS=ON" : "MARL_BENCH=ON";
        EXPECT_NE(r.err.find("Missing Debian packages for " + option + ":\n\n    " +
                             std::string(h.package) +
                             "\n\n  scripts/install-deps --tests installs them.\n"),
                  std::string::npos)
            << what << r.err;
    }
}

TEST(Configure, AllMissingPackagesAreNamedTogether) {
    std::vector<const Hidden *> all;
    std::string tests_packages;
    for (const Hidden &h : hidden_packages()) {
        all.push_back(&h);
        if (std::string_view(h.part) != "Tests") continue;
        if (!tests_packages.empty()) tests_packages += ' ';
        tests_packages += h.package;
    }
    auto r = configure(all, {});
    EXPECT_EQ(r.status, 0) << show(r.err);
    EXPECT_NE(r.out.find(off_line("Tests", tests_packages)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(off_line("Benchmarks", "libbenchmark-dev")), std::string::npos) << r.out;

    r = configure(all, {"-DMARL_TESTS=ON", "-DMARL_BENCH=ON"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(occurrences(r.err, "CMake Error"), 1u) << r.err;
    EXPECT_NE(r.err.find("Missing Debian packages for MARL_TESTS=ON and MARL_BENCH=ON:\n\n    " +
                         tests_packages + " libbenchmark-dev\n"),
              std::string::npos)
        << r.err;
    // Asked for the benchmarks alone, the tests' packages are not held against the run.
    r = configure(all, {"-DMARL_TESTS=OFF", "-DMARL_BENCH=ON"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Missing Debian packages for MARL_BENCH=ON:\n\n    libbenchmark-dev\n"),
              std::string::npos)
        << r.err;
}

} // namespace
