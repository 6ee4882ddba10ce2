// pfrule: a small host for the packet-filter plug-ins. It loads the plug-ins that a command
// line names, builds one rule from their options the way a rule program does (records,
// cache_flags, each plug-in's flags word, its own getopt_long table merged from theirs), and
// prints what the plug-ins make of it: their listing and saved forms, the cache flags and the
// bytes of every record. It also supplies the host functions that the plug-ins call (the
// shared ones in host_functions.cpp).
#include "extensions/pfx.h"

#include "extensions/host_functions.h"
#include "libsupport/closeout.h"
#include "libsupport/program.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A problem with the command line: an unknown word, a bad name, a misplaced "!".
constexpr int usage_status = bad_parameter;
// A plug-in that cannot be loaded or is not what was asked for.
constexpr int load_status = 1;

constexpr char usage_text[] =
    "Usage: pfrule [-n|--numeric] [--plugin-dir DIR] [-m MATCH [[!] OPTION [VALUE]]...]...\n"
    "              [-j TARGET [[!] OPTION [VALUE]]...] [-h|--help]\n"
    "       pfrule [-n|--numeric] [--plugin-dir DIR] --record match|target NAME HEX\n"
    "Loads each MATCH and TARGET from DIR/pfx_NAME.so (by default ../lib/pfrule beside\n"
    "the folder of this program), builds one rule from the options that follow them and\n"
    "prints its listing, its saved form, its cache flags and its records in hexadecimal.\n"
    "With --record, lists and saves the given record bytes of one plug-in as they stand.\n"
    "  -n, --numeric      list addresses, ports and flags as numbers\n"
    "  -m, --match NAME   add the match plug-in NAME to the rule\n"
    "  -j, --jump NAME    make the target plug-in NAME the rule's target\n"
    "  -h, --help         print this help and the help of the plug-ins loaded so far\n"
    "\n";

// Host option values: below 256, so that no merged plug-in row can equal one.
enum : int {
    opt_word = 1, // a word that is no option, as getopt_long hands it with "-"
    opt_plugin_dir = 'd',
    opt_help = 'h',
    opt_jump = 'j',
    opt_match = 'm',
    opt_numeric = 'n',
    opt_record = 'r',
    opt_missing_value = ':',
    opt_unknown = '?',
    opt_first_plugin = 256,
};

constexpr char short_options[] = "-:nm:j:h";
constexpr option host_options[] = {
    {"numeric", no_argument, nullptr, opt_numeric},
    {"plugin-dir", required_argument, nullptr, opt_plugin_dir},
    {"match", required_argument, nullptr, opt_match},
    {"jump", required_argument, nullptr, opt_jump},
    {"record", no_argument, nullptr, opt_record},
    {"help", no_argument, nullptr, opt_help},
};

// The long name of a host option, for messages about it.
const char *host_option_name(int value) {
    for (const option &row : host_options)
        if (row.val == value) return row.name;
    return "?";
}

// The longest plug-in name that fits a record header's name field.
constexpr size_t max_name_length = sizeof(entry_header::name) - 1;
// The largest data area whose size a record header can still count.
constexpr size_t max_data_size = UINT16_MAX - entry_header_size;

// One plug-in of the rule and the state the host keeps for it.
struct plugin {
    match_extension *match = nullptr; // exactly one of the two is set
    target_extension *target = nullptr;
    unsigned char *record = nullptr; // header and data area, zeroed
    unsigned int flags = 0;

    const char *name() const { return match ? match->name : target->name; }
    size_t data_size() const { return match ? match->data_size : target->data_size; }
    const option *options() const { return match ? match->options : target->options; }
    entry_match *match_record() const { return reinterpret_cast<entry_match *>(record); }
    entry_target *target_record() const { return reinterpret_cast<entry_target *>(record); }
};

// Which plug-in owns a row of the merged option table, and its value in the plug-in's table.
struct option_owner {
    size_t plugin;
    int value;
};

