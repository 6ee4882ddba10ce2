// The walk of one directory tree: a cursor that hands out, one at a time, the names of the
// regular files below a directory, in an order that depends on the names alone (each
// directory's entries in the byte order of their names, depth first), and the problems met on
// the way, each at its place in that order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <sys/types.h>

#include "hashvet/tree_listers.h"

// What the walk enters and what it leaves out.
struct walk_rules {
    bool follow_links = false;    // symbolic links below the top are followed too
    bool one_file_system = false; // no directory on another file system than the top's
    // fnmatch patterns: one without a slash matches an entry's own name, one with a slash the
    // path below the top; a matching entry is left out, a matching directory is not entered.
    std::span<const char *const> excludes;
    // Threads that list the directories ahead of the cursor (tree_listers::max_threads at
    // most) while listings take a disk's time; with none, or while listings come from the
    // cache, each directory is listed when the walk enters it.
    unsigned listers = 0;
    // The listers list ahead from the first directory on, however fast the listings are.
    bool list_ahead_at_once = false;
};

// A problem met at a place in the walk: an error number from the system, or one of these.
enum : int {
    walk_loop = -1,    // a directory that is its own ancestor: not entered
    walk_changed = -2, // a directory that was replaced while the walk was below it
};

// Reports the problem `problem` met at `name` on standard error, through `error`.
void report_walk_problem(const char *name, int problem);

class tree_walk {
  public:
    // The walk of the directory `top`, a name as given (a symbolic link there is followed).
    // Nothing is opened before the first next(); `top` must stay valid until then.
    tree_walk(const char *top, const walk_rules &rules);
    ~tree_walk();
    tree_walk(const tree_walk &) = delete;
    tree_walk &operator=(const tree_walk &) = delete;

    enum class step {
        file,    // name() is the next regular file
        problem, // name() could not be walked, for the reason problem(); the walk goes on
        end,     // nothing is left
    };
    // The next file or problem. Symbolic links (unless followed), FIFOs, sockets and devices
    // are passed over without being opened. Memory for the listings of the directories on the
    // current path only; out_of_memory ends the program when it cannot be had.
    step next();
    // After file or problem: `top` joined to the path below it by one slash (none added when
    // `top` ends with one), valid until the next call.
    const char *name() const { return path_; }
    // After problem: an error number, walk_loop or walk_changed.
    int problem() const { return problem_; }
    // Waits until the listers have read what they may read ahead from where the cursor is
    // now, so that a test can change the tree behind them.
    void settle_listers();
    // The directories taken from the listers so far, listed ahead and unchanged at their turn.
    size_t taken_from_listers() const { return taken_from_listers_; }

  private:
    // One directory on the current path: its sorted listing and the entry to look at next.
    struct level {
        int fd = -1; // -1 while closed to spare descriptors: reopened on the way back
        dev_t dev = 0;
        ino_t ino = 0;
        size_t path_length = 0; // of its name in path_, with the slash after it
        directory_listing listing;
        size_t next = 0;
        size_t ahead = 0; // the entries before this one were looked at for the listers
    };

    const char *top_;
    walk_rules rules_;
    bool started_ = false;
    level *levels_ = nullptr;
    size_t depth_ = 0, capacity_ = 0;
    size_t open_levels_ = 0;
    char *path_ = nullptr;
    size_t path_size_ = 0;
    size_t below_top_ = 0; // where the path below the top starts in path_
    int problem_ = 0;
    std::optional<tree_listers> listers_; // while the walk lasts, when rules_ asks for them
    char *scratch_ = nullptr;             // the path below the top of a directory listed ahead
    size_t scratch_size_ = 0;
    // Directories still to be listed ahead since the last slow listing: none at first.
    size_t ahead_credit_ = 0;
    size_t taken_from_listers_ = 0;
    size_t unjudged_ = 0; // listings read by the cursor while nothing was listed ahead

    step start();
    int open_directory(int at, const char *name, int flags, struct stat *st);
    int push(int fd, const struct stat &st, size_t path_length, directory_listing *ahead);
    // Directories below the top: links among them followed only with follow_links.
    int entry_flags() const;
    step enter(int parent, const char *entry, size_t length);
    void leave();
    bool reopen(size_t index);
    void set_path(size_t at, const char *name, size_t length);
    bool excluded(const char *entry, const char *below_top) const;
    void look_ahead();
    bool submit_ahead(size_t depth, size_t index);
    bool taken_ahead(int parent, const char *entry, listed_ahead *ahead);
    void judge_listing(bool slow);
};
