// The settings and shared state of one hashvet run, all clear at start.
#include "hashvet/settings.h"

bool quiet_check;
bool warn_malformed;
bool stdin_was_read;
