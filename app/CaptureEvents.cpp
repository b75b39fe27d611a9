#include "CaptureEvents.h"

#include <QDateTime>

namespace morvek {

CaptureEvents::CaptureEvents(double sampleRate)
    : sampleRate_(sampleRate), decoder_(sampleRate), stats_(std::make_unique<BusStats>(sampleRate))
{
}

CaptureEvents::~CaptureEvents() = default;

size_t CaptureEvents::block(const uint8_t* samples, size_t length, int sdaBit, int sclBit,
                            bool newStream)
{
    const size_t from = events_.size();
    if (newStream) {
        if (capturing_) {
            (void)finishCapture();
        }
        decoder_.reset();
        capturing_ = true;
        if (events_.empty() && base_ == 0) {
            // The block's samples were taken before it arrived.
            startNs_ = QDateTime::currentMSecsSinceEpoch() * 1000000 -
                       static_cast<int64_t>(double(length) * 1e9 / sampleRate_);
        }
    }
    if (!capturing_) {
        return from;
    }
    if (raw_.isOpen() &&
        raw_.write(reinterpret_cast<const char*>(samples), qint64(length)) != qint64(length)) {
        recordingError_ = raw_.errorString();
        raw_.close();
    }
    decoder_.decode(samples, length, sdaBit, sclBit, fresh_);
    take(from);
    return from;
}

size_t CaptureEvents::finishCapture()
{
    const size_t from = events_.size();
    if (!capturing_) {
        return from;
    }
    decoder_.finish(fresh_);
    take(from);
    base_ += decoder_.position();
    capturing_ = false;
    if (raw_.isOpen()) {
        raw_.flush();
    }
    return from;
}

void CaptureEvents::take(size_t from)
{
    for (TransferEvent& e : fresh_) {
        e.sample += base_;
    }
    events_.insert(events_.end(), fresh_.begin(), fresh_.end());
    fresh_.clear();
    stats_->add(events_.data() + from, events_.size() - from);
    stats_->setSamples(base_ + decoder_.position());
}

void CaptureEvents::clear()
{
    // A running capture goes on, from a time line of its own.
    if (capturing_) {
        base_ = -decoder_.position();
    } else {
        base_ = 0;
    }
    events_.clear();
    events_.shrink_to_fit();
    stats_ = std::make_unique<BusStats>(sampleRate_);
    startNs_ = QDateTime::currentMSecsSinceEpoch() * 1000000;
}

FormatOptions CaptureEvents::formatOptions() const
{
    FormatOptions options;
    options.sampleRate = sampleRate_;
    options.startNs = startNs_;
    return options;
}

std::string CaptureEvents::render(OutputFormat format) const
{
    std::string out;
    const std::unique_ptr<EventFormatter> formatter = makeFormatter(format, formatOptions());
    formatter->write(events_.data(), events_.size(), out);
    formatter->finish(out);
    return out;
}

bool CaptureEvents::startRecording(const QString& path, QString& reason)
{
    stopRecording();
    recordingError_.clear();
    raw_.setFileName(path);
    if (!raw_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        reason = raw_.errorString();
        return false;
    }
    return true;
}

void CaptureEvents::stopRecording()
{
    if (raw_.isOpen()) {
        raw_.close();
    }
}

} // namespace morvek
