// ipcview: reports the System V IPC facilities of the running kernel (shared memory,
// semaphores, message queues) as far as the caller may read them, in one of several
// formats, or the full record of one resource; in columns for people, or as one JSON
// document for scripts.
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

constexpr char short_options[] = "atcluphsmqJi:";
// --help is the word a user tries first; it does what -h does.
constexpr option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, 'J'},
    {nullptr, 0, nullptr, 0},
};

// The facilities in the order in which they are reported, and in which the first selected
// one is chosen for a detail view.
enum facility_index { SHM, SEM, MSG };
constexpr std::array<const ipc_facility *, 3> facilities{&shm_facility, &sem_facility,
                                                         &msg_facility};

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
    N_("\t-J, --json : one JSON document, for scripts\n"),
    N_("-i id [-s -q -m] : details on resource identified by id\n"),
};

void print_usage(FILE *to) {
    for (const char *line : usage_lines) fprintf(to, _(line), invocation_name);
}

void print_help() {
    printf(_(help_pieces[0]), invocation_name);
    for (size_t i = 1; i < std::size(help_pieces); ++i) fputs(_(help_pieces[i]), stdout);
    print_usage(stdout);
}

// The identifier of -i: leading digits after optional blanks and a sign, 0 without any,
// clamped to the range of an identifier; never a diagnostic.
int identifier_of(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

// Whether -J or --json is among the options, wherever it stands: the parse ends at the first
// option it does not understand, and even then a caller that asked for a document must find
// no usage in its place. The options are read as that parse reads them (clusters, option
// arguments, `--`, leading parts of long words), past every fault and without a word about
// it; --json with a value of its own asks for a document too, though it is a fault. The parse
// then starts afresh.
bool json_asked(int argc, char **argv) {
    int saved_opterr = opterr;
    opterr = 0;
    bool asked = false;
    int opt;
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1)
        asked = asked || opt == 'J' || (opt == '?' && optopt == 'J');
    opterr = saved_opterr;
    optind = 0;
    return asked;
}

// Writes the JSON document of the selected facilities: the resource `id` of the first one
// when `detail`, else every resource of each with the `parts` asked for. Returns the exit
// status.
int print_json(const std::array<bool, 3> &selected, json_parts parts, bool detail, int id) {
    json_writer json;
    int status = 0;
    json.begin_object(json_layout::lines);
    for (size_t i = 0; i < facilities.size(); ++i) {
        if (!selected[i]) continue;
        json.key(facilities[i]->json_name);
        if (detail) {
            status = facilities[i]->show_detail_json(json, id);
            break;
        }
        facilities[i]->report_json(json, parts);
    }
    json.end_object();
    json.finish();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    start_program(argv[0], "kernkit");

    std::array<bool, 3> selected{};
    output_format format = FORMAT_DEFAULT;
    // Formats replace one another in columns, while in JSON the limits and summary add up.
    json_parts parts{};
    bool json = json_asked(argc, argv);
    bool detail = false;
    int id = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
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
        case 'J':
            break;
        case 'h':
            print_help();
            return close_stdout_status(0);
        case '?':
            // Standard output holds a document or nothing.
            if (json) {
                print_usage(stderr);
                return close_stdout_status(1);
            }
            print_usage(stdout);
            return close_stdout_status(0);
        default:
            for (const format_option &f : format_options)
                if (f.letter == opt) format = f.format;
            parts.limits = parts.limits || opt == 'l';
            parts.summary = parts.summary || opt == 'u';
            break;
        }
    }

    if (selected == std::array<bool, 3>{}) {
        // An identifier names no resource without its facility: remind, then report all; the
        // reminder keeps out of a JSON document.
        if (detail) print_usage(json ? stderr : stdout);
        detail = false;
        selected = {true, true, true};
    }
    if (json) return close_stdout_status(print_json(selected, parts, detail, id));
    if (detail) {
        for (size_t i = 0; i < facilities.size(); ++i)
            if (selected[i]) return close_stdout_status(facilities[i]->show_detail(id));
    }

    putchar('\n');
    for (size_t i = 0; i < facilities.size(); ++i) {
        if (!selected[i]) continue;
        facilities[i]->report(format);
        putchar('\n');
    }
    return close_stdout_status(0);
}
