// The walk of a tree, in-process, over the fixture tree (tree_fixture.h): the names it hands
// out and the problems it meets come in the order that the test builds itself by comparing the
// paths one name at a time in byte order, with links followed or not, exclusions by name and by
// path, a top given with and without its slash, a loop, a FIFO and a socket that are passed
// over without being opened, a tree deeper than the walk keeps open, and an unreadable folder;
// all of it the same with the folders listed ahead by one, two or many listers, over a tree
// wider than they hold ahead too, and with a folder that is made unreadable, replaced, removed
// or written to after it was listed ahead and before the walk reached it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "harness/private.h"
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

// As walked(), with the file system rights of nobody when run as root, who reads every folder:
// false when the top cannot be reached so. The listers, started by the walk, take those rights
// from the thread that starts them.
bool walked_as_nobody(const std::string &top, const walk_rules &rules,
                      std::vector<std::string> *lines) {
    bool root = geteuid() == 0;
    if (root) setfsuid(harness::unprivileged_id);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) *lines = walked(top, rules, "TOP");
    if (root) setfsuid(0);
    if (fd < 0) return false;
    close(fd);
    return true;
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

// Waits until the clock that stamps changes has gone past every change made so far, so that
// the listings read ahead from now on are taken, not read again at their turn as those of
// folders that may have changed unseen.
void wait_for_the_next_tick() {
    timespec made, now;
    clock_gettime(CLOCK_REALTIME, &made);
    do {
        usleep(1000);
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < made.tv_sec ||
             (now.tv_sec == made.tv_sec && now.tv_nsec <= made.tv_nsec));
}

// Listers for each run of a walk: none (each folder listed when it is entered), one, two, and
// more than the folders of most levels.
constexpr unsigned lister_counts[] = {0, 1, 2, 8};

// `rules` with `listers` listers that list ahead from the first folder on.
walk_rules with_listers(walk_rules rules, unsigned listers) {
    rules.listers = listers;
    rules.list_ahead_at_once = listers > 0;
    return rules;
}

class TreeWalk : public testing::Test {
  protected:
    void SetUp() override {
        // A FIFO opened by mistake would wait for a writer for ever: that ends the test.
        alarm(120);
        chmod(dir.path().c_str(), 0755);
        tree_fixture::make(dir.path(), entries);
        wait_for_the_next_tick();
    }
    void TearDown() override { alarm(0); }

    harness::TempDir dir;
    std::vector<tree_fixture::entry> entries = tree_fixture::entries();
};

TEST_F(TreeWalk, HandsOutTheFilesInTheOrderOfTheirNamesWhateverTheWayTheTopIsGiven) {
    std::vector<std::string> want = shown_all("TOP", tree_fixture::plain_files(entries));
    for (unsigned listers : lister_counts)
        for (const std::string &top : {dir.path(), dir.path() + "/"})
            EXPECT_EQ(joined(walked(top, with_listers({}, listers), "TOP")), joined(want))
                << "top " << show(top) << ", listers " << listers;
}

TEST_F(TreeWalk, FollowsLinksWithFollowAndReportsALoopOnceAtItsPlace) {
    walk_rules rules;
    rules.follow_links = true;
    for (unsigned listers : lister_counts)
        EXPECT_EQ(joined(walked(dir.path(), with_listers(rules, listers), "TOP")),
                  joined(shown_all("TOP", tree_fixture::followed(entries))))
            << "listers " << listers;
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
    for (unsigned listers : lister_counts)
        EXPECT_EQ(joined(walked(dir.path(), with_listers(rules, listers), "TOP")),
                  joined(shown_all("TOP", want)))
            << "listers " << listers;
}

