// The shared-memory report of ipcview: limits, usage summary, the four listings read slot
// by slot from the kernel, and the record of one segment; in columns, or as JSON.
#include "ipc/shm.h"

#include <cstdint>
#include <cstdio>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// Asks the kernel about System V shared memory through shmctl and turns the answers into text
// columns or JSON. The query functions fill structures that their caller provides, and the
// printing functions only read them. Both kinds are gathered in one constant table, which
// print_report receives together with the chosen format; the two detail views bypass it and make
// their own IPC_STAT call for a single identifier. Nothing mutable is kept between calls.
static_assert(sizeof(shmatt_t) <= sizeof(unsigned long), "attach counts print as unsigned long");
// product_text takes the page limit as a uint64_t, so a wider shmall would be cut silently on the
// way in.
static_assert(sizeof(shminfo::shmall) <= sizeof(uint64_t), "limits fit 64 bits");

// Listing headings, indexed by output_format.
constexpr std::array<listing_heading, 6> headings{{
    {N_("------ Shared Memory Segments --------\n"),
     N_("%-10s %-10s %-10s %-10s %-10s %-10s %-12s\n"),
     {N_("key"), N_("shmid"), N_("owner"), N_("perms"), N_("bytes"), N_("nattch"), N_("status")}},
    no_listing,
    no_listing,
    {N_("------ Shared Memory Segment Creators/Owners --------\n"),
     N_("%-10s %-10s %-10s %-10s %-10s %-10s\n"),
     {N_("shmid"), N_("perms"), N_("cuid"), N_("cgid"), N_("uid"), N_("gid")}},
    {N_("------ Shared Memory Attach/Detach/Change Times --------\n"),
     N_("%-10s %-10s %-20s %-20s %-20s\n"),
     {N_("shmid"), N_("owner"), N_("attached"), N_("detached"), N_("changed")}},
    {N_("------ Shared Memory Creator/Last-op --------\n"),
     N_("%-10s %-10s %-10s %-10s\n"),
     {N_("shmid"), N_("owner"), N_("cpid"), N_("lpid")}},
}};

// Decimal text of a × b, exact for every 64-bit a and 32-bit b: the product can pass 64 bits
// (the kernel's default page limit times the page size does), and no wider integer type
// exists on every build, so it is kept in three 32-bit limbs.
void product_text(char (&text)[32], uint64_t a, uint32_t b) {
    // Schoolbook multiplication by halves of a. Each partial product is at most (2^32 - 1)^2, and
    // adding the 32-bit carry from low still stays below 2^64, so neither line can overflow.
    uint64_t low = (a & 0xffffffffu) * b;
    uint64_t high = (a >> 32) * b + (low >> 32);
    uint32_t limbs[3] = {uint32_t(low), uint32_t(high), uint32_t(high >> 32)};
    // Digits come out lowest first, so the text is built backwards from the end. Three limbs hold
    // less than 2^96, which is 29 digits; with the terminator that is 30 of the 32 bytes.
    char *p = text + sizeof text;
    *--p = '\0';
    bool more = true;
    while (more) {
        // Divide by 10^9, most significant limb first; the remainder gives nine digits.
        uint64_t rest = 0;
        more = false;
        for (int i = 2; i >= 0; --i) {
            // rest is below 10^9 here, so part is below 10^9 × 2^32 and the quotient always fits
            // back into its 32-bit limb.
            uint64_t part = (rest << 32) | limbs[i];
            limbs[i] = uint32_t(part / 1000000000u);
            rest = part % 1000000000u;
            more = more || limbs[i];
        }
        // While higher digits remain, all nine are written, zeros included; in the top group the
        // loop stops once rest runs out. For 5000000007 the first round leaves rest 7 and a limb
        // of 5, giving 000000007, and the second adds just 5. The d == 0 case makes a zero product
        // print as "0".
        for (int d = 0; d < 9 && (more || rest || d == 0); ++d) {
            *--p = char('0' + rest % 10);
            rest /= 10;
        }
    }
    // The digits sit at the end of the buffer; move them to its start.
    size_t i = 0;
    while ((text[i] = *p++)) ++i;
}

// The kernel's limits, with the size of the pages in which it counts the total.
struct shm_limits {
    shminfo kernel;
    long page_size;
};

bool query_limits(shm_limits &limits) {
    limits.page_size = sysconf(_SC_PAGESIZE);
    // IPC_INFO fills a shminfo, though shmctl's prototype asks for a shmid_ds pointer, hence the
    // cast. On failure the result is false and only page_size has been set.
    return shmctl(0, IPC_INFO, reinterpret_cast<shmid_ds *>(&limits.kernel)) >= 0;
}