// The host owns the records it hands the plug-ins and frees them when the rule is done.
struct host_state {
    host_state() = default;
    host_state(const host_state &) = delete;
    host_state &operator=(const host_state &) = delete;
    ~host_state() {
        for (plugin &p : plugins) free(p.record);
    }

    std::string plugin_dir;
    bool numeric = false;
    std::vector<plugin> plugins; // in load order; at most one target
    unsigned int cache_flags = 0;
    std::vector<option> table; // host rows, then plug-in rows, the last loaded first
    std::vector<option_owner> owners;
};

// What the plug-in being loaded registered from its _init.
match_extension *registered_match;
target_extension *registered_target;
int registrations;

// The folder of plug-ins used when --plugin-dir is not given: ../lib/pfrule beside the folder
// that holds this executable, so that the build tree and an installation both work.
std::string default_plugin_dir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0)
        exit_error(load_status, "cannot find the folder of this program: %s", strerror(errno));
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.rfind('/') + 1); // the kernel gives an absolute path
    return path + "../lib/pfrule";
}

// Names become part of a path, so only letters, digits and underscores pass.
void check_plugin_name(const char *name) {
    size_t length = strlen(name);
    bool valid = length > 0 && length <= max_name_length;
    for (size_t i = 0; valid && i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        valid =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (!valid)
        exit_error(usage_status,
                   "invalid plug-in name `%s': use 1 to %zu letters, digits or underscores", name,
                   max_name_length);
}

// Checks what a loaded object registered against what was asked for.
template <typename Extension>
void check_descriptor(const Extension *ext, const char *kind, const char *name) {
    if (registrations != 1 || !ext || !memchr(ext->name, '\0', sizeof ext->name) ||
        strcmp(ext->name, name) != 0)
        exit_error(load_status, "pfx_%s.so does not register the %s `%s'", name, kind, name);
    if (!ext->version || strcmp(ext->version, PFX_VERSION) != 0)
        exit_error(load_status, "%s `%s' has version %s, not %s", kind, name,
                   ext->version ? ext->version : "(none)", PFX_VERSION);
    if (ext->data_size % 4 != 0 || ext->data_size > max_data_size)
        exit_error(load_status, "%s `%s' has an unusable data size %zu", kind, name,
                   ext->data_size);
    if (!ext->help || !ext->init || !ext->parse || !ext->final_check || !ext->print || !ext->save)
        exit_error(load_status, "%s `%s' lacks one of its operations", kind, name);
}

// Rebuilds the merged option table: the host's rows first, so that no plug-in hides them,
// then each plug-in's rows, the last loaded first, so that a word two plug-ins own goes to
// the later one (getopt_long takes the first exact match).
void merge_options(host_state &host) {
    host.table.assign(std::begin(host_options), std::end(host_options));
    host.owners.clear();
    for (size_t i = host.plugins.size(); i-- > 0;) {
        const option *rows = host.plugins[i].options();
        for (; rows && rows->name; ++rows) {
            option row = *rows;
            row.flag = nullptr;
            row.val = opt_first_plugin + static_cast<int>(host.owners.size());
            host.table.push_back(row);
            host.owners.push_back({i, rows->val});
        }
    }
    host.table.push_back({});
}

// Loads pfx_NAME.so as a match or as the target and gives it a zeroed record; does not call
// init. Ends the process when the object cannot be loaded or registers something else.
plugin &load_plugin(host_state &host, const char *name, bool as_target) {
    const char *kind = as_target ? "target" : "match";
    check_plugin_name(name);
    for (const plugin &p : host.plugins) {
        if (as_target && p.target) exit_error(usage_status, "only one target is allowed");
        if (strcmp(p.name(), name) == 0) exit_error(usage_status, "`%s' is already loaded", name);
    }
    if (host.plugin_dir.empty()) host.plugin_dir = default_plugin_dir();
    std::string path = host.plugin_dir + "/pfx_" + name + ".so";

    registered_match = nullptr;
    registered_target = nullptr;
    registrations = 0;
    // The object's _init registers its descriptor while dlopen runs.
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
        exit_error(load_status, "cannot load %s `%s': %s", kind, name, dlerror());

    plugin p;
    if (as_target) {
        if (registered_match) registrations = 0;
        check_descriptor(registered_target, kind, name);
        p.target = registered_target;
    } else {
        if (registered_target) registrations = 0;
        check_descriptor(registered_match, kind, name);
        p.match = registered_match;
    }
    size_t size = entry_header_size + p.data_size();
    p.record = static_cast<unsigned char *>(calloc(1, size));
    if (!p.record) exit_error(load_status, "memory exhausted");
    auto *header = reinterpret_cast<entry_header *>(p.record);
    header->size = static_cast<uint16_t>(size);
    memcpy(header->name, name, strlen(name) + 1);

    host.plugins.push_back(p);
    merge_options(host);
    return host.plugins.back();
}

void init_plugin(host_state &host, plugin &p) {
    if (p.match)
        p.match->init(p.match_record(), &host.cache_flags);
    else
        p.target->init(p.target_record(), &host.cache_flags);
}

// Hands one merged option to the plug-in that owns it, with the plug-in's own value.
void dispatch(host_state &host, int value, char **argv, int invert) {
    const option_owner &owner = host.owners[static_cast<size_t>(value - opt_first_plugin)];
    plugin &p = host.plugins[owner.plugin];
    int taken;
    if (p.match) {
        entry_match *record = p.match_record();
        taken = p.match->parse(owner.value, argv, invert, &p.flags, nullptr, &host.cache_flags,
                               &record);
    } else {
        entry_target *record = p.target_record();
        taken = p.target->parse(owner.value, argv, invert, &p.flags, nullptr, &record);
    }
    if (!taken)
        exit_error(usage_status, "%s did not take its option `%s'", p.name(), argv[optind - 1]);
}

// Reports an option word that getopt_long refused; `word` is the word it was reading. A short
// option may sit inside a cluster, so it is named by its letter.
[[noreturn]] void refuse_option(const host_state &host, const char *word, int c) {
    bool long_word = strncmp(word, "--", 2) == 0;
    if (!long_word) {
        if (c == opt_missing_value)
            exit_error(usage_status, "option `-%c' requires a value", optopt);
        exit_error(usage_status, "unknown option `-%c'", optopt);
    }
    std::string_view name(word + 2);
    name = name.substr(0, name.find('='));
    if (c == opt_missing_value) exit_error(usage_status, "option `%s' requires a value", word);
    if (optopt != 0)
        exit_error(usage_status, "option `--%.*s' takes no value", static_cast<int>(name.size()),
                   name.data());
    int owners = 0;
    for (const option &row : host.table)
        if (row.name && std::string_view(row.name).starts_with(name)) ++owners;
    if (owners > 1) exit_error(usage_status, "ambiguous option `%s'", word);
    exit_error(usage_status, "unknown option `%s'", word);
}

void print_hex(const unsigned char *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) printf("%02x", bytes[i]);
}

