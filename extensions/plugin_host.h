// The host side of the plug-in boundary, shared by every program that loads the plug-ins
// (pfrule, the plug-in fuzz target): loading a plug-in and checking its descriptor, a rule's
// records, its merged option table, handing each option to its plug-in, and the rule's
// listing, saved form and record bytes. Matches and targets go through the same code; their
// difference is a plugin_kind. The module also defines the functions of pfx.h that plug-ins
// call, all but one: each host defines exit_error, which decides how a refused rule ends.
#pragma once

#include "extensions/pfx.h"

#include <stddef.h>

#include <span>
#include <string>
#include <vector>

struct plugin;

// One of the two kinds of descriptor, match or target.
struct plugin_kind {
    const char *word;        // "match" or "target": in messages and in the record lines
    const char *rule_option; // "-m" or "-j": before the plug-in's saved form
    bool only_one;           // a rule has at most one plug-in of the kind
    bool invertible;         // a "!" may stand before the plug-in's options
    // How the host checks a descriptor of the kind and calls its operations, so that the
    // rest of the host needs no branch on the kind; set by the host module alone.
    plugin (*check)(const plugin_kind &kind, const void *descriptor, const char *name);
    int (*parse)(const plugin &p, int c, char **argv, int invert, unsigned int *flags,
                 unsigned int *cache_flags, unsigned char *record);
    void (*init)(const plugin &p, unsigned char *record, unsigned int *cache_flags);
    void (*print)(const plugin &p, const unsigned char *record, int numeric);
    void (*save)(const plugin &p, const unsigned char *record);
};

// The kinds in the order in which a rule lists, saves and checks its plug-ins: the matches,
// then the target.
extern const plugin_kind match_kind;
extern const plugin_kind target_kind;
extern const plugin_kind *const plugin_kinds[2];

// The kind whose word is `word`, or null.
const plugin_kind *find_plugin_kind(const char *word);

// A loaded plug-in: its descriptor and what the host reads from it, whichever kind it is.
struct plugin {
    const plugin_kind *kind;
    const void *descriptor; // a match_extension or target_extension
    const char *name;
    size_t data_size;
    const option *options;
    void (*help)(void);
    void (*final_check)(unsigned int flags);
};

// Status of exit_error for a command line that the host refuses: a bad name, a plug-in given
// twice, a misplaced "!".
constexpr int usage_status = bad_parameter;
// Status of exit_error for a plug-in that cannot be loaded or is not what was asked for.
constexpr int load_status = 1;

// Loads `folder`/pfx_`name`.so and returns the plug-in that its _init registered. Ends
// through exit_error: with usage_status when `name` is not 1 to max_plugin_name_length
// letters, digits and underscores (it becomes part of a path), with load_status when the
// object cannot be loaded, or does not register exactly one descriptor of `kind` under
// `name`, or that descriptor has another version, a data size that is no multiple of 4 or
// does not fit a record header's count, or lacks an operation; an object that memory
// exhaustion kept from loading is reported as "memory exhausted". The object stays loaded.
plugin load_plugin(const plugin_kind &kind, const std::string &folder, const char *name);

// One plug-in of a rule: its record (the header, filled, and the data area) and its own
// flags word, 0 at the start.
struct rule_entry {
    plugin p;
    unsigned char *record;
    unsigned int flags;

    std::span<unsigned char> data() const { return {record + entry_header_size, p.data_size}; }
};

// Values that the merged option table gives the plug-ins' rows; a host's own rows use values
// below it.
constexpr int first_plugin_option = 256;

// A rule being built: its plug-ins in the order given, the cache_flags word, and the option
// table for getopt_long, merged from the host's rows and the plug-ins'. It owns the records.
class plugin_rule {
  public:
    // `host_rows` (without an ending row) come first in the merged table, so that no plug-in
    // hides them.
    explicit plugin_rule(std::span<const option> host_rows = {});
    ~plugin_rule();
    plugin_rule(const plugin_rule &) = delete;
    plugin_rule &operator=(const plugin_rule &) = delete;

    // Loads the plug-in `name` of `kind` from `folder` (load_plugin) and adds it. Ends through
    // exit_error with usage_status, before loading anything, for a bad name, a plug-in that is
    // in the rule already or a second plug-in of a kind that allows only one.
    rule_entry &load(const plugin_kind &kind, const std::string &folder, const char *name);
    // Adds a loaded plug-in with an all-zero data area; does not call init. Memory exhaustion
    // ends through exit_error with load_status.
    rule_entry &add(const plugin &p);

    void init(const rule_entry &entry);

    // The merged table, ended by an all-zero row: the host's rows, then each plug-in's rows,
    // the last added first, so that a word that two plug-ins own goes to the later one
    // (getopt_long takes the first exact match). Valid until the next load or add.
    const option *options() const { return table.data(); }

    // Hands the merged option `value` (first_plugin_option or above, as getopt_long returned
    // it) to the plug-in that owns it, with the plug-in's own value; optarg and optind are
    // getopt_long's. Ends through exit_error with usage_status when `invert` is set for an
    // option of a kind that cannot be inverted, or when the plug-in does not take the option;
    // the plug-in ends it for a bad value.
    void dispatch(int value, char **argv, int invert);

    // Each plug-in's final_check, the matches first, then the target.
    void final_check() const;
    // Each plug-in's help, in the order given.
    void help() const;

    // The listing forms, the matches first: print of each plug-in.
    void list(int numeric) const;
    // The saved forms, the matches first: "-m NAME " or "-j NAME " and save of each plug-in.
    void save() const;
    // One line per plug-in, the matches first: its kind's word, its name and its data bytes in
    // lower-case hexadecimal.
    void print_records() const;

    // One plug-in's listing form (print) and saved form (save) alone.
    static void list(const rule_entry &entry, int numeric);
    static void save(const rule_entry &entry);

    bool empty() const { return entries.empty(); }

    unsigned int cache_flags = 0;

  private:
    struct option_owner {
        size_t entry; // index in entries
        int value;    // the option's value in the plug-in's own table
    };
    void merge_options();

    std::vector<option> host_rows;
    std::vector<rule_entry> entries;
    std::vector<option> table;
    std::vector<option_owner> owners; // one per plug-in row of table
};

// The number of words of the command line that the plug-ins read, argv[0] included: the
// count check_inverse uses when its caller gives 0. Each host sets it before it hands the
// plug-ins a command line.
extern int host_argc;

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hex_digit(char c);
