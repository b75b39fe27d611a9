// Output of the command-line programs that must never wait for their
// reader: a writer thread per destination behind a bounded queue, the rule
// for what of the log text is dropped when the queue is full, and the guard
// that keeps closed standard descriptors from being taken by other files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morvek::cli {

// Which of standard input, output and error were closed when the program
// started (`>&-`): bit 0, 1 and 2. Each closed one is opened on /dev/null, so
// that no file the program opens later becomes descriptor 0, 1 or 2 and
// receives text meant for another. Call it first thing in main().
int reopenClosedStandardDescriptors();

// Writes to one file descriptor from a thread of its own. offer() never
// waits: what the reader does not take yet waits in a queue of at most
// `capacity` bytes, and what would not fit is refused. The descriptor stays
// blocking (it may be shared with a shell); the thread polls it before each
// write and writes pieces small enough that a pipe takes them without
// waiting, so that cancel() ends it at once whatever the reader does.
class StreamWriter
{
public:
    // `onError` is called once, from the writer thread, with the errno of the
    // first failed write; everything still queued is dropped then.
    StreamWriter(int fd, size_t capacity, std::function<void(int error)> onError = {});
    // Cancels and joins.
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues `data` when it fits in the room left; false (and nothing queued)
    // otherwise, or after a failed write.
    bool offer(std::string data);
    // The bytes the queue can take now.
    size_t room() const;
    // Bytes offered and not yet written.
    size_t pending() const;
    // Waits up to `timeout` until everything offered has been written (or a
    // write failed); true when nothing is left to wait for.
    bool waitWritten(std::chrono::milliseconds timeout);
    // Drops whatever is queued and ends the thread without waiting for the
    // reader. Returns the bytes dropped.
    size_t cancel();
    // The errno of the failed write, 0 while all is well.
    int error() const;

private:
    void run();

    const int fd_;
    const size_t capacity_;
    std::function<void(int)> onError_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    size_t queued_ = 0; // bytes in queue_, the piece being written included
    bool writing_ = false;
    bool cancelled_ = false;
    int error_ = 0;
    int wake_[2] = {-1, -1}; // cancel() writes here to end a poll
    std::thread thread_;
};

// What of a capture's log text goes to a reader that falls behind. While the
// queue has room, everything. When a block's text does not fit, it is
// dropped, and so is all text after it until the queue has `resumeRoom`
// bytes free again; the text then resumes at the next line start. A line cut
// by the drop is ended there without its ";", so that no line ever joins the
// bytes of two transfers; a line without ";" is the shape the log already
// gives a transfer it did not see end.
class LineGate
{
public:
    explicit LineGate(size_t resumeRoom) : resumeRoom_(resumeRoom) {}

    // The part of `text` (one block's) to queue, given the queue's room.
    std::string admit(std::string_view text, size_t room);

    bool dropping() const { return dropping_; }
    // Text dropped so far, in bytes and in blocks that lost any of theirs.
    uint64_t droppedBytes() const { return droppedBytes_; }
    uint64_t droppedBlocks() const { return droppedBlocks_; }

private:
    const size_t resumeRoom_;
    bool dropping_ = false;
    bool lineOpen_ = false;   // the queued text ends inside a line
    bool atLineStart_ = true; // the text so far, dropped or not, ends a line
    uint64_t droppedBytes_ = 0;
    uint64_t droppedBlocks_ = 0;
};

} // namespace morvek::cli
