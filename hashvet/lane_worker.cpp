// One worker thread: the names it looks at, the files it opens, and the lanes of its engine,
// each with a file and a buffer. Before any read that may wait, what is finished goes back to
// the window, and before one that may wait without bound every file of the worker that comes
// before it is finished too, so that no result waits behind a slow file. Cold files on a
// solid-state device are started all before any is waited for, so that their reads are in flight
// together. The multi-stream engine is used here and nowhere else.
#include "hashvet/lane_worker.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "hashvet/md5_lanes.h"

namespace {

class lane_worker {
  public:
    lane_worker(input_window_state &window, unsigned char *buffers, size_t chunk)
        : window_(window), access_(window_access(window)), buffers_(buffers), chunk_(chunk) {
        md5_lanes_init(&lanes_, impl_);
    }
    lane_worker(const lane_worker &) = delete;
    lane_worker &operator=(const lane_worker &) = delete;

    void run() {
        while (trade()) {
            if (busy_ != 0) step();
        }
    }

  private:
    struct lane_file {
        size_t sequence;
        early_file file;
        off_t size;       // where the reads expect the end, from fstat
        int error_number; // of a failed read; the lane then finishes on nothing
        bool given_back;  // its file is read at its turn after all
    };

    input_window_state &window_;
    const input_access &access_;
    const md5_lane_impl impl_ = md5_lane_impl_best();
    md5_lanes lanes_;
    unsigned char *buffers_;
    size_t chunk_;
    lane_file files_[lanes_per_worker];
    uint32_t busy_ = 0;     // lanes with a file
    uint32_t hungry_ = 0;   // busy lanes that have consumed their bytes and want more
    uint32_t deferred_ = 0; // busy lanes whose first read was deferred: not yet in the engine
    size_t reading_ = 0;    // the input whose read comes next
    finished_input done_[2 * lanes_per_worker];
    unsigned done_count_ = 0;
    looked_input looked_[look_batch];
    unsigned looked_count_ = 0;
    // The first input of the batch at hand that turned out to be a stream: nothing after it
    // is opened until it has been read at its turn.
    size_t fenced_from_ = SIZE_MAX;

    unsigned width() const { return md5_lane_impl_width(impl_); }

    std::span<unsigned char> buffer(unsigned lane) { return {buffers_ + lane * chunk_, chunk_}; }

    // Hands back what is finished and looked at, and takes on new work.
    bool trade() {
        unsigned free_lanes = width() - unsigned(std::popcount(busy_));
        if (free_lanes == 0 && done_count_ == 0) return true;
        work next;
        bool going = trade_work(window_, {done_, done_count_}, {looked_, looked_count_}, free_lanes,
                                width(), next);
        done_count_ = looked_count_ = 0;
        fenced_from_ = SIZE_MAX;
        for (unsigned k = 0; k < next.count; ++k) {
            const work_item &item = next.items[k];
            bool opens = next.what == work::kind::read || next.what == work::kind::read_alone;
            if (opens && item.sequence > fenced_from_) {
                finish(item.sequence, input_outcome::at_turn, 0, true);
                continue;
            }
            switch (next.what) {
            case work::kind::look:
                look(item);
                break;
            case work::kind::read:
                start(item);
                break;
            case work::kind::read_alone:
                digest_alone(item);
                break;
            case work::kind::none:
                break;
            }
        }
        // Every file of the batch has its first read under way: now they may be waited for.
        while (deferred_ != 0) feed(take_earliest(deferred_), true);
        return going;
    }

    // The lane of `lanes` (not none) whose file comes first, taken out of `lanes`.
    unsigned take_earliest(uint32_t &lanes) const {
        unsigned pick = unsigned(std::countr_zero(lanes));
        for (uint32_t rest = lanes & (lanes - 1); rest != 0; rest &= rest - 1) {
            unsigned lane = unsigned(std::countr_zero(rest));
            if (files_[lane].sequence < files_[pick].sequence) pick = lane;
        }
        lanes &= ~(1u << pick);
        return pick;
    }

