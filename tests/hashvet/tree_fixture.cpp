// The fixture tree of the walk's tests and the order its files are to come in.
#include "tree_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "harness/run.h"
#include "hashvet/tree_walk.h"

namespace tree_fixture {

using harness::show;

// Order matters here: make() creates the entries one by one, so a folder has to stand before
// whatever lies in it.
std::vector<entry> entries() {
    std::vector<entry> t = {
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
    // Each round goes one folder down: the first adds "deep/d" and "deep/d/z", the second
    // "deep/d/d" and "deep/d/d/z". `at` ends as the innermost folder.
    for (int k = 0; k < deep_levels; ++k) {
        at += "/d";
        t.push_back({at, kind::dir});
        // After the folder "d", so it is handed out on the way back up.
        t.push_back({at + "/z", kind::file});
    }
    // "bottom" joins the last "z" in the innermost folder, while "deep/e" sorts after "deep/d" and
    // so is due only once the whole nest is done.
    t.push_back({at + "/bottom", kind::file});
    t.push_back({"deep/e", kind::file});
    return t;
}

namespace {

int make_socket(const std::string &p) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (p.size() >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, p.c_str(), p.size() + 1);
    // Binding is what creates the socket's name in the file system, and the name outlives the
    // descriptor.
    int made = bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    close(s);
    return made;
}

// O_EXCL makes a path that already exists a failure, and a short write counts as one too.
int make_file(const std::string &p, const std::string &bytes) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return -1;
    bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // close() comes first in the chain so that it runs even after a failed write; fchmodat() then
    // sets the mode that the umask may have narrowed.
    return close(fd) == 0 && written && fchmodat(AT_FDCWD, p.c_str(), 0644, 0) == 0 ? 0 : -1;
}

// Splits at each slash: "a/z" gives "a" and "z", and a path without a slash gives itself as the
// one name.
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

bool name_before(const std::string &p, const std::string &q) {
    return std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end(), [](char c, char d) {
        // Where char is signed, "\xff" would be negative and sort before the ASCII names without
        // the casts.
        return (unsigned char)c < (unsigned char)d;
    });
}

} // namespace

// The assertion returns from this function alone at the first failure: later entries are not made,
// but the caller runs on.
void make(const std::string &top, const std::vector<entry> &entries) {
    for (const entry &e : entries) {
        std::string p = top + "/" + e.path;
        int made = 0;
        switch (e.what) {
        case kind::file:
            made = make_file(p, e.path);
            break;
        case kind::dir:
            // Zero only when both calls succeed; chmod() is skipped if mkdir() fails.
            made = mkdir(p.c_str(), 0755) || chmod(p.c_str(), 0755);
            break;
        case kind::link:
            // The target is stored as text and resolved from the link's own folder, so it need not
            // exist.
            made = symlink(e.target.c_str(), p.c_str());
            break;
        case kind::fifo:
            made = mkfifo(p.c_str(), 0644);
            break;
        case kind::socket:
            made = make_socket(p);
            break;
        }
        ASSERT_EQ(made, 0) << show(p) << ": " << strerror(errno);
    }
}

void put_in_walk_order(std::vector<outcome> &outcomes) {
    std::sort(outcomes.begin(), outcomes.end(), [](const outcome &a, const outcome &b) {
        // "a/z" becomes {"a", "z"} and "a b" stays {"a b"}; "a" is a prefix of "a b", so "a/z"
        // goes first, though a space is a lower byte than a slash.
        auto x = names_of(a.path), y = names_of(b.path);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), name_before);
    });
}

std::vector<outcome> plain_files(const std::vector<entry> &entries) {
    std::vector<outcome> files;
    for (const entry &e : entries)
        if (e.what == kind::file) files.push_back({e.path});
    return files;
}

// Dropping the leading "a" turns "a/z" into "link-dir/z". "link-nowhere" gets no outcome here.
std::vector<outcome> followed(const std::vector<entry> &entries) {
    std::vector<outcome> want = plain_files(entries);
    want.push_back({"link-file"});
    for (const entry &e : entries)
        if (e.what == kind::file && e.path.compare(0, 2, "a/") == 0)
            want.push_back({"link-dir" + e.path.substr(1)});
    // The link's target ".." is the top, a folder the walk is already inside.
    want.push_back({"loop/back", walk_loop});
    return want;
}

} // namespace tree_fixture