void print_limits(const shm_limits *limits) {
    fputs(_("------ Shared Memory Limits --------\n"), stdout);
    // A null pointer means there are no limits to show: the heading stands alone.
    if (!limits) return;
    const shminfo &kernel = limits->kernel;
    // The page limit counts pages of the kernel's page size, a whole number of kilobytes.
    auto page_kbytes = uint32_t(limits->page_size / 1024);
    char total[32];
    // Multiplying by kilobytes per page avoids a division afterwards: with 4096-byte pages the
    // factor is 4, so a limit of 1000 pages prints as 4000.
    product_text(total, kernel.shmall, page_kbytes);
    printf(_("max number of segments = %lu\n"), static_cast<unsigned long>(kernel.shmmni));
    // The shift rounds down to whole kilobytes: 1536 bytes print as 1.
    printf(_("max seg size (kbytes) = %lu\n"), static_cast<unsigned long>(kernel.shmmax >> 10));
    printf(_("max total shared memory (kbytes) = %s\n"), total);
    printf(_("min seg size (bytes) = %lu\n"), static_cast<unsigned long>(kernel.shmmin));
}

void print_summary(const shm_info &usage) {
    fputs(_("------ Shared Memory Status --------\n"), stdout);
    printf(_("segments allocated %d\n"), usage.used_ids);
    printf(_("pages allocated %lu\n"), static_cast<unsigned long>(usage.shm_tot));
    printf(_("pages resident  %lu\n"), static_cast<unsigned long>(usage.shm_rss));
    printf(_("pages swapped   %lu\n"), static_cast<unsigned long>(usage.shm_swp));
    printf(_("Swap performance: %lu attempts\t %lu successes\n"),
           static_cast<unsigned long>(usage.swap_attempts),
           static_cast<unsigned long>(usage.swap_successes));
}

// In the default row the permissions follow the owner without a blank of their own.
constexpr id_owner_layout shm_id_owner{10, 10, 10, 10, true};

void print_row(output_format format, int id, const shmid_ds &seg) {
    switch (format) {
    case FORMAT_CREATOR:
        print_perm_row(id, seg.shm_perm);
        return;
    case FORMAT_TIME:
        print_id_owner(id, seg.shm_perm.uid, id_owner_10);
        // Each date is printed by its own call, so no two results of short_date have to be valid
        // at the same time.
        printf("  %-20.16s", short_date(seg.shm_atime));
        printf(" %-20.16s", short_date(seg.shm_dtime));
        printf(" %-20.16s\n", short_date(seg.shm_ctime));
        return;
    case FORMAT_PID:
        print_id_owner(id, seg.shm_perm.uid, id_owner_10);
        printf(" %-10d %-10d\n", seg.shm_cpid, seg.shm_lpid);
        return;
    default:
        printf("0x%08x ", unsigned(seg.shm_perm.__key));
        print_id_owner(id, seg.shm_perm.uid, shm_id_owner);
        // The mode word carries the SHM_DEST and SHM_LOCKED flags above the nine permission bits.
        // The mask keeps them out of the perms column and they appear as words instead: mode 01600
        // prints 600 and "dest". An unset flag prints a blank, which still fills its column.
        printf("%-10o %-10zu %-10lu %-6s %-6s\n", unsigned(seg.shm_perm.mode & 0777), seg.shm_segsz,
               static_cast<unsigned long>(seg.shm_nattch),
               seg.shm_perm.mode & SHM_DEST ? _("dest") : " ",
               seg.shm_perm.mode & SHM_LOCKED ? _("locked") : " ");
        return;
    }
}

void json_limits(json_writer &json, const shm_limits &limits) {
    json.begin_object();
    json.member("max_segments", limits.kernel.shmmni);
    json.member("max_segment_size", limits.kernel.shmmax);
    json.member("min_segment_size", limits.kernel.shmmin);
    // Given in pages, unlike the kilobytes of print_limits; page_size goes along so that a reader
    // can convert it.
    json.member("max_total_pages", limits.kernel.shmall);
    json.member("page_size", limits.page_size);
    json.end_object();
}

void json_summary(json_writer &json, const shm_info &usage) {
    json.begin_object();
    json.member("segments", usage.used_ids);
    json.member("pages_allocated", usage.shm_tot);
    json.member("pages_resident", usage.shm_rss);
    json.member("pages_swapped", usage.shm_swp);
    json.member("swap_attempts", usage.swap_attempts);
    json.member("swap_successes", usage.swap_successes);
    json.end_object();
}

