// The walk of a tree, in-process, over the fixture tree (tree_fixture.h): the names it hands
// out and the problems it meets come in the order that the test builds itself by comparing the
// paths one name at a time in byte order, with links followed or not, exclusions by name and by
// path, a top given with and without its slash, a loop, a FIFO and a socket that are passed
// over without being opened, a tree deeper than the walk keeps open, and an unreadable folder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness/run.h"
#include "hashvet/tree_walk.h"
#include "tree_fixture.h"

namespace {

using harness::show;

using tree_fixture::outcome;

std::string shown(const std::string &top, const outcome &o) {
    std::string line = top + "/" + o.path;
    if (o.problem == walk_loop) return line + ": loop";
    if (o.problem != 0) return line + ": " + strerror(o.problem);
    return line;
}

// Everything that the walk of `top` hands out, each a line as shown() makes it.
std::vector<std::string> walked(const std::string &top, const walk_rules &rules,
                                const std::string &shown_top) {
    std::vector<std::string> lines;
    tree_walk walk(top.c_str(), rules);
    for (;;) {
        tree_walk::step s = walk.next();
        if (s == tree_walk::step::end) break;
        std::string name = walk.name();
        // The name as the test shows it: its top as shown_top, whatever slash it was given.
        EXPECT_EQ(name.compare(0, top.size(), top), 0) << show(name);
        std::string below = name.substr(top.size());
        if (!below.empty() && below[0] == '/') below.erase(0, 1);
        EXPECT_NE(below.substr(0, 1), "/") << "a doubled slash in " << show(name);
        outcome o{below, s == tree_walk::step::problem ? walk.problem() : 0};
        lines.push_back(shown(shown_top, o));
    }
    return lines;
}

std::vector<std::string> shown_all(const std::string &top, std::vector<outcome> outcomes) {
    tree_fixture::put_in_walk_order(outcomes);
    std::vector<std::string> lines;
    for (const outcome &o : outcomes) lines.push_back(shown(top, o));
    return lines;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines) text += show(l) + "\n";
    return text;
}

class TreeWalk : public testing::Test {
  protected:
    void SetUp() override {
        // A FIFO opened by mistake would wait for a writer for ever: that ends the test.
        alarm(120);
        chmod(dir.path().c_str(), 0755);
        tree_fixture::make(dir.path(), entries);
    }
    void TearDown() override { alarm(0); }

    harness::TempDir dir;
    std::vector<tree_fixture::entry> entries = tree_fixture::entries();
};

TEST_F(TreeWalk, HandsOutTheFilesInTheOrderOfTheirNamesWhateverTheWayTheTopIsGiven) {
    std::vector<std::string> want = shown_all("TOP", tree_fixture::plain_files(entries));
    for (const std::string &top : {dir.path(), dir.path() + "/"})
        EXPECT_EQ(joined(walked(top, {}, "TOP")), joined(want)) << "top " << show(top);
}

TEST_F(TreeWalk, FollowsLinksWithFollowAndReportsALoopOnceAtItsPlace) {
    walk_rules rules;
    rules.follow_links = true;
    EXPECT_EQ(joined(walked(dir.path(), rules, "TOP")),
              joined(shown_all("TOP", tree_fixture::followed(entries))));
}

TEST_F(TreeWalk, LeavesOutExcludedNamesAndPathsAndDoesNotEnterExcludedFolders) {
    const char *const patterns[] = {"*.o", "build", "a/z", "deep/d/d/*"};
    walk_rules rules;
    rules.excludes = patterns;
    std::vector<outcome> want;
    for (const outcome &o : tree_fixture::plain_files(entries)) {
        const std::string &p = o.path;
        bool object = p.size() > 2 && p.compare(p.size() - 2, 2, ".o") == 0;
        bool in_build = p.compare(0, 6, "build/") == 0;
        // The path pattern: everything below deep/d/d, whose own files are left out by name.
        bool deep_below = p.compare(0, 9, "deep/d/d/") == 0;
        if (!object && !in_build && p != "a/z" && !deep_below) want.push_back(o);
    }
    EXPECT_EQ(joined(walked(dir.path(), rules, "TOP")), joined(shown_all("TOP", want)));
}

TEST_F(TreeWalk, ReportsAnUnreadableFolderAtItsPlaceAndGoesOn) {
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    ASSERT_EQ(close(open((dir / "locked/secret").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    std::vector<outcome> want = tree_fixture::plain_files(entries);
    want.push_back({"locked", EACCES});
    // Root reads every folder: the walk runs with the file system rights of nobody then.
    bool root = geteuid() == 0;
    if (root) setfsuid(harness::unprivileged_id);
    int top = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::string> got;
    if (top >= 0) got = walked(dir.path(), {}, "TOP");
    if (root) setfsuid(0);
    if (top < 0) GTEST_SKIP() << "the temporary folder cannot be reached by nobody";
    close(top);
    EXPECT_EQ(joined(got), joined(shown_all("TOP", want)));
}

TEST_F(TreeWalk, ReportsATopThatIsNoFolder) {
    for (const char *name : {"a b", "no such folder"}) {
        std::string top = dir / name;
        tree_walk walk(top.c_str(), {});
        ASSERT_EQ(walk.next(), tree_walk::step::problem) << name;
        EXPECT_EQ(walk.name(), top);
        EXPECT_EQ(walk.problem(), name[0] == 'a' ? ENOTDIR : ENOENT) << name;
        EXPECT_EQ(walk.next(), tree_walk::step::end) << name;
    }
}

} // namespace