    // Hands back what is finished, taking no work.
    void hand_back() {
        if (done_count_ == 0) return;
        work none;
        trade_work(window_, {done_, done_count_}, {}, 0, width(), none);
        done_count_ = 0;
    }

    // Before a read that may wait: what is finished goes out. Before one that may wait for as
    // long as it takes, every file of the worker that comes before the one read is finished
    // first, reading it to its end: the caller needs them before that file, so a slow file
    // holds back nothing that a reader of one input after the other would have given.
    static void before_waiting(void *context, wait_kind kind) {
        auto &self = *static_cast<lane_worker *>(context);
        if (kind == wait_kind::device) return self.hand_back();
        size_t sequence = self.reading_;
        for (;;) {
            uint32_t earlier = 0;
            for (uint32_t busy = self.busy_; busy != 0; busy &= busy - 1) {
                unsigned lane = unsigned(std::countr_zero(busy));
                if (self.files_[lane].sequence < sequence) earlier |= 1u << lane;
            }
            if (earlier == 0) break;
            if (uint32_t deferred = self.deferred_ & earlier) {
                unsigned lane = self.take_earliest(deferred);
                self.deferred_ &= ~(1u << lane);
                self.feed(lane, true);
                continue;
            }
            if (uint32_t hungry = self.hungry_ & earlier) {
                unsigned lane = unsigned(std::countr_zero(hungry));
                self.hungry_ &= ~(1u << lane);
                self.feed(lane, false);
                continue;
            }
            md5_lanes_report reported = md5_lanes_run(&self.lanes_);
            if ((reported.wanting | reported.done) == 0) break;
            self.take_reported(reported);
        }
        self.hand_back();
    }

    before_wait hook() { return {before_waiting, this}; }

    void look(const work_item &item) {
        looked_input &l = looked_[looked_count_++];
        l.sequence = item.sequence;
        l.size = 0;
        l.kind = access_.look ? access_.look(item.name, &l.size) : input_kind::ahead;
    }

    void finish(size_t sequence, input_outcome outcome, int error_number, bool held,
                const unsigned char *digest = nullptr, bool kept = false, bool fence = false) {
        finished_input &r = done_[done_count_++];
        r.sequence = sequence;
        r.outcome = outcome;
        r.held_descriptor = held;
        r.kept = kept;
        r.fence = fence;
        r.error_number = error_number;
        if (digest) memcpy(r.digest, digest, sizeof r.digest);
    }

    // Opens the input, or reports why it is not read here.
    bool open_input(const work_item &item, lane_file &f) {
        struct stat st;
        int fd = access_.open_ahead(item.name, &st);
        if (fd == open_at_turn || fd == stream_at_turn) {
            bool stream = fd == stream_at_turn;
            finish(item.sequence, input_outcome::at_turn, 0, true, nullptr, false, stream);
            if (stream) fenced_from_ = std::min(fenced_from_, item.sequence);
            return false;
        }
        if (fd < 0) {
            finish(item.sequence, input_outcome::failed, errno, true);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            keep(item, fd, st);
            return false;
        }
        f = {item.sequence, early_file_for(fd, st.st_dev), st.st_size, 0, false};
        return true;
    }

    // The name led to a FIFO or a device by the time of the open, which has met it: the
    // descriptor goes to the caller's side for the input's turn, and the input becomes a fence.
    void keep(const work_item &item, int fd, const struct stat &st) {
        bool kept = hand_over_stream(window_, item.sequence, keep_stream(fd, st));
        close(fd);
        finish(item.sequence, input_outcome::at_turn, 0, !kept, nullptr, kept);
        if (kept) fenced_from_ = std::min(fenced_from_, item.sequence);
    }

    void start(const work_item &item) {
        unsigned lane = unsigned(std::countr_zero(~busy_));
        if (!open_input(item, files_[lane])) return;
        busy_ |= 1u << lane;
        feed(lane, true, true);
    }

