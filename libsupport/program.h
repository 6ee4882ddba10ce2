// Who the running program is and how it introduces itself: the start of every run (the
// invocation name, the locale and the message catalogue), the invocation name kept for usage
// lines, the answer to a wrong command line, and the banner that "--version" prints.
#pragma once

#include <cstddef>
#include <cstdio>

// argv[0] of the running tool, exactly as typed. Set by `start_program`, first thing in main.
extern const char *invocation_name;

// The copyright line of the banner, one line without a newline; translated when printed.
extern const char *version_copyright_text;

// Starts a run: keeps `name` as `invocation_name` and as the name that the C library's
// `error` puts before each message. With a `text_domain`, also sets the locale of every
// category from the environment and makes `text_domain` the current domain, its catalogues
// looked up in `catalogue_folder()`. A program without a catalogue (null) stays in the C
// locale, so that its messages, the system's texts in them included, are English whatever the
// environment says. A locale or catalogue that cannot be had leaves the texts untranslated;
// memory exhaustion that the C library reports while setting them up ends the program through
// `out_of_memory`, and so does, from then on, an operator new that finds memory exhausted.
void start_program(const char *name, const char *text_domain);

// Writes to `out` (`size` bytes) the path `relative` taken from the folder that holds the
// running executable, found through the executable's own path, so that a program finds its
// companions (catalogues, plug-ins) wherever its installation sits. Returns false, with errno
// telling why and `out` unspecified, when that path cannot be read or the result does not fit
// in `size`.
bool path_beside_program(const char *relative, char *out, size_t size);

// The folder that holds the message catalogues, as LANG/LC_MESSAGES/DOMAIN.mo. A build that
// fixed an absolute folder gets that folder. Otherwise the folder is relative to the
// installation: the configured relative folder (share/locale) in the prefix that holds this
// executable's bin folder, found through the executable's own path, so that the build tree and
// an installation into any prefix each find their own catalogues; where that path cannot be
// read, the folder in the prefix configured at build time. Never null.
const char *catalogue_folder();

// Ends a run whose command line was wrong: writes the usage hint ("Try `NAME --help' for more
// information." with the invocation name, translated) to standard error and exits with
// status 1, so that exit hooks still see any output that waits in standard output.
[[noreturn]] void exit_with_usage_hint();

// Reports a wrong command line through `error`, then ends the run as `exit_with_usage_hint`.
// `message_id` is the untranslated text, marked with N_ for the catalogue: it is translated
// here, in the current text domain, so that no caller translates it twice or not at all, and
// printed as it stands, never as a format.
[[noreturn]] void usage_error(const char *message_id);

// Writes the version banner to `out`: the identity line ("%s (%s) %s\n" with command,
// package and version, or "%s %s\n" with package and version when `command` is null), the
// credit line, an empty line, the copyright line and the two-line no-warranty notice.
// Checks no write result: a failed write shows when standard output is closed.
void print_version_banner(FILE *out, const char *command, const char *package, const char *version,
                          const char *author);
