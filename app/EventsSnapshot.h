// The transfer events of the log as they were at one moment, for a Save as
// on a helper thread while the capture goes on adding to the log's events
// (CaptureEvents::snapshot() takes one, on the window's thread).
//
// It holds what it reads rather than locking what the capture changes: a
// copy of the packed bytes still in memory and of their block index (a few
// MiB while the events' file takes the rest; up to the memory budget while
// its disk is too full for them), and a descriptor of its own for that
// file. The capture only appends to the file, past the bytes this copy
// reads, and a cleared log starts a file of its own; so nothing a capture,
// a clear or the window's end does can change the events a save is
// writing, and a save writes exactly the events there were when it began.
// Plain C++ over QtCore.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "EventFormats.h"
#include "LogFileSaver.h"
#include "PackedEvents.h"

namespace morvek {

class EventsSnapshot
{
public:
    // A save of more events goes to the background: about as much CSV as
    // the log text's BackgroundFromBytes (LogFile.h).
    static constexpr uint64_t BackgroundFromEvents = uint64_t(1) << 17;

    // `spillFd` is this snapshot's own descriptor of the events' file (it
    // closes it), or -1: none was made, or `spillError` (an errno) says why
    // none could be had.
    EventsSnapshot(PackedEvents packed, int spillFd, int spillError, FormatOptions options);
    ~EventsSnapshot();
    EventsSnapshot(const EventsSnapshot&) = delete;
    EventsSnapshot& operator=(const EventsSnapshot&) = delete;

    uint64_t count() const { return packed_.count(); }

    // All the events in `format`, finished as at the end of a file, in
    // pieces to `write`, and after each piece the events done so far to
    // `progress` (when given). False when either returned false, or with
    // `reason` when the events' file could not be read back.
    bool render(OutputFormat format, const std::function<bool(const std::string&)>& write,
                const std::function<bool(uint64_t)>& progress, QString& reason) const;

    // Save as of `events` in `format`: its progress counts events.
    static LogFileSaver::Job saveJob(std::shared_ptr<const EventsSnapshot> events,
                                     OutputFormat format);

private:
    PackedEvents packed_;
    int spillFd_;
    int spillError_;
    FormatOptions options_;
};

// What CaptureEvents and its snapshots share.
// The events of `packed` (the bytes it released read from `spillFd`) in
// `format`; as EventsSnapshot::render(). `spillError` is why `spillFd` is
// missing, or 0.
bool renderPackedEvents(const PackedEvents& packed, int spillFd, int spillError,
                        const FormatOptions& options, OutputFormat format,
                        const std::function<bool(const std::string&)>& write,
                        const std::function<bool(uint64_t)>& progress, QString& reason);
// Reads the released bytes of the events' file `fd` back, for
// PackedEvents::forEach(); sets `error` (an errno) when it cannot.
PackedEvents::Fetch spilledEventsReader(int fd, int& error);

} // namespace morvek
