// Who the running program is and how it introduces itself: the invocation name kept for
// usage lines, and the banner that "--version" prints.
#pragma once

#include <cstdio>

// argv[0] of the running tool, exactly as typed. Each tool sets it first thing in main.
extern const char *invocation_name;

// The copyright line of the banner, one line without a newline; translated when printed.
extern const char *version_copyright_text;

// When set, the banner's empty line, copyright line and no-warranty notice are this one
// catalogue message (it begins with the newline that makes the empty line) instead of the
// separate pieces. A tool that wants that form sets it before printing the banner.
extern const char *version_trailer_text;

// Writes the version banner to `out`: the identity line ("%s (%s) %s\n" with command,
// package and version, or "%s %s\n" with package and version when `command` is null), the
// credit line, an empty line, the copyright line and the two-line no-warranty notice.
// Checks no write result: a failed write shows when standard output is closed.
void print_version_banner(FILE *out, const char *command, const char *package,
                          const char *version, const char *author);
