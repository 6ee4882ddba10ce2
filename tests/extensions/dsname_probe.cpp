// A probe match "dsname" for the tests of the DiffServ class table: built from the same class
// source as the DiffServ plug-ins, it lists the class name of the 32-bit code point that its
// record holds (given with pfrule --record), so that the table's reverse lookup is seen
// through the real host.
#include "extensions/ds_classes.h"
#include "extensions/pfx.h"

#include <stdio.h>

namespace {

void help() {}
void init(entry_match *, unsigned int *) {}
int parse(int, char **, int, unsigned int *, const void *, unsigned int *, entry_match **) {
    return 0;
}
void final_check(unsigned int) {}

void print(const void *, const entry_match *record, int) {
    printf("%s ", dscp_to_name(*record_data<uint32_t>(record)));
}

void save(const void *, const entry_match *) {}

constexpr option opts[] = {{}};

constinit match_extension dsname = describe<match_extension, uint32_t>(
    "dsname", help, init, parse, final_check, print, save, opts);

} // namespace

PFX_INIT {
    register_match(&dsname);
}
