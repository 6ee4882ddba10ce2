// The JSON writer of ipcview: separators and indentation from a small stack of open
// containers, and strings checked as UTF-8 and escaped on the way out.
#include "ipc/json.h"

#include <cstdint>

#include "libsupport/closeout.h"

namespace {

// The length of the valid UTF-8 sequence that starts `text`, or 0 when there is none: no
// overlong forms, no surrogates, nothing past U+10FFFF.
size_t utf8_length(std::string_view text) {
    // Reads past the end yield 0, which no continuation range accepts, so a sequence cut short by
    // the end of the text gives 0 instead of a read outside it. The text must hold at least one
    // byte.
    auto byte = [&](size_t i) { return i < text.size() ? uint8_t(text[i]) : uint8_t(0); };
    auto tail = [&](size_t i, uint8_t low = 0x80, uint8_t high = 0xbf) {
        return byte(i) >= low && byte(i) <= high;
    };
    uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    // Leads C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
    if (lead >= 0xc2 && lead <= 0xdf) return tail(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        // Only the second byte needs a narrower range: after E0 it starts at A0 to bar overlong
        // forms, and after ED it stops at 9F, since ED A0 80 would be the surrogate U+D800.
        uint8_t low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
        return tail(1, low, high) && tail(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        uint8_t low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
        return tail(1, low, high) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

} // namespace

// Reached from put when the text exceeds the room left. The flush comes first to keep the bytes in
// order; with 65530 bytes used, a text of 10 sends those 65530 out and leaves used_ at 10. A text
// larger than the whole buffer bypasses it.
void json_writer::put_long(std::string_view text) {
    flush();
    if (text.size() > buffer_.size()) {
        write_stdout(text);
        return;
    }
    text.copy(buffer_.data(), text.size());
    used_ = text.size();
}

void json_writer::flush() {
    if (used_) write_stdout({buffer_.data(), used_});
    used_ = 0;
}

void json_writer::put_escaped_control(unsigned code) {
    switch (code) {
    case '\b':
        put("\\b");
        return;
    case '\f':
        put("\\f");
        return;
    case '\n':
        put("\\n");
        return;
    case '\r':
        put("\\r");
        return;
    case '\t':
        put("\\t");
        return;
    default:
        constexpr char hex[] = "0123456789abcdef";
        char text[] = {'\\', 'u', '0', '0', hex[code >> 4], hex[code & 15]};
        put({text, sizeof text});
        return;
    }
}

void json_writer::newline_indent(size_t depth) {
    put('\n');
    for (size_t i = 0; i < depth; ++i) put("  ");
}

// Runs before every key and value to write what separates it from the previous element. A value
// right after its key needs nothing, as the key has already placed the comma and indentation.
void json_writer::start_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    level &parent = levels_[depth_ - 1];
    if (!parent.empty) put(',');
    if (parent.layout == json_layout::lines)
        newline_indent(depth_);
    else if (!parent.empty)
        put(' ');
    parent.empty = false;
}

void json_writer::begin(char open, char close, json_layout layout) {
    if (depth_ == max_depth) {
        ++skipped_;
        return;
    }
    // Must come before the push, since it consults the level of the parent.
    start_value();
    // Inside a one-line container everything stays on its line.
    if (depth_ > 0 && levels_[depth_ - 1].layout == json_layout::one_line)
        layout = json_layout::one_line;
    levels_[depth_++] = {layout, true, close};
    put(open);
}

// Skipped containers are the innermost ones, so their ends are used up before any written
// container closes.
void json_writer::end() {
    if (skipped_) {
        --skipped_;
        return;
    }
    if (depth_ == 0) return;
    const level &closing = levels_[--depth_];
    // The depth is already lowered here, which lines the bracket up with its parent's elements; an
    // empty container closes at once, as {} or [].
    if (closing.layout == json_layout::lines && !closing.empty) newline_indent(depth_);
    put(closing.close);
}

void json_writer::begin_object(json_layout layout) {
    begin('{', '}', layout);
}

void json_writer::end_object() {
    end();
}

void json_writer::begin_array(json_layout layout) {
    begin('[', ']', layout);
}

void json_writer::end_array() {
    end();
}

void json_writer::key(std::string_view name) {
    start_value();
    put('"');
    put(name);
    put("\": ");
    after_key_ = true;
}

void json_writer::boolean(bool value) {
    start_value();
    put(value ? "true" : "false");
}

void json_writer::null() {
    start_value();
    put("null");
}

void json_writer::string(std::string_view text) {
    start_value();
    put('"');
    size_t plain = 0; // the start of the bytes that pass unchanged
    size_t i = 0;
    while (i < text.size()) {
        auto c = uint8_t(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        size_t length = utf8_length(text.substr(i));
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        bool c1 = length == 2 && c == 0xc2 && uint8_t(text[i + 1]) < 0xa0;
        if (length > 1 && !c1) {
            i += length;
            continue;
        }
        // Writes the pending unchanged run before the escape that replaces the current character.
        put(text.substr(plain, i - plain));
        if (length == 0) {
            put("\\ufffd");
            ++i;
        } else if (c1) {
            put_escaped_control(uint8_t(text[i + 1]));
            i += 2;
        } else if (c == '"' || c == '\\') {
            put('\\');
            put(c);
            ++i;
        } else {
            put_escaped_control(c);
            ++i;
        }
        plain = i;
    }
    put(text.substr(plain));
    put('"');
}

void json_writer::string_or_null(const char *text) {
    if (text)
        string(text);
    else
        null();
}

void json_writer::finish() {
    put('\n');
    flush();
}
