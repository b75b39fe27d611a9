// Record raw samples: the captured samples go into a file as they arrive,
// one byte per sample as the probe streams them (what morvek-cli decode
// reads), with their rate, pins and first sample's time of day in the side
// file beside it (RawInfo.h). The file is found and opened under the write
// rules (FileRules.h), as Save as finds its file, and is held while it is
// written, so that no other save or recording of the window takes it. A
// consumer of the capture feed, its blocks handed to the window's thread
// with their samples while it records (WindowFeed).
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "CaptureFeed.h"

#include "FileRules.h"
#include "RawInfo.h"

namespace morvek {

class RawRecorder : public FeedConsumer
{
public:
    RawRecorder() = default;
    ~RawRecorder() override { stop(); }
    RawRecorder(const RawRecorder&) = delete;
    RawRecorder& operator=(const RawRecorder&) = delete;

    // Starts recording into `path` (created, or emptied). False with the
    // reason for a person.
    bool start(const QString& path, QString& reason);
    void stop();
    bool isOpen() const { return file_.valid(); }

    // Samples taken at `rate` on the pins `sdaBit` and `sclBit`, the first
    // of them at `firstNs` (nanoseconds since the epoch, as the capture feed
    // gives it). The first block of a recording writes the side file. A file
    // holds samples of one rate and one pair of pins only: a block of
    // another rate or pins stops the recording, as a failed write does;
    // false then, with errorString().
    bool write(const uint8_t* samples, size_t length, double rate, int sdaBit, int sclBit,
               int64_t firstNs);
    QString errorString() const { return error_; }

    // A block of the capture feed: its samples, where it carries them, as
    // write() takes them. A failure stops the recording and tells `failed`
    // why.
    void block(const FeedBlock& block) override;
    std::function<void(const QString& reason)> failed;

private:
    bool fail(const QString& reason);

    files::Descriptor file_;
    files::Hold hold_;
    std::string path_;
    RawInfo info_;
    bool described_ = false;
    QString error_;
};

} // namespace morvek
