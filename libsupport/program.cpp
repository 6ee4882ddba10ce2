// The invocation name and the version banner.
#include "libsupport/program.h"

#include "libsupport/i18n.h"

const char *invocation_name;

const char *version_copyright_text = N_("Copyright (C) 2026 The Marl developers.");

const char *version_trailer_text;

void print_version_banner(FILE *out, const char *command, const char *package,
                          const char *version, const char *author) {
    if (command)
        fprintf(out, "%s (%s) %s\n", command, package, version);
    else
        fprintf(out, "%s %s\n", package, version);
    fprintf(out, _("Written by %s.\n"), author);
    if (version_trailer_text) {
        fputs(_(version_trailer_text), out);
        return;
    }
    putc('\n', out);
    fputs(_(version_copyright_text), out);
    putc('\n', out);
    fputs(_("This program is free software: you may copy, change and share it.\n"
            "It comes with no warranty, to the extent the law allows.\n"),
          out);
}
