#include "CaptureEvents.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace morvek {

CaptureEvents::CaptureEvents(double sampleRate)
    : sampleRate_(sampleRate), decoder_(sampleRate), stats_(std::make_unique<BusStats>(sampleRate))
{
}

CaptureEvents::~CaptureEvents() = default;

void CaptureEvents::setSampleRate(double rate)
{
    if (rate == sampleRate_ || capturing_ || !(rate > 0)) {
        return;
    }
    // The kept events stay; the next capture's sample indexes count at the
    // new rate from the end of the last one, on the same clock.
    base_ = static_cast<uint64_t>(std::ceil(double(base_) * rate / sampleRate_));
    sampleRate_ = rate;
    decoder_ = EventDecoder(rate);
}

void CaptureEvents::markCapture(int64_t firstNs)
{
    TransferEvent e;
    e.kind = EventKind::Capture;
    e.sample = decoder_.position();
    e.count = static_cast<uint64_t>(firstNs);
    e.address = static_cast<uint16_t>(sdaBit_);
    e.value = static_cast<uint8_t>(sclBit_);
    e.setCaptureRate(sampleRate_);
    fresh_.push_back(e);
}

uint64_t CaptureEvents::block(const uint8_t* samples, size_t length, int sdaBit, int sclBit,
                              bool newStream)
{
    const uint64_t from = count();
    sdaBit_ = sdaBit;
    sclBit_ = sclBit;
    if (newStream) {
        if (capturing_) {
            (void)finishCapture();
        }
        decoder_.reset();
        capturing_ = true;
        // The block's samples were taken before it arrived.
        const int64_t firstNs = QDateTime::currentMSecsSinceEpoch() * 1000000 -
                                static_cast<int64_t>(double(length) * 1e9 / sampleRate_);
        if (count() == 0 && base_ == 0) {
            startNs_ = firstNs;
        } else if (firstNs > startNs_) {
            // A later capture starts where the clock says, so its times (and
            // a pcap's time stamps) keep the pause before it; never earlier
            // than the last capture's end.
            base_ = std::max(base_,
                             static_cast<uint64_t>(double(firstNs - startNs_) * sampleRate_ / 1e9));
        }
        // Where the capture begins, with its own rate, time and pins.
        markCapture(firstNs);
    }
    if (!capturing_) {
        return from;
    }
    if (raw_.isOpen() && !raw_.write(samples, length, sampleRate_, sdaBit, sclBit)) {
        recordingError_ = raw_.errorString();
    }
    decoder_.decode(samples, length, sdaBit, sclBit, fresh_);
    take(events_.size());
    return from;
}

uint64_t CaptureEvents::lost(const StreamGap& gap, int held)
{
    const uint64_t from = count();
    if (!capturing_) {
        return from;
    }
    decoder_.gap(gap, held, sampleRate_, fresh_);
    take(events_.size());
    return from;
}

uint64_t CaptureEvents::finishCapture()
{
    const uint64_t from = count();
    if (!capturing_) {
        return from;
    }
    decoder_.finish(fresh_);
    take(events_.size());
    base_ += decoder_.position();
    capturing_ = false;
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
    spillIfOverBudget();
}

void CaptureEvents::spillIfOverBudget()
{
    if (events_.size() <= memoryEvents_ || !spillError_.isEmpty()) {
        return;
    }
    if (!spill_.isOpen()) {
        if (!spill_.open()) {
            spillError_ = spill_.errorString();
            return;
        }
        // Unlinked at once: the file goes with the program, however it ends.
        QFile::remove(spill_.fileName());
    }
    const qint64 bytes = qint64(events_.size() * sizeof(TransferEvent));
    if (!spill_.seek(qint64(spilled_ * sizeof(TransferEvent))) ||
        spill_.write(reinterpret_cast<const char*>(events_.data()), bytes) != bytes) {
        spillError_ = spill_.errorString();
        return;
    }
    spilled_ += events_.size();
    events_.clear();
}

void CaptureEvents::forEach(uint64_t from,
                            const std::function<void(const TransferEvent*, size_t)>& visit) const
{
    constexpr uint64_t Piece = 1 << 16;
    std::vector<TransferEvent> piece;
    for (uint64_t at = from; at < spilled_;) {
        const uint64_t n = std::min(Piece, spilled_ - at);
        piece.resize(size_t(n));
        const qint64 bytes = qint64(n * sizeof(TransferEvent));
        if (!spill_.seek(qint64(at * sizeof(TransferEvent))) ||
            spill_.read(reinterpret_cast<char*>(piece.data()), bytes) != bytes) {
            // Not seen: the file is ours and unlinked. What is in memory still follows.
            break;
        }
        visit(piece.data(), piece.size());
        at += n;
    }
    const uint64_t first = from > spilled_ ? from - spilled_ : 0;
    for (uint64_t at = first; at < events_.size(); at += Piece) {
        visit(events_.data() + at, size_t(std::min(Piece, events_.size() - at)));
    }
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
    spilled_ = 0;
    spillError_.clear();
    if (spill_.isOpen()) {
        spill_.resize(0);
    }
    stats_ = std::make_unique<BusStats>(sampleRate_);
    startNs_ = QDateTime::currentMSecsSinceEpoch() * 1000000;
    if (capturing_) {
        // What is kept from here on is still a capture of its own.
        markCapture(startNs_);
        take(0);
    }
}

FormatOptions CaptureEvents::formatOptions() const
{
    FormatOptions options;
    options.sampleRate = sampleRate_;
    options.startNs = startNs_;
    return options;
}

bool CaptureEvents::render(OutputFormat format,
                           const std::function<bool(const std::string&)>& write) const
{
    const std::unique_ptr<EventFormatter> formatter = makeFormatter(format, formatOptions());
    std::string out;
    bool ok = true;
    forEach(0, [&](const TransferEvent* events, size_t n) {
        if (ok) {
            formatter->write(events, n, out);
            ok = write(out);
            out.clear();
        }
    });
    formatter->finish(out);
    return ok && write(out);
}

std::string CaptureEvents::render(OutputFormat format) const
{
    std::string all;
    (void)render(format, [&all](const std::string& piece) {
        all += piece;
        return true;
    });
    return all;
}

bool CaptureEvents::startRecording(const QString& path, QString& reason)
{
    stopRecording();
    recordingError_.clear();
    return raw_.start(path, reason);
}

void CaptureEvents::stopRecording()
{
    raw_.stop();
}

} // namespace morvek
