// Argument quoting: every mode over every byte class in the C locale and in a UTF-8 locale,
// the measure-then-fill contract, the result slots, the record operations, the shell's view
// of the "shell" modes (also in the locales whose characters can end in an ASCII byte), and
// bounds safety against guard pages for random byte strings.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <libintl.h>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "harness/run.h"
#include "libsupport/quote.h"

namespace {

using namespace std::literals;
using harness::show;

// Switches the whole locale for one test and back to "C" after it.
class locale_scope {
  public:
    explicit locale_scope(const char *name) : ok_(setlocale(LC_ALL, name) != nullptr) {}
    ~locale_scope() { setlocale(LC_ALL, "C"); }
    locale_scope(const locale_scope &) = delete;
    locale_scope &operator=(const locale_scope &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

const char *mode_name(quote_mode mode) {
    return mode >= 0 && mode <= 6 ? quote_mode_names[mode] : "(out of range)";
}

quote_rules rules_for(quote_mode mode, std::string_view extra = {}) {
    quote_rules rules{mode, {}};
    for (char c : extra) set_extra_escape(&rules, static_cast<unsigned char>(c), 1);
    return rules;
}

// The whole result for a text of explicit length, measured and then filled.
std::string quoted(std::string_view text, const quote_rules &rules) {
    size_t count = quote_to_buffer(nullptr, 0, text.data(), text.size(), &rules);
    std::string out(count + 1, '\x7f');
    EXPECT_EQ(quote_to_buffer(out.data(), out.size(), text.data(), text.size(), &rules), count);
    EXPECT_EQ(out[count], '\0') << "no terminator after " << show(text);
    out.resize(count);
    return out;
}

// The same for the text given up to its NUL.
std::string quoted_to_nul(std::string_view text, const quote_rules &rules) {
    std::string copy(text);
    size_t count = quote_to_buffer(nullptr, 0, copy.c_str(), quote_until_nul, &rules);
    std::string out(count + 1, '\x7f');
    EXPECT_EQ(quote_to_buffer(out.data(), out.size(), copy.c_str(), quote_until_nul, &rules),
              count);
    out.resize(count);
    return out;
}

struct quote_case {
    quote_mode mode;
    std::string_view text;
    std::string_view want;
    std::string_view extra = {}; // bytes given an extra escape
};

void check_cases(std::span<const quote_case> cases, const char *locale) {
    for (const auto &c : cases) {
        quote_rules rules = rules_for(c.mode, c.extra);
        std::string got = quoted(c.text, rules);
        EXPECT_EQ(got, c.want) << "mode " << mode_name(c.mode) << " (" << int(c.mode) << ") in "
                               << locale << " with extra escapes " << show(c.extra) << " for "
                               << show(c.text) << ": got " << show(got) << ", want "
                               << show(c.want);
        if (c.text.find('\0') != std::string_view::npos) continue;
        std::string to_nul = quoted_to_nul(c.text, rules);
        EXPECT_EQ(to_nul, c.want) << "mode " << mode_name(c.mode) << " in " << locale
                                  << ", text up to its NUL: " << show(c.text) << ": got "
                                  << show(to_nul);
    }
}

constexpr std::string_view plain_bytes =
    "%+,-./0123456789:=ABCDEFGHIJKLMNOPQRSTUVWXYZ]_abcdefghijklmnopqrstuvwxyz{}";

// Modes that must keep a text unchanged: plain bytes, marks of other modes, controls.
constexpr quote_case c_locale_cases[] = {
    {quote_literal, "", ""},
    {quote_literal, "a b'\"\\\n\t?#~`", "a b'\"\\\n\t?#~`"},
    {quote_literal, "\x01\x7f\x80\xff", "\x01\x7f\x80\xff"},
    {quote_literal, "a\0b"sv, "a\0b"sv},

    {quote_shell, "", ""},
    {quote_shell, plain_bytes, plain_bytes},
    {quote_shell, "@", "@"},
    {quote_shell, "a#~", "a#~"},
    {quote_shell, "#a", "'#a'"},
    {quote_shell, "~a", "'~a'"},
    {quote_shell, "\a\b\v\f\x01\x1f\x7f\x80\xff", "\a\b\v\f\x01\x1f\x7f\x80\xff"},
    {quote_shell, "a b", "'a b'"},
    {quote_shell, "a\tb", "'a\tb'"},
    {quote_shell, "a\nb", "'a\nb'"},
    {quote_shell, "a\rb", "'a\rb'"},
    {quote_shell, "a\\b", "'a\\b'"},
    {quote_shell, "a?b", "'a?b'"},
    {quote_shell, "it's", "'it'\\''s'"},
    {quote_shell, "x\xff y", "'x\xff y'"},

    {quote_shell_always, "", "''"},
    {quote_shell_always, "abc", "'abc'"},
    {quote_shell_always, "it's", "'it'\\''s'"},
    {quote_shell_always, "''", "''\\'''\\'''"},
    {quote_shell_always, "a\nb\\c\"$`", "'a\nb\\c\"$`'"},
    {quote_shell_always, "\x01\xff", "'\x01\xff'"},

    {quote_c, "", "\"\""},
    {quote_c, "\"", "\"\\\"\""},
    {quote_c, "\\", "\"\\\\\""},
    {quote_c, "\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
    {quote_c, "\x01", "\"\\001\""},
    {quote_c, "\x1f\x7f\x80\xff", "\"\\037\\177\\200\\377\""},
    {quote_c,
     "\x01"
     "2",
     "\"\\0012\""},
    {quote_c, "\xc3\xa9", "\"\\303\\251\""},
    {quote_c, "a\0b"sv, "\"a\\000b\""},
    {quote_c, "a'b `$#~@", "\"a'b `$#~@\""},
    {quote_c, plain_bytes,
     "\"%+,-./0123456789:=ABCDEFGHIJKLMNOPQRSTUVWXYZ]_abcdefghijklmnopqrstuvwxyz{}\""},
    {quote_c, "?\?!", "\"?\\?!\""},
    {quote_c, "?\?'", "\"?\\?'\""},
    {quote_c, "?\?(", "\"?\\?(\""},
    {quote_c, "?\?)", "\"?\\?)\""},
    {quote_c, "?\?-", "\"?\\?-\""},
    {quote_c, "?\?/", "\"?\\?/\""},
    {quote_c, "?\?<", "\"?\\?<\""},
    {quote_c, "?\?=", "\"?\\?=\""},
    {quote_c, "?\?>", "\"?\\?>\""},
    {quote_c, "a?\?=b", "\"a?\\?=b\""},
    {quote_c, "?\?\?=", "\"?\?\\?=\""},
    {quote_c, "?\?", "\"?\?\""},
    {quote_c, "?", "\"?\""},
    {quote_c, "?\?a", "\"?\?a\""},
    {quote_c, "?a?=", "\"?a?=\""},
    {quote_c, "?\?\"", "\"?\?\\\"\""},
    {quote_c, "?\?\0="sv, "\"?\?\\000=\""},

    {quote_escape, "", ""},
    {quote_escape, "\"", "\""},
    {quote_escape, "?\?=", "?\?="},
    {quote_escape, "\n\\", "\\n\\\\"},
    {quote_escape, "\x01", "\\001"},
    {quote_escape, "a'b", "a'b"},

    {quote_locale, "", "`'"},
    {quote_locale, "a'b", "`a\\'b'"},
    {quote_locale, "a`b", "`a`b'"},
    {quote_locale, "\n", "`\\n'"},
    {quote_locale, "\"", "`\"'"},
    {quote_locale, "?\?=", "`?\?='"},
    {quote_locale, "\xff", "`\\377'"},

    {quote_clocale, "", "\"\""},
    {quote_clocale, "a\"b", "\"a\\\"b\""},
    {quote_clocale, "a'b`", "\"a'b`\""},

    {quote_mode(7), "a b\n'\"\\?\xff", "a b\n'\"\\?\xff"},
    {quote_mode(-1), "a b\n'\"\\?\xff", "a b\n'\"\\?\xff"},
    {quote_mode(INT_MAX), "", ""},
};

TEST(QuoteModes, CLocale) {
    locale_scope scope("C");
    ASSERT_TRUE(scope.ok());
    check_cases(c_locale_cases, "C");
}

// Each byte that the shell treats specially, anywhere in a text, has mode "shell" quote the
// whole text.
TEST(QuoteModes, ShellSpecialBytesQuoteTheWholeText) {
    for (char b : " !\"$&()*;<>[^`|\t\n\r\\?"sv) {
        std::string text = "a"s + b + "b";
        std::string want = "'" + text + "'";
        std::string got = quoted(text, rules_for(quote_shell));
        EXPECT_EQ(got, want) << "shell mode for " << show(text) << ": got " << show(got);
    }
}

const std::string_view e_acute = "\xc3\xa9";          // U+00E9, printable
const std::string_view euro = "\xe2\x82\xac";         // U+20AC, printable
const std::string_view grinning = "\xf0\x9f\x98\x80"; // U+1F600, printable
const std::string_view next_line = "\xc2\x85";        // U+0085, a control character

constexpr quote_case utf8_cases[] = {
    {quote_literal, "\xc3\xa9\xff", "\xc3\xa9\xff"},
    {quote_shell, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {quote_shell, "\xff", "\xff"},
    {quote_shell, "\xe2\x82", "\xe2\x82"},
    {quote_shell, "\xc2\x85", "\xc2\x85"},
    {quote_shell, "\xc3\xa9 b", "'\xc3\xa9 b'"},
    {quote_shell_always, "\xc3\xa9\xff", "'\xc3\xa9\xff'"},
    {quote_c, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {quote_c, "\xff", "\"\\377\""},
    {quote_c, "\x80", "\"\\200\""},
    {quote_c, "a\xff\xc3\xa9", "\"a\\377\xc3\xa9\""},
    {quote_c, "\xe2\x82", "\"\\342\\202\""}, // incomplete at the end
    {quote_c,
     "\xe2\x82"
     "a",
     "\"\\342\\202a\""},                                       // cut short by a plain byte
    {quote_c, "\xe2\x82\0a"sv, "\"\\342\\202\\000a\""},        // cut short by a NUL
    {quote_c, "\xc0\x80", "\"\\300\\200\""},                   // overlong
    {quote_c, "\xed\xa0\x80", "\"\\355\\240\\200\""},          // a surrogate
    {quote_c, "\xf4\x90\x80\x80", "\"\\364\\220\\200\\200\""}, // beyond U+10FFFF
    {quote_c, "\xc2\x85", "\"\\302\\205\""},                   // valid but not printable
    {quote_c, "\xc2\xa0", "\"\xc2\xa0\""},
    {quote_c, "\x01\x7f", "\"\\001\\177\""},
    {quote_c, "@", "\"@\""},
    {quote_c, "a\0b"sv, "\"a\\000b\""},
    {quote_c, "?\?=\xc3\xa9", "\"?\\?=\xc3\xa9\""},
    {quote_escape, "\xc3\xa9\xff", "\xc3\xa9\\377"},
    {quote_locale, "\xc3\xa9'\xff", "`\xc3\xa9\\'\\377'"},
    {quote_clocale, "\xc3\xa9\"", "\"\xc3\xa9\\\"\""},
    {quote_mode(9), "\xe2\x82", "\xe2\x82"},
};

TEST(QuoteModes, Utf8Locale) {
    locale_scope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok()) << "the C.UTF-8 locale is missing";
    check_cases(utf8_cases, "C.UTF-8");
    // A printable character of two bytes or more is copied whole in every mode.
    for (std::string_view ch : {e_acute, euro, grinning}) {
        for (quote_mode mode : quote_mode_values) {
            std::string got = quoted(ch, rules_for(mode));
            EXPECT_NE(got.find(ch), std::string::npos)
                << "mode " << mode_name(mode) << " for " << show(ch) << ": got " << show(got);
        }
    }
    EXPECT_EQ(quoted(next_line, rules_for(quote_escape)), "\\302\\205");
}

constexpr quote_case extra_escape_cases[] = {
    {quote_c, "a:b", "\"a\\:b\"", ":"},
    {quote_escape, "a:b", "a\\:b", ":"},
    {quote_locale, "a:b", "`a\\:b'", ":"},
    {quote_clocale, "a:b", "\"a\\:b\"", ":"},
    // Modes without backslash escapes ignore the set.
    {quote_literal, "a:b", "a:b", ":"},
    {quote_shell, "a:b", "a:b", ":"},
    {quote_shell_always, "a:b", "'a:b'", ":"},
    // Bytes at the edges of the set's words.
    {quote_c, " ?@~", "\"\\ \\?\\@\\~\"", " ?@~"},
    // Bytes with a letter of their own keep it, with one backslash.
    {quote_c, "\n\\", "\"\\n\\\\\"", "\n\\"},
    // Unprintable bytes keep their octal form.
    {quote_c, "\x01\xff", "\"\\001\\377\"", "\x01\xff"},
    // The closing mark carries one backslash, or the two would end the quoted text early.
    {quote_c, "\"", "\"\\\"\"", "\""},
    {quote_locale, "'", "`\\''", "'"},
    {quote_clocale, "\"", "\"\\\"\"", "\""},
    // The opening mark of "locale" is no closing mark, so the extra escape applies.
    {quote_locale, "`", "`\\`'", "`"},
    // A trigraph's end reaches the general step; its two question marks do not.
    {quote_c, "?\?=", "\"?\\?\\=\"", "="},
    {quote_c, "?\?=", "\"?\\?=\"", "?"},
};

TEST(QuoteModes, ExtraEscapes) {
    locale_scope scope("C");
    check_cases(extra_escape_cases, "C");
}

TEST(QuoteModes, ExtraEscapesUtf8) {
    locale_scope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok());
    // The bytes of a multibyte character are never tested against the set.
    constexpr quote_case cases[] = {
        {quote_c, "\xc3\xa9", "\"\xc3\xa9\"", "\xc3\xa9"},
        {quote_c, "\xff", "\"\\377\"", "\xff"},
        {quote_c, "@", "\"\\@\"", "@"},
    };
    check_cases(cases, "C.UTF-8");
}

TEST(QuoteModes, NamesAndValues) {
    struct row {
        const char *name;
        std::string_view empty_result; // what each mode makes of an empty text
    } rows[] = {
        {"literal", ""}, {"shell", ""},    {"shell-always", "''"}, {"c", "\"\""},
        {"escape", ""},  {"locale", "`'"}, {"clocale", "\"\""},
    };
    ASSERT_EQ(std::size(quote_mode_values), std::size(rows));
    ASSERT_EQ(std::size(quote_mode_names), std::size(rows) + 1);
    EXPECT_EQ(quote_mode_names[std::size(rows)], nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(quote_mode_names[i], rows[i].name) << "entry " << i;
        EXPECT_EQ(int(quote_mode_values[i]), int(i)) << rows[i].name;
        EXPECT_EQ(quoted("", rules_for(quote_mode_values[i])), rows[i].empty_result)
            << rows[i].name;
    }
}

// Writes a binary message catalogue with the given pairs, which must be sorted by message id
// (the first, "", is the header).
void write_catalogue(const std::string &path,
                     std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    const uint32_t n = static_cast<uint32_t>(pairs.size());
    const uint32_t ids_at = 28, strs_at = ids_at + 8 * n;
    uint32_t data_at = strs_at + 8 * n;
    std::vector<uint32_t> head = {0x950412de, 0, n, ids_at, strs_at, 0, data_at};
    std::vector<uint32_t> ids, strs;
    std::string data;
    for (auto &[id, str] : pairs) {
        ids.push_back(uint32_t(id.size()));
        ids.push_back(data_at + uint32_t(data.size()));
        data.append(id).push_back('\0');
    }
    for (auto &[id, str] : pairs) {
        strs.push_back(uint32_t(str.size()));
        strs.push_back(data_at + uint32_t(data.size()));
        data.append(str).push_back('\0');
    }
    std::string bytes;
    for (auto *table : {&head, &ids, &strs})
        bytes.append(reinterpret_cast<const char *>(table->data()), table->size() * 4);
    bytes += data;
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// With translated quote marks (here the curly ones) "locale" and "clocale" use them, and the
// guard escapes the closing mark of three bytes.
TEST(QuoteModes, TranslatedMarks) {
    harness::TempDir dir;
    std::string messages = dir / "C.UTF-8";
    std::filesystem::create_directories(messages + "/LC_MESSAGES");
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"", "Content-Type: text/plain; charset=UTF-8\n"},
        {"'", "\xe2\x80\x99"},
        {"`", "\xe2\x80\x98"},
    };
    write_catalogue(messages + "/LC_MESSAGES/quote_test.mo", pairs);
    unsetenv("LANGUAGE");
    locale_scope scope("C.UTF-8");
    ASSERT_TRUE(scope.ok());
    bindtextdomain("quote_test", dir.path().c_str());
    textdomain("quote_test");
    ASSERT_STREQ(gettext("'"), "\xe2\x80\x99") << "the test catalogue was not found";

    constexpr quote_case cases[] = {
        {quote_locale, "", "\xe2\x80\x98\xe2\x80\x99"},
        {quote_locale, "a'b",
         "\xe2\x80\x98"
         "a'b\xe2\x80\x99"},
        {quote_locale, "a\xe2\x80\x99",
         "\xe2\x80\x98"
         "a\\\xe2\x80\x99\xe2\x80\x99"},
        {quote_locale, "\xe2\x80\x98", "\xe2\x80\x98\xe2\x80\x98\xe2\x80\x99"},
        {quote_locale, "a\xe2\x80",
         "\xe2\x80\x98"
         "a\\342\\200\xe2\x80\x99"},
        {quote_clocale, "a\"b",
         "\xe2\x80\x98"
         "a\"b\xe2\x80\x99"},
        {quote_clocale, "\xe2\x80\x99\xe2\x80\x99",
         "\xe2\x80\x98\\\xe2\x80\x99\\\xe2\x80\x99\xe2\x80\x99"},
        {quote_c, "'", "\"'\""},
    };
    check_cases(cases, "C.UTF-8 with curly marks");
    textdomain("messages");
}

// The measure-then-fill contract at the sizes that matter, against a canary: nothing is
// stored beyond the size, and the terminator only where it fits.
TEST(QuoteToBuffer, MeasureThenFill) {
    const struct {
        quote_mode mode;
        std::string_view text;
        std::string_view result;
    } cases[] = {
        {quote_literal, "abc", "abc"},
        {quote_shell, "ab c", "'ab c'"}, // the quote stands before bytes that need none
        {quote_c, "\x01\n", "\"\\001\\n\""},
        {quote_locale, "", "`'"},
    };
    for (const auto &c : cases) {
        quote_rules rules = rules_for(c.mode);
        const size_t count = c.result.size();
        EXPECT_EQ(quote_to_buffer(nullptr, 0, c.text.data(), c.text.size(), &rules), count)
            << "measuring " << show(c.text) << " in mode " << mode_name(c.mode);
        for (size_t size : {size_t(0), size_t(1), count / 2, count, count + 1}) {
            std::string buffer(count + 8, '#');
            size_t got = quote_to_buffer(buffer.data(), size, c.text.data(), c.text.size(), &rules);
            std::string want(c.result.substr(0, size));
            if (count < size) want += '\0';
            want.resize(buffer.size(), '#');
            EXPECT_EQ(got, count) << show(c.text) << " into " << size << " bytes";
            EXPECT_EQ(buffer, want)
                << show(c.text) << " in mode " << mode_name(c.mode) << " into " << size
                << " bytes: got " << show(buffer) << ", want " << show(want);
        }
    }
}

TEST(QuoteToBuffer, NullRecordIsTheDefault) {
    char buffer[16];
    EXPECT_EQ(quote_to_buffer(buffer, sizeof buffer, "a b", quote_until_nul, nullptr), 3u);
    EXPECT_STREQ(buffer, "a b");
    set_quote_mode(nullptr, quote_c);
    EXPECT_EQ(quote_to_buffer(buffer, sizeof buffer, "a b", quote_until_nul, nullptr), 5u);
    EXPECT_STREQ(buffer, "\"a b\"");
    set_quote_mode(nullptr, quote_literal);
}

// The result slots keep what the earlier tests of this program left in them, and nothing
// empties them. A test of the slots as a program finds them runs `scenario` in a fresh run of
// this test program: the threadsafe death-test style starts the program again for that test
// alone, and that run ends with status 0 only when none of its checks failed; it writes the
// failures to standard error, which the report of this test shows.
[[noreturn]] void run_and_report(void (*scenario)()) {
    scenario();
    const testing::TestResult *result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int k = 0; k < result->total_part_count(); ++k) {
        const testing::TestPartResult &part = result->GetTestPartResult(k);
        fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
    }
    _exit(result->Failed() ? 1 : 0);
}

void with_fresh_slots(void (*scenario)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_report(scenario), testing::ExitedWithCode(0), "")
        << "a check failed in the fresh run of the program";
}

TEST(QuoteSlots, SlotZeroGrowsPastItsStaticBuffer) {
    with_fresh_slots([] {
        ASSERT_EQ(quote_slot_count(), 1u);
        ASSERT_EQ(quote_slot_capacity(0), 256u) << "slot 0 must be untouched before this test";
        const char *first = quote_in_slot(0, "abc", nullptr);
        EXPECT_STREQ(first, "abc");
        std::string fits(255, 'x');
        EXPECT_EQ(quote_in_slot(0, fits.c_str(), nullptr), first)
            << "255 bytes fit the static buffer";
        EXPECT_EQ(quote_slot_capacity(0), 256u);

        std::string exact(256, 'y');
        const char *grown = quote_in_slot(0, exact.c_str(), nullptr);
        EXPECT_NE(grown, first);
        EXPECT_EQ(grown, exact);
        EXPECT_EQ(quote_slot_capacity(0), 257u);

        quote_rules c_rules = rules_for(quote_c);
        std::string longer(300, 'z');
        const char *again = quote_in_slot(0, longer.c_str(), &c_rules);
        EXPECT_EQ(again, "\"" + longer + "\"");
        EXPECT_EQ(quote_slot_capacity(0), 303u);

        const char *reused = quote_in_slot(0, "short", nullptr);
        EXPECT_EQ(reused, again) << "a result that fits reuses the buffer";
        EXPECT_STREQ(reused, "short");
        EXPECT_EQ(quote_slot_capacity(0), 303u);
        EXPECT_EQ(quote_slot_count(), 1u);
    });
}

TEST(QuoteSlots, NewSlotGrowsTheVector) {
    with_fresh_slots([] {
        ASSERT_EQ(quote_slot_count(), 1u) << "slots 1 and up must be untouched before this test";
        const size_t zero_capacity = quote_slot_capacity(0);
        const char *zero = quote_in_slot(0, "zero", nullptr);
        const char *three = quote_in_slot(3, "three", nullptr);
        EXPECT_STREQ(three, "three");
        EXPECT_EQ(quote_slot_count(), 4u);
        EXPECT_EQ(quote_slot_capacity(1), 0u);
        EXPECT_EQ(quote_slot_capacity(2), 0u);
        EXPECT_EQ(quote_slot_capacity(3), 6u) << "exactly the result and its terminator";
        EXPECT_EQ(quote_slot_capacity(0), zero_capacity) << "slot 0 keeps its buffer";

        EXPECT_EQ(quote_in_slot(3, "four", nullptr), three) << "a result that fits is reused";
        const char *one = quote_in_slot_mode(1, quote_c, "one");
        EXPECT_STREQ(one, "\"one\"");
        EXPECT_EQ(quote_slot_count(), 4u);
        // Results in different slots do not disturb each other.
        EXPECT_STREQ(zero, "zero");
        EXPECT_STREQ(three, "four");
        EXPECT_EQ(quote_in_slot(0, "again", nullptr), zero);

        quote_in_slot(9, "", nullptr);
        EXPECT_EQ(quote_slot_count(), 10u);
        EXPECT_EQ(quote_slot_capacity(9), 1u);
        EXPECT_STREQ(one, "\"one\"") << "growing the vector keeps the buffers";
    });
}

TEST(QuoteSlotsDeathTest, ImpossibleSlotsAbort) {
    EXPECT_DEATH(quote_in_slot(-1, "x", nullptr), "");
    EXPECT_DEATH(quote_in_slot(INT_MIN, "x", nullptr), "");
    EXPECT_DEATH(quote_in_slot(INT_MAX, "x", nullptr), "");
}

TEST(QuoteRoutines, ConvenienceForms) {
    const char text[] = "a:b c'd";
    const struct {
        const char *routine;
        const char *(*call)(const char *);
        const char *want;
    } rows[] = {
        {"quote_default", quote_default, "a:b c'd"},
        {"quote_in_slot_default(2)", [](const char *t) { return quote_in_slot_default(2, t); },
         "a:b c'd"},
        {"quote_with_mode(c)", [](const char *t) { return quote_with_mode(quote_c, t); },
         "\"a:b c'd\""},
        {"quote_in_slot_mode(1, shell)",
         [](const char *t) { return quote_in_slot_mode(1, quote_shell, t); }, "'a:b c'\\''d'"},
        {"quote_with_extra_char(' ')", [](const char *t) { return quote_with_extra_char(t, ' '); },
         "a:b c'd"},
        {"quote_with_colon", quote_with_colon, "a:b c'd"},
        {"quote_for_message", quote_for_message, "`a:b c\\'d'"},
        {"quote_for_message_in_slot(2)",
         [](const char *t) { return quote_for_message_in_slot(2, t); }, "`a:b c\\'d'"},
    };
    for (const auto &r : rows) EXPECT_STREQ(r.call(text), r.want) << r.routine;

    // With the default record in mode "c" the extra escapes show, and only for that call.
    set_quote_mode(nullptr, quote_c);
    EXPECT_STREQ(quote_with_colon(text), "\"a\\:b c'd\"");
    EXPECT_STREQ(quote_with_extra_char(text, ' ' + 256), "\"a:b\\ c'd\"") << "low 8 bits only";
    EXPECT_STREQ(quote_default(text), "\"a:b c'd\"");
    EXPECT_STREQ(quote_for_message(text), "`a:b c\\'d'") << "messages ignore the default record";
    set_quote_mode(nullptr, quote_literal);
}

TEST(QuoteRecords, Operations) {
    quote_rules rules{quote_c, {}};
    const struct {
        int byte, on, old;
    } steps[] = {
        {'x', 1, 0}, {'x', 1, 1}, {'x' + 256, 0, 1}, {'x', 0, 0},
        {'x', 3, 0}, {'x', 2, 1}, {255, 1, 0},       {-1, 1, 1}, // -1 is byte 255
        {31, 1, 0},  {32, 1, 0},  {31, 0, 1},        {0, 1, 0},
    };
    for (const auto &s : steps)
        EXPECT_EQ(set_extra_escape(&rules, s.byte, s.on), s.old)
            << "byte " << s.byte << " set to " << s.on;
    EXPECT_EQ(quoted("x \xff", rules), "\"x\\ \\377\"");

    quote_rules *copy = copy_quote_rules(&rules);
    EXPECT_EQ(memcmp(copy, &rules, sizeof rules), 0);
    set_quote_mode(copy, quote_escape);
    EXPECT_EQ(get_quote_mode(copy), quote_escape);
    EXPECT_EQ(get_quote_mode(&rules), quote_c) << "the copy is separate";
    free(copy);

    quote_rules *fresh = copy_quote_rules(nullptr);
    EXPECT_EQ(fresh->mode, quote_literal);
    for (int word : fresh->extra_escapes) EXPECT_EQ(word, 0);
    free(fresh);

    EXPECT_EQ(get_quote_mode(nullptr), quote_literal);
    EXPECT_EQ(set_extra_escape(nullptr, ':', 1), 0);
    EXPECT_EQ(default_quote_rules.extra_escapes[':' / 32], 1 << (':' % 32));
    EXPECT_EQ(set_extra_escape(nullptr, ':', 0), 1);
    EXPECT_EQ(default_quote_rules.extra_escapes[':' / 32], 0);
}

// Random non-empty byte strings without NUL, weighted towards the bytes that mean something
// to the shell.
std::vector<std::string> random_words(unsigned seed, size_t count) {
    constexpr std::string_view tricky = " \t\n\r'\"\\$`!#~*?[]{}()<>|&;^=%,-:@\x01\x7f\xff\xc3\xa9";
    std::mt19937 gen(seed);
    std::vector<std::string> words = {"'",    "''",   "\\",       "-n", "--", "%s",
                                      "~",    "#",    "a#",       "\n", "*",  "$(id)",
                                      "`id`", "\xff", "\xc3\xa9", " ",  "!",  "a=b"};
    while (words.size() < count) {
        std::string w(1 + gen() % 16, ' ');
        for (char &c : w)
            c = gen() % 2 ? tricky[gen() % tricky.size()] : static_cast<char>(1 + gen() % 255);
        words.push_back(std::move(w));
    }
    return words;
}

// Checks that what `mode` makes of `word` in the current locale, `locale`, pasted into /bin/sh
// as one word, gives back the original bytes. The shell runs in the same locale, in a folder
// of its own, where a word that it takes for a redirection leaves its file.
void expect_round_trip(const std::string &word, quote_mode mode, const char *locale) {
    std::string pasted = quoted(word, rules_for(mode));
    harness::TempDir scratch;
    harness::Run sh;
    sh.program = "/bin/sh";
    sh.cwd = scratch.path();
    sh.args = {"-c", "printf '[%s]' " + pasted};
    sh.env = {"LC_ALL="s + locale, "LOCPATH=" MARL_LOCPATH, "PATH=/usr/bin:/bin"};
    harness::Result r = harness::run(sh);
    EXPECT_EQ(r.out, "[" + word + "]")
        << "mode " << mode_name(mode) << " in " << locale << " for " << show(word) << " pasted as "
        << show(pasted) << "; the shell said " << show(r.err);
    EXPECT_EQ(r.status, 0) << show(pasted);
}

// What the modes made for the shell print, pasted into /bin/sh as one word, gives back the
// original bytes.
TEST(QuoteShell, RoundTripThroughSh) {
    for (const char *locale : {"C", "C.UTF-8"}) {
        locale_scope scope(locale);
        ASSERT_TRUE(scope.ok()) << locale;
        for (quote_mode mode : {quote_shell, quote_shell_always})
            for (const std::string &word : random_words(mode * 7919 + 1, 250))
                expect_round_trip(word, mode, locale);
    }
}

// A locale whose two-byte characters can end in a byte of the ASCII range, as the build makes
// it into MARL_LOCPATH, with such characters: those whose last byte the shell takes for a
// special one (a backslash, a bracket, a caret, a grave accent, a bar, and in Johab also a
// semicolon, angle brackets and a question mark), and those whose last byte means nothing to
// it there (a tilde after the first byte, braces, an at sign, and in Johab a colon, an equals
// sign and a digit). Each string holds whole characters of two bytes.
struct trail_locale {
    const char *name;
    std::string_view special;
    std::string_view plain;
};

constexpr std::string_view gbk_special = "\x81\x5c\x81\x5b\x81\x5e\x81\x60\x81\x7c";
constexpr std::string_view gbk_plain = "\x81\x7e\x81\x7b\x81\x7d\x81\x40";

constexpr trail_locale trail_locales[] = {
    {"zh_TW.BIG5", "\xa5\x5c\xa4\x5b\xa4\x5e\xa4\x60\xa5\x7c", "\xa4\x7e\xa4\x7b\xa4\x7d\xa4\x40"},
    {"zh_HK.BIG5-HKSCS", "\x87\x5c\x87\x5b\x87\x5e\x87\x60\x87\x7c",
     "\x87\x7e\x87\x7b\x87\x7d\x87\x40"},
    {"zh_CN.GBK", gbk_special, gbk_plain},
    {"zh_CN.GB18030", gbk_special, gbk_plain},
    {"ja_JP.SJIS", "\x83\x5c\x83\x5b\x83\x5e\x83\x60\x83\x7c", "\x83\x7e\x83\x7b\x83\x7d\x83\x40"},
    {"ko_KR.JOHAB", "\x89\x5c\x89\x5b\xd9\x5e\xd9\x60\x88\x7c\xd9\x3b\xd9\x3c\xd9\x3e\xd9\x3f",
     "\xd9\x7e\x88\x7b\x88\x7d\xd9\x40\xd9\x3a\xd9\x3d\xd9\x31"},
};

// Texts in those locales beyond single characters: lead bytes that start no character, cut
// characters, a four-byte character, the byte at whose place Shift_JIS puts the yen sign and
// the one of its overline, and what the modes with backslash escapes make of a character that
// ends in a backslash.
struct locale_case {
    std::string_view locale;
    quote_case quote;
};

constexpr locale_case trail_locale_cases[] = {
    {"zh_TW.BIG5",
     {quote_shell,
      "\xb3\x5c"
      "a",
      "'\xb3\x5c"
      "a'"}},
    {"zh_TW.BIG5", {quote_shell, "\xb3'", "'\xb3'\\'''"}},
    {"zh_TW.BIG5", {quote_shell, "a\xb3", "a\xb3"}},
    {"zh_TW.BIG5", {quote_shell_always, "\xb3'", "'\xb3'\\'''"}},
    {"zh_TW.BIG5", {quote_c, "\xb3'", "\"\\263'\""}},
    {"zh_TW.BIG5", {quote_c, "a\xb3", "\"a\\263\""}},
    {"zh_TW.BIG5", {quote_c, "\xb3\x5c\"", "\"\xb3\x5c\\\"\""}},
    {"zh_TW.BIG5", {quote_escape, "\xb3\x5cn", "\xb3\x5cn"}},
    {"zh_TW.BIG5", {quote_locale, "\xb3\x5c'", "`\xb3\x5c\\''"}},
    {"zh_CN.GB18030", {quote_shell, "\x81\x30\x84\x36", "\x81\x30\x84\x36"}},
    {"zh_CN.GB18030", {quote_shell, "\x81\x30", "\x81\x30"}},
    {"zh_CN.GB18030", {quote_c, "\x81\x30\x84\x36", "\"\x81\x30\x84\x36\""}},
    {"zh_CN.GB18030", {quote_c, "\x81\x30", "\"\\201\\060\""}},
    {"ja_JP.SJIS", {quote_shell, "\x5c", "'\x5c'"}},
    {"ja_JP.SJIS", {quote_shell, "~a", "'~a'"}},
    {"ja_JP.SJIS", {quote_c, "\x5c", "\"\x5c\x5c\""}},
};

// Enters a locale that the build made into MARL_LOCPATH for one test, and leaves it and
// LOCPATH as it found them.
class made_locale_scope {
  public:
    explicit made_locale_scope(const char *name) {
        if (const char *old = getenv("LOCPATH")) old_locpath_ = old;
        setenv("LOCPATH", MARL_LOCPATH, 1);
        ok_ = setlocale(LC_ALL, name) != nullptr;
    }
    ~made_locale_scope() {
        setlocale(LC_ALL, "C");
        if (old_locpath_)
            setenv("LOCPATH", old_locpath_->c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    made_locale_scope(const made_locale_scope &) = delete;
    made_locale_scope &operator=(const made_locale_scope &) = delete;
    bool ok() const { return ok_; }

  private:
    std::optional<std::string> old_locpath_;
    bool ok_ = false;
};

bool one_printable_character(std::string_view bytes) {
    mbstate_t state{};
    wchar_t wc;
    return mbrtowc(&wc, bytes.data(), bytes.size(), &state) == bytes.size() && iswprint(wc);
}

// Failure messages name the locale.
void PrintTo(const trail_locale &locale, std::ostream *out) {
    *out << locale.name;
}

class QuoteTrailBytes : public testing::TestWithParam<trail_locale> {};

// The shell reads bytes: a character whose last byte is special to it makes mode "shell" quote
// the text, one whose last byte is not leaves it as it is, and either way the result, pasted
// into /bin/sh, gives back the bytes. The modes without a shell in view copy such a printable
// character whole, as they copy any other.
TEST_P(QuoteTrailBytes, ShellReadsBytes) {
    const trail_locale &locale = GetParam();
    made_locale_scope scope(locale.name);
    if (!scope.ok()) {
        std::string reason = locale.name + " was not made in "s + MARL_LOCPATH +
                             ": localedef, its source or its character map is missing (Debian's "
                             "locales package)";
        const char *ci = getenv("CI");
        if (ci && ci == "true"sv) FAIL() << reason;
        GTEST_SKIP() << reason;
    }
    for (bool special : {true, false}) {
        std::string_view characters = special ? locale.special : locale.plain;
        ASSERT_EQ(characters.size() % 2, 0u) << locale.name;
        for (size_t k = 0; k < characters.size(); k += 2) {
            std::string character(characters.substr(k, 2));
            ASSERT_TRUE(one_printable_character(character))
                << show(character) << " is not one printable character in " << locale.name;
            for (const std::string &text : {character, "a" + character + "b"}) {
                std::string wrapped = "'" + text + "'";
                std::string in_double_quotes = "\"" + text + "\"";
                const quote_case cases[] = {
                    {quote_shell, text, special ? wrapped : text},
                    {quote_shell_always, text, wrapped},
                    {quote_literal, text, text},
                    {quote_escape, text, text},
                    {quote_c, text, in_double_quotes},
                };
                check_cases(cases, locale.name);
                expect_round_trip(text, quote_shell, locale.name);
                expect_round_trip(text, quote_shell_always, locale.name);
            }
        }
    }
    for (const locale_case &c : trail_locale_cases) {
        if (c.locale != locale.name) continue;
        check_cases({&c.quote, 1}, locale.name);
        if (c.quote.mode == quote_shell || c.quote.mode == quote_shell_always)
            expect_round_trip(std::string(c.quote.text), c.quote.mode, locale.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, QuoteTrailBytes, testing::ValuesIn(trail_locales),
                         [](const testing::TestParamInfo<trail_locale> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Memory with an inaccessible page after it, so a read or write one byte past an object
// placed at its end faults at once.
class guarded_page {
  public:
    guarded_page() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *p =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
        if (base_) mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~guarded_page() {
        if (base_) munmap(base_, 2 * page_);
    }
    guarded_page(const guarded_page &) = delete;
    guarded_page &operator=(const guarded_page &) = delete;
    bool ok() const { return base_ != nullptr; }
    size_t page() const { return page_; }
    // `size` bytes that end where the guard begins.
    char *tail(size_t size) { return base_ + page_ - size; }

  private:
    size_t page_ = 0;
    char *base_ = nullptr;
};

// A byte for the bounds test: the bytes that start a rule of their own (question marks,
// marks, escapes), lead and continuation bytes of multibyte characters, or any byte at all.
char pick_byte(std::mt19937 &gen) {
    constexpr std::string_view rule_bytes = "?\?\"'`\\\n#~ \0"sv;
    switch (gen() % 3) {
    case 0:
        return rule_bytes[gen() % rule_bytes.size()];
    case 1:
        return static_cast<char>(0x80 | gen());
    default:
        return static_cast<char>(gen());
    }
}

// Any byte string, in any mode and locale, with explicit and NUL-ended lengths, into buffers of
// any size: nothing read before the text's end or written past the size, and each cut result
// is the start of the whole one.
TEST(QuoteSafety, RandomBytesAgainstGuardPages) {
    guarded_page in, out;
    ASSERT_TRUE(in.ok() && out.ok());
    std::mt19937 gen(20260);
    for (const char *locale : {"C", "C.UTF-8"}) {
        locale_scope scope(locale);
        ASSERT_TRUE(scope.ok()) << locale;
        for (int mode = -1; mode <= 7; ++mode) {
            quote_rules rules = rules_for(quote_mode(mode));
            for (int k = 0; k < 8; ++k) rules.extra_escapes[k] = static_cast<int>(gen());
            for (int round = 0; round < 2000; ++round) {
                std::string bytes(gen() % 24, '\0');
                for (char &c : bytes) c = pick_byte(gen);
                char *text = in.tail(bytes.size());
                memcpy(text, bytes.data(), bytes.size());
                size_t count = quote_to_buffer(nullptr, 0, text, bytes.size(), &rules);
                ASSERT_LT(count, out.page());
                quote_to_buffer(out.tail(count), count, text, bytes.size(), &rules);
                std::string whole(out.tail(count), count);
                size_t size = gen() % (count + 2);
                size_t again = quote_to_buffer(out.tail(size), size, text, bytes.size(), &rules);
                EXPECT_EQ(again, count);
                EXPECT_EQ(std::string_view(out.tail(size), std::min(size, count)),
                          std::string_view(whole).substr(0, size))
                    << "mode " << mode << " in " << locale << " for " << show(bytes) << " into "
                    << size << " bytes";
                if (count < size) {
                    EXPECT_EQ(out.tail(size)[count], '\0');
                }

                // The same bytes up to a NUL that is the last readable byte.
                std::string cut = bytes.substr(0, bytes.find('\0'));
                char *ended = in.tail(cut.size() + 1);
                memcpy(ended, cut.c_str(), cut.size() + 1);
                size_t to_nul = quote_to_buffer(nullptr, 0, ended, quote_until_nul, &rules);
                std::string by_length(quote_to_buffer(nullptr, 0, ended, cut.size(), &rules), '\0');
                quote_to_buffer(by_length.data(), by_length.size(), ended, cut.size(), &rules);
                std::string by_nul(to_nul, '\0');
                quote_to_buffer(by_nul.data(), by_nul.size(), ended, quote_until_nul, &rules);
                EXPECT_EQ(by_nul, by_length) << "mode " << mode << " in " << locale << " for "
                                             << show(cut) << " given up to its NUL";
            }
        }
    }
}

} // namespace
