// What the three System V IPC reports of ipcview share: the report format, the course of a
// facility report and its listing headings, the creator row, the owner and date columns, the
// owner names looked up once per id, and the pieces of the JSON report.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <sys/ipc.h>
#include <sys/types.h>

#include "ipc/json.h"
#include "libsupport/i18n.h"

// How the facility reports print; the last format option of the command line wins.
enum output_format : unsigned char {
    FORMAT_DEFAULT, // the plain listing
    FORMAT_LIMITS,  // -l
    FORMAT_SUMMARY, // -u
    FORMAT_CREATOR, // -c
    FORMAT_TIME,    // -t
    FORMAT_PID,     // -p
};

// What the JSON report holds beside the resources of each facility (-l and -u add up there).
struct json_parts {
    bool limits;
    bool summary;
};

// The title and the column header of one listing. `format` is a header format taking as
// many strings as there are labels; a null label ends the list. Everything is looked up in
// the catalogue when printed, except the last label when `last_label_verbatim` is set.
struct listing_heading {
    const char *title;
    const char *format;
    std::array<const char *, 7> labels;
    bool last_label_verbatim = false;
};

// The heading of a format that has no listing: no title, nothing printed.
constexpr listing_heading no_listing{};

// Prints the title line and the header line of a listing to standard output.
void print_heading(const listing_heading &heading);

// What one facility's report is made of. The report asks the kernel for the facility's
// usage, which also tells the highest slot in use (`query_usage` returns it, negative when
// the kernel lacks the facility and `missing` is printed instead); the limits and summary
// formats print their lines; every other format prints its heading and one row per readable
// slot, or nothing at all when its heading has no title. The limits are read once, by
// `query_limits` (false when the kernel refuses them), for the columns and the document alike.
template <class Usage, class Limits, class Record>
struct facility_report {
    int (*query_usage)(Usage &usage);
    const char *missing;
    bool (*query_limits)(Limits &limits);
    // The limit lines; `limits` is null when the kernel refused them.
    void (*print_limits)(const Limits *limits);
    void (*print_summary)(const Usage &usage);
    // Indexed by output_format.
    std::array<listing_heading, 6> headings;
    // The identifier of the resource in `slot`, with its record, or a negative number.
    int (*stat_slot)(int slot, Record &record);
    void (*print_row)(output_format format, int id, const Record &record);

    // The JSON report: the name of the list of resources; the limits object; the summary
    // object from the usage; one resource's object.
    const char *json_list;
    void (*json_limits)(json_writer &json, const Limits &limits);
    void (*json_summary)(json_writer &json, const Usage &usage);
    void (*json_record)(json_writer &json, int id, const Record &record);
};

template <class Usage, class Limits, class Record>
void print_report(const facility_report<Usage, Limits, Record> &report, output_format format) {
    Usage usage;
    int highest = report.query_usage(usage);
    if (highest < 0) {
        fputs(_(report.missing), stdout);
        return;
    }
    if (format == FORMAT_LIMITS) {
        Limits limits;
        report.print_limits(report.query_limits(limits) ? &limits : nullptr);
        return;
    }
    if (format == FORMAT_SUMMARY) {
        report.print_summary(usage);
        return;
    }
    const listing_heading &heading = report.headings[format];
    if (!heading.title) return;
    print_heading(heading);
    // One call per slot and no lock: a slot that is empty, unreadable or emptied meanwhile
    // is skipped without a word, and each row is consistent in itself only.
    for (int slot = 0; slot <= highest; ++slot) {
        Record record;
        int id = report.stat_slot(slot, record);
        if (id >= 0) report.print_row(format, id, record);
    }
}

// Writes the facility's object with `elements` as the members of its one list `name`:
// {"NAME": [...]}.
template <class Elements>
void write_json_list(json_writer &json, const char *name, Elements elements) {
    json.begin_object(json_layout::lines);
    json.key(name);
    json.begin_array(json_layout::lines);
    elements();
    json.end_array();
    json.end_object();
}

// Writes `report` as the value of its facility in the JSON document: an object with the
// limits (null when the kernel refuses them) and the summary when `parts` asks for them, and
// the list of every readable resource; null when the kernel lacks the facility, whose message
// then goes to standard error, since standard output holds the document.
template <class Usage, class Limits, class Record>
void print_report_json(const facility_report<Usage, Limits, Record> &report, json_writer &json,
                       json_parts parts) {
    Usage usage;
    int highest = report.query_usage(usage);
    if (highest < 0) {
        fputs(_(report.missing), stderr);
        json.null();
        return;
    }
    json.begin_object(json_layout::lines);
    if (parts.limits) {
        json.key("limits");
        Limits limits;
        if (report.query_limits(limits))
            report.json_limits(json, limits);
        else
            json.null();
    }
    if (parts.summary) {
        json.key("summary");
        report.json_summary(json, usage);
    }
    json.key(report.json_list);
    json.begin_array(json_layout::lines);
    // Read as the listings read: what they leave out, the document leaves out.
    for (int slot = 0; slot <= highest; ++slot) {
        Record record;
        int id = report.stat_slot(slot, record);
        if (id >= 0) report.json_record(json, id, record);
    }
    json.end_array();
    json.end_object();
}

