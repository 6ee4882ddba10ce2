// The pieces that the shared-memory, semaphore and message-queue reports have in common:
// headings, the creator row, the owner and date columns, the cache of owner names, and the
// ids, owners and times of the JSON report.
#include "ipc/ipc_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

#include "libsupport/alloc.h"

namespace {

// Names of user or group ids, each looked up once: a listing of thousands of resources
// owned by a handful of users must not ask a possibly large user database for every row.
// Open addressing with linear probing in a table that doubles at half load. When memory
// runs out the lookup is simply not remembered.
class name_cache {
  public:
    using lookup_fn = const char *(*)(unsigned id);

    const char *find(unsigned id, lookup_fn lookup) {
        if (entry *e = slot_of(id); e && e->used) return e->name;
        const char *name = lookup(id);
        if (!make_room()) return name;
        char *kept = nullptr;
        if (name && !(kept = strdup(name))) return name;
        entry *e = slot_of(id);
        *e = {id, kept, true};
        ++count_;
        return kept;
    }

  private:
    struct entry {
        unsigned id;
        char *name; // null: the database has no entry for the id
        bool used;
    };

    // The entry for `id`, or the free one where it would go; null while the table is empty.
    entry *slot_of(unsigned id) const {
        if (!capacity_) return nullptr;
        size_t mask = capacity_ - 1;
        size_t i = (id * UINT32_C(2654435761)) & mask;
        while (entries_[i].used && entries_[i].id != id) i = (i + 1) & mask;
        return &entries_[i];
    }

    bool make_room() {
        if (2 * (count_ + 1) <= capacity_) return true;
        size_t grown = capacity_ ? 2 * capacity_ : 16;
        auto *fresh = static_cast<entry *>(calloc(grown, sizeof(entry)));
        if (!fresh) return false;
        entry *old = entries_;
        size_t old_capacity = capacity_;
        entries_ = fresh;
        capacity_ = grown;
        for (size_t i = 0; i < old_capacity; ++i)
            if (old[i].used) *slot_of(old[i].id) = old[i];
        free(old);
        return true;
    }

    entry *entries_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
};

name_cache user_names;
name_cache group_names;

// A database that could not be searched for lack of memory is no database without the id:
// showing the number there would pass off a wrong column as the right one.
void check_lookup_memory() {
    if (errno == ENOMEM) out_of_memory();
}

const char *lookup_user(unsigned uid) {
    errno = 0;
    const passwd *pw = getpwuid(uid);
    if (!pw) check_lookup_memory();
    return pw ? pw->pw_name : nullptr;
}

const char *lookup_group(unsigned gid) {
    errno = 0;
    const group *gr = getgrgid(gid);
    if (!gr) check_lookup_memory();
    return gr ? gr->gr_name : nullptr;
}

// One column of the creator row: the name when known, else the number.
void print_perm_column(const char *name, unsigned id) {
    if (name)
        printf(" %-10s", name);
    else
        printf(" %-10u", id);
}

// One user and group pair of the JSON report.
void write_json_account(json_writer &json, uid_t uid, gid_t gid) {
    json.begin_object();
    json.member("uid", unsigned(uid));
    json.key("user");
    json.string_or_null(user_name(uid));
    json.member("gid", unsigned(gid));
    json.key("group");
    json.string_or_null(group_name(gid));
    json.end_object();
}

// `value` in `digits` decimal digits, zero-filled, at `text`; returns the end.
char *put_digits(char *text, unsigned value, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
        text[i] = char('0' + value % 10);
        value /= 10;
    }
    return text + digits;
}

// Room for a ctime text, or for the decimal seconds of a time that ctime cannot render.
char date_text[32];

} // namespace

const char *user_name(uid_t uid) {
    return user_names.find(uid, lookup_user);
}

const char *group_name(gid_t gid) {
    return group_names.find(gid, lookup_group);
}

