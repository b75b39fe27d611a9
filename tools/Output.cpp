/*
 * Feeds text to a descriptor through a bounded queue and a background thread, so that the producer
 * does not wait for the reader. offer() adds to queue_ under mutex_ and signals changed_; run()
 * takes one string at a time, writes it with the lock released and lowers queued_ only afterwards.
 * cancel() ends an idle wait through its flag and a poll through the wake_ pipe. LineGate touches
 * neither queue nor descriptor: given the free room as a number, it returns the text that may be
 * queued.
 */
#include "Output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvek::cli {

int reopenClosedStandardDescriptors()
{
    int closed = 0;
    // In order: open() returns the lowest free descriptor, which is then the
    // one being filled.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // Set even if the open below fails. Input and output both closed give 1 | 2 = 3.
        closed |= 1 << fd;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return closed;
}

StreamWriter::StreamWriter(int fd, size_t capacity, std::function<void(int)> onError)
    : fd_(fd), capacity_(capacity), onError_(std::move(onError))
{
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the wake-up pipe a write could not be abandoned; refuse all.
        error_ = errno;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

StreamWriter::~StreamWriter()
{
    // Joins the thread first, so run() no longer polls the pipe when its ends are closed.
    cancel();
    for (const int fd : wake_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool StreamWriter::offer(std::string data)
{
    if (data.empty()) {
        return true;
    }
    {
        const std::lock_guard lock(mutex_);
        // queued_ never exceeds capacity_, so the subtraction cannot wrap. With a capacity of 100
        // and 70 queued, 30 bytes fit and 31 are refused whole.
        if (cancelled_ || error_ != 0 || data.size() > capacity_ - queued_) {
            return false;
        }
        queued_ += data.size();
        queue_.push_back(std::move(data));
    }
    changed_.notify_all();
    return true;
}

size_t StreamWriter::room() const
{
    const std::lock_guard lock(mutex_);
    return cancelled_ || error_ != 0 ? 0 : capacity_ - queued_;
}

size_t StreamWriter::pending() const
{
    const std::lock_guard lock(mutex_);
    return queued_;
}

bool StreamWriter::waitWritten(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [this] { return queued_ == 0 || error_ != 0 || cancelled_; });
}

// Joins the writer thread, so it must not be called from onError_, which runs there. A second call
// returns 0.
size_t StreamWriter::cancel()
{
    size_t dropped = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!cancelled_) {
            cancelled_ = true;
            dropped = queued_;
            queue_.clear();
            queued_ = 0;
        }
    }
    changed_.notify_all();
    if (wake_[1] >= 0) {
        const char byte = 1;
        // The byte is never read back, so the pipe stays readable and each later poll ends too.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    return dropped;
}

int StreamWriter::error() const
{
    const std::lock_guard lock(mutex_);
    return error_;
}

void StreamWriter::run()
{
    struct stat status = {};
    // A pipe with room for a poll's POLLOUT takes PIPE_BUF bytes at once;
    // a regular file takes anything without waiting for a reader.
    const bool regular = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
    const size_t pieceSize = regular ? SIZE_MAX : PIPE_BUF;

    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return cancelled_ || !queue_.empty(); });
        if (cancelled_) {
            return;
        }
        // queued_ still counts this string, so room() and waitWritten() treat it as unwritten.
        const std::string data = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        int failure = 0;
        bool abandoned = false;
        size_t at = 0;
        while (at < data.size()) {
            pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure = errno;
                break;
            }
            // Checked before the descriptor, so a cancel wins even when the reader is ready as
            // well.
            if (fds[1].revents != 0) {
                abandoned = true;
                break;
            }
            // An error or hang-up also sets revents; the write below then yields the errno to
            // report.
            if (fds[0].revents == 0) {
                continue;
            }
            const ssize_t n = ::write(fd_, data.data() + at, std::min(pieceSize, data.size() - at));
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                failure = errno;
                break;
            }
            at += static_cast<size_t>(n);
        }

        lock.lock();
        // cancel() has already set queued_ to 0; subtracting this string's size below would wrap
        // it.
        if (abandoned || cancelled_) {
            return;
        }
        if (failure != 0) {
            // Reported before the error is published, so that whoever a
            // waiter wakes to finds the report made.
            lock.unlock();
            if (onError_) {
                onError_(failure);
            }
            lock.lock();
            error_ = failure;
            // Includes whatever offer() accepted while the callback ran without the lock.
            queue_.clear();
            queued_ = 0;
            lock.unlock();
            changed_.notify_all();
            return;
        }
        queued_ -= data.size();
        changed_.notify_all();
    }
}

// For example, "ab" is queued and leaves a line open, then "cd;\n" finds too little room and is
// dropped. Once resumeRoom_ bytes are free, "ef;\n" comes out as "\nef;\n": the added newline ends
// "ab".
std::string LineGate::admit(std::string_view text, size_t room)
{
    if (text.empty()) {
        return {};
    }
    const auto drop = [this, text] {
        droppedBytes_ += text.size();
        ++droppedBlocks_;
        atLineStart_ = text.back() == '\n';
        return std::string();
    };
    if (!dropping_) {
        if (text.size() <= room) {
            lineOpen_ = text.back() != '\n';
            return std::string(text);
        }
        dropping_ = true;
        return drop();
    }
    if (room < resumeRoom_) {
        return drop();
    }
    // Resume at the first line start in this block's text.
    size_t skip = 0;
    if (!atLineStart_) {
        const size_t lineEnd = text.find('\n');
        if (lineEnd == std::string_view::npos) {
            return drop();
        }
        skip = lineEnd + 1;
    }
    std::string out = lineOpen_ ? "\n" : "";
    out.append(text.substr(skip));
    // The added newline counts too, so text that would just fit alone can still be dropped.
    if (out.size() > room) {
        return drop();
    }
    // A block that loses only its head counts as one dropped block, with just the skipped bytes.
    if (skip > 0) {
        droppedBytes_ += skip;
        ++droppedBlocks_;
    }
    dropping_ = false;
    lineOpen_ = !out.empty() && out.back() != '\n';
    return out;
}

} // namespace morvek::cli
