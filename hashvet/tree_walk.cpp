// The walk of a directory tree as a cursor over a stack of sorted listings: each directory on
// the current path is listed whole when it is entered and freed when it is left, and every
// directory is opened through its parent's descriptor, so that a directory swapped for a link
// while the walk is below it cannot lead the walk out of the tree.
#include "hashvet/tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <error.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libsupport/alloc.h"
#include "libsupport/i18n.h"

namespace {

// Directories held open at once: the deepest ones on the path. A deeper tree closes the
// shallower ones and opens them again, from the nearest one still open, on the way back, so
// that however deep the tree, the walk leaves the reader its descriptors.
constexpr size_t max_open_levels = 64;

// Never waits on a FIFO that has taken a directory's place, whatever it opens.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Grows `*block` of `*size` elements so that it holds `need` at least.
template <class T>
void make_room(T **block, size_t *size, size_t need) {
    if (need <= *size) return;
    size_t grown = *size == 0 ? 16 : *size;
    while (grown < need) grown *= 2;
    *block = static_cast<T *>(realloc_or_die(*block, grown * sizeof(T)));
    *size = grown;
}

} // namespace

void report_walk_problem(const char *name, int problem) {
    if (problem == walk_loop)
        error(0, 0, _("%s: directory loop: not entered"), name);
    else if (problem == walk_changed)
        error(0, 0, _("%s: directory replaced during the walk: not read further"), name);
    else
        error(0, problem, "%s", name);
}

tree_walk::tree_walk(const char *top, const walk_rules &rules) : top_(top), rules_(rules) {}

tree_walk::~tree_walk() {
    while (depth_ > 0) {
        level &l = levels_[--depth_];
        if (l.fd >= 0) close(l.fd);
        free(l.entries);
        free(l.order);
    }
    free(levels_);
    free(path_);
}

void tree_walk::set_path(size_t at, const char *name, size_t length) {
    make_room(&path_, &path_size_, at + length + 2);
    memcpy(path_ + at, name, length);
    path_[at + length] = '\0';
}

bool tree_walk::excluded(const char *entry) const {
    for (const char *pattern : rules_.excludes) {
        const char *subject = strchr(pattern, '/') ? path_ + below_top_ : entry;
        if (fnmatch(pattern, subject, 0) == 0) return true;
    }
    return false;
}

