/*
 * Writes a frozen set of packed transfer events out as formatted text, piece by piece, stopping
 * when the caller's write or progress says so. A save job holds the snapshot and calls its render,
 * which hands everything to renderPackedEvents. There the packed events are walked once from the
 * first: bytes still in memory come straight from the pack, released ones through a reader over
 * the spill file's descriptor. One local error number, shared with that reader, carries the cause
 * of a failed read into the message.
 */
#include "EventsSnapshot.h"

#include <QCoreApplication>

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace morvek {

EventsSnapshot::EventsSnapshot(PackedEvents packed, int spillFd, int spillError,
                               FormatOptions options)
    : packed_(std::move(packed)), spillFd_(spillFd), spillError_(spillError), options_(options)
{
}

EventsSnapshot::~EventsSnapshot()
{
    if (spillFd_ >= 0) {
        ::close(spillFd_);
    }
}

bool EventsSnapshot::render(OutputFormat format,
                            const std::function<bool(const std::string&)>& write,
                            const std::function<bool(uint64_t)>& progress, QString& reason) const
{
    return renderPackedEvents(packed_, spillFd_, spillError_, options_, format, write, progress,
                              reason);
}

LogFileSaver::Job EventsSnapshot::saveJob(std::shared_ptr<const EventsSnapshot> events,
                                          OutputFormat format)
{
    LogFileSaver::Job job;
    job.total = qint64(events->count());
    // Exactly 131072 events still save in the foreground; one more goes to the background.
    job.inBackground = events->count() > BackgroundFromEvents;
    // The lambda owns the snapshot, so its descriptor stays open as long as the job's content
    // exists. The counts above are read first because this moves the pointer away.
    job.content = [events = std::move(events), format](const LogFileSaver::Write& write,
                                                       const LogFileSaver::Progress& progress,
                                                       QString& reason) {
        return events->render(
            format,
            [&write](const std::string& piece) {
                return write(piece.data(), qsizetype(piece.size()));
            },
            [&progress](uint64_t done) { return progress(qint64(done)); }, reason);
    };
    return job;
}

PackedEvents::Fetch spilledEventsReader(int fd, int& error)
{
    // `error` is held by reference and must outlive the returned reader.
    return [fd, &error](uint64_t offset, size_t length, uint8_t* into) {
        if (fd < 0) {
            // An earlier cause, such as a failed open, is kept rather than replaced by EBADF.
            error = error != 0 ? error : EBADF;
            return false;
        }
        // pread may return less than asked: of 100 bytes it may give 60, and the next turn reads
        // 40 at offset + 60.
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::pread(fd, into + done, length - done, off_t(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // The file is ours and has no name: only a failing disk.
                error = n < 0 ? errno : EIO;
                return false;
            }
            done += size_t(n);
        }
        return true;
    };
}

bool renderPackedEvents(const PackedEvents& packed, int spillFd, int spillError,
                        const FormatOptions& options, OutputFormat format,
                        const std::function<bool(const std::string&)>& write,
                        const std::function<bool(uint64_t)>& progress, QString& reason)
{
    const std::unique_ptr<EventFormatter> formatter = makeFormatter(format, options);
    std::string out;
    bool stopped = false;
    uint64_t done = 0;
    int error = spillError;
    const PackedEvents::Fetch read = spilledEventsReader(spillFd, error);
    const bool all = packed.forEach(
        0,
        [&](const TransferEvent* events, size_t n) {
            if (stopped) {
                return;
            }
            formatter->write(events, n, out);
            done += n;
            stopped = !write(out) || (progress && !progress(done));
            out.clear();
        },
        // A stopped render reads no more of the file.
        [&](uint64_t offset, size_t length, uint8_t* into) {
            return !stopped && read(offset, length, into);
        });
    // Tested before `all`, since a stop also makes the fetch fail and would otherwise be reported
    // as a read error.
    if (stopped) {
        return false;
    }
    if (!all) {
        // Never a file that ends early as if it held them all.
        reason = QCoreApplication::translate(
                     "Morvek", "The capture's events cannot be read back from their temporary "
                               "file: %1")
                     .arg(qt_error_string(error != 0 ? error : EIO));
        return false;
    }
    // Runs with no events too, so an empty log still gets whatever the format puts at its end.
    formatter->finish(out);
    return write(out);
}

} // namespace morvek
