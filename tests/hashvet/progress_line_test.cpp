// The progress line's text from plain figures, in the C locale: the inputs done, the share of
// a list (never past all of it, even where the list grew), the bytes and the rate, the time
// left only where the figures can tell it, and the cut to the terminal's width; and the width
// itself, from what the terminal reports, COLUMNS and the default.
#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>

#include "hashvet/progress_line.h"

namespace {

constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;

struct line_case {
    const char *title;
    progress_figures figures;
    unsigned columns;
    const char *wanted;
};

// Figures in the order of progress_figures: inputs done, of how many, list size, list done,
// bytes hashed, rate, total bytes, elapsed seconds.
const line_case line_cases[] = {
    {"operands whose sizes are all known",
     {3, 10, 0, 0, 1280 * MiB, 212.0 * MiB, int64_t(1280 * MiB + 1378 * MiB), 9},
     100,
     "3/10 files, 1.25 GiB, 212 MiB/s, 0:07 left"},
    {"the estimate rounds up to the second, and shows the hours",
     {0, 2, 0, 0, 0, 1.0 * MiB, int64_t(3723 * MiB - MiB / 2), 1},
     100,
     "0/2 files, 0 B, 1.00 MiB/s, 1:02:03 left"},
    {"a FIFO among the operands: no estimate, however long the wait",
     {1, 2, 0, 0, 256 * KiB, 0, -1, 3600},
     100,
     "1/2 files, 256 KiB, 0 B/s"},
    {"sizes known but no pace yet",
     {0, 2, 0, 0, 0, 0, int64_t(GiB), 1},
     100,
     "0/2 files, 0 B, 0 B/s"},
    {"an operand that grew past its size",
     {1, 2, 0, 0, 3 * MiB, 1.0 * MiB, int64_t(2 * MiB), 3},
     100,
     "1/2 files, 3.00 MiB, 1.00 MiB/s"},
    {"a pace so slow that the estimate says nothing",
     {0, 1, 0, 0, 1, 0.001, int64_t(GiB), 1000},
     100,
     "0/1 file, 1 B, 0 B/s"},
    {"standard input alone",
     {0, 0, 0, 0, 10 * KiB, 20.0 * KiB, -1, 1},
     100,
     "0 files, 10.0 KiB, 20.0 KiB/s"},
    {"a quarter of the list",
     {1, 0, 1000, 250, 512, 512, -1, 10},
     100,
     "1 file, 25% of the list, 512 B, 512 B/s, 0:30 left"},
    {"a list that grew to many times its size",
     {1734, 0, 101, 1752, 4 * MiB, 1.0 * MiB, -1, 20},
     100,
     "1734 files, 100% of the list, 4.00 MiB, 1.00 MiB/s"},
    {"the whole list", {3, 0, 101, 101, 0, 0, -1, 2}, 100, "3 files, 100% of the list, 0 B, 0 B/s"},
    {"nothing of the list yet",
     {0, 0, 101, 0, 0, 0, -1, 5},
     100,
     "0 files, 0% of the list, 0 B, 0 B/s"},
    {"a terminal narrower than the line",
     {3, 10, 0, 0, 1280 * MiB, 212.0 * MiB, int64_t(1280 * MiB + 1378 * MiB), 9},
     20,
     "3/10 files, 1.25 Gi"},
    {"a column wider than the line", {0, 0, 0, 0, 0, 0, -1, 0}, 20, "0 files, 0 B, 0 B/s"},
    {"as wide as the line, whose last column stays free",
     {0, 0, 0, 0, 0, 0, -1, 0},
     19,
     "0 files, 0 B, 0 B/"},
    {"two columns", {0, 0, 0, 0, 0, 0, -1, 0}, 2, "0"},
    {"one column", {0, 0, 0, 0, 0, 0, -1, 0}, 1, ""},
    {"no column", {0, 0, 0, 0, 0, 0, -1, 0}, 0, ""},
};

TEST(ProgressLine, TellsWhatTheFiguresSayAndFitsTheWidth) {
    for (const line_case &c : line_cases) {
        std::array<char, 512> out;
        out.fill('#');
        std::string got(compose_progress_line(c.figures, c.columns, out));
        EXPECT_EQ(got, c.wanted) << c.title << " (" << c.columns << " columns)";
        EXPECT_EQ(out[got.size()], '\0') << c.title;
    }
}

TEST(ProgressLine, ARoomTooSmallForTheLineGetsItsStart) {
    std::array<char, 12> out;
    progress_figures f{3, 10, 0, 0, 1280 * MiB, 212.0 * MiB, -1, 9};
    std::string got(compose_progress_line(f, 100, out));
    EXPECT_LT(got.size(), out.size());
    EXPECT_EQ(got, std::string("3/10 files, 1.25 GiB").substr(0, got.size()));
}

struct columns_case {
    unsigned reported;
    const char *variable; // null: COLUMNS unset
    unsigned wanted;
};

const columns_case columns_cases[] = {
    {100, nullptr, 100}, {100, "40", 100},    {1, "40", 1},
    {0, nullptr, 80},    {0, "40", 40},       {0, "1", 1},
    {0, "0", 80},        {0, "-5", 80},       {0, "+5", 80},
    {0, " 5", 80},       {0, "5x", 80},       {0, "", 80},
    {0, "abc", 80},      {0, "65536", 65536}, {0, "99999999999999999999999", 65536},
};

TEST(ProgressLine, TheWidthIsTheTerminalsThenColumnsThenEighty) {
    for (const columns_case &c : columns_cases) {
        EXPECT_EQ(progress_columns(c.reported, c.variable), c.wanted)
            << "reported " << c.reported << ", COLUMNS "
            << (c.variable ? '"' + std::string(c.variable) + '"' : "unset");
    }
}

} // namespace
