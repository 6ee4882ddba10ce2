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

class digest_run {
  public:
    digest_run(tree_names &names, run_context &run) : names_(names), run_(run) {}

    pump_step feed(input_window &window) {
        const char *name;
        switch (names_.next(&name)) {
        case name_list::step::entry:
            window.push(name);
            return pump_step::fed;
        case name_list::step::later:
            return pump_step::later;
        case name_list::step::end:
            break;
        }
        return pump_step::end;
    }
    bool end_met() const { return names_.end_met(); }
    int writer_descriptor() const { return names_.writer_descriptor(); }
    void wait_for_more() {
        // Whoever writes the list may wait for the answers to what it wrote so far.
        flush_stdout();
        names_.wait_for_more();
    }
    void take(const input_result &r) {
        unsigned char digest[md5_digest_size];
        int status = 1;
        if (r.name)
            status = digest_popped(r, run_, digest);
        else
            names_.report_refused();
        // After the result's own messages, which keep the progress line away until then.
        progress_input_done();
        if (status != 0) {
            failed = 1;
        } else {
            progress_output_hold hold;
            print_digest_line(stdout, digest, run_.settings.binary, r.name, run_.settings.style);
        }
        names_.release();
    }

    int failed = 0; // some input had no line

  private:
    tree_names &names_;
    run_context &run_;
};

} // namespace

int digest_names(tree_names &names, run_context &run) {
    digest_run source(names, run);
    input_window window(run.settings.workers, run.access);
    pump_inputs(source, window);
    return names.finish() | source.failed;
}