constexpr json_time_keys attach_time{"attach_time", "attach_time_utc"};
constexpr json_time_keys detach_time{"detach_time", "detach_time_utc"};
constexpr json_time_keys change_time{"change_time", "change_time_utc"};

// Serves both the listing, through the table, and the JSON detail view, so a changed key shows in
// both.
void json_record(json_writer &json, int id, const shmid_ds &seg) {
    json.begin_object();
    write_json_perm(json, id, seg.shm_perm);
    json.member("size", seg.shm_segsz);
    json.member("attach_count", seg.shm_nattch);
    json.member("creator_pid", seg.shm_cpid);
    json.member("last_pid", seg.shm_lpid);
    write_json_time(json, attach_time, seg.shm_atime);
    write_json_time(json, detach_time, seg.shm_dtime);
    write_json_time(json, change_time, seg.shm_ctime);
    // The conversion hands over a truth value rather than the masked bit, which for SHM_DEST would
    // be the number 512.
    json.member("destroy", bool(seg.shm_perm.mode & SHM_DEST));
    json.member("locked", bool(seg.shm_perm.mode & SHM_LOCKED));
    json.end_object();
}

int query_usage(shm_info &usage) {
    // SHM_INFO fills a shm_info, hence the cast. On success the result is the highest slot index
    // in use, not a plain zero; -1 means failure.
    return shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&usage));
}

int stat_slot(int slot, shmid_ds &seg) {
    // SHM_STAT takes a slot index, not an identifier, and returns the identifier of the segment in
    // that slot, or -1.
    return shmctl(slot, SHM_STAT, &seg);
}

// The type arguments are the usage, limits and record structures, in that order, and the functions
// below must take exactly these.
constexpr facility_report<shm_info, shm_limits, shmid_ds> report{
    .query_usage = query_usage,
    .missing = N_("kernel not configured for shared memory\n"),
    .query_limits = query_limits,
    .print_limits = print_limits,
    .print_summary = print_summary,
    .headings = headings,
    .stat_slot = stat_slot,
    .print_row = print_row,
    .json_list = "segments",
    .json_limits = json_limits,
    .json_summary = json_summary,
    .json_record = json_record,
};

void report_shm(output_format format) {
    print_report(report, format);
}

int show_shm_detail(int id) {
    shmid_ds seg;
    if (shmctl(id, IPC_STAT, &seg) == -1) {
        perror("shmctl ");
        return 0;
    }
    const ipc_perm &perm = seg.shm_perm;
    printf(_("\nShared memory Segment shmid=%d\n"), id);
    printf(_("uid=%u\tgid=%u\tcuid=%u\tcgid=%u\n"), unsigned(perm.uid), unsigned(perm.gid),
           unsigned(perm.cuid), unsigned(perm.cgid));
    // The first figure keeps the flag bits, the second drops them: mode 01600 prints as 01600 and
    // 0600.
    printf(_("mode=%#o\taccess_perms=%#o\n"), unsigned(perm.mode), unsigned(perm.mode & 0777));
    printf(_("bytes=%zu\tlpid=%d\tcpid=%d\tnattch=%lu\n"), seg.shm_segsz, seg.shm_lpid,
           seg.shm_cpid, static_cast<unsigned long>(seg.shm_nattch));
    printf(_("att_time=%-26.24s\n"), full_date(seg.shm_atime, true));
    printf(_("det_time=%-26.24s\n"), full_date(seg.shm_dtime, true));
    printf(_("change_time=%-26.24s\n"), full_date(seg.shm_ctime, false));
    putchar('\n');
    return 0;
}

int show_shm_detail_json(json_writer &json, int id) {
    shmid_ds seg;
    bool found = shmctl(id, IPC_STAT, &seg) != -1;
    if (!found) perror("shmctl ");
    // The list is written even when the lookup failed, so the output still has its "segments"
    // list, only empty. The test on found also keeps the unfilled seg from being read.
    write_json_list(json, report.json_list, [&] {
        if (found) json_record(json, id, seg);
    });
    return 0;
}

} // namespace

// With constinit the compiler rejects any initializer that would need to run at start-up, so the
// facility is ready before dynamic initialization. The extern declaration in the header gives this
// const object external linkage.
constinit const ipc_facility shm_facility =
    facility_of<report>("shared_memory", report_shm, show_shm_detail, show_shm_detail_json);
