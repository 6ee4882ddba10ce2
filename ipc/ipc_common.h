// What the three System V IPC reports of ipcview share: the report format, the catalogue
// lookup, the listing headings, the creator row, the owner and date columns, and the owner
// names looked up once per id.
#pragma once

#include <array>
#include <clocale>
#include <ctime>
#include <libintl.h>
#include <sys/ipc.h>
#include <sys/types.h>

// Looks a user-visible text up in the current text domain just before it is printed.
#define _(text) dcgettext(nullptr, text, LC_MESSAGES)
// Marks a text for the catalogue where it stands in a table; it is looked up when printed.
#define N_(text) text

// How the facility reports print; the last format option of the command line wins.
enum output_format : unsigned char {
    FORMAT_DEFAULT, // the plain listing
    FORMAT_LIMITS,  // -l
    FORMAT_SUMMARY, // -u
    FORMAT_CREATOR, // -c
    FORMAT_TIME,    // -t
    FORMAT_PID,     // -p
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

// Prints the title line and the header line of a listing to standard output.
void print_heading(const listing_heading &heading);

// Prints one row of the creator format: the identifier, the permission bits in octal, then
// the creator's user and group and the owner's user and group, each as its name when the
// user or group database knows it, else as its number.
void print_perm_row(int id, const ipc_perm &perm);

// Prints the identifier and owner piece that starts the rows of the other listings: the
// identifier left-justified in `id_width` columns, a blank, then the owner's user name cut
// to `owner_width` characters and padded to that width, or the uid in that width when the
// user database has no entry for it.
void print_id_owner(int id, int id_width, uid_t owner, int owner_width);

// The short date of a column, in local time: month, day, time and the blank before the
// year (print it with a precision of 16), or the catalogue's "Not set" for 0. The text lives
// in a buffer that the next date call overwrites: print it before asking for another.
const char *short_date(time_t when);

// The full date in local time, weekday to year (print it with a precision of 24); "Not set"
// for 0 when `zero_not_set`, else 0 too is rendered as a date. Same buffer as short_date.
const char *full_date(time_t when, bool zero_not_set);

// The name of a user or group id, or null when the database has no entry. Each id is looked
// up once per run; the text stays valid until the program ends.
const char *user_name(uid_t uid);
const char *group_name(gid_t gid);
