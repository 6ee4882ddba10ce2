// Argument quoting: turns an arbitrary byte string, as a rule a file name from the command
// line, into text that can stand safely in a diagnostic or be pasted back into a shell. The
// result goes either into a caller's buffer (measure, then fill) or into one of the numbered
// result slots that the library keeps and reuses, so one message can show several names.
//
// The slots and the default record are process-wide and unlocked: single-threaded use only.
#pragma once

#include <cstddef>
#include <cstdint>

// How a text is quoted. A value outside the named ones behaves as `quote_literal`.
enum quote_mode : int {
    quote_literal = 0,      // "literal": the bytes unchanged, no marks
    quote_shell = 1,        // "shell": unchanged when no byte of it is special to the shell
                            // (which reads bytes, so a byte within a multibyte character
                            // counts too), otherwise the whole text as in "shell-always"
    quote_shell_always = 2, // "shell-always": in single quotes, each ' as '\''
    quote_c = 3,            // "c": in double quotes, with backslash escapes
    quote_escape = 4,       // "escape": backslash escapes, no marks
    quote_locale = 5,       // "locale": the locale's quote marks (` and ' untranslated),
                            // backslash escapes
    quote_clocale = 6,      // "clocale": as "locale", but " on each side untranslated
};

// The mode names in value order, ended by a null entry, for callers that pick a mode by name.
inline constexpr const char *quote_mode_names[] = {
    "literal", "shell", "shell-always", "c", "escape", "locale", "clocale", nullptr,
};

// The mode values in the order of `quote_mode_names`.
inline constexpr quote_mode quote_mode_values[] = {
    quote_literal, quote_shell,  quote_shell_always, quote_c,
    quote_escape,  quote_locale, quote_clocale,
};

// A quoting record: the mode, and a set of 256 bits, one per byte value b (bit b % 32 of
// word b / 32), that gives those bytes a backslash in the modes with backslash escapes.
struct quote_rules {
    quote_mode mode;
    int extra_escapes[8];
};

// The library-wide record ("literal", no extra escapes). Every routine that takes a record
// uses this one when given null; the record operations given null change it.
extern quote_rules default_quote_rules;

// The text length that means "up to the terminating NUL byte".
inline constexpr size_t quote_until_nul = SIZE_MAX;

// Quotes `length` bytes of `text` (or up to its NUL with `quote_until_nul`) by `rules` (null:
// the default record) into `buffer` of `size` bytes, which may be null when `size` is 0.
// Stores the result's bytes as far as they fit and a NUL after them when it fits too; a
// result that does not fit is cut at `size` bytes without a terminator. Returns the number
// of bytes of the whole result, terminator not counted: it fitted when that is below `size`.
// Never allocates; any byte string in any locale is safe to quote.
size_t quote_to_buffer(char *buffer, size_t size, const char *text, size_t length,
                       const quote_rules *rules);

// Quotes the NUL-terminated `text` by `rules` (null: the default record) into result slot
// `slot` and returns the slot's buffer, holding the NUL-terminated result. It stays valid until
// the next call on the same slot. The slot vector grows to hold `slot`; a negative slot, or
// one too large for the vector's size, ends the process with abort. Memory exhaustion ends
// the program through `out_of_memory`.
const char *quote_in_slot(int slot, const char *text, const quote_rules *rules);

// The forms below all end in `quote_in_slot`; those without a slot argument use slot 0, so
// their results overwrite one another.

// `text` by the default record, in `slot` or in slot 0.
const char *quote_in_slot_default(int slot, const char *text);
const char *quote_default(const char *text);

// `text` in `mode` with no extra escapes, in `slot` or in slot 0.
const char *quote_in_slot_mode(int slot, quote_mode mode, const char *text);
const char *quote_with_mode(quote_mode mode, const char *text);

// `text` by the default record with the extra escape of `byte` (its low 8 bits) added, or of
// the colon; slot 0.
const char *quote_with_extra_char(const char *text, int byte);
const char *quote_with_colon(const char *text);

// `text` for a diagnostic: mode "locale", no extra escapes; in `slot` or in slot 0.
const char *quote_for_message_in_slot(int slot, const char *text);
const char *quote_for_message(const char *text);

// A new copy of `rules` (null: the default record), owned by the caller and released with
// free. Memory exhaustion ends the program through `out_of_memory`.
quote_rules *copy_quote_rules(const quote_rules *rules);

quote_mode get_quote_mode(const quote_rules *rules);
void set_quote_mode(quote_rules *rules, quote_mode mode);

// Sets the extra-escape bit of `byte` (its low 8 bits) in `rules` (null: the default record)
// to the lowest bit of `on`; returns the bit's previous value, 0 or 1.
int set_extra_escape(quote_rules *rules, int byte, int on);

// For tests: the number of result slots, and the byte size of slot `slot`'s buffer (0 for an
// empty slot or one beyond the vector).
unsigned quote_slot_count();
size_t quote_slot_capacity(int slot);
