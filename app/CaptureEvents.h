// The transfer events of the captures in the log, kept beside its text, so
// that the window can show them as annotated lines, gather bus statistics and
// save them in the other formats at any time without decoding again. Also
// writes the raw samples to a file while a recording is asked for.
//
// The captures in one log share one time line: each capture's sample indexes
// follow on from the last sample of the one before, and times count from the
// first sample of the first capture (whose time of day is startNs()).
// Plain C++ over QtCore; every call is made from the window's thread.
#pragma once

#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BusStats.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "TransferEvent.h"

namespace morvek {

class CaptureEvents
{
public:
    explicit CaptureEvents(double sampleRate);
    ~CaptureEvents();

    double sampleRate() const { return sampleRate_; }

    // One block of the running capture, decoded with the same bits as its
    // log text; `newStream` on a capture's first block (the lines' levels
    // come from its first sample, as the byte decoder takes them). Returns
    // the index in events() of the first event the block added.
    size_t block(const uint8_t* samples, size_t length, int sdaBit, int sclBit, bool newStream);
    // The capture ended: a transfer still open never ended.
    size_t finishCapture();
    // The log was cleared or replaced: no events, no statistics.
    void clear();

    const std::vector<TransferEvent>& events() const { return events_; }
    // The statistics of everything kept (or, past clear(), of nothing).
    const BusStats& stats() const { return *stats_; }
    int64_t startNs() const { return startNs_; }
    bool capturing() const { return capturing_; }

    // Options for a writer of these events.
    FormatOptions formatOptions() const;
    // The whole of the events in `format`, finished as at the end of a file.
    std::string render(OutputFormat format) const;

    // The raw samples of the captures from now on go into `path` (created
    // or emptied). False with `reason` when it cannot be opened.
    bool startRecording(const QString& path, QString& reason);
    void stopRecording();
    bool recording() const { return raw_.isOpen(); }
    // A write to the recording failed: it was stopped and this says why
    // (empty otherwise). Cleared by the next startRecording().
    QString recordingError() const { return recordingError_; }

private:
    void take(size_t from);

    double sampleRate_;
    EventDecoder decoder_;
    std::vector<TransferEvent> events_;
    std::vector<TransferEvent> fresh_;
    std::unique_ptr<BusStats> stats_;
    // Sample index of the running capture's first sample on the shared time line.
    uint64_t base_ = 0;
    int64_t startNs_ = 0;
    bool capturing_ = false;
    QFile raw_;
    QString recordingError_;
};

} // namespace morvek