// The result of a rule: listing, saved form, cache flags and record bytes.
void print_rule(const host_state &host) {
    fputs("list: ", stdout);
    for (const plugin &p : host.plugins)
        if (p.match) p.match->print(nullptr, p.match_record(), host.numeric);
    for (const plugin &p : host.plugins)
        if (p.target) p.target->print(nullptr, p.target_record(), host.numeric);
    fputs("\nsave: ", stdout);
    for (const plugin &p : host.plugins) {
        if (!p.match) continue;
        printf("-m %s ", p.name());
        p.match->save(nullptr, p.match_record());
    }
    for (const plugin &p : host.plugins) {
        if (!p.target) continue;
        printf("-j %s ", p.name());
        p.target->save(nullptr, p.target_record());
    }
    printf("\ncache: 0x%04x\n", host.cache_flags);
    for (const plugin &p : host.plugins) {
        if (!p.match) continue;
        printf("match %s ", p.name());
        print_hex(p.record + entry_header_size, p.data_size());
        putchar('\n');
    }
    for (const plugin &p : host.plugins) {
        if (!p.target) continue;
        printf("target %s ", p.name());
        print_hex(p.record + entry_header_size, p.data_size());
        putchar('\n');
    }
}

// --record match|target NAME HEX: the plug-in's data area holds exactly the given bytes.
void load_record(host_state &host, char **words) {
    bool as_target = strcmp(words[0], "target") == 0;
    if (!as_target && strcmp(words[0], "match") != 0)
        exit_error(usage_status, "--record takes `match' or `target', not `%s'", words[0]);
    plugin &p = load_plugin(host, words[1], as_target);
    const char *hex = words[2];
    size_t size = p.data_size();
    bool valid = strlen(hex) == 2 * size;
    for (size_t i = 0; valid && i < size; ++i) {
        int high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        p.record[entry_header_size + i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (!valid)
        exit_error(usage_status,
                   "the record of `%s' takes %zu bytes as %zu hexadecimal digits, not `%s'",
                   p.name(), size, 2 * size, hex);
}

} // namespace

extern "C" {

void register_match(match_extension *match) {
    ++registrations;
    registered_match = match;
}

void register_target(target_extension *target) {
    ++registrations;
    registered_target = target;
}

void exit_error(int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("pfrule: ", stderr);
    vfprintf(stderr, format, args);
    putc('\n', stderr);
    va_end(args);
    exit(status);
}

} // extern "C"

int main(int argc, char **argv) {
    // Every message says "pfrule", in English, whatever the command was called.
    start_program("pfrule", nullptr);
    host_argc = argc;
    host_state host;
    merge_options(host);
    opterr = 0;

    int invert = 0;
    bool record_mode = false;
    for (;;) {
        // The word getopt_long reads next: a short option inside a cluster leaves optind on
        // its word, so argv[optind - 1] afterwards may be the word before it.
        int word = optind;
        int c = getopt_long(argc, argv, short_options, host.table.data(), nullptr);
        if (c == -1) break;
        if (c == opt_word) {
            if (strcmp(optarg, "!") != 0) exit_error(usage_status, "unexpected word `%s'", optarg);
            if (invert) exit_error(usage_status, "multiple `!' flags not allowed");
            invert = 1;
            continue;
        }
        if (invert && c < opt_first_plugin && c != opt_unknown && c != opt_missing_value)
            exit_error(usage_status, "`!' cannot stand before --%s", host_option_name(c));
        switch (c) {
        case opt_numeric:
            host.numeric = true;
            break;
        case opt_plugin_dir:
            if (*optarg == '\0') exit_error(usage_status, "--plugin-dir needs a folder");
            host.plugin_dir = optarg;
            break;
        case opt_match:
        case opt_jump:
            init_plugin(host, load_plugin(host, optarg, c == opt_jump));
            break;
        case opt_record:
            if (!host.plugins.empty() || argc - optind != 3)
                exit_error(usage_status, "use --record alone: --record match|target NAME HEX");
            load_record(host, argv + optind);
            optind = argc;
            record_mode = true;
            break;
        case opt_help:
            fputs(usage_text, stdout);
            for (const plugin &p : host.plugins) {
                if (p.match)
                    p.match->help();
                else
                    p.target->help();
            }
            return close_stdout_status(0);
        case opt_missing_value:
        case opt_unknown:
            refuse_option(host, argv[word], c);
        default:
            dispatch(host, c, argv, invert);
            invert = 0;
        }
    }
    if (invert) exit_error(usage_status, "`!' must be followed by an option");
    if (optind < argc) exit_error(usage_status, "unexpected word `%s'", argv[optind]);

    if (!record_mode) {
        for (const plugin &p : host.plugins)
            if (p.match) p.match->final_check(p.flags);
        for (const plugin &p : host.plugins)
            if (p.target) p.target->final_check(p.flags);
    }
    print_rule(host);
    return close_stdout_status(0);
}