// Reads the listing of `l`, which is open, and sorts it; 0, or the error number of the read.
int tree_walk::list(level &l) {
    int own = fcntl(l.fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = own >= 0 ? fdopendir(own) : nullptr;
    if (!dir) {
        int e = errno;
        if (own >= 0) close(own);
        return e;
    }
    size_t used = 0, bytes = 0, slots = 0;
    errno = 0;
    while (const dirent *d = readdir(dir)) {
        const char *n = d->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        size_t length = strlen(n);
        make_room(&l.entries, &bytes, used + length + 2);
        make_room(&l.order, &slots, l.count + 1);
        l.entries[used] = char(d->d_type);
        memcpy(l.entries + used + 1, n, length + 1);
        l.order[l.count++] = used;
        used += length + 2;
        errno = 0;
    }
    int e = errno;
    closedir(dir);
    if (e != 0) return e;
    const char *entries = l.entries;
    // strcmp orders by bytes as unsigned char, whatever the locale.
    std::sort(l.order, l.order + l.count, [entries](size_t a, size_t b) {
        return strcmp(entries + a + 1, entries + b + 1) < 0;
    });
    return 0;
}

// Opens the directory `name`, relative to `at`, and looks at it: its descriptor, or -1 with
// problem_ set.
int tree_walk::open_directory(int at, const char *name, int flags, struct stat *st) {
    int fd = openat(at, name, flags);
    if (fd >= 0 && fstat(fd, st) == 0) return fd;
    problem_ = errno;
    if (fd >= 0) close(fd);
    return -1;
}

// Puts the open directory `fd` at the end of the path, its name ending with its slash at
// `path_length`, and lists it: 0, or the error number of the listing, with the directory left
// again, since nothing of a listing cut short is walked.
int tree_walk::push(int fd, const struct stat &st, size_t path_length) {
    make_room(&levels_, &capacity_, depth_ + 1);
    level &l = levels_[depth_++];
    l = level{};
    l.fd = fd;
    ++open_levels_;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.path_length = path_length;
    int e = list(l);
    if (e != 0) leave();
    return e;
}

tree_walk::step tree_walk::start() {
    size_t given = strlen(top_), length = given;
    set_path(0, top_, length);
    struct stat st;
    int fd = open_directory(AT_FDCWD, top_, directory_flags, &st);
    if (fd < 0) return step::problem;
    if (length == 0 || top_[length - 1] != '/') path_[length++] = '/';
    below_top_ = length;
    if ((problem_ = push(fd, st, length)) != 0) {
        path_[given] = '\0';
        return step::problem;
    }
    return step::end;
}

// Enters the directory `entry` of the open directory `parent`, whose name is in path_ now:
// problem, with problem_ set and the name in path_, when it cannot be entered and that is
// worth a report; end when it was entered, or passed over as it should be (another file
// system under -x).
tree_walk::step tree_walk::enter(int parent, const char *entry, size_t length) {
    struct stat st;
    int fd = open_directory(parent, entry, entry_flags(), &st);
    if (fd < 0) return step::problem;
    if (rules_.one_file_system && st.st_dev != levels_[0].dev) {
        close(fd);
        return step::end;
    }
    for (size_t k = 0; k < depth_; ++k)
        if (levels_[k].dev == st.st_dev && levels_[k].ino == st.st_ino) {
            close(fd);
            problem_ = walk_loop;
            return step::problem;
        }
    size_t at = levels_[depth_ - 1].path_length;
    if ((problem_ = push(fd, st, at + length + 1)) != 0) return step::problem;
    path_[at + length] = '/';
    if (open_levels_ > max_open_levels)
        for (size_t k = 1; k + 1 < depth_; ++k)
            if (levels_[k].fd >= 0) {
                close(levels_[k].fd);
                levels_[k].fd = -1;
                --open_levels_;
                break;
            }
    return step::end;
}

// Opens level `index` again, down from the nearest level above it that is still open, each
// directory through its parent and checked to be the one listed; the deeper half of the
// levels opened stays open for the way back. False when a directory on the way cannot be
// opened or is not the one listed, with problem_ set.
bool tree_walk::reopen(size_t index) {
    size_t k = index;
    while (levels_[k].fd < 0) --k;
    for (size_t m = k + 1; m <= index; ++m) {
        level &above = levels_[m - 1];
        level &l = levels_[m];
        struct stat st;
        l.fd = open_directory(above.fd, entry_name(above, above.next - 1), entry_flags(), &st);
        if (l.fd >= 0) ++open_levels_;
        // The one it was opened through, unless it was open before or is kept.
        if (m - 1 > k && m - 1 + max_open_levels / 2 <= index) {
            close(above.fd);
            above.fd = -1;
            --open_levels_;
        }
        if (l.fd < 0) return false;
        if (st.st_dev != l.dev || st.st_ino != l.ino) {
            close(l.fd);
            l.fd = -1;
            --open_levels_;
            problem_ = walk_changed;
            return false;
        }
    }
    return true;
}

int tree_walk::entry_flags() const {
    return rules_.follow_links ? directory_flags : directory_flags | O_NOFOLLOW;
}

// Leaves the deepest directory, closing it and freeing its listing.
void tree_walk::leave() {
    level &l = levels_[--depth_];
    if (l.fd >= 0) {
        close(l.fd);
        --open_levels_;
    }
    free(l.entries);
    free(l.order);
}

tree_walk::step tree_walk::next() {
    if (!started_) {
        started_ = true;
        if (start() == step::problem) return step::problem;
    }
    while (depth_ > 0) {
        level &l = levels_[depth_ - 1];
        if (l.next == l.count) {
            leave();
            if (depth_ > 0 && levels_[depth_ - 1].fd < 0 && !reopen(depth_ - 1)) {
                // Its place is lost: what is left of it is not read.
                path_[levels_[depth_ - 1].path_length - 1] = '\0';
                leave();
                return step::problem;
            }
            continue;
        }
        size_t k = l.next++;
        const char *entry = entry_name(l, k);
        unsigned char type = static_cast<unsigned char>(l.entries[l.order[k]]);
        size_t length = strlen(entry);
        set_path(l.path_length, entry, length);
        if (excluded(entry)) continue;
        if (type == DT_UNKNOWN || (type == DT_LNK && rules_.follow_links)) {
            struct stat st;
            if (fstatat(l.fd, entry, &st, rules_.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
                // A link that leads nowhere is no file, followed or not.
                if (type == DT_LNK && errno == ENOENT) continue;
                problem_ = errno;
                return step::problem;
            }
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) return step::file;
        if (type == DT_DIR && enter(l.fd, entry, length) == step::problem) return step::problem;
    }
    return step::end;
}
