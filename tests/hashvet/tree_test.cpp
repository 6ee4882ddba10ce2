// hashvet -r through the real program over the fixture tree (tree_fixture.h): the lines and
// messages, standard error joined to standard output so that their order shows, are those that
// the test builds from the fixture, byte for byte, whatever the threads; they are those of
// --files0-from over the same names; an unreadable folder is reported at its place; -x leaves
// out a folder that another file system is mounted on; the options' usage errors; and without
// -r a folder is refused as before. A FIFO opened by mistake ends the run by its alarm.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/digest_hex.h"
#include "harness/private.h"
#include "hashvet/md5.h"
#include "hashvet/tree_walk.h"
#include "run_hashvet.h"
#include "tree_fixture.h"

namespace {

using harness::show;
using tree_fixture::outcome;

// The line that hashvet writes for `name` over `bytes`.
std::string line_for(const std::string &name, std::string_view bytes) {
    unsigned char digest[md5_digest_size];
    std::string hex = digest_hex(md5_digest_memory(bytes.data(), bytes.size(), digest));
    std::string escaped;
    for (char c : name) escaped += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
    return (escaped.size() != name.size() ? "\\" : "") + hex + "  " + escaped + "\n";
}

// What a run over `outcomes` prints, with the files' names joined to `top` and their bytes as
// `bytes_of` gives them for the path below the top.
std::string expected(const std::string &top, std::vector<outcome> outcomes,
                     const std::function<std::string(const std::string &)> &bytes_of) {
    tree_fixture::put_in_walk_order(outcomes);
    std::string want;
    for (const outcome &o : outcomes) {
        std::string name = top + (top.back() == '/' ? "" : "/") + o.path;
        if (o.problem == 0)
            want += line_for(name, bytes_of(o.path));
        else if (o.problem == walk_loop)
            want += "hashvet: " + name + ": directory loop: not entered\n";
        else
            want += "hashvet: " + name + ": " + strerror(o.problem) + "\n";
    }
    return want;
}

class Tree : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0) << strerror(errno);
        tree_fixture::make(dir.path(), entries);
    }

    // The bytes of the fixture's file at `path` below the top.
    std::string bytes_of(const std::string &path) const { return harness::read_file(dir / path); }
    std::string expected(const std::string &top, std::vector<outcome> outcomes) const {
        return ::expected(top, std::move(outcomes),
                          [this](const std::string &p) { return bytes_of(p); });
    }

    // What the walk of the folder "a" prints.
    std::string folder_a() const {
        return ::expected("a", {{"\\back"}, {"new\nline"}, {"skip.o"}, {"z"}},
                          [this](const std::string &p) { return bytes_of("a/" + p); });
    }

    // hashvet in the fixture's top with standard error joined to standard output, as nobody
    // when `unprivileged`; a run that waits on the FIFO ends by its alarm.
    harness::Result run(const std::optional<std::string> &jobs,
                        const std::vector<std::string> &args, bool unprivileged = false,
                        std::function<void()> setup = {}) {
        return run_hashvet_with(jobs, args, dir.path(), {}, [unprivileged, setup] {
            if (dup2(1, 2) != 2) _exit(126);
            alarm(120);
            if (setup) setup();
            if (unprivileged) harness::become_unprivileged();
        });
    }

    harness::TempDir dir;
    std::vector<tree_fixture::entry> entries = tree_fixture::entries();
};

TEST_F(Tree, PrintsTheFilesInTheOrderOfTheirNamesWhateverTheThreads) {
    std::vector<outcome> excluded;
    for (const outcome &o : tree_fixture::plain_files(entries)) {
        const std::string &p = o.path;
        bool object = p.size() > 2 && p.compare(p.size() - 2, 2, ".o") == 0;
        if (!object && p.compare(0, 6, "build/") != 0 && p != "a/z") excluded.push_back(o);
    }
    struct walk_case {
        std::vector<std::string> args;
        std::string want;
        int status;
    };
    const walk_case cases[] = {
        {{"-r", "."}, expected(".", tree_fixture::plain_files(entries)), 0},
        {{"--recursive", dir.path() + "/"},
         expected(dir.path() + "/", tree_fixture::plain_files(entries)),
         0},
        {{"-rL", "."}, expected(".", tree_fixture::followed(entries)), 1},
        {{"-r", "--follow", "."}, expected(".", tree_fixture::followed(entries)), 1},
        {{"-r", "--exclude=*.o", "--exclude=build", "--exclude", "a/z", "."},
         expected(".", excluded),
         0},
        // An operand that is a file is digested as it is, among the walks.
        {{"-r", "a b", "empty", "a"}, line_for("a b", "a b") + folder_a(), 0},
    };
    for (const walk_case &c : cases)
        for (const auto &jobs : promised_jobs) {
            harness::Result r = run(jobs, c.args);
            EXPECT_EQ(r.out, c.want) << jobs_label(jobs) << shown_args(c.args);
            EXPECT_EQ(r.status, c.status) << jobs_label(jobs) << shown_args(c.args);
        }
}

