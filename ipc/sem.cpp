// The semaphore report of ipcview: limits, usage summary, the listings read slot by slot
// from the kernel, and the record of one array with the state of each of its semaphores; in
// columns, or as JSON.
#include "ipc/sem.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/sem.h>

#include "libsupport/alloc.h"

namespace {

// The fourth argument of semctl, which the C library leaves to the program to declare.
union semun {
    int val;
    semid_ds *buf;
    unsigned short *array;
    seminfo *info;
};

static_assert(sizeof(semid_ds::sem_nsems) <= sizeof(unsigned long), "counts print as long");

// Listing headings, indexed by output_format.
constexpr std::array<listing_heading, 6> headings{{
    {N_("------ Semaphore Arrays --------\n"),
     N_("%-10s %-10s %-10s %-10s %-10s %-12s\n"),
     {N_("key"), N_("semid"), N_("owner"), N_("perms"), N_("nsems"), N_("status")}},
    no_listing,
    no_listing,
    // Its last label has always been printed as it stands, untranslated.
    {N_("------ Semaphore Arrays Creators/Owners --------\n"),
     N_("%-10s %-10s %-10s %-10s %-10s %-10s\n"),
     {N_("semid"), N_("perms"), N_("cuid"), N_("cgid"), N_("uid"), "gid"},
     true},
    {N_("------ Semaphore Operation/Change Times --------\n"),
     N_("%-8s %-10s %-26.24s %-26.24s\n"),
     {N_("semid"), N_("owner"), N_("last-op"), N_("last-changed")}},
    // Semaphore arrays keep no process ids of their own: the pid format prints nothing.
    no_listing,
}};

// The default row cuts the owner's name to nine characters in its ten columns and gives a
// uid nine columns; the permissions follow without a blank of their own.
constexpr id_owner_layout sem_id_owner{10, 10, 9, 9, true};

bool query_limits(seminfo &limits) {
    semun arg;
    arg.info = &limits;
    return semctl(0, 0, IPC_INFO, arg) >= 0;
}

void print_limits(const seminfo *limits) {
    fputs(_("------ Semaphore Limits --------\n"), stdout);
    if (!limits) return;
    printf(_("max number of arrays = %d\n"), limits->semmni);
    printf(_("max semaphores per array = %d\n"), limits->semmsl);
    printf(_("max semaphores system wide = %d\n"), limits->semmns);
    printf(_("max ops per semop call = %d\n"), limits->semopm);
    printf(_("semaphore max value = %d\n"), limits->semvmx);
}

void print_summary(const seminfo &usage) {
    fputs(_("------ Semaphore Status --------\n"), stdout);
    printf(_("used arrays = %d\n"), usage.semusz);
    printf(_("allocated semaphores = %d\n"), usage.semaem);
}

void print_row(output_format format, int id, const semid_ds &array) {
    switch (format) {
    case FORMAT_CREATOR:
        print_perm_row(id, array.sem_perm);
        return;
    case FORMAT_TIME:
        print_id_owner(id, array.sem_perm.uid, id_owner_8);
        printf("  %-26.24s", full_date(array.sem_otime, true));
        printf(" %-26.24s\n", full_date(array.sem_ctime, true));
        return;
    default:
        printf("0x%08x ", unsigned(array.sem_perm.__key));
        print_id_owner(id, array.sem_perm.uid, sem_id_owner);
        printf("%-10o %-10lu\n", unsigned(array.sem_perm.mode & 0777),
               static_cast<unsigned long>(array.sem_nsems));
        return;
    }
}

void json_limits(json_writer &json, const seminfo &limits) {
    json.begin_object();
    json.member("max_arrays", limits.semmni);
    json.member("max_semaphores_per_array", limits.semmsl);
    json.member("max_semaphores", limits.semmns);
    json.member("max_operations_per_call", limits.semopm);
    json.member("max_value", limits.semvmx);
    json.end_object();
}

void json_summary(json_writer &json, const seminfo &usage) {
    json.begin_object();
    json.member("arrays", usage.semusz);
    json.member("semaphores", usage.semaem);
    json.end_object();
}

// What the kernel tells of one semaphore.
struct semaphore_state {
    int value;
    int waiting_for_increase;
    int waiting_for_zero;
    int last_pid;
};

constexpr json_time_keys operation_time{"operation_time", "operation_time_utc"};
constexpr json_time_keys change_time{"change_time", "change_time_utc"};

// The object of one array, with its `semaphores` when they are given.
void write_json_array(json_writer &json, int id, const semid_ds &array,
                      const semaphore_state *semaphores) {
    json.begin_object();
    write_json_perm(json, id, array.sem_perm);
    json.member("semaphore_count", array.sem_nsems);
    write_json_time(json, operation_time, array.sem_otime);
    write_json_time(json, change_time, array.sem_ctime);
    if (semaphores) {
        json.key("semaphores");
        json.begin_array();
        for (unsigned long num = 0; num < array.sem_nsems; ++num) {
            const semaphore_state &s = semaphores[num];
            json.begin_object();
            json.member("number", num);
            json.member("value", s.value);
            json.member("waiting_for_increase", s.waiting_for_increase);
            json.member("waiting_for_zero", s.waiting_for_zero);
            json.member("last_pid", s.last_pid);
            json.end_object();
        }
        json.end_array();
    }
    json.end_object();
}

void json_record(json_writer &json, int id, const semid_ds &array) {
    write_json_array(json, id, array, nullptr);
}

// Reads the `count` semaphores of the array `id` into `states`. When one cannot be read,
// writes the system's reason to standard error and returns false.
bool read_semaphores(int id, unsigned long count, semaphore_state *states) {
    semun zero;
    zero.val = 0;
    for (unsigned long num = 0; num < count; ++num) {
        // As in the detail view: all four asked before any answer is looked at.
        semaphore_state &s = states[num];
        s.value = semctl(id, int(num), GETVAL, zero);
        s.waiting_for_increase = semctl(id, int(num), GETNCNT, zero);
        s.waiting_for_zero = semctl(id, int(num), GETZCNT, zero);
        s.last_pid = semctl(id, int(num), GETPID, zero);
        if (s.value < 0 || s.waiting_for_increase < 0 || s.waiting_for_zero < 0 || s.last_pid < 0) {
            perror("semctl ");
            return false;
        }
    }
    return true;
}

int query_usage(seminfo &usage) {
    semun arg;
    arg.info = &usage;
    return semctl(0, 0, SEM_INFO, arg);
}

int stat_slot(int slot, semid_ds &array) {
    semun arg;
    arg.buf = &array;
    return semctl(slot, 0, SEM_STAT, arg);
}

constexpr facility_report<seminfo, seminfo, semid_ds> report{
    .query_usage = query_usage,
    .missing = N_("kernel not configured for semaphores\n"),
    .query_limits = query_limits,
    .print_limits = print_limits,
    .print_summary = print_summary,
    .headings = headings,
    .stat_slot = stat_slot,
    .print_row = print_row,
    .json_list = "arrays",
    .json_limits = json_limits,
    .json_summary = json_summary,
    .json_record = json_record,
};

void report_sem(output_format format) {
    print_report(report, format);
}

int show_sem_detail(int id) {
    semid_ds array;
    semun arg;
    arg.buf = &array;
    if (semctl(id, 0, IPC_STAT, arg) < 0) {
        perror("semctl ");
        return 0;
    }
    const ipc_perm &perm = array.sem_perm;
    printf(_("\nSemaphore Array semid=%d\n"), id);
    printf(_("uid=%u\t gid=%u\t cuid=%u\t cgid=%u\n"), unsigned(perm.uid), unsigned(perm.gid),
           unsigned(perm.cuid), unsigned(perm.cgid));
    printf(_("mode=%#o, access_perms=%#o\n"), unsigned(perm.mode), unsigned(perm.mode & 0777));
    printf(_("nsems = %lu\n"), static_cast<unsigned long>(array.sem_nsems));
    printf(_("otime = %-26.24s\n"), full_date(array.sem_otime, true));
    printf(_("ctime = %-26.24s\n"), full_date(array.sem_ctime, false));
    printf(_("%-10s %-10s %-10s %-10s %-10s\n"), _("semnum"), _("value"), _("ncount"), _("zcount"),
           _("pid"));
    semun zero;
    zero.val = 0;
    for (unsigned long num = 0; num < array.sem_nsems; ++num) {
        // The array may go at any moment: ask all four, then look at the answers.
        int value = semctl(id, int(num), GETVAL, zero);
        int waiting_up = semctl(id, int(num), GETNCNT, zero);
        int waiting_zero = semctl(id, int(num), GETZCNT, zero);
        int last_pid = semctl(id, int(num), GETPID, zero);
        if (value < 0 || waiting_up < 0 || waiting_zero < 0 || last_pid < 0) {
            perror("semctl ");
            return 1;
        }
        printf("%-10d %-10d %-10d %-10d %-10d\n", int(num), value, waiting_up, waiting_zero,
               last_pid);
    }
    putchar('\n');
    return 0;
}

int show_sem_detail_json(json_writer &json, int id) {
    semid_ds array;
    semun arg;
    arg.buf = &array;
    bool found = semctl(id, 0, IPC_STAT, arg) >= 0;
    if (!found) perror("semctl ");
    // The values are read whole before anything is written: an array that goes meanwhile is
    // left out, never shown in part.
    std::unique_ptr<semaphore_state, decltype(&free)> states(nullptr, free);
    int status = 0;
    if (found) {
        states.reset(static_cast<semaphore_state *>(
            calloc_or_die(array.sem_nsems, sizeof(semaphore_state))));
        if (!read_semaphores(id, array.sem_nsems, states.get())) {
            found = false;
            status = 1;
        }
    }
    write_json_list(json, report.json_list, [&] {
        if (found) write_json_array(json, id, array, states.get());
    });
    return status;
}

} // namespace

constinit const ipc_facility sem_facility =
    facility_of<report>("semaphores", report_sem, show_sem_detail, show_sem_detail_json);
