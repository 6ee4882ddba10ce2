// The walk of a tree, in-process, over a fixture tree made from a table: the names it hands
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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "harness/run.h"
#include "hashvet/tree_walk.h"

namespace {

using harness::show;

enum class kind { file, dir, link, fifo, socket };

struct fixture_entry {
    std::string path; // below the top
    kind what;
    std::string target = {}; // of a link
};

// The folder that holds 150 folders, one in the other, each with a file after its folder.
constexpr int deep_levels = 150;

std::vector<fixture_entry> fixture_entries() {
    std::vector<fixture_entry> t = {
        {"a", kind::dir},
        {"a/z", kind::file},
        {"a/\\back", kind::file},
        {"a/new\nline", kind::file},
        {"a/skip.o", kind::file},
        // Sorted as whole paths these would come before "a/z"; as names, after folder "a".
        {"a b", kind::file},
        {"a-c", kind::file},
        {"-dash", kind::file},
        {" lead space", kind::file},
        {"\xff\xfe invalid", kind::file},
        {"B upper", kind::file},
        {"empty", kind::dir},
        {"build", kind::dir},
        {"build/out", kind::file},
        {"build/sub", kind::dir},
        {"build/sub/deeper", kind::file},
        {"top.o", kind::file},
        {"link-file", kind::link, "a b"},
        {"link-dir", kind::link, "a"},
        {"link-nowhere", kind::link, "no such file"},
        {"loop", kind::dir},
        {"loop/back", kind::link, ".."},
        {"loop/inside", kind::file},
        {"fifo", kind::fifo},
        {"sock", kind::socket},
        {"deep", kind::dir},
    };
    std::string at = "deep";
    for (int k = 0; k < deep_levels; ++k) {
        at += "/d";
        t.push_back({at, kind::dir});
        // After the folder "d", so it is handed out on the way back up.
        t.push_back({at + "/z", kind::file});
    }
    t.push_back({at + "/bottom", kind::file});
    t.push_back({"deep/e", kind::file});
    return t;
}

void make_fixture(const std::string &top, const std::vector<fixture_entry> &entries) {
    for (const fixture_entry &e : entries) {
        std::string p = top + "/" + e.path;
        int made = 0;
        switch (e.what) {
        case kind::file:
            made = close(open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
            break;
        case kind::dir:
            // Whatever the umask: the walk may run with nobody's rights.
            made = mkdir(p.c_str(), 0755) || chmod(p.c_str(), 0755);
            break;
        case kind::link:
            made = symlink(e.target.c_str(), p.c_str());
            break;
        case kind::fifo:
            made = mkfifo(p.c_str(), 0644);
            break;
        case kind::socket: {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(p.size(), sizeof address.sun_path) << show(p);
            memcpy(address.sun_path, p.c_str(), p.size() + 1);
            made = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
            close(s);
            break;
        }
        }
        ASSERT_EQ(made, 0) << show(p) << ": " << strerror(errno);
    }
}

// What the walk is to hand out for one path below the top: a file, or a problem there.
struct outcome {
    std::string path;
    int problem = 0;
};

std::vector<std::string> names_of(const std::string &path) {
    std::vector<std::string> names;
    size_t start = 0, slash;
    while ((slash = path.find('/', start)) != std::string::npos) {
        names.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    names.push_back(path.substr(start));
    return names;
}

// Each folder's entries in the byte order of their names, depth first: the paths compared one
// name at a time.
void put_in_walk_order(std::vector<outcome> &outcomes) {
    std::sort(outcomes.begin(), outcomes.end(), [](const outcome &a, const outcome &b) {
        auto x = names_of(a.path), y = names_of(b.path);
        return std::lexicographical_compare(
            x.begin(), x.end(), y.begin(), y.end(), [](const std::string &p, const std::string &q) {
                return std::lexicographical_compare(
                    p.begin(), p.end(), q.begin(), q.end(),
                    [](char c, char d) { return (unsigned char)c < (unsigned char)d; });
            });
    });
}

std::vector<outcome> plain_files(const std::vector<fixture_entry> &entries) {
    std::vector<outcome> files;
    for (const fixture_entry &e : entries)
        if (e.what == kind::file) files.push_back({e.path});
    return files;
}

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
    put_in_walk_order(outcomes);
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
        make_fixture(dir.path(), entries);
    }
    void TearDown() override { alarm(0); }

    harness::TempDir dir;
    std::vector<fixture_entry> entries = fixture_entries();
};

TEST_F(TreeWalk, HandsOutTheFilesInTheOrderOfTheirNamesWhateverTheWayTheTopIsGiven) {
    std::vector<std::string> want = shown_all("TOP", plain_files(entries));
    for (const std::string &top : {dir.path(), dir.path() + "/"})
        EXPECT_EQ(joined(walked(top, {}, "TOP")), joined(want)) << "top " << show(top);
}

TEST_F(TreeWalk, FollowsLinksWithFollowAndReportsALoopOnceAtItsPlace) {
    std::vector<outcome> want = plain_files(entries);
    want.push_back({"link-file"});
    for (const fixture_entry &e : entries)
        if (e.what == kind::file && e.path.compare(0, 2, "a/") == 0)
            want.push_back({"link-dir" + e.path.substr(1)});
    want.push_back({"loop/back", walk_loop});
    walk_rules rules;
    rules.follow_links = true;
    EXPECT_EQ(joined(walked(dir.path(), rules, "TOP")), joined(shown_all("TOP", want)));
}

TEST_F(TreeWalk, LeavesOutExcludedNamesAndPathsAndDoesNotEnterExcludedFolders) {
    const char *const patterns[] = {"*.o", "build", "a/z", "deep/d/d/*"};
    walk_rules rules;
    rules.excludes = patterns;
    std::vector<outcome> want;
    for (const outcome &o : plain_files(entries)) {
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
    std::vector<outcome> want = plain_files(entries);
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
