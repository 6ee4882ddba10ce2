// Message-catalogue shorthands used by every program of the suite.
//
// _() translates a text through the current text domain (category LC_MESSAGES) at the
// moment of use; N_() only marks a text for extraction, for tables and variables whose
// texts are translated later, where they are printed.
#pragma once

#include <libintl.h>

#define _(text) gettext(text)
#define N_(text) text
