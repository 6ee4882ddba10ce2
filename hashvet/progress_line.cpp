// The progress line's text: its parts in order, each in the locale's words, the time left
// where the figures can tell it, and the cut to the terminal's width.
#include "hashvet/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <libintl.h>

#include "libsupport/i18n.h"

namespace {

// Where the terminal tells nothing, and COLUMNS neither.
constexpr unsigned default_columns = 80;
constexpr unsigned long widest = 1 << 16;

// A pace so slow that the estimate says nothing (a stalled input) gives none.
constexpr double longest_estimate = 1e7;

// "1.25 GiB": three significant digits in binary units, the decimal mark the locale's.
void format_size(char *out, size_t room, double value) {
    static constexpr const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    unsigned unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    int decimals = unit == 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
    snprintf(out, room, "%.*f %s", decimals, value, units[unit]);
}

// "0:07", "12:30", "1:02:03".
void format_duration(char *out, size_t room, double seconds) {
    auto s = static_cast<unsigned long long>(seconds + 0.999);
    if (s >= 3600)
        snprintf(out, room, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(out, room, "%llu:%02llu", s / 60, s % 60);
}

// Appends `text` to the line in `line`, after a separator unless it is first; what does not
// fit is cut.
void append(std::span<char> line, const char *text) {
    size_t used = strlen(line.data());
    if (used + 2 >= line.size()) return;
    if (used > 0) used += size_t(snprintf(line.data() + used, line.size() - used, ", "));
    snprintf(line.data() + used, line.size() - used, "%s", text);
}

// The share of the list done, from 0 to 1, or -1 where there is no list of known size.
double list_share(const progress_figures &f) {
    if (f.list_size <= 0) return -1;
    if (f.list_done >= f.list_size) return 1;
    return double(std::max<int64_t>(f.list_done, 0)) / double(f.list_size);
}

// Seconds left, or -1 where the figures cannot tell. Only bytes known to be still ahead, or
// the share of a list of known size, give an estimate: a share of inputs whose sizes are not
// known would only grow while one of them waits for its writer.
double seconds_left(const progress_figures &f) {
    double left = -1;
    if (f.total_bytes >= 0) {
        auto total = uint64_t(f.total_bytes);
        if (f.rate > 0 && total > f.bytes_hashed) left = double(total - f.bytes_hashed) / f.rate;
    } else if (double share = list_share(f); share > 0 && share < 1) {
        left = f.elapsed * (1 - share) / share;
    }
    return left < longest_estimate ? left : -1;
}

// Cuts `line` before its `columns`-th column.
void fit(char *line, unsigned columns) {
    if (columns <= 1) {
        line[0] = '\0';
        return;
    }
    unsigned used = 0;
    for (char *p = line; *p; ++p) {
        bool continuation = (static_cast<unsigned char>(*p) & 0xc0) == 0x80;
        if (!continuation && ++used == columns) {
            *p = '\0';
            return;
        }
    }
}

} // namespace

std::string_view compose_progress_line(const progress_figures &f, unsigned columns,
                                       std::span<char> out) {
    char part[128];
    out[0] = '\0';
    auto done = static_cast<unsigned long long>(f.inputs_done);
    if (f.input_count > 0)
        snprintf(part, sizeof part, ngettext("%llu/%llu file", "%llu/%llu files", f.input_count),
                 done, static_cast<unsigned long long>(f.input_count));
    else
        snprintf(part, sizeof part, ngettext("%llu file", "%llu files", done), done);
    append(out, part);
    if (double share = list_share(f); share >= 0) {
        snprintf(part, sizeof part, _("%d%% of the list"), int(share * 100));
        append(out, part);
    }
    format_size(part, sizeof part, double(f.bytes_hashed));
    append(out, part);
    char size[64];
    format_size(size, sizeof size, f.rate);
    snprintf(part, sizeof part, _("%s/s"), size);
    append(out, part);
    if (double left = seconds_left(f); left >= 0) {
        char duration[32];
        format_duration(duration, sizeof duration, left);
        snprintf(part, sizeof part, _("%s left"), duration);
        append(out, part);
    }
    fit(out.data(), columns);
    return out.data();
}

unsigned progress_columns(unsigned reported, const char *columns_variable) {
    if (reported > 0) return reported;
    if (columns_variable && *columns_variable >= '0' && *columns_variable <= '9') {
        char *end;
        unsigned long n = strtoul(columns_variable, &end, 10);
        // Wider than any line that is ever composed is as good as wider still.
        if (*end == '\0' && n > 0) return unsigned(std::min(n, widest));
    }
    return default_columns;
}