TEST_F(TreeWalk, ReportsAnUnreadableFolderAtItsPlaceAndGoesOn) {
    ASSERT_EQ(mkdir((dir / "locked").c_str(), 0755), 0);
    ASSERT_EQ(close(open((dir / "locked/secret").c_str(), O_WRONLY | O_CREAT, 0644)), 0);
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    wait_for_the_next_tick();
    std::vector<outcome> want = tree_fixture::plain_files(entries);
    want.push_back({"locked", EACCES});
    for (unsigned listers : lister_counts) {
        std::vector<std::string> got;
        if (!walked_as_nobody(dir.path(), with_listers({}, listers), &got))
            GTEST_SKIP() << "the temporary folder cannot be reached by nobody";
        EXPECT_EQ(joined(got), joined(shown_all("TOP", want))) << "listers " << listers;
    }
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

TEST_F(TreeWalk, ListsATreeWiderThanTheListersHoldAheadAsWithoutThem) {
    // More folders on one level than the listers hold ahead, each with a folder of its own
    // below it and a file on both levels, beside the fixture's tree deeper than the walk keeps
    // open.
    std::vector<tree_fixture::entry> wide;
    std::vector<outcome> want = tree_fixture::plain_files(entries);
    for (size_t k = 0; k < tree_listers::max_jobs * 3; ++k) {
        char name[32];
        snprintf(name, sizeof name, "wide/w%03zu", (k * 37) % (tree_listers::max_jobs * 3));
        std::string w = name;
        wide.push_back({w, tree_fixture::kind::dir});
        wide.push_back({w + "/x", tree_fixture::kind::dir});
        wide.push_back({w + "/x/f", tree_fixture::kind::file});
        wide.push_back({w + "/f", tree_fixture::kind::file});
        want.push_back({w + "/x/f"});
        want.push_back({w + "/f"});
    }
    ASSERT_EQ(mkdir((dir / "wide").c_str(), 0755), 0);
    tree_fixture::make(dir.path(), wide);
    wait_for_the_next_tick();
    for (unsigned listers : lister_counts)
        EXPECT_EQ(joined(walked(dir.path(), with_listers({}, listers), "TOP")),
                  joined(shown_all("TOP", want)))
            << "listers " << listers;
}

TEST_F(TreeWalk, SeesAFolderChangedAfterItsListingAheadAsItIsAtItsTurn) {
    // Folders listed ahead while the walk is in the first one, then changed before it reaches
    // them: each is walked as it is at its turn, as a walk without listers would find it.
    harness::TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    for (const char *name : {"a", "locked", "removed", "replaced", "written", "kept", "kept/sub"})
        ASSERT_EQ(mkdir((top / name).c_str(), 0755), 0) << name;
    for (const char *name :
         {"a/f", "locked/f", "removed/f", "replaced/old", "written/f", "kept/f", "kept/sub/f"})
        top.write(name, name);
    for (unsigned listers : {1u, 2u, 8u}) {
        wait_for_the_next_tick();
        walk_rules rules = with_listers({}, listers);
        std::vector<std::string> lines;
        bool root = geteuid() == 0;
        if (root) setfsuid(harness::unprivileged_id);
        {
            tree_walk walk(top.path().c_str(), rules);
            ASSERT_EQ(walk.next(), tree_walk::step::file);
            EXPECT_EQ(walk.name(), top / "a/f");
            walk.settle_listers();
            if (root) setfsuid(0);
            chmod((top / "locked").c_str(), 0);
            unlink((top / "removed/f").c_str());
            rmdir((top / "removed").c_str());
            rename((top / "replaced").c_str(), (top / "replaced.gone").c_str());
            mkdir((top / "replaced").c_str(), 0755);
            top.write("replaced/new", "new");
            top.write("written/late", "late");
            if (root) setfsuid(harness::unprivileged_id);
            size_t taken = walk.taken_from_listers();
            for (tree_walk::step s; (s = walk.next()) != tree_walk::step::end;) {
                std::string name = walk.name();
                name = name.substr(top.path().size() + 1);
                if (s == tree_walk::step::problem)
                    name += std::string(": ") + strerror(walk.problem());
                lines.push_back(name);
            }
            // "kept" at least, listed ahead and left as it was, is walked from that listing.
            EXPECT_GT(walk.taken_from_listers(), taken) << "listers " << listers;
        }
        if (root) setfsuid(0);
        std::vector<std::string> want = {
            "kept/f",       "kept/sub/f", std::string("removed: ") + strerror(ENOENT),
            "replaced/new", "written/f",  "written/late"};
        want.insert(want.begin() + 2, std::string("locked: ") + strerror(EACCES));
        EXPECT_EQ(joined(lines), joined(want)) << "listers " << listers;
        // Back as it was for the next count.
        chmod((top / "locked").c_str(), 0755);
        ASSERT_EQ(mkdir((top / "removed").c_str(), 0755), 0);
        top.write("removed/f", "removed/f");
        unlink((top / "replaced/new").c_str());
        rmdir((top / "replaced").c_str());
        rename((top / "replaced.gone").c_str(), (top / "replaced").c_str());
        unlink((top / "written/late").c_str());
    }
}

TEST(TreeWalkMounts, PassesOverAnotherFileSystemAndReportsALoopOfABindMountWithListers) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    harness::TempDir top;
    char other[] = "/dev/shm/marl-walk-XXXXXX";
    if (!mkdtemp(other)) GTEST_SKIP() << "no folder in /dev/shm: " << strerror(errno);
    std::string elsewhere = std::string(other) + "/elsewhere";
    ASSERT_EQ(close(open(elsewhere.c_str(), O_WRONLY | O_CREAT, 0644)), 0) << strerror(errno);
    for (const char *name : {"a", "mnt", "sub", "sub/again", "z"})
        ASSERT_EQ(mkdir((top / name).c_str(), 0755), 0) << name;
    for (const char *name : {"a/f", "sub/f", "z/f"}) top.write(name, name);
    struct stat here, there;
    bool apart = stat(other, &there) == 0 && stat(top.path().c_str(), &here) == 0 &&
                 here.st_dev != there.st_dev;
    // Another file system at "mnt", and the top itself again below it at "sub/again": a
    // folder, not a link, that is its own ancestor.
    std::string mnt = top / "mnt", again = top / "sub/again";
    const harness::Bind binds[] = {{other, mnt.c_str()}, {top.path().c_str(), again.c_str()}};
    wait_for_the_next_tick();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = apart ? fork() : -1;
    if (child == 0) {
        close(out[0]);
        harness::private_mounts(binds);
        std::string text;
        for (bool one_file_system : {false, true})
            for (unsigned listers : lister_counts) {
                walk_rules rules = with_listers({}, listers);
                rules.one_file_system = one_file_system;
                text += "-x " + std::to_string(one_file_system) + ", listers " +
                        std::to_string(listers) + ":\n" + joined(walked(top.path(), rules, "TOP"));
            }
        bool written = write(out[1], text.data(), text.size()) == ssize_t(text.size());
        _exit(written ? 0 : 1);
    }
    close(out[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
    close(out[0]);
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    unlink(elsewhere.c_str());
    rmdir(other);
    if (!apart) GTEST_SKIP() << "/dev/shm is on the temporary folder's file system";
    EXPECT_EQ(status, 0);
    std::string want;
    for (bool one_file_system : {false, true})
        for (unsigned listers : lister_counts) {
            want += "-x " + std::to_string(one_file_system) + ", listers " +
                    std::to_string(listers) + ":\n";
            std::vector<std::string> lines = {"TOP/a/f", "TOP/sub/again: loop", "TOP/sub/f",
                                              "TOP/z/f"};
            if (!one_file_system) lines.insert(lines.begin() + 1, "TOP/mnt/elsewhere");
            want += joined(lines);
        }
    EXPECT_EQ(got, want);
}

TEST(TreeListers, BeginNoListingWhileThoseHeldReachTheirBound) {
    // A folder whose listing alone holds more than the bound, of names of 200 bytes, and an
    // empty one beside it.
    harness::TempDir top;
    ASSERT_EQ(mkdir((top / "big").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top / "small").c_str(), 0755), 0);
    const size_t names = tree_listers::max_bytes / 200;
    for (size_t k = 0; k < names; ++k) {
        char number[24];
        snprintf(number, sizeof number, "%07zu", k);
        std::string name = top / "big/" + std::string(number) + std::string(193, 'x');
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    int parent = open(top.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0) << strerror(errno);
    tree_listers listers(2, {O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW, false, 0});
    ASSERT_TRUE(listers.submit(parent, "big", 3, 0, 0));
    listers.settle();
    EXPECT_FALSE(listers.submit(parent, "small", 5, 0, 1)) << "a listing begun past the bound";
    listed_ahead big;
    ASSERT_TRUE(listers.take(0, 0, &big));
    EXPECT_EQ(big.error, 0) << strerror(big.error);
    EXPECT_TRUE(big.listed);
    EXPECT_EQ(big.listing.count, names);
    EXPECT_GE(big.listing.held, tree_listers::max_bytes);
    // In the byte order of the names, which the numbers at their start give.
    for (size_t k = 0; k < big.listing.count; ++k) {
        char number[24];
        snprintf(number, sizeof number, "%07zu", k);
        ASSERT_EQ(std::string(big.listing.name(k), 7), number) << "entry " << k;
    }
    close(big.fd);
    big.listing.release();
    // Once it is taken, the next begins.
    ASSERT_TRUE(listers.submit(parent, "small", 5, 0, 1));
    listers.settle();
    listed_ahead small;
    ASSERT_TRUE(listers.take(0, 1, &small));
    EXPECT_EQ(small.error, 0) << strerror(small.error);
    EXPECT_TRUE(small.listed);
    EXPECT_EQ(small.listing.count, 0u);
    close(small.fd);
    small.listing.release();
    close(parent);
}

} // namespace
