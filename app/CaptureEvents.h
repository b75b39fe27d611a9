// The transfer events of the captures in the log, kept beside its text, so
// that the window can show them as annotated lines, gather bus statistics and
// save them in the other formats at any time without decoding again. They
// come decoded, block by block, from the capture feed (CaptureFeed.h).
//
// The captures in one log share one time line: times count from the first
// sample of the first capture (whose time of day is startNs()), and a later
// capture's sample indexes begin at its own start on that clock (or right
// after the capture before, where the clocks disagree). Each capture begins
// with a Capture event that gives its rate, its time of day and its pins; its
// sample indexes count at its rate (seconds since the first capture are
// index / that rate), so captures at several rates keep their events side by
// side, as the log text keeps their text.
// They are kept packed, a few bytes each (PackedEvents.h), and expanded when
// read. A capture of days makes more events than memory should hold: past
// memoryEvents() the oldest packed bytes go to a temporary file of no name
// (in the log store's folder, see LogStore::createSpillFile(), so never one
// held in memory) and are read back in pieces when all is rendered. Where
// that file's disk runs low (SpillSpace.h) they stay in memory instead, up to
// memoryBudget(), which the window watches.
// Plain C++ over QtCore; every call is made from the window's thread.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BusStats.h"
#include "CaptureFeed.h"
#include "EventFormats.h"
#include "EventsSnapshot.h"
#include "PackedEvents.h"
#include "SpillSpace.h"
#include "TransferEvent.h"

namespace morvek {

class CaptureEvents
{
public:
    explicit CaptureEvents(double sampleRate);
    ~CaptureEvents();
    CaptureEvents(const CaptureEvents&) = delete;
    CaptureEvents& operator=(const CaptureEvents&) = delete;

    double sampleRate() const { return sampleRate_; }
    // The next capture runs at `rate`; the events kept stay as they are.
    // Only between captures.
    void setSampleRate(double rate);

    // One block of the capture feed: its events (gaps and all). A capture's
    // events begin at its newStream block, which marks it; blocks before
    // one are not kept. Returns the index of the first event the block
    // added.
    uint64_t block(const FeedBlock& block);
    // The capture ended with the feed's last events (a transfer still open
    // never ended); the second form for an end without them.
    uint64_t finishCapture(const FeedBlock& last);
    uint64_t finishCapture();
    // The log was cleared or replaced: no events, no statistics (a capture
    // still running goes on from a Capture event at that point).
    void clear();

    // Events kept, in memory and in the file.
    uint64_t count() const { return packed_.count(); }
    // Calls `visit` with the events from index `from` on, in pieces.
    void forEach(uint64_t from,
                 const std::function<void(const TransferEvent*, size_t)>& visit) const;
    // The same, until `visit` returns false.
    void forEachWhile(uint64_t from,
                      const std::function<bool(const TransferEvent*, size_t)>& visit) const;
    // How many events stay in memory before their packed bytes go to the
    // file (looked at after each block); tests make it small.
    static constexpr size_t DefaultMemoryEvents = size_t(1) << 21; // a few MiB packed
    void setMemoryEvents(size_t events) { memoryEvents_ = events > 0 ? events : 1; }
    size_t memoryEvents() const { return memoryEvents_; }
    // The file's folder; empty (the default) for the log store's choice.
    void setSpillFolder(const QString& folder) { spillFolder_ = folder; }
    // The free space kept on the file's disk.
    void setSpillFloor(SpillFloor floor) { floor_ = std::move(floor); }
    // Packed bytes held in memory past which pastMemoryBudget() says the
    // capture must stop; reached only while they cannot go to the file. At
    // a few bytes an event, 256 MiB are tens of millions of events, hours
    // of a busy bus.
    static constexpr size_t DefaultMemoryBudget = size_t(256) << 20;
    void setMemoryBudget(size_t bytes) { memoryBudget_ = bytes; }
    size_t memoryBudget() const { return memoryBudget_; }
    // The events over memoryEvents() stay in memory because the file's disk
    // is below its floor; asked again before each write to the file, false
    // once they go there again.
    bool spillHeld() const { return spillHeld_; }
    // Counts the packed bytes not yet in the file: what the vector kept
    // beyond them was reached while they were held, within the budget.
    bool pastMemoryBudget() const
    {
        return packed_.size() - packed_.released() > uint64_t(memoryBudget_);
    }
    // The file's folder, once it was made (or tried).
    QString spillFolder() const { return spillFolderUsed_; }
    // Bytes the kept events take in memory, and in the file.
    size_t memoryBytes() const { return packed_.memoryBytes(); }
    // The part of memoryBytes() that indexes the events (PackedEvents.h).
    size_t indexBytes() const { return packed_.indexBytes(); }
    uint64_t spilledBytes() const { return packed_.released(); }
    // False once a write to the event file failed: events from then on are
    // kept in memory only (and the reason is this).
    QString spillError() const { return spillError_; }
    // The statistics of everything kept (or, past clear(), of nothing).
    const BusStats& stats() const { return *stats_; }
    int64_t startNs() const { return startNs_; }
    bool capturing() const { return capturing_; }

    // SMBus packet error checks in the statistics (over every event kept)
    // and in the writers' options from now on.
    void setSmbus(bool on);
    bool smbus() const { return smbus_; }

    // Options for a writer of these events.
    FormatOptions formatOptions() const;
    // The whole of the events in `format`, finished as at the end of a
    // file, handed to `write` in pieces; false when `write` returned false
    // or the events' file could not be read back.
    bool render(OutputFormat format, const std::function<bool(const std::string&)>& write) const;
    // The same as one string (tests, small captures).
    std::string render(OutputFormat format) const;
    // The events kept now, for a reader on another thread (a save) while
    // these go on; see EventsSnapshot.h.
    std::shared_ptr<const EventsSnapshot> snapshot() const;

private:
    // The fresh events onto the kept ones, at the stream's `position`.
    void take(uint64_t position);
    // A Capture event at the stream's sample `at`, for the running capture.
    void markCapture(uint64_t at, int64_t firstNs);
    void spillIfOverBudget();

    double sampleRate_;
    bool smbus_ = false;
    // The running capture's position after the last block taken.
    uint64_t position_ = 0;
    // The events kept; the packed bytes before packed_.released() are in
    // the file.
    PackedEvents packed_;
    // Events at the last spill.
    uint64_t spilledEvents_ = 0;
    size_t memoryEvents_ = DefaultMemoryEvents;
    int spillFd_ = -1;
    QString spillFolder_;
    QString spillFolderUsed_;
    QString spillError_;
    SpillFloor floor_;
    size_t memoryBudget_ = DefaultMemoryBudget;
    bool spillHeld_ = false;
    std::vector<TransferEvent> fresh_;
    std::unique_ptr<BusStats> stats_;
    // Sample index of the running capture's first sample on the shared time line.
    uint64_t base_ = 0;
    int64_t startNs_ = 0;
    bool capturing_ = false;
    int sdaBit_ = 0;
    int sclBit_ = 1;
};

} // namespace morvek
