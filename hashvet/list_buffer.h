// The bytes of a list read from its descriptor, in both modes (a list of names, or a checksum
// list): what was read and not yet handed out, in one buffer that grows to hold the longest
// entry, refilled by one read at a time.
#pragma once

#include <cstddef>

class list_buffer {
  public:
    // Reads `fd`, which stays open; nothing is allocated before the first fill().
    explicit list_buffer(int fd) : fd_(fd) {}
    ~list_buffer();
    list_buffer(const list_buffer &) = delete;
    list_buffer &operator=(const list_buffer &) = delete;

    enum class filled {
        data,      // more bytes are held
        end,       // the read met the end of what the descriptor has
        failed,    // the read failed; errno tells why
        no_memory, // the buffer was full and could not grow: nothing was read
    };
    // Reads once what the descriptor has (waiting for it, unless the descriptor does not block)
    // after the bytes held, which it first moves to the buffer's start; the buffer doubles
    // when fewer than two bytes are free. An interrupted read is retried.
    filled fill();

    // The bytes held; one more byte after them is always there to be written (a terminator),
    // once anything was read.
    char *held() const { return bytes_ + start_; }
    size_t held_size() const { return end_ - start_; }
    // The first `delimiter` among the bytes held, or nullptr. The bytes searched before
    // are not searched again, so that a long entry read in many pieces costs one pass.
    char *find(char delimiter);
    // Hands out the first `size` bytes held; they stay valid until the next fill().
    void consume(size_t size);

    // Whether a read would come back at once: bytes, or the end, are there.
    bool readable_now() const;
    // Waits until a read would come back at once.
    void wait_readable() const;

  private:
    int fd_;
    char *bytes_ = nullptr;
    // What is held lies in [start_, end_); its first `searched_` bytes hold no delimiter.
    size_t size_ = 0, start_ = 0, end_ = 0, searched_ = 0;
};
