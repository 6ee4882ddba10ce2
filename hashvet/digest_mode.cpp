// The digest mode as the pump's source: the names go into the window in order, and each result
// becomes the name's line, or its diagnostic.
#include "hashvet/digest_mode.h"

#include <cstdio>

#include "hashvet/digest.h"
#include "hashvet/digest_line.h"
#include "hashvet/input_pump.h"
#include "hashvet/md5.h"
#include "hashvet/progress.h"
#include "hashvet/window.h"
#include "libsupport/closeout.h"

namespace {

class digest_run : public name_feed {
  public:
    digest_run(tree_names &names, run_context &run) : name_feed(names), run_(run) {}

    void take(const input_result &r) {
        unsigned char digest[md5_digest_size];
        if (digest_at_turn(r, run_, digest) != 0) {
            failed = 1;
        } else {
            progress_output_hold hold;
            print_digest_line(stdout, digest, run_.settings.binary, r.name, run_.settings.style);
        }
        names_.release();
    }

    int failed = 0; // some input had no line

  private:
    run_context &run_;
};

} // namespace

int digest_names(tree_names &names, run_context &run) {
    digest_run source(names, run);
    input_window window(run.settings.workers, run.access);
    pump_inputs(source, window);
    return names.finish() | source.failed;
}
