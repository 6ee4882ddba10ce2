// Argument quoting: the quoting engine, the locale's quote marks and the result slots.
#include "libsupport/quote.h"

#include <array>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string_view>

#include "libsupport/alloc.h"
#include "libsupport/i18n.h"

quote_rules default_quote_rules = {quote_literal, {}};

namespace {

// What the engine does with a byte before it looks at the mode.
enum class byte_class : unsigned char {
    multibyte,     // may start a multibyte character; printability decides
    escape_letter, // has a backslash letter of its own
    single_quote,
    question_mark, // may start a trigraph
    plain,         // printable in every locale, never escaped but for `extra_escapes`
};

struct byte_class_row {
    byte_class kind;
    std::string_view bytes;
};

// The bytes of each class; every byte not listed goes to the multibyte step.
constexpr byte_class_row byte_class_rows[] = {
    {byte_class::escape_letter, "\a\b\t\n\v\f\r\\"},
    {byte_class::single_quote, "'"},
    {byte_class::question_mark, "?"},
    {byte_class::plain, " !\"#$%&()*+,-./0123456789:;<=>ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
                        "abcdefghijklmnopqrstuvwxyz{|}~"},
};

// The bytes that a shell word cannot hold bare, and those that it cannot begin with. The
// control bytes without a meaning to the shell (BEL, BS, VT, FF and the rest) are not among
// them: they stand for themselves in a word.
constexpr std::string_view shell_special = "\t\n\r\\' !\"$&()*;<>?[^`|";
constexpr std::string_view shell_initial = "#~";

struct escape_letter_row {
    char byte;
    char letter;
};

constexpr escape_letter_row escape_letter_rows[] = {
    {'\a', 'a'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},
    {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'}, {'\\', '\\'},
};

// The bytes that may end a trigraph after two question marks.
constexpr std::string_view trigraph_ends = "!'()-/<=>";

// What a shell word makes of a byte.
enum class shell_use : unsigned char { bare, quoted, quoted_first };

struct byte_info {
    byte_class kind = byte_class::multibyte;
    char letter = 0;
    shell_use shell = shell_use::bare;
    bool ends_trigraph = false;
};

constexpr std::array<byte_info, 256> make_byte_table() {
    std::array<byte_info, 256> table{};
    for (const auto &row : byte_class_rows)
        for (char c : row.bytes) table[static_cast<unsigned char>(c)].kind = row.kind;
    for (const auto &row : escape_letter_rows)
        table[static_cast<unsigned char>(row.byte)].letter = row.letter;
    for (char c : shell_special) table[static_cast<unsigned char>(c)].shell = shell_use::quoted;
    for (char c : shell_initial)
        table[static_cast<unsigned char>(c)].shell = shell_use::quoted_first;
    for (char c : trigraph_ends) table[static_cast<unsigned char>(c)].ends_trigraph = true;
    return table;
}

constexpr std::array<byte_info, 256> byte_table = make_byte_table();

// The engine's output: bytes are stored while they fit and counted always.
class bounded_output {
  public:
    bounded_output(char *buffer, size_t size) : buffer_(buffer), size_(size) {}
    void put(char c) {
        if (count_ < size_) buffer_[count_] = c;
        ++count_;
    }
    void put(std::string_view bytes) {
        for (char c : bytes) put(c);
    }
    void put_octal(unsigned char b) {
        put('\\');
        put(static_cast<char>('0' + (b >> 6)));
        put(static_cast<char>('0' + ((b >> 3) & 7)));
        put(static_cast<char>('0' + (b & 7)));
    }
    size_t finish() {
        if (count_ < size_) buffer_[count_] = '\0';
        return count_;
    }

  private:
    char *buffer_;
    size_t size_;
    size_t count_ = 0;
};

bool has_extra_escape(const quote_rules &rules, unsigned char c) {
    return (static_cast<unsigned>(rules.extra_escapes[c / 32]) >> (c % 32)) & 1;
}

// Whether `text` at `i` begins with all of `mark`. With `quote_until_nul` the comparison stops
// at the text's terminator, which no mark contains.
bool mark_at(const char *text, size_t i, size_t length, std::string_view mark) {
    if (length != quote_until_nul)
        return mark.size() <= length - i && memcmp(text + i, mark.data(), mark.size()) == 0;
    for (size_t k = 0; k < mark.size(); ++k)
        if (text[i + k] != mark[k]) return false;
    return true;
}

// Whether the question mark at `i` starts a trigraph: a second one and a trigraph's end.
bool trigraph_at(const char *text, size_t i, size_t length) {
    bool second =
        length == quote_until_nul ? text[i + 1] == '?' : i + 2 < length && text[i + 1] == '?';
    // A second question mark is no terminator, so the byte after it is still within the text.
    return second && byte_table[static_cast<unsigned char>(text[i + 2])].ends_trigraph;
}

struct multibyte_sequence {
    size_t length; // 0 when it is a single byte to be treated as such
    bool printable;
};

// The character that starts at `i` of a text `length` bytes long, in a locale whose
// characters may span several bytes. Invalid and incomplete sequences count as unprintable.
multibyte_sequence scan_character(const char *text, size_t i, size_t length) {
    multibyte_sequence seq{0, true};
    mbstate_t state{};
    do {
        size_t left = length - (i + seq.length);
        wchar_t wc;
        size_t used = left ? mbrtowc(&wc, text + i + seq.length, left, &state) : size_t(-2);
        if (used == 0) {
            // The null character is a control character like any other.
            if (seq.length == 0) seq.printable = false;
            break;
        }
        if (used == size_t(-2)) {
            seq.printable = false;
            while (i + seq.length < length && text[i + seq.length]) ++seq.length;
            break;
        }
        if (used == size_t(-1) || used > left) {
            seq.printable = false;
            break;
        }
        seq.length += used;
        if (!iswprint(static_cast<wint_t>(wc))) seq.printable = false;
    } while (!mbsinit(&state));
    return seq;
}

// The character that starts at `i` with a byte of the multibyte class. In a multibyte locale
// this scans it, after resolving a `quote_until_nul` length to the text's own, since the scan
// must know where the text ends; in a unibyte one the byte is a character by itself.
multibyte_sequence character_at(const char *text, size_t i, size_t &length, bool unibyte) {
    if (unibyte) return {1, static_cast<bool>(isprint(static_cast<unsigned char>(text[i])))};
    if (length == quote_until_nul) length = i + strlen(text + i);
    return scan_character(text, i, length);
}

// Whether a shell takes `text` for one word, byte for byte, only when it is quoted. The shell
// reads bytes, not characters, so every byte counts as it stands: in encodings such as BIG5,
// GBK, GB18030, Shift_JIS and Johab a character can end in a byte of the ASCII range, and a
// backslash, grave accent or bar there is as special to the shell as it is alone.
bool shell_needs_quotes(const char *text, size_t length) {
    for (size_t i = 0; length == quote_until_nul ? text[i] != '\0' : i < length; ++i) {
        shell_use use = byte_table[static_cast<unsigned char>(text[i])].shell;
        if (use == shell_use::quoted || (use == shell_use::quoted_first && i == 0)) return true;
    }
    return false;
}

// The quote mark for `msgid` ("`" or "'") in the current text domain. Untranslated, mode
// "clocale" uses a double quote instead.
const char *quote_mark_text(const char *msgid, quote_mode mode) {
    const char *translation = _(msgid);
    if (translation == msgid && mode == quote_clocale) return "\"";
    return translation;
}

size_t quote_to_buffer_mode(char *buffer, size_t size, const char *text, size_t length,
                            quote_mode mode, const quote_rules &rules) {
    const bool unibyte = MB_CUR_MAX == 1;
    // A text that a shell reads as it stands is copied, any other is quoted whole: decided
    // before the first byte is written, so that nothing written has to be taken back.
    if (mode == quote_shell)
        mode = shell_needs_quotes(text, length) ? quote_shell_always : quote_literal;

    std::string_view closing;
    bool escapes = false;
    bounded_output out(buffer, size);

    switch (mode) {
    case quote_shell_always:
        out.put('\'');
        closing = "'";
        break;
    case quote_c:
        out.put('"');
        closing = "\"";
        escapes = true;
        break;
    case quote_escape:
        escapes = true;
        break;
    case quote_locale:
    case quote_clocale:
        out.put(quote_mark_text(N_("`"), mode));
        closing = quote_mark_text(N_("'"), mode);
        escapes = true;
        break;
    default: // "literal" and unknown values start with nothing
        break;
    }

    size_t i = 0;
    while (length == quote_until_nul ? text[i] != '\0' : i < length) {
        // A byte that the closing mark already escaped needs no second backslash, or the two
        // would cancel and the mark would end the quoted text early.
        bool escaped = false;
        if (escapes && !closing.empty() && mark_at(text, i, length, closing)) {
            out.put('\\');
            escaped = true;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        const byte_info &info = byte_table[c];
        switch (info.kind) {
        case byte_class::escape_letter:
            if (escapes) {
                out.put('\\');
                out.put(info.letter);
            } else {
                out.put(static_cast<char>(c));
            }
            ++i;
            continue;
        case byte_class::single_quote:
            if (mode == quote_shell_always) out.put("'\\'");
            break;
        case byte_class::question_mark:
            if (mode == quote_c && trigraph_at(text, i, length)) {
                out.put("?\\?");
                i += 2;
                c = static_cast<unsigned char>(text[i]);
                escaped = false;
            }
            break;
        case byte_class::plain:
            break;
        case byte_class::multibyte: {
            // Without backslash escapes every byte stands for itself, so the pass need not
            // know where a character ends; going byte by byte, the single quotes of mode
            // "shell-always" also close around a quote byte within a character.
            if (!escapes) break;
            multibyte_sequence seq = character_at(text, i, length, unibyte);
            if (seq.length <= 1 && seq.printable) break;
            size_t end = i + (seq.length ? seq.length : 1);
            for (; i < end; ++i) {
                if (!seq.printable)
                    out.put_octal(static_cast<unsigned char>(text[i]));
                else
                    out.put(text[i]);
            }
            continue;
        }
        }
        // The general step.
        if (escapes && !escaped && has_extra_escape(rules, c)) out.put('\\');
        out.put(static_cast<char>(c));
        ++i;
    }
    out.put(closing);
    return out.finish();
}

struct slot {
    size_t capacity;
    char *buffer;
};

// Slot 0 starts in a static buffer, so quoting a short name allocates nothing.
char initial_slot_buffer[256];
slot initial_slot = {sizeof initial_slot_buffer, initial_slot_buffer};
slot *result_slots = &initial_slot;
unsigned slot_count = 1;

// Makes the slot vector hold entry `n`; the new entries start empty.
void grow_slots(int n) {
    if (n < 0 || n == INT_MAX) abort();
    size_t needed = static_cast<size_t>(n) + 1;
    if (needed > SIZE_MAX / sizeof(slot)) abort();
    if (result_slots == &initial_slot) {
        result_slots = static_cast<slot *>(alloc_or_die(sizeof(slot)));
        result_slots[0] = initial_slot;
    }
    result_slots = static_cast<slot *>(realloc_or_die(result_slots, needed * sizeof(slot)));
    for (size_t k = slot_count; k < needed; ++k) result_slots[k] = {0, nullptr};
    slot_count = static_cast<unsigned>(needed);
}

quote_rules rules_with_mode(quote_mode mode) {
    return {mode, {}};
}

const quote_rules &or_default(const quote_rules *rules) {
    return rules ? *rules : default_quote_rules;
}

quote_rules &or_default(quote_rules *rules) {
    return rules ? *rules : default_quote_rules;
}

} // namespace

size_t quote_to_buffer(char *buffer, size_t size, const char *text, size_t length,
                       const quote_rules *rules) {
    const quote_rules &r = or_default(rules);
    return quote_to_buffer_mode(buffer, size, text, length, r.mode, r);
}

const char *quote_in_slot(int n, const char *text, const quote_rules *rules) {
    if (static_cast<unsigned>(n) >= slot_count) grow_slots(n);
    slot &s = result_slots[n];
    size_t count = quote_to_buffer(s.buffer, s.capacity, text, quote_until_nul, rules);
    if (s.capacity > count) return s.buffer;
    if (count == SIZE_MAX) out_of_memory();
    s.capacity = count + 1;
    // The static buffer never goes to the allocator.
    s.buffer =
        static_cast<char *>(s.buffer == initial_slot_buffer ? alloc_or_die(s.capacity)
                                                            : realloc_or_die(s.buffer, s.capacity));
    quote_to_buffer(s.buffer, s.capacity, text, quote_until_nul, rules);
    return s.buffer;
}

const char *quote_in_slot_default(int n, const char *text) {
    return quote_in_slot(n, text, &default_quote_rules);
}

const char *quote_default(const char *text) {
    return quote_in_slot_default(0, text);
}

const char *quote_in_slot_mode(int n, quote_mode mode, const char *text) {
    quote_rules rules = rules_with_mode(mode);
    return quote_in_slot(n, text, &rules);
}

const char *quote_with_mode(quote_mode mode, const char *text) {
    return quote_in_slot_mode(0, mode, text);
}

const char *quote_with_extra_char(const char *text, int byte) {
    quote_rules rules = default_quote_rules;
    set_extra_escape(&rules, byte, 1);
    return quote_in_slot(0, text, &rules);
}

const char *quote_with_colon(const char *text) {
    return quote_with_extra_char(text, ':');
}

const char *quote_for_message_in_slot(int n, const char *text) {
    return quote_in_slot_mode(n, quote_locale, text);
}

const char *quote_for_message(const char *text) {
    return quote_for_message_in_slot(0, text);
}

quote_rules *copy_quote_rules(const quote_rules *rules) {
    auto *copy = static_cast<quote_rules *>(alloc_or_die(sizeof(quote_rules)));
    *copy = or_default(rules);
    return copy;
}

quote_mode get_quote_mode(const quote_rules *rules) {
    return or_default(rules).mode;
}

void set_quote_mode(quote_rules *rules, quote_mode mode) {
    or_default(rules).mode = mode;
}

int set_extra_escape(quote_rules *rules, int byte, int on) {
    unsigned b = static_cast<unsigned char>(byte);
    int &word = or_default(rules).extra_escapes[b / 32];
    unsigned bits = static_cast<unsigned>(word);
    unsigned old = (bits >> (b % 32)) & 1;
    bits ^= (old ^ (static_cast<unsigned>(on) & 1)) << (b % 32);
    word = static_cast<int>(bits);
    return static_cast<int>(old);
}

unsigned quote_slot_count() {
    return slot_count;
}

size_t quote_slot_capacity(int n) {
    return static_cast<unsigned>(n) < slot_count ? result_slots[n].capacity : 0;
}
