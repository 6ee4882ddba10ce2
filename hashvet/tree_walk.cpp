// The walk of a directory tree as a cursor over a stack of sorted listings: each directory on
// the current path is listed whole when it is entered (or, with listers, a little before, and
// taken when it is entered if it is still the one there, unchanged) and freed when it is left,
// and every directory is opened through its parent's descriptor, so that a directory swapped
// for a link while the walk is below it cannot lead the walk out of the tree.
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

// The directories listed ahead after a listing that took a disk's time, while the listings
// that follow it come from the cache.
constexpr size_t ahead_span = 256;
constexpr size_t judge_every = 16;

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
    listers_.reset();
    while (depth_ > 0) {
        level &l = levels_[--depth_];
        if (l.fd >= 0) close(l.fd);
        l.listing.release();
    }
    free(levels_);
    free(path_);
    free(scratch_);
}

void tree_walk::set_path(size_t at, const char *name, size_t length) {
    make_room(&path_, &path_size_, at + length + 2);
    memcpy(path_ + at, name, length);
    path_[at + length] = '\0';
}

// Whether the entry `entry`, at `below_top` below the top, is left out.
bool tree_walk::excluded(const char *entry, const char *below_top) const {
    for (const char *pattern : rules_.excludes) {
        const char *subject = strchr(pattern, '/') ? below_top : entry;
        if (fnmatch(pattern, subject, 0) == 0) return true;
    }
    return false;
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
// `path_length`, with the listing `*ahead` (which it takes) or, when that is null, its own
// listing read now: 0, or the error number of the read, with the directory left again, since
// nothing of a listing cut short is walked.
int tree_walk::push(int fd, const struct stat &st, size_t path_length, directory_listing *ahead) {
    make_room(&levels_, &capacity_, depth_ + 1);
    level &l = levels_[depth_++];
    l = level{};
    l.fd = fd;
    ++open_levels_;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.path_length = path_length;
    int e = 0;
    if (ahead) {
        l.listing = *ahead;
        *ahead = directory_listing{};
    } else {
        // Without listers nothing is judged; over a tree in the cache, one listing in
        // judge_every, since the look costs a tenth of a listing there.
        bool slow = false;
        bool judged = rules_.listers > 0 && (ahead_credit_ > 0 || ++unjudged_ % judge_every == 0);
        if ((e = read_listing(fd, &l.listing, judged ? &slow : nullptr)) == -1) out_of_memory();
        judge_listing(slow);
    }
    if (e != 0) leave();
    return e;
}

// Listing ahead costs the cursor a little for each directory: worth it while listings wait
// for a disk, and for a while after the last one that did, but not over a tree in the cache.
void tree_walk::judge_listing(bool slow) {
    if (slow || rules_.list_ahead_at_once)
        ahead_credit_ = ahead_span;
    else if (ahead_credit_ > 0)
        --ahead_credit_;
}

// Hands the listers the directories that come next in walk order, as far as they have room:
// those of the deepest level first, which the walk enters before the rest of the levels above.
void tree_walk::look_ahead() {
    if (rules_.listers == 0 || ahead_credit_ == 0) return;
    for (size_t d = depth_; d-- > 0;) {
        level &l = levels_[d];
        // A level closed to spare descriptors waits until the way back opens it again.
        if (l.fd < 0) continue;
        for (l.ahead = std::max(l.ahead, l.next); l.ahead < l.listing.count; ++l.ahead)
            if (l.listing.type(l.ahead) == DT_DIR && !submit_ahead(d, l.ahead)) return;
    }
}

// Queues the directory at entry `index` of level `depth` for the listers, unless it is left
// out: false when they can take no more now. A queued job farther in walk order gives way.
bool tree_walk::submit_ahead(size_t depth, size_t index) {
    const level &l = levels_[depth];
    const char *name = l.listing.name(index);
    size_t length = strlen(name);
    size_t prefix = l.path_length - below_top_;
    make_room(&scratch_, &scratch_size_, prefix + length + 1);
    memcpy(scratch_, path_ + below_top_, prefix);
    memcpy(scratch_ + prefix, name, length + 1);
    if (excluded(name, scratch_)) return true;
    if (!listers_)
        listers_.emplace(rules_.listers,
                         ahead_rules{entry_flags(), rules_.one_file_system, levels_[0].dev});
    size_t at_depth, at_index;
    if (!listers_->has_room()) {
        if (!listers_->withdraw_farther(depth, &at_depth, &at_index)) return false;
        levels_[at_depth].ahead = std::min(levels_[at_depth].ahead, at_index);
    }
    return listers_->submit(l.fd, name, length, depth, index);
}

// Whether the directory `entry` of the deepest level, the open directory `parent`, was listed
// ahead and is still the one there, unchanged since it was looked at before its read (as its
// times tell, when they can: see listed_ahead::settled): then
// `*ahead` holds it, for the caller to close and release. Otherwise the caller opens and
// lists it now, as without listers, so that what it finds is what is there at its turn.
bool tree_walk::taken_ahead(int parent, const char *entry, listed_ahead *ahead) {
    if (!listers_) return false;
    size_t depth = depth_ - 1;
    if (!listers_->take(depth, levels_[depth].next - 1, ahead)) return false;
    judge_listing(ahead->slow);
    const struct stat &then = ahead->st;
    struct stat now;
    bool same =
        ahead->error == 0 && ahead->settled &&
        fstatat(parent, entry, &now, rules_.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == then.st_dev && now.st_ino == then.st_ino && fstat(ahead->fd, &now) == 0 &&
        now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
    if (same) {
        ++taken_from_listers_;
        return true;
    }
    if (ahead->fd >= 0) close(ahead->fd);
    ahead->listing.release();
    *ahead = listed_ahead{};
    return false;
}

void tree_walk::settle_listers() {
    if (listers_) listers_->settle();
}

tree_walk::step tree_walk::start() {
    size_t given = strlen(top_), length = given;
    set_path(0, top_, length);
    struct stat st;
    int fd = open_directory(AT_FDCWD, top_, directory_flags, &st);
    if (fd < 0) return step::problem;
    if (length == 0 || top_[length - 1] != '/') path_[length++] = '/';
    below_top_ = length;
    if ((problem_ = push(fd, st, length, nullptr)) != 0) {
        path_[given] = '\0';
        return step::problem;
    }
    look_ahead();
    return step::end;
}

// Enters the directory `entry` of the open directory `parent`, whose name is in path_ now:
// problem, with problem_ set and the name in path_, when it cannot be entered and that is
// worth a report; end when it was entered, or passed over as it should be (another file
// system under -x).
tree_walk::step tree_walk::enter(int parent, const char *entry, size_t length) {
    listed_ahead ahead;
    if (!taken_ahead(parent, entry, &ahead) &&
        (ahead.fd = open_directory(parent, entry, entry_flags(), &ahead.st)) < 0)
        return step::problem;
    int fd = ahead.fd;
    const struct stat &st = ahead.st;
    bool elsewhere = rules_.one_file_system && st.st_dev != levels_[0].dev, loop = false;
    for (size_t k = 0; k < depth_ && !elsewhere && !loop; ++k)
        loop = levels_[k].dev == st.st_dev && levels_[k].ino == st.st_ino;
    if (elsewhere || loop) {
        close(fd);
        ahead.listing.release();
        if (!loop) return step::end;
        problem_ = walk_loop;
        return step::problem;
    }
    size_t at = levels_[depth_ - 1].path_length;
    problem_ = push(fd, st, at + length + 1, ahead.listed ? &ahead.listing : nullptr);
    if (problem_ != 0) return step::problem;
    path_[at + length] = '/';
    if (open_levels_ > max_open_levels)
        for (size_t k = 1; k + 1 < depth_; ++k)
            if (levels_[k].fd >= 0) {
                close(levels_[k].fd);
                levels_[k].fd = -1;
                --open_levels_;
                break;
            }
    look_ahead();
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
        l.fd = open_directory(above.fd, above.listing.name(above.next - 1), entry_flags(), &st);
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

// Leaves the deepest directory, closing it and freeing its listing and what was read ahead
// below it.
void tree_walk::leave() {
    level &l = levels_[--depth_];
    if (listers_) listers_->let_go(depth_);
    if (l.fd >= 0) {
        close(l.fd);
        --open_levels_;
    }
    l.listing.release();
}

tree_walk::step tree_walk::next() {
    if (!started_) {
        started_ = true;
        if (start() == step::problem) return step::problem;
    }
    while (depth_ > 0) {
        level &l = levels_[depth_ - 1];
        if (l.next == l.listing.count) {
            leave();
            if (depth_ > 0 && levels_[depth_ - 1].fd < 0 && !reopen(depth_ - 1)) {
                // Its place is lost: what is left of it is not read.
                path_[levels_[depth_ - 1].path_length - 1] = '\0';
                leave();
                return step::problem;
            }
            look_ahead();
            continue;
        }
        size_t k = l.next++;
        const char *entry = l.listing.name(k);
        unsigned char type = l.listing.type(k);
        size_t length = strlen(entry);
        set_path(l.path_length, entry, length);
        if (excluded(entry, path_ + below_top_)) continue;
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
