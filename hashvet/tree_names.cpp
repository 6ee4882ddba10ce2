// The walked names of the digest mode: every name handed out leaves a record in a bounded
// store, oldest first, so that each name's release and each problem's report come in the
// order the names were handed out, whether a name came from the list as it stands, from a
// walk, or is a directory of the list that was walked in its place.
#include "hashvet/tree_names.h"

#include <cstring>
#include <sys/stat.h>

#include "hashvet/digest.h"
#include "hashvet/progress.h"
#include "libsupport/closeout.h"

namespace {

// The first byte of a record says what it stands for.
enum : char {
    passed = 'p',       // a name of the list, handed out as it stands
    passed_over = 'o',  // a name of the list that nothing of is in the window: a directory
                        // that was walked, or a name that another shard takes
    walked_file = 'f',  // a file of a walk: its name follows, with its zero byte
    walk_problem = 'x', // a problem of a walk: an int, then the name where it was met
};

bool is_walked_directory(const char *name) {
    struct stat st;
    return strcmp(name, "-") != 0 && stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

size_t record_size(const char *record) {
    switch (*record) {
    case walked_file:
        return 2 + strlen(record + 1);
    case walk_problem:
        return 2 + sizeof(int) + strlen(record + 1 + sizeof(int));
    default:
        return 1;
    }
}

} // namespace

tree_names::tree_names(name_list &names, const walk_rules *rules, shard_choice shard)
    : names_(names), rules_(rules), shard_(shard) {}

tree_names::~tree_names() = default;

name_list::step tree_names::next(const char **name) {
    if (plain()) return names_.next(name);
    release_passed_over();
    list_later_ = false;
    for (;;) {
        if (walk_) {
            if (!walk_pending_) {
                pending_ = walk_->next();
                if (pending_ == tree_walk::step::end) {
                    walk_.reset();
                    // So that a list of empty directories never fills the list's store.
                    release_passed_over();
                    continue;
                }
                // Another shard's file is read, and its problem reported, by that shard.
                if (!shard_takes(shard_, walk_->name())) continue;
                walk_pending_ = true;
            }
            if (!take_walked(name)) return name_list::step::later;
            walk_pending_ = false;
            return name_list::step::entry;
        }
        if (!holding_) {
            name_list::step s = names_.next(&held_);
            if (s != name_list::step::entry) {
                list_later_ = s == name_list::step::later;
                return s;
            }
            holding_ = true;
        }
        char *room = static_cast<char *>(store_.take(1));
        if (!room) return name_list::step::later;
        holding_ = false;
        if (held_ && rules_ && is_walked_directory(held_)) {
            *room = passed_over;
            walk_.emplace(held_, *rules_);
            continue;
        }
        // Another shard's name: nothing of it goes into the window. A refused entry has no
        // name to tell its shard by, so every shard reports it.
        if (held_ && !shard_takes(shard_, held_)) {
            *room = passed_over;
            release_passed_over();
            continue;
        }
        *room = passed;
        *name = held_;
        return name_list::step::entry;
    }
}

// The record of what the walk met last: true with the name in `*name` (nullptr for a
// problem), or false while the store has no room for it.
bool tree_names::take_walked(const char **name) {
    const char *met = walk_->name();
    size_t length = strlen(met);
    bool problem = pending_ == tree_walk::step::problem;
    char *room = static_cast<char *>(store_.take(2 + length + (problem ? sizeof(int) : 0)));
    if (!room) return false;
    *room = problem ? walk_problem : walked_file;
    char *at = room + 1;
    if (problem) {
        int p = walk_->problem();
        memcpy(at, &p, sizeof p);
        at += sizeof p;
    }
    memcpy(at, met, length + 1);
    *name = problem ? nullptr : at;
    return true;
}

void tree_names::wait_for_more() const {
    if (list_said_later()) names_.wait_for_more();
}

void tree_names::report_refused() {
    if (plain()) return names_.report_refused();
    release_passed_over();
    const char *record = static_cast<const char *>(store_.oldest());
    if (*record != walk_problem) return names_.report_refused();
    int problem;
    memcpy(&problem, record + 1, sizeof problem);
    report_walk_problem(record + 1 + sizeof problem, problem);
}

void tree_names::release() {
    if (plain()) return names_.release();
    release_passed_over();
    const char *record = static_cast<const char *>(store_.oldest());
    if (*record == passed) names_.release();
    store_.drop(record_size(record));
    release_passed_over();
}

// The names of the list passed over that are behind everything still in the window.
void tree_names::release_passed_over() {
    while (store_.count() > 0 && *static_cast<const char *>(store_.oldest()) == passed_over) {
        names_.release();
        store_.drop(1);
    }
}

int tree_names::finish() {
    walk_.reset();
    release_passed_over();
    return names_.finish();
}

pump_step name_feed::feed(input_window &window) {
    const char *name;
    switch (names_.next(&name)) {
    case name_list::step::entry:
        window.push(name);
        return pump_step::fed;
    case name_list::step::later:
        return pump_step::later;
    case name_list::step::end:
        break;
    }
    return pump_step::end;
}

void name_feed::wait_for_more() {
    flush_stdout();
    names_.wait_for_more();
}

int name_feed::digest_at_turn(const input_result &r, run_context &run, unsigned char *digest) {
    int status = 1;
    if (r.name)
        status = digest_popped(r, run, digest);
    else
        names_.report_refused();
    // After the result's own messages, which keep the progress line away until then.
    progress_input_done();
    return status;
}
