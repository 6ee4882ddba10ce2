// The parsing of one checksum list line, in either form, in place.
#include "hashvet/checksum_line.h"

#include <cctype>
#include <cstring>

namespace {

// Unescapes the name in [from, end) onto itself and terminates it: backslash and n stand for a
// newline, two backslashes for one. 1 for a backslash before any other byte or at the end.
int unescape_name(char *from, const char *end) {
    char *out = from;
    while (from < end) {
        char byte = *from++;
        if (byte != '\\') {
            *out++ = byte;
            continue;
        }
        if (from == end) return 1;
        byte = *from++;
        if (byte == 'n')
            *out++ = '\n';
        else if (byte == '\\')
            *out++ = '\\';
        else
            return 1;
    }
    *out = '\0';
    return 0;
}

constexpr char tag_head[] = "MD5 (";
constexpr size_t tag_head_size = sizeof tag_head - 1;
constexpr char tag_tail[] = ") = ";
constexpr size_t tag_tail_size = sizeof tag_tail - 1;

// The tagged form from position `i`, where "MD5 (" begins: the name runs to the last ") = ", and
// the 32 bytes after it end the line. The digest text is terminated by the line's own zero byte.
int parse_tagged_line(char *line, size_t len, size_t i, bool escaped, char **digest_text,
                      char **name) {
    // A list with two-byte line ends, as published for other systems: here the name has
    // ended before the digits, so a carriage return after them is the line's end, not a byte
    // of the name.
    if (line[len - 1] == '\r') line[--len] = '\0';
    // At least one byte of name.
    if (len - i < tag_head_size + 1 + tag_tail_size + 32) return 1;
    char *text = line + len - 32;
    char *tail = text - tag_tail_size;
    // A later ") = " would lie among the 32 bytes, which then cannot be hexadecimal digits.
    if (memcmp(tail, tag_tail, tag_tail_size) != 0) return 1;
    char *start = line + i + tag_head_size;
    if (escaped) {
        if (unescape_name(start, tail) != 0) return 1;
    } else {
        *tail = '\0';
    }
    *digest_text = text;
    *name = start;
    return 0;
}

} // namespace

int parse_checksum_line(char *line, size_t len, char **digest_text, bool *binary, char **name) {
    // A zero byte would end the digest text or the name early: the file checked would not be
    // the one that the line names.
    if (memchr(line, '\0', len)) return 1;
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    bool escaped = i < len && line[i] == '\\';
    if (escaped) ++i;
    if (len - i >= tag_head_size && memcmp(line + i, tag_head, tag_head_size) == 0) {
        if (parse_tagged_line(line, len, i, escaped, digest_text, name) != 0) return 1;
        // The tagged form has no mark.
        *binary = false;
        return 0;
    }
    // 32 digits, the separator, the mark and at least one byte of name.
    if (len - i < 35) return 1;
    char *text = line + i;
    i += 32;
    if (line[i] != ' ' && line[i] != '\t') return 1;
    line[i++] = '\0';
    if (line[i] != '*' && line[i] != ' ') return 1;
    bool binary_mark = line[i++] == '*';
    char *start = line + i;
    if (escaped && unescape_name(start, line + len) != 0) return 1;
    *digest_text = text;
    *binary = binary_mark;
    *name = start;
    return 0;
}

int is_hex_string(const char *text) {
    for (; *text; ++text)
        if (!isxdigit(static_cast<unsigned char>(*text))) return 0;
    return 1;
}
