// The start of a run, the invocation name, the answer to a wrong command line and the version
// banner.
#include "libsupport/program.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <error.h>
#include <new>
#include <unistd.h>

#include "libsupport/alloc.h"
#include "libsupport/i18n.h"

#ifndef MARL_CATALOGUE_FOLDER
#error "MARL_CATALOGUE_FOLDER must name the absolute catalogue folder"
#endif
#ifndef MARL_CATALOGUE_FROM_BIN
#error "MARL_CATALOGUE_FROM_BIN must give the catalogue folder relative to bin/, or be empty"
#endif

const char *invocation_name;

const char *version_copyright_text = N_("Copyright (C) 2026 The Marl developers.");

namespace {

constexpr char fixed_folder[] = MARL_CATALOGUE_FOLDER;
constexpr char folder_from_bin[] = MARL_CATALOGUE_FROM_BIN;

// The catalogue folder that `catalogue_folder` found, when it is relative to the executable.
char relative_folder[PATH_MAX];

} // namespace

bool path_beside_program(const char *relative, char *out, size_t size) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0) return false;
    // A path that fills the buffer may have been cut.
    if (size_t(n) == sizeof self) {
        errno = ENAMETOOLONG;
        return false;
    }
    // The kernel gives an absolute path, so there is a slash before the executable's name.
    const char *name = static_cast<const char *>(memrchr(self, '/', static_cast<size_t>(n)));
    if (!name) {
        errno = ENOENT;
        return false;
    }
    int folder = int(name + 1 - self);
    int written = snprintf(out, size, "%.*s%s", folder, self, relative);
    if (written < 0 || size_t(written) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

const char *catalogue_folder() {
    if (!folder_from_bin[0]) return fixed_folder;
    if (!path_beside_program(folder_from_bin, relative_folder, sizeof relative_folder))
        return fixed_folder;
    return relative_folder;
}

void start_program(const char *name, const char *text_domain) {
    invocation_name = name;
    // error() names the program by this variable; both must say the same.
    program_invocation_name = const_cast<char *>(name);
    // A container that cannot grow would otherwise throw, and an exception that nothing
    // catches ends the program with an abort instead of the report that exhaustion has.
    std::set_new_handler(out_of_memory);
    if (!text_domain) return;
    // A locale that is missing leaves the run in the C locale, as it must; one that memory
    // exhaustion kept out would give output in the wrong language as if all were well.
    errno = 0;
    if (!setlocale(LC_ALL, "") && errno == ENOMEM) out_of_memory();
    errno = 0;
    if ((!bindtextdomain(text_domain, catalogue_folder()) || !textdomain(text_domain)) &&
        errno == ENOMEM)
        out_of_memory();
}

void exit_with_usage_hint() {
    fprintf(stderr, _("Try `%s --help' for more information.\n"), invocation_name);
    exit(1);
}

void usage_error(const char *message_id) {
    error(0, 0, "%s", _(message_id));
    exit_with_usage_hint();
}

void print_version_banner(FILE *out, const char *command, const char *package, const char *version,
                          const char *author) {
    if (command)
        fprintf(out, "%s (%s) %s\n", command, package, version);
    else
        fprintf(out, "%s %s\n", package, version);
    fprintf(out, _("Written by %s.\n"), author);
    putc('\n', out);
    fputs(_(version_copyright_text), out);
    putc('\n', out);
    fputs(_("This program is free software: you may copy, change and share it.\n"
            "It comes with no warranty, to the extent the law allows.\n"),
          out);
}
