// A writer of one JSON document on standard output, for ipcview's --json: objects, arrays,
// keys, whole integers, booleans, null and strings, written as they come, in the layout that
// each container asks for. It keeps no document in memory, so a listing of any length costs
// what its own bytes cost.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdio>
#include <string_view>

// How a container is laid out: `lines` puts each element on a line of its own, indented by
// two blanks per level; `one_line` keeps the container, and everything inside it, on one
// line with a blank after each comma.
enum class json_layout : unsigned char { lines, one_line };

// Writes to standard output through a buffer of its own, handed to stdio in large pieces,
// since a listing of thousands of resources is made of very many small ones: `finish` and
// the destructor hand over what is left. A failed write is left for the end of the run to
// report, with its reason (see `write_stdout`). The caller keeps to JSON's grammar: in an object,
// `key` before each value; every container ended; `finish` once, after the outermost one.
// Containers nest at most `max_depth` deep (ipcview's deepest, a semaphore in its array, is
// six); deeper ones are left out with their brackets, which spoils the document.
class json_writer {
  public:
    static constexpr size_t max_depth = 8;

    void begin_object(json_layout layout = json_layout::one_line);
    void end_object();
    void begin_array(json_layout layout = json_layout::one_line);
    void end_array();

    // The name of the next member of the current object, written as it stands: printable
    // ASCII without quotes or backslashes, as every name of the document is.
    void key(std::string_view name);

    template <std::integral T>
    requires(!std::same_as<T, bool>) void number(T value) {
        start_value();
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, value).ptr;
        put({text, size_t(end - text)});
    }
    void boolean(bool value);
    // A member of the current object: its name, then its number or truth value.
    template <std::integral T>
    void member(std::string_view name, T value) {
        key(name);
        if constexpr (std::same_as<T, bool>)
            boolean(value);
        else
            number(value);
    }
    void null();
    // `text` as a JSON string. Bytes are read as UTF-8: valid sequences pass unchanged, except
    // the control characters (U+0000 to U+001F, U+007F to U+009F), which are escaped; quote and
    // backslash are escaped; every byte that does not begin a valid sequence becomes \ufffd.
    void string(std::string_view text);
    // A string, or null when `text` is null.
    void string_or_null(const char *text);

    // Ends the document with a newline and hands everything to stdio.
    void finish();

    json_writer() = default;
    ~json_writer() { flush(); }
    json_writer(const json_writer &) = delete;
    json_writer &operator=(const json_writer &) = delete;

  private:
    struct level {
        json_layout layout;
        bool empty;
        char close;
    };

    void put(std::string_view text) {
        if (text.size() > buffer_.size() - used_) return put_long(text);
        text.copy(buffer_.data() + used_, text.size());
        used_ += text.size();
    }
    void put_long(std::string_view text);
    void put(char c) {
        if (used_ == buffer_.size()) flush();
        buffer_[used_++] = c;
    }
    void put_escaped_control(unsigned code);
    void flush();

    void start_value();
    void begin(char open, char close, json_layout layout);
    void end();
    void newline_indent(size_t depth);

    std::array<level, max_depth> levels_{};
    size_t depth_ = 0;
    size_t skipped_ = 0; // containers past max_depth, not written
    bool after_key_ = false;
    std::array<char, 65536> buffer_;
    size_t used_ = 0;
};
