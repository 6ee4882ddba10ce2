// The message-queue report of ipcview: limits, usage summary, the four listings read slot
// by slot from the kernel, and the record of one queue; in columns, or as JSON.
#include "ipc/msg.h"

#include <cstdio>
#include <sys/msg.h>

namespace {

static_assert(sizeof(msqid_ds::__msg_cbytes) <= sizeof(unsigned long) &&
                  sizeof(msgqnum_t) <= sizeof(unsigned long) &&
                  sizeof(msglen_t) <= sizeof(unsigned long),
              "queue sizes print as unsigned long");

// Listing headings, indexed by output_format.
constexpr std::array<listing_heading, 6> headings{{
    {N_("------ Message Queues --------\n"),
     N_("%-10s %-10s %-10s %-10s %-12s %-12s\n"),
     {N_("key"), N_("msqid"), N_("owner"), N_("perms"), N_("used-bytes"), N_("messages")}},
    no_listing,
    no_listing,
    {N_("------ Message Queues: Creators/Owners --------\n"),
     N_("%-10s %-10s %-10s %-10s %-10s %-10s\n"),
     {N_("msqid"), N_("perms"), N_("cuid"), N_("cgid"), N_("uid"), N_("gid")}},
    {N_("------ Message Queues Send/Recv/Change Times --------\n"),
     N_("%-8s %-10s %-20s %-20s %-20s\n"),
     {N_("msqid"), N_("owner"), N_("send"), N_("recv"), N_("change")}},
    {N_("------ Message Queues PIDs --------\n"),
     N_("%-10s %-10s %-10s %-10s\n"),
     {N_("msqid"), N_("owner"), N_("lspid"), N_("lrpid")}},
}};

// IPC_INFO fills a msginfo although msgctl declares a msqid_ds pointer, hence the cast. Success
// returns the highest slot index in use, which may be above 0, so only a negative result means
// failure.
bool query_limits(msginfo &limits) {
    return msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds *>(&limits)) >= 0;
}

// Unlike the other reports, prints nothing at all, not even its title, without the limits.
void print_limits(const msginfo *limits) {
    if (!limits) return;
    fputs(_("------ Messages: Limits --------\n"), stdout);
    printf(_("max queues system wide = %d\n"), limits->msgmni);
    printf(_("max size of message (bytes) = %d\n"), limits->msgmax);
    printf(_("default max size of queue (bytes) = %d\n"), limits->msgmnb);
}

// Expects the msginfo that MSG_INFO filled, not the one from IPC_INFO: the kernel then reuses
// three fields, with the number of queues in msgpool, of messages in msgmap and of bytes in
// msgtql.
void print_summary(const msginfo &usage) {
    fputs(_("------ Messages: Status --------\n"), stdout);
    printf(_("allocated queues = %d\n"), usage.msgpool);
    printf(_("used headers = %d\n"), usage.msgmap);
    printf(_("used space = %d bytes\n"), usage.msgtql);
}

// Each case must print the columns of the heading that stands at the same format's index in
// headings. The identifier comes as an argument because msqid_ds does not hold it.
void print_row(output_format format, int id, const msqid_ds &queue) {
    switch (format) {
    case FORMAT_CREATOR:
        print_perm_row(id, queue.msg_perm);
        return;
    case FORMAT_TIME:
        print_id_owner(id, queue.msg_perm.uid, id_owner_8);
        // The precision cuts each date to 16 characters and the width pads it to 20, matching the
        // heading. Each date has its own printf, so no two results of short_date have to be held
        // at once.
        printf(" %-20.16s", short_date(queue.msg_stime));
        printf(" %-20.16s", short_date(queue.msg_rtime));
        printf(" %-20.16s\n", short_date(queue.msg_ctime));
        return;
    case FORMAT_PID:
        print_id_owner(id, queue.msg_perm.uid, id_owner_8);
        printf("  %5d     %5d\n", queue.msg_lspid, queue.msg_lrpid);
        return;
    default:
        // The key is a signed type, so it is cast for %x; key 0x1234 prints as 0x00001234.
        printf("0x%08x ", unsigned(queue.msg_perm.__key));
        print_id_owner(id, queue.msg_perm.uid, id_owner_10);
        // The mask keeps the nine permission bits and drops any flags the kernel stores above
        // them, so a mode of 01644 prints as 644.
        printf(" %-10o %-12lu %-12lu\n", unsigned(queue.msg_perm.mode & 0777),
               static_cast<unsigned long>(queue.__msg_cbytes),
               static_cast<unsigned long>(queue.msg_qnum));
        return;
    }
}

void json_limits(json_writer &json, const msginfo &limits) {
    json.begin_object();
    json.member("max_queues", limits.msgmni);
    json.member("max_message_size", limits.msgmax);
    json.member("default_max_queue_size", limits.msgmnb);
    json.end_object();
}