// What ipcview asks of one facility, in columns and as JSON: `report` prints its report in
// `format` to standard output, or the line that tells that the kernel lacks it; `show_detail`
// prints the record of the resource `id`, framed by empty lines, or, when it cannot be read,
// writes the system's reason to standard error. `report_json` writes the facility's value of
// the JSON document, `json_name`: every resource that may be read, with the limits and the
// summary that `parts` asks for, or null when the kernel lacks the facility (its message then
// goes to standard error); `show_detail_json` writes that value for the resource `id` alone,
// its list empty when the resource cannot be read (the reason going to standard error). Both
// detail views return the exit status: 0 unless the facility's own header says otherwise.
struct ipc_facility {
    const char *json_name;
    void (*report)(output_format format);
    int (*show_detail)(int id);
    void (*report_json)(json_writer &json, json_parts parts);
    int (*show_detail_json)(json_writer &json, int id);
};

// The facility whose reports `report` describes: `report_text` is its report in columns (the
// facility's own name for print_report over `report`), then its detail views.
template <const auto &report>
constexpr ipc_facility facility_of(const char *json_name, void (*report_text)(output_format),
                                   int (*show_detail)(int),
                                   int (*show_detail_json)(json_writer &, int)) {
    return {
        json_name,
        report_text,
        show_detail,
        [](json_writer &json, json_parts parts) { print_report_json(report, json, parts); },
        show_detail_json,
    };
}

// Writes the members that every resource's object begins with: "key", "id", "owner" and
// "creator" (each {"uid", "user", "gid", "group"}, a name null where the database has none),
// "mode" (the whole mode word) and "permissions" (its low nine bits).
void write_json_perm(json_writer &json, int id, const ipc_perm &perm);

// The two members of one time in the JSON report: its seconds since the epoch, and the same
// time as a UTC text.
struct json_time_keys {
    const char *seconds;
    const char *utc;
};

// Writes `when` as the members `keys`: the seconds, and the text "YYYY-MM-DDThh:mm:ssZ";
// both null when `when` is 0, the kernel's mark of a time not set. The text alone is null for
// a year outside 0 to 9999, which the kernel's clock does not reach.
void write_json_time(json_writer &json, const json_time_keys &keys, time_t when);

// Prints one row of the creator format: the identifier, the permission bits in octal, then
// the creator's user and group and the owner's user and group, each as its name when the
// user or group database knows it, else as its number.
void print_perm_row(int id, const ipc_perm &perm);

// The layout of the identifier and owner piece that starts the rows of the other listings:
// the identifier left-justified in `id_width` columns and a blank, then the owner's user
// name cut to `name_cut` characters and left-justified in `name_width` columns, or, when the
// user database has no entry for it, the uid left-justified in `uid_width` columns. When
// `abutted` is set, the row's next column brings no blank of its own, so an owner that fills
// its columns gets one: the row still splits into fields at blanks.
struct id_owner_layout {
    int id_width;
    int name_width;
    int name_cut;
    int uid_width;
    bool abutted = false;
};
constexpr id_owner_layout id_owner_10{10, 10, 10, 10};
constexpr id_owner_layout id_owner_8{8, 10, 10, 10};

void print_id_owner(int id, uid_t owner, const id_owner_layout &layout);

// The short date of a column, in local time: month, day, time and the blank before the
// year (print it with a precision of 16), or the catalogue's "Not set" for 0. The text lives
// in a buffer that the next date call overwrites: print it before asking for another.
const char *short_date(time_t when);

// The full date in local time, weekday to year (print it with a precision of 24); "Not set"
// for 0 when `zero_not_set`, else 0 too is rendered as a date. Same buffer as short_date.
// A local time that memory exhaustion keeps from being had ends the program through
// `out_of_memory`, for short_date too.
const char *full_date(time_t when, bool zero_not_set);

// The name of a user or group id, or null when the database has no entry. Each id is looked
// up once per run; the text stays valid until the program ends. A lookup that memory
// exhaustion defeats ends the program through `out_of_memory` ("memory exhausted", status 1).
const char *user_name(uid_t uid);
const char *group_name(gid_t gid);
