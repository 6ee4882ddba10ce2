// The plug-in host shared by pfrule and the plug-in fuzz target: loading and checking, the
// rule's records and merged option table, dispatch, and the printed forms of a rule; and
// register_match, register_target, check_inverse and string_to_number of pfx.h.
#include "extensions/plugin_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The largest data area whose size a record header can still count.
constexpr size_t max_data_size = UINT16_MAX - entry_header_size;

// What the object being loaded registered from its _init.
const plugin_kind *registered_kind;
const void *registered_descriptor;
// Counts registrations during one dlopen, so that load_plugin can tell none or several from
// exactly one; the two pointers above keep just the latest.
int registrations;

// Remembers the kind by address, which load_plugin compares with the kind it was asked for. The
// descriptor itself is not looked at here.
void note_registration(const plugin_kind &kind, const void *descriptor) {
    ++registrations;
    registered_kind = &kind;
    registered_descriptor = descriptor;
}

// The record type of each descriptor type.
template <typename Extension>
struct kind_types;
template <>
struct kind_types<match_extension> {
    using record = entry_match;
};
template <>
struct kind_types<target_extension> {
    using record = entry_target;
};

// A target's parse gets no cache_flags; otherwise the two kinds are called alike.
int call_parse(const match_extension *ext, int c, char **argv, int invert, unsigned int *flags,
               unsigned int *cache_flags, entry_match **record) {
    // The null stands for `entry`, which plug-ins do not read.
    return ext->parse(c, argv, invert, flags, nullptr, cache_flags, record);
}
int call_parse(const target_extension *ext, int c, char **argv, int invert, unsigned int *flags,
               unsigned int *, entry_target **record) {
    return ext->parse(c, argv, invert, flags, nullptr, record);
}

// The operations of plugin_kind for the descriptor type Extension.
template <typename Extension>
struct kind_operations {
    using record_type = typename kind_types<Extension>::record;

    // The cast holds because `check` pairs each descriptor with the kind whose operations name its
    // type, and callers reach these functions through p.kind.
    static const Extension *descriptor(const plugin &p) {
        return static_cast<const Extension *>(p.descriptor);
    }
    static int parse(const plugin &p, int c, char **argv, int invert, unsigned int *flags,
                     unsigned int *cache_flags, unsigned char *record) {
        // The plug-in may change the pointer it is given; the host keeps its own.
        auto *typed = reinterpret_cast<record_type *>(record);
        return call_parse(descriptor(p), c, argv, invert, flags, cache_flags, &typed);
    }
    static void init(const plugin &p, unsigned char *record, unsigned int *cache_flags) {
        descriptor(p)->init(reinterpret_cast<record_type *>(record), cache_flags);
    }
    static void print(const plugin &p, const unsigned char *record, int numeric) {
        descriptor(p)->print(nullptr, reinterpret_cast<const record_type *>(record), numeric);
    }
    static void save(const plugin &p, const unsigned char *record) {
        descriptor(p)->save(nullptr, reinterpret_cast<const record_type *>(record));
    }

    // The host's view of a registered descriptor, once it passed the checks.
    static plugin check(const plugin_kind &kind, const void *registered, const char *name) {
        const auto *ext = static_cast<const Extension *>(registered);
        // The name is a fixed 32-byte field, so memchr must find a NUL inside it before strcmp may
        // read it as a string.
        if (!memchr(ext->name, '\0', sizeof ext->name) || strcmp(ext->name, name) != 0)
            exit_error(load_status, "pfx_%s.so does not register the %s `%s'", name, kind.word,
                       name);
        if (!ext->version || strcmp(ext->version, PFX_VERSION) != 0)
            exit_error(load_status, "%s `%s' has version %s, not %s", kind.word, name,
                       ext->version ? ext->version : "(none)", PFX_VERSION);
        // The limit is 65535 - 32 = 65503, so the largest size accepted is 65500; with the header
        // that gives 65532, which still fits the 16-bit count in add. A size of 0 passes.
        if (ext->data_size % 4 != 0 || ext->data_size > max_data_size)
            exit_error(load_status, "%s `%s' has an unusable data size %zu", kind.word, name,
                       ext->data_size);
        if (!ext->help || !ext->init || !ext->parse || !ext->final_check || !ext->print ||
            !ext->save)
            exit_error(load_status, "%s `%s' lacks one of its operations", kind.word, name);
        // The name and the option table are pointers into the plug-in's own memory, not copies;
        // they stay good because load_plugin never closes the object. A null option table is let
        // through, and merge_options treats it as having no rows.
        return {&kind, ext, ext->name, ext->data_size, ext->options, ext->help, ext->final_check};
    }
};

using match_operations = kind_operations<match_extension>;
using target_operations = kind_operations<target_extension>;

// Names become part of a path, so only letters, digits and underscores pass.
void check_plugin_name(const char *name) {
    size_t length = strlen(name);
    // Up to 28 characters pass, which leaves room for the NUL in the header's 29-byte name. An
    // empty name fails here, and the loop stops at the first bad character.
    bool valid = length > 0 && length <= max_plugin_name_length;
    for (size_t i = 0; valid && i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        valid =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (!valid)
        exit_error(usage_status,
                   "invalid plug-in name `%s': use 1 to %zu letters, digits or underscores", name,
                   max_plugin_name_length);
}

} // namespace

