// The audit: the list read whole into a table of names, looked up by hash as the walk's
// results come in order; files that the list does not name held back until the walk ends,
// when the ones that match a missing file's digest are paired with it.
#include "hashvet/audit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hashvet/checksum_line.h"
#include "hashvet/digest.h"
#include "hashvet/digest_line.h"
#include "hashvet/input_pump.h"
#include "hashvet/list_reader.h"
#include "hashvet/md5.h"
#include "hashvet/progress.h"
#include "hashvet/window.h"
#include "libsupport/alloc.h"
#include "libsupport/closeout.h"
#include "libsupport/i18n.h"

namespace {

// A file of the list, or of the tree that the list does not name.
struct audited_file {
    char *name;
    size_t hash; // of the name, for the look-up
    unsigned char digest[md5_digest_size];
    bool seen = false;   // listed: the walk met it
    bool paired = false; // in a moved pair
};

// Files in the order they came, their names in blocks of their own that are never moved.
class file_table {
  public:
    ~file_table() {
        free(files_);
        while (blocks_) {
            block *next = blocks_->next;
            free(blocks_);
            blocks_ = next;
        }
        free(slots_);
    }

    size_t size() const { return count_; }
    audited_file &operator[](size_t k) { return files_[k]; }
    const audited_file &operator[](size_t k) const { return files_[k]; }

    // Appends a copy of `name` with `digest`; false, adding nothing, when `indexed` and the name
    // is there already.
    bool add(const char *name, const unsigned char *digest, bool indexed) {
        size_t h = hash(name);
        if (indexed && find(name, h)) return false;
        if (count_ == capacity_) {
            capacity_ = capacity_ ? capacity_ * 2 : 256;
            files_ = static_cast<audited_file *>(
                realloc_or_die(files_, capacity_ * sizeof(audited_file)));
        }
        audited_file &f = files_[count_++];
        f = audited_file{};
        f.name = copy(name);
        f.hash = h;
        memcpy(f.digest, digest, md5_digest_size);
        if (indexed) index(count_ - 1);
        return true;
    }

    // The listed file of that name, or nullptr.
    audited_file *find(const char *name) { return find(name, hash(name)); }

  private:
    struct block {
        block *next;
        size_t used, size;
        char *bytes() { return reinterpret_cast<char *>(this + 1); }
    };

    audited_file *files_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
    block *blocks_ = nullptr;
    size_t *slots_ = nullptr; // index + 1 of a file, or 0 for none
    size_t slot_count_ = 0, indexed_ = 0;

    audited_file *find(const char *name, size_t h) {
        if (slot_count_ == 0) return nullptr;
        for (size_t s = h & (slot_count_ - 1);; s = (s + 1) & (slot_count_ - 1)) {
            if (slots_[s] == 0) return nullptr;
            audited_file &f = files_[slots_[s] - 1];
            if (f.hash == h && strcmp(f.name, name) == 0) return &f;
        }
    }

    static size_t hash(const char *name) {
        size_t h = 14695981039346656037ull & SIZE_MAX;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
            h = (h ^ *p) * (sizeof h == 8 ? 1099511628211ull : 16777619u);
        return h;
    }

    char *copy(const char *name) {
        size_t need = strlen(name) + 1;
        if (!blocks_ || blocks_->size - blocks_->used < need) {
            size_t size = std::max<size_t>(need, 64 << 10);
            auto *b = static_cast<block *>(alloc_or_die(sizeof(block) + size));
            *b = block{blocks_, 0, size};
            blocks_ = b;
        }
        char *room = blocks_->bytes() + blocks_->used;
        memcpy(room, name, need);
        blocks_->used += need;
        return room;
    }

    // Half full at most, so that a look-up meets an empty slot soon.
    void index(size_t k) {
        if (2 * (indexed_ + 1) > slot_count_) {
            free(slots_);
            slot_count_ = slot_count_ ? slot_count_ * 2 : 1024;
            slots_ = static_cast<size_t *>(calloc_or_die(slot_count_, sizeof(size_t)));
            indexed_ = 0;
            for (size_t j = 0; j < k; ++j) place(j);
        }
        place(k);
    }

