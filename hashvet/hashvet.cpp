// hashvet: prints the MD5 digest of files (named as operands or in a list of names), of
// standard input or of --string texts, one line per input, or with --check verifies the files
// named in such a list. The exit status tells whether every input was read (and, when
// checking, matched).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <getopt.h>
#include <span>

#include "hashvet/audit.h"
#include "hashvet/check.h"
#include "hashvet/digest_line.h"
#include "hashvet/digest_mode.h"
#include "hashvet/input_policy.h"
#include "hashvet/md5.h"
#include "hashvet/name_list.h"
#include "hashvet/progress.h"
#include "hashvet/settings.h"
#include "hashvet/shard.h"
#include "hashvet/tree_names.h"
#include "libsupport/alloc.h"
#include "libsupport/closeout.h"
#include "libsupport/i18n.h"
#include "libsupport/program.h"
#include "libsupport/standard_descriptors.h"

namespace {

// Codes that getopt_long returns for the options without a short letter.
enum : int {
    string_option = 1,
    status_option = 2,
    files0_option = 3,
    progress_option = 4,
    ignore_missing_option = 5,
    quiet_option = 6,
    strict_option = 7,
    tag_option = 8,
    exclude_option = 9,
    audit_option = 10,
    update_option = 11,
    shard_option = 12,
    help_option = 250,
    version_option = 251,
};

constexpr option long_options[] = {
    {"audit", required_argument, nullptr, audit_option},
    {"binary", no_argument, nullptr, 'b'},
    {"check", no_argument, nullptr, 'c'},
    {"exclude", required_argument, nullptr, exclude_option},
    {"files0-from", required_argument, nullptr, files0_option},
    {"follow", no_argument, nullptr, 'L'},
    {"ignore-missing", no_argument, nullptr, ignore_missing_option},
    {"one-file-system", no_argument, nullptr, 'x'},
    {"progress", no_argument, nullptr, progress_option},
    {"quiet", no_argument, nullptr, quiet_option},
    {"recursive", no_argument, nullptr, 'r'},
    {"shard", required_argument, nullptr, shard_option},
    {"status", no_argument, nullptr, status_option},
    {"strict", no_argument, nullptr, strict_option},
    {"string", required_argument, nullptr, string_option},
    {"tag", no_argument, nullptr, tag_option},
    {"text", no_argument, nullptr, 't'},
    {"update", no_argument, nullptr, update_option},
    {"warn", no_argument, nullptr, 'w'},
    {"zero", no_argument, nullptr, 'z'},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

constexpr char help_text[] =
    N_("Usage: %s [OPTION] [FILE]...\n"
       "  or:  %s [OPTION] --check [FILE]\n"
       "Print or check MD5 checksums.\n"
       "With no FILE, or when FILE is -, read standard input.\n"
       "\n"
       "      --audit=LIST        walk each FILE as -r does and compare its files with\n"
       "                            LIST: OK, FAILED, NEW, MISSING or MOVED\n"
       "      --update            with --audit, append the lines of the NEW files to\n"
       "                            LIST\n"
       "  -b, --binary            read files in binary mode (default on DOS/Windows)\n"
       "  -c, --check             check MD5 sums against given list\n"
       "      --files0-from=F     read NUL-separated file names from F (- for stdin)\n"
       "  -r, --recursive         digest every regular file below each directory FILE\n"
       "      --shard=K/N         take only the files whose name falls in share K of N\n"
       "                            (1 <= K <= N): N runs cover every file once\n"
       "  -t, --text              read files in text mode (default)\n"
       "      --progress          show progress on standard error if it is a terminal\n"
       "      --tag               write BSD-style lines: MD5 (NAME) = DIGEST\n"
       "  -z, --zero              end lines with a zero byte, not a newline, and leave\n"
       "                            names unescaped; with --check, read the list so too\n"
       "\n"
       "The following three options are useful only with --recursive or --audit:\n"
       "      --exclude=PATTERN   leave out files and folders whose name (or, when\n"
       "                            PATTERN holds a /, whose path below FILE) matches\n"
       "  -L, --follow            follow symbolic links below FILE too\n"
       "  -x, --one-file-system   enter no folder on another file system than FILE's\n"
       "\n"
       "The following five options are useful only when verifying checksums:\n"
       "      --ignore-missing    pass over listed files that do not exist\n"
       "      --quiet             print no OK line for a file that matched\n"
       "      --status            don't output anything, status code shows success\n"
       "      --strict            fail when any line is improperly formatted\n"
       "  -w, --warn              warn about improperly formated MD5 checksum lines\n"
       "\n"
       "      --help              display this help and exit\n"
       "      --version           output version information and exit\n"
       "\n"
       "The sums are computed as described in RFC 1321.  When checking, the input\n"
       "should be a former output of this program.  The default mode is to print\n"
       "a line with checksum, a character indicating type (`*' for binary, ` ' for\n"
       "text), and name for each FILE.\n");

// What the command line asks for: the run's settings, and what only main reads.
struct options {
    bool type_option_seen = false;
    bool check_mode = false;
    bool progress = false;
    const char **digest_strings = nullptr; // the --string texts, in command-line order
    int string_count = 0;
    const char *files0_from = nullptr; // the list of names, when --files0-from gave one
    bool recursive = false;
    const char *audit_list = nullptr;        // --audit: the list that the walk is compared with
    bool update = false;                     // --update: the new files' lines appended to that list
    walk_rules walk;                         // -L, -x and the --exclude patterns, for -r
    const char **exclude_patterns = nullptr; // the --exclude patterns, in command-line order
    int exclude_count = 0;
    const char **shard_operands = nullptr; // the operands that --shard takes, for the progress line
    run_settings settings;                 // the threads from the environment, later
};

// The options that turn one setting on, and perhaps another off: of --status and -w, the
// last one holds.
struct setting_option {
    int code;
    bool run_settings::*on;
    bool run_settings::*off;
};

constexpr setting_option setting_options[] = {
    {'w', &run_settings::warn_malformed, &run_settings::quiet_check},
    {status_option, &run_settings::quiet_check, &run_settings::warn_malformed},
    {quiet_option, &run_settings::quiet_ok, nullptr},
    {ignore_missing_option, &run_settings::ignore_missing, nullptr},
    {strict_option, &run_settings::strict, nullptr},
};

// Sets what the option of `code` asks for, when it is one of setting_options.
bool apply_setting(run_settings &settings, int code) {
    for (const setting_option &o : setting_options) {
        if (o.code != code) continue;
        settings.*o.on = true;
        if (o.off) settings.*o.off = false;
        return true;
    }
    return false;
}

[[noreturn]] void emit_usage(int status) {
    if (status != 0) exit_with_usage_hint();
    printf(_(help_text), invocation_name, invocation_name);
    fputs(_("\nReport bugs to <marl-bugs@example.org>.\n"), stdout);
    // Help that cannot be written is not worth a failure status.
    exit(0);
}

[[noreturn]] void print_version() {
    print_version_banner(stdout, "hashvet", "Marl quillkit", "2.0", "Ada Marlowe");
    close_stdout_now(1);
    exit(0);
}

// Appends `word` to the `*count` words of an option given many times, in `*words`: room for
// every word of the command line at the first, so it never has to grow.
void add_word(const char ***words, int *count, int argc, const char *word) {
    if (!*words) *words = static_cast<const char **>(alloc_or_die((argc - 1) * sizeof(char *)));
    (*words)[(*count)++] = word;
}

options parse_options(int argc, char **argv) {
    options opts;
    int code;
    while ((code = getopt_long(argc, argv, "bcLrtwxz", long_options, nullptr)) != -1) {
        if (apply_setting(opts.settings, code)) continue;
        switch (code) {
        case 0:
            break;
        case 'b':
        case 't':
            opts.settings.binary = code == 'b';
            opts.type_option_seen = true;
            break;
        case 'c':
            opts.check_mode = true;
            break;
        case 'r':
            opts.recursive = true;
            break;
        case 'L':
            opts.walk.follow_links = true;
            break;
        case 'x':
            opts.walk.one_file_system = true;
            break;
        case audit_option:
            opts.audit_list = optarg;
            break;
        case update_option:
            opts.update = true;
            break;
        case shard_option:
            if (!parse_shard(optarg, &opts.settings.shard)) {
                error(0, 0, _("--shard wants K/N with 1 <= K <= N <= %lu, not `%s'"),
                      static_cast<unsigned long>(shard_count_limit), optarg);
                emit_usage(1);
            }
            break;
        case exclude_option:
            add_word(&opts.exclude_patterns, &opts.exclude_count, argc, optarg);
            break;
        case 'z':
            opts.settings.style.zero = true;
            break;
        case tag_option:
            opts.settings.style.tag = true;
            break;
        case progress_option:
            opts.progress = true;
            break;
        case string_option:
            add_word(&opts.digest_strings, &opts.string_count, argc, optarg);
            break;
        case files0_option:
            opts.files0_from = optarg;
            break;
        case help_option:
            emit_usage(0);
        case version_option:
            print_version();
        default:
            emit_usage(1);
        }
    }
    opts.walk.excludes = {opts.exclude_patterns, size_t(opts.exclude_count)};
    return opts;
}

// The settings that only the check mode reads, in the order their misuse is reported.
struct check_only_option {
    bool run_settings::*setting;
    const char *message;
    bool audit_too; // the audit reads it as well
};

constexpr check_only_option check_only_options[] = {
    {&run_settings::quiet_check,
     N_("the --status option is meaningful only when verifying checksums"), true},
    {&run_settings::warn_malformed,
     N_("the --warn option is meaningful only when verifying checksums"), true},
    {&run_settings::quiet_ok, N_("the --quiet option is meaningful only when verifying checksums"),
     true},
    {&run_settings::ignore_missing,
     N_("the --ignore-missing option is meaningful only when verifying checksums"), false},
    {&run_settings::strict, N_("the --strict option is meaningful only when verifying checksums"),
     true},
};

// The combinations that make no sense, in the order they are reported.
void check_option_combinations(const options &opts) {
    bool verifying = opts.check_mode || opts.audit_list;
    if (opts.audit_list && opts.check_mode)
        usage_error(N_("the --audit and --check options are mutually exclusive"));
    if (opts.type_option_seen && verifying)
        usage_error(N_("the --binary and --text options are meaningless when verifying "
                       "checksums"));
    if (opts.update && !opts.audit_list)
        usage_error(N_("the --update option is meaningful only with --audit"));
    if (opts.update && strcmp(opts.audit_list, "-") == 0)
        usage_error(N_("a list on standard input cannot be updated"));
    // Each shard would replace the list with its own new lines, and the last to finish would
    // wipe out those of the others.
    if (opts.update && opts.settings.shard.count > 0)
        usage_error(N_("the --update and --shard options are mutually exclusive"));
    // With --update, --tag says how the new lines are written.
    if (opts.settings.style.tag && verifying && !opts.update)
        usage_error(N_("the --tag option is meaningless when verifying checksums"));
    if (opts.string_count > 0 && opts.check_mode)
        usage_error(N_("the --string and --check options are mutually exclusive"));
    if (opts.files0_from && opts.check_mode)
        usage_error(N_("the --files0-from and --check options are mutually exclusive"));
    if (opts.recursive && opts.check_mode)
        usage_error(N_("the --recursive and --check options are mutually exclusive"));
    if (opts.files0_from && opts.string_count > 0)
        usage_error(N_("the --string and --files0-from options are mutually exclusive"));
    if (opts.audit_list && opts.string_count > 0)
        usage_error(N_("the --string and --audit options are mutually exclusive"));
    // An empty name names no file; said as such rather than as a missing file called "".
    if (opts.files0_from && *opts.files0_from == '\0')
        usage_error(N_("an empty list name was given to --files0-from"));
    for (const check_only_option &o : check_only_options)
        if (!opts.check_mode && !(opts.audit_list && o.audit_too) && opts.settings.*o.setting)
            usage_error(o.message);
    if (!opts.recursive && !opts.audit_list) {
        if (opts.walk.follow_links)
            usage_error(N_("the --follow option is meaningful only with --recursive"));
        if (opts.walk.one_file_system)
            usage_error(N_("the --one-file-system option is meaningful only with --recursive"));
        if (!opts.walk.excludes.empty())
            usage_error(N_("the --exclude option is meaningful only with --recursive"));
    }
    // A tagged line has no mark to tell the text mode by.
    if (opts.settings.style.tag && opts.type_option_seen && !opts.settings.binary)
        usage_error(N_("the --tag and --text options are mutually exclusive"));
}

// The threads that read inputs ahead of their turn: the CPUs that the process may run on,
// at most HASHVET_JOBS, a positive decimal number; 1 means none, one input at a time. An empty
// value is no cap, as an unset one: a shell's `HASHVET_JOBS=` clears a setting that way.
unsigned workers_from_environment() {
    const char *text = getenv("HASHVET_JOBS");
    if (!text || *text == '\0') return worker_count(0);
    unsigned long cap = 0;
    const char *p = text;
    // Numbers too large to matter are as good as no cap.
    constexpr unsigned long no_cap = 1ul << 20;
    for (; *p >= '0' && *p <= '9'; ++p) cap = std::min(cap * 10 + unsigned(*p - '0'), no_cap);
    if (*p != '\0' || cap == 0) {
        error(0, 0, _("HASHVET_JOBS must be a positive decimal number, not `%s'"), text);
        emit_usage(1);
    }
    return cap == 1 ? 0 : worker_count(cap);
}

void digest_strings(const options &opts) {
    unsigned char digest[md5_digest_size];
    for (int k = 0; k < opts.string_count; ++k) {
        const char *text = opts.digest_strings[k];
        if (!shard_takes(opts.settings.shard, text)) continue;
        print_string_line(md5_digest_memory(text, strlen(text), digest), text, opts.settings.style);
    }
}

// Tells the progress line the operands that the run reads, so that its count and its time
// left are those of the shard's own when --shard passes over the others.
void show_operands_in_progress(options &opts, char **operands, int count) {
    if (!opts.progress || opts.settings.shard.count == 0 || count == 0)
        return progress_set_operands(operands, count);
    opts.shard_operands = static_cast<const char **>(alloc_or_die(count * sizeof(char *)));
    int taken = 0;
    for (int k = 0; k < count; ++k)
        if (shard_takes(opts.settings.shard, operands[k]))
            opts.shard_operands[taken++] = operands[k];
    progress_set_operands(opts.shard_operands, taken);
}

// The run's status once both standard streams are closed: lost output makes it a failure,
// reported before standard input is looked at, and a failed close of standard input ends the
// program.
int close_standard_streams(int status, bool stdin_was_read) {
    if (close_stdout_status(0) != 0) return stdout_failure_status;
    if (stdin_was_read && fclose(stdin) != 0) error(1, errno, "%s", _("standard input"));
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // The standard descriptors first, before anything is opened; then the text for memory
    // exhausted, since the start of the run may already find it so.
    hold_standard_descriptors();
    out_of_memory_text = N_("Memory exhausted");
    start_program(argv[0], "quillkit");

    // Static storage: the --string list lives for the whole run and is never freed, so it
    // must stay reachable to the end, past the last use of a local.
    static options opts;
    opts = parse_options(argc, argv);
    check_option_combinations(opts);
    opts.settings.workers = workers_from_environment();
    // The workers' count bounds the listers' too: none when one input is read at a time.
    opts.walk.listers = opts.settings.workers;
    char **operands = argv + optind;
    int operand_count = argc - optind;

    int failed = 0;
    run_context run{opts.settings, file_system_access};
    if (opts.progress) progress_start();
    if (opts.string_count > 0) {
        if (operand_count > 0) usage_error(N_("no files may be specified when using --string"));
        digest_strings(opts);
    } else if (opts.check_mode) {
        if (operand_count > 1)
            usage_error(N_("only one argument may be specified when using --check"));
        failed = check_list_file(operand_count > 0 ? operands[0] : "-", run);
    } else {
        if (opts.files0_from && operand_count > 0)
            usage_error(N_("no files may be specified when using --files0-from"));
        // Standard input is no tree to audit.
        if (opts.audit_list && !opts.files0_from && operand_count == 0)
            usage_error(N_("the --audit option needs a FILE to walk"));
        name_list names = opts.files0_from
                              ? name_list(opts.files0_from, run)
                              : name_list(std::span<char *const>(operands, operand_count));
        // The operands' sizes are the run's only when no directory is walked.
        if (!opts.files0_from && !opts.recursive && !opts.audit_list)
            show_operands_in_progress(opts, operands, operand_count);
        bool walking = opts.recursive || opts.audit_list;
        tree_names walked(names, walking ? &opts.walk : nullptr, opts.settings.shard);
        failed = opts.audit_list ? audit_tree(opts.audit_list, walked, run, opts.update)
                                 : digest_names(walked, run);
    }

    progress_stop();
    release_standard_descriptors();
    return close_standard_streams(failed, run.stdin_was_read);
}
