// unlink: removes exactly one directory entry with the unlink system call, and nothing else:
// no prompting, no recursion, no look at the kind of file beforehand.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <error.h>
#include <getopt.h>
#include <unistd.h>

#include "libsupport/closeout.h"
#include "libsupport/i18n.h"
#include "libsupport/program.h"
#include "libsupport/quote.h"

namespace {

constexpr char text_domain[] = "treekit";
constexpr char package_name[] = "treekit";
constexpr char command_name[] = "unlink";
constexpr char version[] = "4.1";
constexpr char author[] = "Ada Marlowe";
constexpr char bug_address[] = "marl-bugs@example.org";

// Values outside the range of characters, so they never collide with an option letter.
enum : int { help_option = -2, version_option = -3 };

constexpr option long_options[] = {
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// Letters accepted by the parser without a diagnostic, each of them a usage error here.
constexpr char short_options[] = "dfirvR";

// The help text with status 0 and exit 0; the usage hint otherwise and exit 1.
[[noreturn]] void emit_usage(int status) {
    if (status != 0) exit_with_usage_hint();
    printf(_("Usage: %s [OPTION]... FILE\n"), invocation_name);
    fputs(_("unlink the FILE.\n\n"
            "      --help            display this help and exit\n"
            "      --version         output version information and exit\n\n"),
          stdout);
    printf(_("\nReport bugs to <%s>.\n"), bug_address);
    exit(0);
}

} // namespace

int main(int argc, char **argv) {
    start_program(argv[0], text_domain);
    // Registered before anything can be written, so that every exit checks pending output.
    atexit(close_stdout_at_exit);

    for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        switch (c) {
        case help_option:
            emit_usage(0);
        case version_option:
            print_version_banner(stdout, command_name, package_name, version, author);
            exit(0);
        default:
            emit_usage(1);
        }
    }

    if (optind >= argc) usage_error(N_("too few arguments"));
    if (argc - optind > 1) usage_error(N_("too many arguments"));

    const char *name = argv[optind];
    if (unlink(name) == 0) return 0;
    // Quoting may itself set errno (an invalid multibyte sequence does), so keep it first.
    int errnum = errno;
    error(0, errnum, _("unlinking %s"), quote_for_message(name));
    return 1;
}