    void place(size_t k) {
        size_t s = files_[k].hash & (slot_count_ - 1);
        while (slots_[s] != 0) s = (s + 1) & (slot_count_ - 1);
        slots_[s] = k + 1;
        ++indexed_;
    }
};

// The value of a hexadecimal digit of either case, which the line's reader has checked.
int hex_value(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// What the audit counts, for the summary and the status.
struct audit_counts {
    unsigned long failed = 0, unreadable = 0, moved = 0, added = 0, missing = 0;
    unsigned long malformed = 0;
};

struct list_source {
    const char *label;
    int fd;
    bool is_stdin;
};

// Reads the list whole into `listed`: 0, or 1 after a report of a list that cannot be read.
int read_list(const list_source &list, const run_settings &settings, file_table &listed,
              audit_counts &counts) {
    char end = settings.style.zero ? '\0' : '\n';
    list_reader reader(list.fd, end);
    unsigned long line_number = 0;
    char *line;
    size_t len;
    while (reader.next(&line, &len)) {
        ++line_number;
        // Only the very first byte makes a comment.
        if (line[0] == '#') continue;
        if (line[len - 1] == end) line[--len] = '\0';
        char *digest_text, *name;
        bool marked;
        if (parse_checksum_line(line, len, &digest_text, &marked, &name) != 0 ||
            !is_hex_string(digest_text) || strlen(digest_text) != 2 * md5_digest_size) {
            ++counts.malformed;
            if (settings.warn_malformed)
                error(0, 0, _("%s: %lu: improperly formatted MD5 checksum line"), list.label,
                      line_number);
            continue;
        }
        // Another shard's file: neither verified nor missing here.
        if (!shard_takes(settings.shard, name)) continue;
        unsigned char digest[md5_digest_size];
        for (size_t k = 0; k < md5_digest_size; ++k)
            digest[k] = static_cast<unsigned char>(hex_value(digest_text[2 * k]) << 4 |
                                                   hex_value(digest_text[2 * k + 1]));
        listed.add(name, digest, true);
    }
    if (reader.exhausted()) out_of_memory();
    if (reader.failed()) {
        error(0, 0, _("%s: read error"), list.label);
        return 1;
    }
    return 0;
}

// The walk's results as the pump's source: each listed file verified at its turn, the others
// kept for the end.
class audit_run : public name_feed {
  public:
    audit_run(tree_names &names, run_context &run, const list_source &list, file_table &listed,
              audit_counts &counts)
        : name_feed(names), run_(run), list_(list), listed_(listed), counts_(counts) {}

    // Reads the list, once: at the first result, so that the workers read the first files
    // meanwhile. 0, or 1 after a report of a list that could not be read or closed.
    int load_list() {
        if (list_state_ >= 0) return list_state_;
        list_state_ = read_list(list_, run_.settings, listed_, counts_);
        if (!list_.is_stdin && close(list_.fd) != 0 && list_state_ == 0) {
            error(0, errno, "%s", list_.label);
            list_state_ = 1;
        }
        return list_state_;
    }

    void take(const input_result &r);

    file_table added; // files of the tree that the list does not name, in walk order
    int failed = 0;   // an input that could not be had at all

  private:
    run_context &run_;
    const list_source &list_;
    int list_state_ = -1; // not read yet, or what load_list() came to
    file_table &listed_;
    audit_counts &counts_;

    // The line of a listed file: "NAME: WHAT", or the check mode's line for one that could not
    // be read when `what` is null.
    void result_line(const char *name, const char *what) {
        if (run_.settings.quiet_check) return;
        progress_output_hold hold;
        if (what)
            printf("%s: %s", name, what);
        else
            printf(_("%s: FAILED open or read"), name);
        putchar(run_.settings.style.zero ? '\0' : '\n');
    }
};

void audit_run::take(const input_result &r) {
    unsigned char digest[md5_digest_size];
    int status = digest_at_turn(r, run_, digest);
    // A list that could not be read has nothing to compare with.
    if (load_list() != 0) {
        names_.release();
        return;
    }
    audited_file *f = r.name ? listed_.find(r.name) : nullptr;
    if (f) f->seen = true;
    if (status != 0) {
        failed = 1;
        if (f) {
            ++counts_.unreadable;
            result_line(r.name, nullptr);
        }
    } else if (f) {
        bool matched = memcmp(f->digest, digest, md5_digest_size) == 0;
        if (!matched) ++counts_.failed;
        if (!matched || !run_.settings.quiet_ok)
            result_line(r.name, matched ? _("OK") : _("FAILED"));
    } else {
        added.add(r.name, digest, false);
    }
    names_.release();
}

// Pairs each added file, in walk order, with the first listed file not there whose digest it
// has, and prints the pairs, the other added files and the other missing ones.
void report_the_rest(file_table &listed, file_table &added, const run_settings &settings,
                     audit_counts &counts) {
    // The missing files by digest, and by list order among equal digests.
    size_t *missing = static_cast<size_t *>(alloc_or_die((listed.size() + 1) * sizeof(size_t)));
    size_t missing_count = 0;
    for (size_t k = 0; k < listed.size(); ++k)
        if (!listed[k].seen) missing[missing_count++] = k;
    auto by_digest = [&listed](size_t a, size_t b) {
        int c = memcmp(listed[a].digest, listed[b].digest, md5_digest_size);
        return c != 0 ? c < 0 : a < b;
    };
    std::sort(missing, missing + missing_count, by_digest);
    char end = settings.style.zero ? '\0' : '\n';
    bool quiet = settings.quiet_check;
    progress_output_hold hold;
    for (size_t k = 0; k < added.size(); ++k) {
        audited_file &a = added[k];
        size_t *at = std::partition_point(missing, missing + missing_count, [&](size_t m) {
            int c = memcmp(listed[m].digest, a.digest, md5_digest_size);
            return c < 0 || (c == 0 && listed[m].paired);
        });
        if (at == missing + missing_count ||
            memcmp(listed[*at].digest, a.digest, md5_digest_size) != 0)
            continue;
        listed[*at].paired = a.paired = true;
        ++counts.moved;
        if (quiet) continue;
        printf(_("%s: MOVED from %s"), a.name, listed[*at].name);
        putchar(end);
    }
    free(missing);
    for (size_t k = 0; k < added.size(); ++k) {
        if (added[k].paired) continue;
        ++counts.added;
        if (!quiet) printf("%s: %s%c", added[k].name, _("NEW"), end);
    }
    for (size_t k = 0; k < listed.size(); ++k) {
        if (listed[k].seen || listed[k].paired) continue;
        ++counts.missing;
        if (!quiet) printf("%s: %s%c", listed[k].name, _("MISSING"), end);
    }
}

void print_summary(const audit_counts &c) {
    if (c.unreadable > 0)
        error(0, 0,
              ngettext("WARNING: %lu listed file could not be read",
                       "WARNING: %lu listed files could not be read", c.unreadable),
              c.unreadable);
    if (c.failed > 0)
        error(0, 0,
              ngettext("WARNING: %lu computed checksum did NOT match",
                       "WARNING: %lu computed checksums did NOT match", c.failed),
              c.failed);
    if (c.moved > 0)
        error(0, 0,
              ngettext("WARNING: %lu file has moved", "WARNING: %lu files have moved", c.moved),
              c.moved);
    if (c.added > 0)
        error(0, 0, ngettext("WARNING: %lu file is new", "WARNING: %lu files are new", c.added),
              c.added);
    if (c.missing > 0)
        error(0, 0,
              ngettext("WARNING: %lu listed file is missing",
                       "WARNING: %lu listed files are missing", c.missing),
              c.missing);
}

// Copies the list `from` to `to` and appends the lines of the new files: 0, or the error
// number of the first step that failed.
int write_updated(int from, FILE *to, const file_table &added, const run_settings &settings) {
    char end = settings.style.zero ? '\0' : '\n';
    char buffer[64 << 10];
    char last = end;
    ssize_t got;
    while ((got = read(from, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (fwrite(buffer, 1, size_t(got), to) != size_t(got)) return errno;
        last = buffer[got - 1];
    }
    // A last line without its end would run into the first new one.
    if (last != end) putc(end, to);
    for (size_t k = 0; k < added.size(); ++k)
        if (!added[k].paired)
            print_digest_line(to, added[k].digest, false, added[k].name, settings.style);
    if (fflush(to) != 0 || ferror(to)) return errno ? errno : EIO;
    if (fsync(fileno(to)) != 0) return errno;
    return 0;
}

// Puts the folder of the absolute name `path` on the disk, so that a rename in it lasts; a
// file system that cannot do so keeps the rename as far as it keeps anything.
void sync_folder_of(char *path) {
    char *slash = strrchr(path, '/');
    *slash = '\0';
    int fd = open(slash == path ? "/" : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *slash = '/';
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Replaces the list `list` by itself with the lines of the new files appended, through a
// file of its folder that is renamed over it once written and on the disk, with the old
// list's mode: a crash, a full disk or a failed read leaves the old list whole. 0, or 1 after
// a report on standard error.
int update_list(const char *list, const file_table &added, const run_settings &settings) {
    // The file that the list's name leads to is replaced, so that a link to it stays a link.
    char *target = realpath(list, nullptr);
    int from = target ? open(target, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st;
    if (from < 0 || fstat(from, &st) != 0) {
        error(0, errno, "%s", list);
        if (from >= 0) close(from);
        free(target);
        return 1;
    }
    size_t length = strlen(target);
    char *temporary = static_cast<char *>(alloc_or_die(length + 8));
    memcpy(temporary, target, length);
    memcpy(temporary + length, ".XXXXXX", 8);
    int fd = mkostemp(temporary, O_CLOEXEC);
    FILE *to = fd >= 0 ? fdopen(fd, "w") : nullptr;
    int e = !to ? errno : fchmod(fd, st.st_mode & 07777) != 0 ? errno : 0;
    if (e == 0) e = write_updated(from, to, added, settings);
    close(from);
    if (to && fclose(to) != 0 && e == 0) e = errno;
    if (!to && fd >= 0) close(fd);
    if (e == 0 && rename(temporary, target) != 0) e = errno;
    if (e == 0) sync_folder_of(target);
    if (e != 0) {
        if (fd >= 0) unlink(temporary);
        error(0, e, _("%s: not updated"), list);
    }
    free(temporary);
    free(target);
    return e != 0 ? 1 : 0;
}

} // namespace

int audit_tree(const char *list, tree_names &names, run_context &run, bool update) {
    list_source source{list, STDIN_FILENO, strcmp(list, "-") == 0};
    if (source.is_stdin) {
        run.stdin_was_read = true;
        source.label = _("standard input");
    } else if ((source.fd = open(list, O_RDONLY | O_CLOEXEC)) < 0) {
        error(0, errno, "%s", list);
        return 1;
    }
    file_table listed;
    audit_counts counts;
    audit_run walk(names, run, source, listed, counts);
    {
        input_window window(run.settings.workers, run.access);
        pump_inputs(walk, window);
    }
    int failed = names.finish() | walk.failed;
    if (walk.load_list() != 0) return 1;
    report_the_rest(listed, walk.added, run.settings, counts);
    // New lines only: a changed digest is what the audit is there to find, never to hide.
    if (update && counts.added > 0) failed |= update_list(list, walk.added, run.settings);
    flush_stdout();
    if (!run.settings.quiet_check) print_summary(counts);
    if (run.settings.strict && counts.malformed > 0) failed = 1;
    bool clean =
        counts.failed + counts.unreadable + counts.moved + counts.added + counts.missing == 0;
    return failed | (clean ? 0 : 1);
}