TEST_F(Tree, PrintsWhatTheSameNamesGiveInAListOfNames) {
    std::vector<outcome> files = tree_fixture::plain_files(entries);
    tree_fixture::put_in_walk_order(files);
    std::string list;
    for (const outcome &o : files) list += "./" + o.path + '\0';
    dir.write("list", list);
    // The list itself is walked with the tree: a name apart leaves it out.
    for (const auto &jobs : promised_jobs) {
        harness::Result from_list = run(jobs, {"--files0-from=list"});
        harness::Result walked = run(jobs, {"-r", "--exclude=list", "."});
        EXPECT_EQ(walked.out, from_list.out) << jobs_label(jobs);
        EXPECT_EQ(walked.status, 0) << jobs_label(jobs);
    }
}

TEST_F(Tree, WalksTheFoldersOfAListOfNames) {
    dir.write("list", std::string("a\0a b\0empty\0", 12));
    for (const auto &jobs : promised_jobs) {
        harness::Result r = run(jobs, {"-r", "--files0-from=list"});
        EXPECT_EQ(r.out, folder_a() + line_for("a b", "a b")) << jobs_label(jobs);
    }
}

TEST_F(Tree, ReportsAnUnreadableFolderAtItsPlaceAndGoesOn) {
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    dir.write("locked/secret", "secret");
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    std::vector<outcome> want = tree_fixture::plain_files(entries);
    want.push_back({"locked", EACCES});
    for (const auto &jobs : promised_jobs) {
        harness::Result r = run(jobs, {"-r", "."}, true);
        EXPECT_EQ(r.out, expected(".", want)) << jobs_label(jobs);
        EXPECT_EQ(r.status, 1) << jobs_label(jobs);
    }
}

TEST_F(Tree, OneFileSystemLeavesOutAFolderThatAnotherIsMountedOn) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // A folder of another file system, seen in the tree in the run's own mount namespace.
    char other[] = "/dev/shm/marl-tree-XXXXXX";
    struct stat here, there;
    if (!mkdtemp(other)) GTEST_SKIP() << "no folder in /dev/shm: " << strerror(errno);
    std::string file = std::string(other) + "/elsewhere";
    int made = close(open(file.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(made, 0) << strerror(errno);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    bool apart = stat(other, &there) == 0 && stat(dir.path().c_str(), &here) == 0 &&
                 here.st_dev != there.st_dev;
    std::string to = dir / "mnt";
    const harness::Bind binds[] = {{other, to.c_str()}};
    std::vector<outcome> with_mount = tree_fixture::plain_files(entries);
    with_mount.push_back({"mnt/elsewhere"});
    auto bytes = [this](const std::string &p) { return p == "mnt/elsewhere" ? "" : bytes_of(p); };
    for (const auto &jobs : promised_jobs) {
        if (!apart) break;
        auto mounted = [&binds] { harness::private_mounts(binds); };
        harness::Result r = run(jobs, {"-r", "."}, false, mounted);
        EXPECT_EQ(r.out, ::expected(".", with_mount, bytes)) << jobs_label(jobs);
        r = run(jobs, {"-rx", "."}, false, mounted);
        EXPECT_EQ(r.out, expected(".", tree_fixture::plain_files(entries))) << jobs_label(jobs);
        r = run(jobs, {"-r", "--one-file-system", "."}, false, mounted);
        EXPECT_EQ(r.out, expected(".", tree_fixture::plain_files(entries))) << jobs_label(jobs);
    }
    unlink(file.c_str());
    rmdir(other);
    if (!apart) GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
}

TEST(TreeOptions, UsageErrorsAndAFolderWithoutRecursive) {
    harness::TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    const std::string hint = "Try `hashvet --help' for more information.\n";
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    const usage_case cases[] = {
        {{"-r", "-c", "list"},
         "the --recursive and --check options are mutually exclusive\n" + hint},
        {{"--check", "--recursive"},
         "the --recursive and --check options are mutually exclusive\n" + hint},
        {{"-L", "d"}, "the --follow option is meaningful only with --recursive\n" + hint},
        {{"-x", "d"}, "the --one-file-system option is meaningful only with --recursive\n" + hint},
        {{"--exclude=*", "d"}, "the --exclude option is meaningful only with --recursive\n" + hint},
        {{"d"}, "d: Is a directory\n"},
    };
    for (const usage_case &c : cases) {
        harness::Result r = run_hashvet(c.args, {}, harness::Stdout::capture, dir.path());
        EXPECT_EQ(r.err, "hashvet: " + c.err) << shown_args(c.args);
        EXPECT_EQ(r.out, "") << shown_args(c.args);
        EXPECT_EQ(r.status, 1) << shown_args(c.args);
    }
}

} // namespace