// The initialisers are positional and must follow the field order of plugin_kind: the two flags
// are only_one, then invertible.
const plugin_kind match_kind = {
    "match",
    "-m",
    false,
    true,
    match_operations::check,
    match_operations::parse,
    match_operations::init,
    match_operations::print,
    match_operations::save,
};
const plugin_kind target_kind = {
    "target",
    "-j",
    true,
    false,
    target_operations::check,
    target_operations::parse,
    target_operations::init,
    target_operations::print,
    target_operations::save,
};
const plugin_kind *const plugin_kinds[2] = {&match_kind, &target_kind};

const plugin_kind *find_plugin_kind(const char *word) {
    for (const plugin_kind *kind : plugin_kinds)
        if (strcmp(kind->word, word) == 0) return kind;
    return nullptr;
}

plugin load_plugin(const plugin_kind &kind, const std::string &folder, const char *name) {
    check_plugin_name(name);
    std::string path = folder + "/pfx_" + name + ".so";
    // Cleared for each load, so that an earlier plug-in's registration cannot pass for this one's.
    // An object that is already loaded does not run its _init again, so loading it a second time
    // leaves the count at 0 and is refused below.
    registered_kind = nullptr;
    registered_descriptor = nullptr;
    registrations = 0;
    // The object's _init registers its descriptor while dlopen runs. The loader's message for
    // memory that ran out names some other cause (a missing file, an undefined symbol); only
    // errno tells.
    errno = 0;
    // RTLD_NOW makes an unresolved function fail here rather than at its first call in the middle
    // of a rule; RTLD_LOCAL keeps one plug-in's symbols from resolving another's. The handle is
    // dropped, as nothing unloads the object later.
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (errno == ENOMEM) exit_error(load_status, "memory exhausted");
        exit_error(load_status, "cannot load %s `%s': %s", kind.word, name, dlerror());
    }
    // The kind must match before kind.check runs, because check casts the untyped pointer to that
    // kind's descriptor type.
    if (registrations != 1 || registered_kind != &kind || !registered_descriptor)
        exit_error(load_status, "pfx_%s.so does not register the %s `%s'", name, kind.word, name);
    return kind.check(kind, registered_descriptor, name);
}

// Merging at once gives options() a valid, terminated table even before a plug-in is added.
plugin_rule::plugin_rule(std::span<const option> rows) : host_rows(rows.begin(), rows.end()) {
    merge_options();
}

plugin_rule::~plugin_rule() {
    for (rule_entry &entry : entries) free(entry.record);
}

rule_entry &plugin_rule::load(const plugin_kind &kind, const std::string &folder,
                              const char *name) {
    // load_plugin checks the name again; doing it here first puts a bad name ahead of the
    // complaints below.
    check_plugin_name(name);
    for (const rule_entry &entry : entries) {
        if (kind.only_one && entry.p.kind == &kind)
            exit_error(usage_status, "only one %s is allowed", kind.word);
        // Names are compared across both kinds, since a match and a target of one name would share
        // the same file.
        if (strcmp(entry.p.name, name) == 0)
            exit_error(usage_status, "`%s' is already loaded", name);
    }
    return add(load_plugin(kind, folder, name));
}

// The returned reference points into a vector, so the next load or add may invalidate it; the
// record it points to stays where it is.
rule_entry &plugin_rule::add(const plugin &p) {
    size_t size = entry_header_size + p.data_size;
    // Zeroed memory gives init its all-zero data area and also sets the header's revision and the
    // padding of its name.
    auto *record = static_cast<unsigned char *>(calloc(1, size));
    if (!record) exit_error(load_status, "memory exhausted");
    auto *header = reinterpret_cast<entry_header *>(record);
    // The cast loses nothing for a plug-in that passed check: 8 data bytes, for example, give a
    // size of 40.
    header->size = static_cast<uint16_t>(size);
    memcpy(header->name, p.name, strlen(p.name) + 1);
    entries.push_back({p, record, 0});
    merge_options();
    return entries.back();
}

// Rebuilds everything on each add, because a later plug-in's rows go in front of the earlier ones
// and so shift their values.
void plugin_rule::merge_options() {
    table = host_rows;
    owners.clear();
    // The index is unsigned, so it is tested before it is decremented; this visits the last entry
    // first and stops after entry 0.
    for (size_t i = entries.size(); i-- > 0;) {
        const option *rows = entries[i].p.options;
        for (; rows && rows->name; ++rows) {
            option row = *rows;
            // With a null flag getopt_long returns val; otherwise it would store val through the
            // pointer and return 0.
            row.flag = nullptr;
            // Values run on from 256 in table order. If the first plug-in has 2 rows and the
            // second 3, the second gets 256 to 258 and the first 259 and 260. Plug-ins may thus
            // use the same values in their own tables without a clash.
            row.val = first_plugin_option + static_cast<int>(owners.size());
            table.push_back(row);
            // Pushed in step with the table row, so that owners[val - 256] is that row's owner.
            owners.push_back({i, rows->val});
        }
    }
    table.push_back({});
}