void print_heading(const listing_heading &heading) {
    fputs(_(heading.title), stdout);
    std::array<const char *, 7> labels{};
    size_t count = 0;
    while (count < labels.size() && heading.labels[count]) {
        labels[count] = _(heading.labels[count]);
        ++count;
    }
    if (heading.last_label_verbatim && count) labels[count - 1] = heading.labels[count - 1];
    // Every header format takes at most seven strings; those past its last label are not read.
    for (size_t i = count; i < labels.size(); ++i) labels[i] = "";
    printf(_(heading.format), labels[0], labels[1], labels[2], labels[3], labels[4], labels[5],
           labels[6]);
}

void print_perm_row(int id, const ipc_perm &perm) {
    printf("%-10d %-10o", id, unsigned(perm.mode & 0777));
    print_perm_column(user_name(perm.cuid), perm.cuid);
    print_perm_column(group_name(perm.cgid), perm.cgid);
    print_perm_column(user_name(perm.uid), perm.uid);
    print_perm_column(group_name(perm.gid), perm.gid);
    putchar('\n');
}

void print_id_owner(int id, uid_t owner, const id_owner_layout &layout) {
    printf("%-*d ", layout.id_width, id);
    size_t length, width;
    if (const char *name = user_name(owner)) {
        printf("%-*.*s", layout.name_width, layout.name_cut, name);
        length = strnlen(name, size_t(layout.name_cut));
        width = size_t(layout.name_width);
    } else {
        printf("%-*u", layout.uid_width, unsigned(owner));
        length = size_t(snprintf(nullptr, 0, "%u", unsigned(owner)));
        width = size_t(layout.uid_width);
    }
    if (layout.abutted && length >= width) putchar(' ');
}

const char *full_date(time_t when, bool zero_not_set) {
    if (when == 0 && zero_not_set) return _("Not set");
    errno = 0;
    const char *text = ctime(&when);
    // The zone's rules that memory exhaustion kept out leave ctime at UTC without a word.
    if (errno == ENOMEM) out_of_memory();
    if (text) {
        snprintf(date_text, sizeof date_text, "%s", text);
    } else {
        // A time beyond the calendar's years; show the seconds rather than nothing.
        snprintf(date_text, sizeof date_text, "%24lld", static_cast<long long>(when));
    }
    return date_text;
}

const char *short_date(time_t when) {
    if (when == 0) return _("Not set");
    // Past the weekday and its blank.
    return full_date(when, false) + 4;
}

void write_json_perm(json_writer &json, int id, const ipc_perm &perm) {
    json.member("key", perm.__key);
    json.member("id", id);
    json.key("owner");
    write_json_account(json, perm.uid, perm.gid);
    json.key("creator");
    write_json_account(json, perm.cuid, perm.cgid);
    json.member("mode", unsigned(perm.mode));
    json.member("permissions", unsigned(perm.mode & 0777));
}

void write_json_time(json_writer &json, const json_time_keys &keys, time_t when) {
    json.key(keys.seconds);
    if (when == 0) {
        json.null();
        json.key(keys.utc);
        json.null();
        return;
    }
    json.number(static_cast<long long>(when));
    json.key(keys.utc);
    tm parts;
    if (!gmtime_r(&when, &parts) || parts.tm_year < -1900 || parts.tm_year > 9999 - 1900) {
        json.null();
        return;
    }
    // Digits by hand: a listing writes three of these per resource.
    char text[20];
    char *p = put_digits(text, unsigned(parts.tm_year + 1900), 4);
    *p++ = '-';
    p = put_digits(p, unsigned(parts.tm_mon + 1), 2);
    *p++ = '-';
    p = put_digits(p, unsigned(parts.tm_mday), 2);
    *p++ = 'T';
    p = put_digits(p, unsigned(parts.tm_hour), 2);
    *p++ = ':';
    p = put_digits(p, unsigned(parts.tm_min), 2);
    *p++ = ':';
    p = put_digits(p, unsigned(parts.tm_sec), 2);
    *p = 'Z';
    json.string({text, sizeof text});
}
