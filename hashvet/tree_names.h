// The digest mode's names under -r: those of a name list, with every directory among them
// replaced, at its place, by the names of the regular files below it in walk order
// (tree_walk.h), and the problems of each walk at their places among them.
#pragma once

#include <optional>

#include "hashvet/entry_store.h"
#include "hashvet/input_pump.h"
#include "hashvet/name_list.h"
#include "hashvet/settings.h"
#include "hashvet/shard.h"
#include "hashvet/tree_walk.h"

class tree_names {
  public:
    // The names of `names`, which must outlive this; each directory among them walked by
    // `rules`, or, when `rules` is null, none. "-" is never walked: it stands for standard
    // input. Of the names that `shard` does not take (a listed directory that is walked is not
    // one of them, its files are) nothing is handed out, nor is a walk's problem met at one.
    // With no walk and every name taken, every call is the list's own.
    tree_names(name_list &names, const walk_rules *rules, shard_choice shard = {});
    ~tree_names();
    tree_names(const tree_names &) = delete;
    tree_names &operator=(const tree_names &) = delete;

    // As name_list::next: the next name, valid until it is released, or nullptr for an entry
    // refused by the list or a problem of a walk, which report_refused() reports at its turn.
    // Memory for the names handed out is bounded as the list's own; out_of_memory ends the
    // program when a walk cannot have what it needs.
    name_list::step next(const char **name);
    // As the list's, after next() said later because the list did (always so without walks):
    // the window chooses as at the end, and waits watching the list's writer, only then.
    bool end_met() const { return list_said_later() && names_.end_met(); }
    void wait_for_more() const;
    int writer_descriptor() const { return list_said_later() ? names_.writer_descriptor() : -1; }
    // Reports why the oldest name not yet released is nullptr: the list's own report, or the
    // problem that its walk met there (report_walk_problem).
    void report_refused();
    // Releases the oldest name handed out.
    void release();
    // As name_list::finish, after the last release.
    int finish();

  private:
    name_list &names_;
    const walk_rules *rules_;
    shard_choice shard_;
    std::optional<tree_walk> walk_; // the walk of the directory met last, while it lasts
    bool walk_pending_ = false;     // walk_ met a file or a problem that waits for room in store_
    tree_walk::step pending_ = tree_walk::step::end;
    const char *held_ = nullptr; // a name from the list that waits for room in store_
    bool holding_ = false;
    bool list_later_ = false;
    // What was handed out, oldest first, one record each (see tree_names.cpp).
    entry_store store_;

    bool plain() const { return !rules_ && shard_.count == 0; }
    bool list_said_later() const { return plain() || list_later_; }
    bool take_walked(const char **name);
    void release_passed_over();
};

// The part of a pump's source (input_pump.h) that feeds the names of a tree_names into the
// window; a mode adds take(), which releases each name once its result is handled.
class name_feed {
  public:
    explicit name_feed(tree_names &names) : names_(names) {}

    pump_step feed(input_window &window);
    bool end_met() const { return names_.end_met(); }
    int writer_descriptor() const { return names_.writer_descriptor(); }
    // Lets whoever writes the list see the answers to what it wrote so far, then waits.
    void wait_for_more();
    // The digest of `r`, the oldest result, at its turn (digest_popped, digest.h), or for an
    // entry without a name the report of why it has none; the progress line then counts it.
    // 0 with the digest in `digest`, or 1 after a report on standard error.
    int digest_at_turn(const input_result &r, run_context &run, unsigned char *digest);

  protected:
    tree_names &names_;
};
