// ipcview: reports the System V IPC facilities of the running kernel (shared memory,
// semaphores, message queues) as far as the caller may read them, in one of several
// formats, or the full record of one resource.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

#include "ipc/ipc_common.h"
#include "ipc/msg.h"
#include "ipc/sem.h"
#include "ipc/shm.h"
#include "libsupport/closeout.h"
#include "libsupport/program.h"

namespace {

// --help is the word a user tries first; it does what -h does.
constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The facilities in the order in which they are reported, and in which the first selected
// one is chosen for a detail view.
struct facility {
    void (*report)(output_format);
    int (*show_detail)(int id);
};
enum facility_index { SHM, SEM, MSG };
constexpr std::array<facility, 3> facilities{{
    {report_shm, show_shm_detail},
    {report_sem, show_sem_detail},
    {report_msg, show_msg_detail},
}};

struct format_option {
    char letter;
    output_format format;
};
constexpr std::array<format_option, 5> format_options{{
    {'t', FORMAT_TIME},
    {'c', FORMAT_CREATOR},
    {'l', FORMAT_LIMITS},
    {'u', FORMAT_SUMMARY},
    {'p', FORMAT_PID},
}};

constexpr const char *usage_lines[] = {
    N_("usage : %s -asmq -tclup \n"),
    N_("\t%s [-s -m -q] -i id\n"),
    N_("\t%s -h for help.\n"),
};

// The help pieces; the first one takes the invocation name and shares its line with the
// second.
constexpr const char *help_pieces[] = {
    N_("%s provides information on ipc facilities for"),
    N_(" which you have read access.\n"),
    N_("Resource Specification:\n\t-m : shared_mem\n\t-q : messages\n"),
    N_("\t-s : semaphores\n\t-a : all (default)\n"),
    N_("Output Format:\n\t-t : time\n\t-p : pid\n\t-c : creator\n"),
    N_("\t-l : limits\n\t-u : summary\n"),
    N_("-i id [-s -q -m] : details on resource identified by id\n"),
};

void print_usage() {
    for (const char *line : usage_lines) printf(_(line), invocation_name);
}

void print_help() {
    printf(_(help_pieces[0]), invocation_name);
    for (size_t i = 1; i < std::size(help_pieces); ++i) fputs(_(help_pieces[i]), stdout);
    print_usage();
}

// The identifier of -i: leading digits after optional blanks and a sign, 0 without any,
// clamped to the range of an identifier; never a diagnostic.
int identifier_of(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

} // namespace

int main(int argc, char **argv) {
    start_program(argv[0], "kernkit");

    std::array<bool, 3> selected{};
    output_format format = FORMAT_DEFAULT;
    bool detail = false;
    int id = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "atcluphsmqi:", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'a':
            selected = {true, true, true};
            break;
        case 'm':
            selected[SHM] = true;
            break;
        case 's':
            selected[SEM] = true;
            break;
        case 'q':
            selected[MSG] = true;
            break;
        case 'i':
            id = identifier_of(optarg);
            detail = true;
            break;
        case 'h':
            print_help();
            return close_stdout_status(0);
        case '?':
            print_usage();
            return close_stdout_status(0);
        default:
            for (const format_option &f : format_options)
                if (f.letter == opt) format = f.format;
            break;
        }
    }

    if (detail) {
        for (size_t i = 0; i < facilities.size(); ++i)
            if (selected[i]) return close_stdout_status(facilities[i].show_detail(id));
        // An identifier names no resource without its facility: remind, then report all.
        print_usage();
    }
    if (selected == std::array<bool, 3>{}) selected = {true, true, true};

    putchar('\n');
    for (size_t i = 0; i < facilities.size(); ++i) {
        if (!selected[i]) continue;
        facilities[i].report(format);
        putchar('\n');
    }
    return close_stdout_status(0);
}
