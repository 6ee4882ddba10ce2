// pfrule: a small host for the packet-filter plug-ins. It loads the plug-ins that a command
// line names, builds one rule from their options the way a rule program does (records,
// cache_flags, each plug-in's flags word, its own getopt_long table merged from theirs), and
// prints what the plug-ins make of it: their listing and saved forms, the cache flags and the
// bytes of every record. The plug-in host module does the work; pfrule adds its command line
// and an exit_error that ends the process.
#include "extensions/plugin_host.h"

#include "libsupport/closeout.h"
#include "libsupport/program.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <span>

namespace {

constexpr char usage_text[] =
    "Usage: pfrule [-n|--numeric] [--plugin-dir DIR] [-m MATCH [[!] OPTION [VALUE]]...]...\n"
    "              [-j TARGET [OPTION [VALUE]]...] [-h|--help]\n"
    "       pfrule [-n|--numeric] [--plugin-dir DIR] --record match|target NAME HEX\n"
    "Loads each MATCH and TARGET from DIR/pfx_NAME.so (by default ../lib/pfrule beside\n"
    "the folder of this program), builds one rule from the options that follow them and\n"
    "prints its listing, its saved form, its cache flags and its records in hexadecimal.\n"
    "With --record, lists and saves the given record bytes of one plug-in as they stand.\n"
    "  -n, --numeric      list addresses, ports and flags as numbers\n"
    "  -m, --match NAME   add the match plug-in NAME to the rule\n"
    "  -j, --jump NAME    make the target plug-in NAME the rule's target\n"
    "      --plugin-dir DIR\n"
    "                     load the plug-ins from DIR; give it before any -m or -j\n"
    "  -h, --help         print this help and the help of the plug-ins loaded so far\n"
    "\n";

// Host option values: below first_plugin_option, so that no merged plug-in row can equal one.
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

// What a run collects from the command line besides the rule.
struct host_state {
    std::string plugin_dir;
    bool numeric = false;
};

// The folder of plug-ins used when --plugin-dir is not given: ../lib/pfrule beside the folder
// that holds this executable, so that the build tree and an installation both work.
std::string default_plugin_dir() {
    char folder[PATH_MAX];
    if (!path_beside_program("../lib/pfrule", folder, sizeof folder))
        exit_error(load_status, "cannot find the folder of this program: %s", strerror(errno));
    return folder;
}

// The plug-in folder, the default one unless --plugin-dir gave another.
const std::string &plugin_dir(host_state &host) {
    if (host.plugin_dir.empty()) host.plugin_dir = default_plugin_dir();
    return host.plugin_dir;
}

// Reports an option word that getopt_long refused; `word` is the word it was reading. A short
// option may sit inside a cluster, so it is named by its letter.
[[noreturn]] void refuse_option(const plugin_rule &rule, const char *word, int c) {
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
    for (const option *row = rule.options(); row->name; ++row)
        if (std::string_view(row->name).starts_with(name)) ++owners;
    if (owners > 1) exit_error(usage_status, "ambiguous option `%s'", word);
    exit_error(usage_status, "unknown option `%s'", word);
}

// The result of a rule: listing, saved form, cache flags and record bytes.
void print_rule(const plugin_rule &rule, const host_state &host) {
    fputs("list: ", stdout);
    rule.list(host.numeric);
    fputs("\nsave: ", stdout);
    rule.save();
    printf("\ncache: 0x%04x\n", rule.cache_flags);
    rule.print_records();
}

// --record match|target NAME HEX: the plug-in's data area holds exactly the given bytes.
void load_record(plugin_rule &rule, host_state &host, char **words) {
    const plugin_kind *kind = find_plugin_kind(words[0]);
    if (!kind) exit_error(usage_status, "--record takes `match' or `target', not `%s'", words[0]);
    rule_entry &entry = rule.load(*kind, plugin_dir(host), words[1]);
    const char *hex = words[2];
    std::span<unsigned char> data = entry.data();
    bool valid = strlen(hex) == 2 * data.size();
    for (size_t i = 0; valid && i < data.size(); ++i) {
        int high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        data[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (!valid)
        exit_error(usage_status,
                   "the record of `%s' takes %zu bytes as %zu hexadecimal digits, not `%s'",
                   entry.p.name, data.size(), 2 * data.size(), hex);
}

} // namespace

extern "C" {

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
    plugin_rule rule(host_options);
    opterr = 0;

    int invert = 0;
    bool record_mode = false;
    for (;;) {
        // The word getopt_long reads next: a short option inside a cluster leaves optind on
        // its word, so argv[optind - 1] afterwards may be the word before it.
        int word = optind;
        int c = getopt_long(argc, argv, short_options, rule.options(), nullptr);
        if (c == -1) break;
        if (c == opt_word) {
            if (strcmp(optarg, "!") != 0) exit_error(usage_status, "unexpected word `%s'", optarg);
            if (invert) exit_error(usage_status, "multiple `!' flags not allowed");
            invert = 1;
            continue;
        }
        if (invert && c < first_plugin_option && c != opt_unknown && c != opt_missing_value)
            exit_error(usage_status, "`!' cannot stand before --%s", host_option_name(c));
        switch (c) {
        case opt_numeric:
            host.numeric = true;
            break;
        case opt_plugin_dir:
            if (*optarg == '\0') exit_error(usage_status, "--plugin-dir needs a folder");
            // The plug-ins loaded so far came from the other folder.
            if (!rule.empty())
                exit_error(usage_status, "--plugin-dir must come before the first -m or -j");
            host.plugin_dir = optarg;
            break;
        case opt_match:
            rule.init(rule.load(match_kind, plugin_dir(host), optarg));
            break;
        case opt_jump:
            rule.init(rule.load(target_kind, plugin_dir(host), optarg));
            break;
        case opt_record:
            if (!rule.empty() || argc - optind != 3)
                exit_error(usage_status, "use --record alone: --record match|target NAME HEX");
            load_record(rule, host, argv + optind);
            optind = argc;
            record_mode = true;
            break;
        case opt_help:
            fputs(usage_text, stdout);
            rule.help();
            return close_stdout_status(0);
        case opt_missing_value:
        case opt_unknown:
            refuse_option(rule, argv[word], c);
        default:
            rule.dispatch(c, argv, invert);
            invert = 0;
        }
    }
    if (invert) exit_error(usage_status, "`!' must be followed by an option");
    if (optind < argc) exit_error(usage_status, "unexpected word `%s'", argv[optind]);

    if (!record_mode) rule.final_check();
    print_rule(rule, host);
    return close_stdout_status(0);
}