// Reads the same reused MSG_INFO fields as print_summary, so both must change together.
void json_summary(json_writer &json, const msginfo &usage) {
    json.begin_object();
    json.member("queues", usage.msgpool);
    json.member("messages", usage.msgmap);
    json.member("bytes", usage.msgtql);
    json.end_object();
}

constexpr json_time_keys send_time{"send_time", "send_time_utc"};
constexpr json_time_keys receive_time{"receive_time", "receive_time_utc"};
constexpr json_time_keys change_time{"change_time", "change_time_utc"};

// Serves the listing, through the report table, and the detail view, so a queue has the same
// members in both. Numbers go to the writer in their own types, without the casts that printf
// needs.
void json_record(json_writer &json, int id, const msqid_ds &queue) {
    json.begin_object();
    write_json_perm(json, id, queue.msg_perm);
    json.member("bytes", queue.__msg_cbytes);
    json.member("messages", queue.msg_qnum);
    json.member("max_bytes", queue.msg_qbytes);
    json.member("last_send_pid", queue.msg_lspid);
    json.member("last_receive_pid", queue.msg_lrpid);
    write_json_time(json, send_time, queue.msg_stime);
    write_json_time(json, receive_time, queue.msg_rtime);
    write_json_time(json, change_time, queue.msg_ctime);
    json.end_object();
}

// Hands back the plain msgctl result, the highest slot index in use or -1, where query_limits
// reduces it to a truth value.
int query_usage(msginfo &usage) {
    return msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds *>(&usage));
}

// MSG_STAT takes a slot index rather than an identifier, and returns the identifier of the queue
// found there, or -1 on failure, as for an unused slot. That result is the only source of the
// identifier for a row.
int stat_slot(int slot, msqid_ds &queue) {
    return msgctl(slot, MSG_STAT, &queue);
}

// Ties the functions above to the shared report code. It is a compile-time constant because
// facility_of takes it as a template argument.
constexpr facility_report<msginfo, msginfo, msqid_ds> report{
    .query_usage = query_usage,
    .missing = N_("kernel not configured for message queues\n"),
    .query_limits = query_limits,
    .print_limits = print_limits,
    .print_summary = print_summary,
    .headings = headings,
    .stat_slot = stat_slot,
    .print_row = print_row,
    .json_list = "queues",
    .json_limits = json_limits,
    .json_summary = json_summary,
    .json_record = json_record,
};

void report_msg(output_format format) {
    print_report(report, format);
}

// Takes an identifier, as IPC_STAT does, not a slot index. A failed lookup is told on standard
// error and still returns 0, which the main program uses as its exit status.
int show_msg_detail(int id) {
    msqid_ds queue;
    if (msgctl(id, IPC_STAT, &queue) == -1) {
        perror("msgctl ");
        return 0;
    }
    const ipc_perm &perm = queue.msg_perm;
    printf(_("\nMessage Queue msqid=%d\n"), id);
    // The mode is printed whole here, without the listing's mask, and # adds a leading zero: 0644
    // rather than 644.
    printf(_("uid=%u\tgid=%u\tcuid=%u\tcgid=%u\tmode=%#o\n"), unsigned(perm.uid),
           unsigned(perm.gid), unsigned(perm.cuid), unsigned(perm.cgid), unsigned(perm.mode));
    printf(_("cbytes=%lu\tqbytes=%lu\tqnum=%lu\tlspid=%d\tlrpid=%d\n"),
           static_cast<unsigned long>(queue.__msg_cbytes),
           static_cast<unsigned long>(queue.msg_qbytes), static_cast<unsigned long>(queue.msg_qnum),
           queue.msg_lspid, queue.msg_lrpid);
    printf(_("send_time=%-26.24s\n"), full_date(queue.msg_stime, true));
    printf(_("rcv_time=%-26.24s\n"), full_date(queue.msg_rtime, true));
    printf(_("change_time=%-26.24s\n"), full_date(queue.msg_ctime, true));
    putchar('\n');
    return 0;
}

// The error goes to standard error, keeping standard output for the document. The list is written
// even when the queue is not found, just without a record, because the caller has already written
// the facility's key and a value must follow it.
int show_msg_detail_json(json_writer &json, int id) {
    msqid_ds queue;
    bool found = msgctl(id, IPC_STAT, &queue) != -1;
    if (!found) perror("msgctl ");
    write_json_list(json, report.json_list, [&] {
        if (found) json_record(json, id, queue);
    });
    return 0;
}

} // namespace

// constinit demands initialization at compile time, so code in other files can use the object
// without depending on the order in which files are initialized.
constinit const ipc_facility msg_facility =
    facility_of<report>("message_queues", report_msg, show_msg_detail, show_msg_detail_json);