void plugin_rule::init(const rule_entry &entry) {
    entry.p.kind->init(entry.p, entry.record, &cache_flags);
}

void plugin_rule::dispatch(int value, char **argv, int invert) {
    // Undoes the numbering of merge_options: in the example there, 259 gives row 3, the first
    // plug-in's first option. The value is not range-checked, so it must come from getopt_long on
    // the current table.
    size_t row = static_cast<size_t>(value - first_plugin_option);
    const option_owner &owner = owners[row];
    rule_entry &entry = entries[owner.entry];
    const plugin_kind &kind = *entry.p.kind;
    // Tested before the plug-in sees the option; this covers a "!" ahead of the option word, not
    // one that follows it.
    if (invert && !kind.invertible)
        exit_error(usage_status, "`!' cannot stand before --%s: the %s %s cannot be inverted",
                   table[host_rows.size() + row].name, kind.word, entry.p.name);
    if (!kind.parse(entry.p, owner.value, argv, invert, &entry.flags, &cache_flags, entry.record))
        exit_error(usage_status, "%s did not take its option `%s'", entry.p.name, argv[optind - 1]);
}

void plugin_rule::final_check() const {
    // The outer loop over kinds puts matches before the target whatever the order on the command
    // line, while plug-ins of one kind keep the order in which they were added.
    for (const plugin_kind *kind : plugin_kinds)
        for (const rule_entry &entry : entries)
            if (entry.p.kind == kind) entry.p.final_check(entry.flags);
}

void plugin_rule::help() const {
    for (const rule_entry &entry : entries) entry.p.help();
}

void plugin_rule::list(const rule_entry &entry, int numeric) {
    entry.p.kind->print(entry.p, entry.record, numeric);
}

void plugin_rule::save(const rule_entry &entry) {
    entry.p.kind->save(entry.p, entry.record);
}

void plugin_rule::list(int numeric) const {
    for (const plugin_kind *kind : plugin_kinds)
        for (const rule_entry &entry : entries)
            if (entry.p.kind == kind) list(entry, numeric);
}

void plugin_rule::save() const {
    for (const plugin_kind *kind : plugin_kinds) {
        for (const rule_entry &entry : entries) {
            if (entry.p.kind != kind) continue;
            printf("%s %s ", kind->rule_option, entry.p.name);
            save(entry);
        }
    }
}

void plugin_rule::print_records() const {
    for (const plugin_kind *kind : plugin_kinds) {
        for (const rule_entry &entry : entries) {
            if (entry.p.kind != kind) continue;
            printf("%s %s ", kind->word, entry.p.name);
            // The bytes are printed in memory order, so multi-byte fields appear as the record
            // stores them. A plug-in without data prints nothing here.
            for (unsigned char byte : entry.data()) printf("%02x", byte);
            putchar('\n');
        }
    }
}

int host_argc;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

extern "C" {

void register_match(match_extension *match) {
    note_registration(match_kind, match);
}

void register_target(target_extension *target) {
    note_registration(target_kind, target);
}

int check_inverse(const char *text, int *invert, int *option_index, int argc) {
    if (!text || strcmp(text, "!") != 0) return 0;
    // `*invert` may already be set by a "!" before the option word, so one on each side is refused
    // rather than cancelled out.
    if (*invert) exit_error(bad_parameter, "multiple `!' flags not allowed");
    if (option_index) {
        // The value must be a word of its own after the "!"; stepping past the end would
        // hand the plug-in the null that ends argv.
        int count = argc > 0 ? argc : host_argc;
        if (*option_index >= count) exit_error(bad_parameter, "`!' must be followed by a value");
        // For the words pfrule, --sport, "!", 80, getopt_long takes "!" as the value and leaves
        // optind at 3. That is below the count of 4, so it becomes 4 and argv[3], the 80, is the
        // value.
        ++*option_index;
    }
    *invert = 1;
    return 1;
}

int string_to_number(const char *text, unsigned int min, unsigned int max, unsigned int *value) {
    if (!text) return -1;
    // A leading zero alone does not change the base: "010" is ten, not an octal eight.
    unsigned int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // Stands after the prefix is skipped, so that it refuses a bare "0x" as well as empty text.
    if (*text == '\0') return -1;
    unsigned long long number = 0;
    for (; *text; ++text) {
        int digit = hex_digit(*text);
        // The comparison with the base turns away a to f in a decimal number, where hex_digit
        // would accept them.
        if (digit < 0 || static_cast<unsigned int>(digit) >= base) return -1;
        number = number * base + static_cast<unsigned int>(digit);
        if (number > max) return -1; // also keeps the sum far from overflow
    }
    // The minimum can be tested only once all digits are read: with a minimum of 5, "12" is below
    // it after its first digit.
    if (number < min) return -1;
    *value = static_cast<unsigned int>(number);
    return 0;
}

} // extern "C"
