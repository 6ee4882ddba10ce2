// The names that the digest mode reads, in order: the operands, or the entries of a list of
// names each ended by a zero byte (--files0-from). A list is read as its entries are wanted,
// no further than a store of bounded size holds, and without waiting on the list's writer
// while entries handed out earlier are still to be answered.
#pragma once

#include <cstddef>
#include <span>

#include "hashvet/entry_store.h"
#include "hashvet/list_buffer.h"
#include "hashvet/settings.h"

class name_list {
  public:
    // The operands, in order; none stands for standard input alone.
    explicit name_list(std::span<char *const> operands);
    // The entries of the list `list`, or of standard input when it is exactly "-" (then
    // noting in `run` that standard input was read; it is not closed here). A list that is the same
    // file or pipe as standard input refuses "-" entries as "-" does. A list that cannot be
    // opened is reported on standard error at once, through `error`, with its name and the
    // system's text; it has no entries and finish() returns 1.
    name_list(const char *list, run_context &run);
    ~name_list();
    name_list(const name_list &) = delete;
    name_list &operator=(const name_list &) = delete;

    enum class step {
        entry, // `*name` is the next entry's name, valid until the entry is released; or
               // nullptr for an entry that is refused (see report_refused)
        later, // the next entry cannot be had yet: it waits for room in the store, which
               // releases make, or the list's writer has not written it (wait_for_more), or
               // the list is a regular file whose end was met while entries handed out were
               // not yet released (end_met)
        end,   // no entries are left: the list ended, or reading it failed (see finish)
    };
    // Hands out the next entry. Never waits on the list's writer; reading a regular file
    // does not count as waiting. A last entry without its zero byte counts. The end of a
    // regular file is its end only when met with every entry released, as one input at a time
    // meets it, which reads the list only when it needs the next name: an end met earlier is
    // looked at again once they are all released, so that a list that grows meanwhile is read
    // on.
    step next(const char **name);
    // Whether the last next() said later at an end of the list that is its last unless the
    // list grows before the entries handed out are released.
    bool end_met() const { return end_met_; }
    // Waits until the list has more to read or has come to its end.
    void wait_for_more() const;
    // After next() said later because the list's writer has not written more: the list's
    // descriptor, which becomes readable when it has; otherwise -1.
    int writer_descriptor() const;
    // Reports on standard error, through `error`, why the oldest entry not yet released was
    // refused, with the list's name ("standard input" for "-") and the entry's position,
    // counted from 1: it was empty, or it was "-" while the names come from standard input
    // (by any name).
    void report_refused() const;
    // Releases the oldest entry handed out; its name is no longer valid.
    void release();
    // Ends the reading: 0, or 1 after reporting a list that could not be opened, read or
    // closed (with its name and the system's text). Call once, after the last release.
    int finish();

  private:
    std::span<char *const> operands_;
    size_t next_operand_ = 0;
    bool is_list_ = false;
    const char *label_ = nullptr; // the list's name in messages
    int fd_ = -1;
    bool from_stdin_ = false;
    bool names_stdin_ = false; // the list is standard input, whatever its name
    bool regular_ = false;     // a regular file never makes its reader wait on a writer
    bool failed_open_ = false;
    bool at_end_ = false;
    bool end_met_ = false;           // a regular list's end, met with entries not yet released
    bool waiting_on_writer_ = false; // the last next() found nothing to read yet
    int read_error_ = 0;
    list_buffer buffer_{-1}; // what was read and not yet handed out
    unsigned long long released_ = 0;
    // The entries handed out and not yet released, oldest first, each its name and a zero byte.
    entry_store store_;

    void fill();
};