    // A short read that reaches the size found at the open is the end; anything else (a file
    // that grew, or one whose size says nothing) reads on to a read that brings nothing.
    static bool ends_file(const lane_file &f, size_t got, size_t asked) {
        return got == 0 || (got < asked && f.file.offset == f.size);
    }

    // Hands the lane its next bytes. A file that cannot be read here after all goes back to its
    // turn; a failed read ends its stream on nothing, so that the lane comes free. A first read
    // that `may_defer` leaves the lane deferred, its file not yet begun.
    void feed(unsigned lane, bool first, bool may_defer = false) {
        lane_file &f = files_[lane];
        uint32_t bit = 1u << lane;
        reading_ = f.sequence;
        read_result r = read_step(f.file, buffer(lane), first, hook(), may_defer);
        if (r.status == read_status::deferred) {
            deferred_ |= bit;
            return;
        }
        if (first && r.status != read_status::data) {
            busy_ &= ~bit;
            close(f.file.fd);
            bool at_turn = r.status == read_status::at_turn;
            finish(f.sequence, at_turn ? input_outcome::at_turn : input_outcome::failed,
                   r.error_number, true);
            return;
        }
        if (first) md5_lanes_begin(&lanes_, lane);
        if (r.status == read_status::at_turn) f.given_back = true;
        if (r.status == read_status::failed) f.error_number = r.error_number;
        bool last = r.status != read_status::data || ends_file(f, r.bytes, chunk_);
        md5_lanes_feed(&lanes_, lane, buffer(lane).data(), r.bytes, last);
    }

    void take_reported(const md5_lanes_report &reported) {
        for (uint32_t done = reported.done; done != 0; done &= done - 1)
            complete(unsigned(std::countr_zero(done)));
        hungry_ |= reported.wanting;
    }

    // Advances the lanes until some want the worker, then refills them.
    void step() {
        take_reported(md5_lanes_run(&lanes_));
        while (hungry_ != 0) {
            unsigned lane = unsigned(std::countr_zero(hungry_));
            hungry_ &= hungry_ - 1;
            feed(lane, false);
        }
    }

    void complete(unsigned lane) {
        unsigned char digest[md5_digest_size];
        md5_lanes_digest(&lanes_, lane, digest);
        uint32_t bit = 1u << lane;
        busy_ &= ~bit;
        close_and_finish(files_[lane], digest);
    }

    void close_and_finish(const lane_file &f, const unsigned char *digest) {
        int read_error = f.error_number;
        int closed = close(f.file.fd);
        if (f.given_back)
            finish(f.sequence, input_outcome::at_turn, 0, true);
        else if (closed != 0 && read_error == 0)
            finish(f.sequence, input_outcome::failed, errno, true);
        else if (read_error != 0)
            finish(f.sequence, input_outcome::failed, read_error, true);
        else
            finish(f.sequence, input_outcome::digested, 0, true, digest);
    }

    // A file that the worker digests with nothing else in its lanes: the single-stream engine,
    // reading into all the lanes' buffers at once.
    void digest_alone(const work_item &item) {
        lane_file f;
        if (!open_input(item, f)) return;
        std::span<unsigned char> all(buffers_, chunk_ * width());
        md5_accumulator acc;
        md5_acc_reset(&acc);
        reading_ = f.sequence;
        for (bool first = true;; first = false) {
            read_result r = read_step(f.file, all, first, hook());
            if (r.status == read_status::at_turn) {
                f.given_back = true;
                break;
            }
            if (r.status == read_status::failed) {
                f.error_number = r.error_number;
                break;
            }
            md5_acc_feed(all.data(), r.bytes, &acc);
            if (ends_file(f, r.bytes, all.size())) break;
        }
        unsigned char digest[md5_digest_size];
        md5_acc_finish(&acc, digest);
        close_and_finish(f, digest);
    }
};

} // namespace

void run_lane_worker(input_window_state &window, unsigned char *buffers, size_t chunk) {
    lane_worker self(window, buffers, chunk);
    self.run();
}
