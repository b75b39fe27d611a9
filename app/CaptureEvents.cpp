#include "CaptureEvents.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "FileRules.h"
#include "LogStore.h"

namespace morvek {

CaptureEvents::CaptureEvents(double sampleRate)
    : sampleRate_(sampleRate), stats_(std::make_unique<BusStats>(sampleRate))
{
}

CaptureEvents::~CaptureEvents()
{
    if (spillFd_ >= 0) {
        ::close(spillFd_);
    }
}

void CaptureEvents::setSampleRate(double rate)
{
    if (rate == sampleRate_ || capturing_ || !(rate > 0)) {
        return;
    }
    // The kept events stay; the next capture's sample indexes count at the
    // new rate from the end of the last one, on the same clock.
    base_ = static_cast<uint64_t>(std::ceil(double(base_) * rate / sampleRate_));
    sampleRate_ = rate;
}

void CaptureEvents::markCapture(uint64_t at, int64_t firstNs)
{
    TransferEvent e;
    e.kind = EventKind::Capture;
    e.sample = at;
    e.count = static_cast<uint64_t>(firstNs);
    e.address = static_cast<uint16_t>(sdaBit_);
    e.value = static_cast<uint8_t>(sclBit_);
    e.setCaptureRate(sampleRate_);
    fresh_.push_back(e);
}

uint64_t CaptureEvents::block(const FeedBlock& block)
{
    const uint64_t from = count();
    sdaBit_ = block.sdaBit;
    sclBit_ = block.sclBit;
    if (block.newStream) {
        if (capturing_) {
            (void)finishCapture();
        }
        capturing_ = true;
        position_ = block.begin;
        const int64_t firstNs = block.firstNs;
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
        markCapture(block.begin, firstNs);
    }
    if (!capturing_) {
        return from;
    }
    fresh_.insert(fresh_.end(), block.events().begin(), block.events().end());
    take(block.position);
    return from;
}

uint64_t CaptureEvents::finishCapture(const FeedBlock& last)
{
    const uint64_t from = count();
    if (!capturing_) {
        return from;
    }
    fresh_.insert(fresh_.end(), last.events().begin(), last.events().end());
    take(last.position);
    (void)finishCapture();
    return from;
}

uint64_t CaptureEvents::finishCapture()
{
    const uint64_t from = count();
    if (!capturing_) {
        return from;
    }
    base_ += position_;
    capturing_ = false;
    return from;
}

void CaptureEvents::take(uint64_t position)
{
    position_ = position;
    for (TransferEvent& e : fresh_) {
        e.sample += base_;
    }
    packed_.append(fresh_.data(), fresh_.size());
    stats_->add(fresh_.data(), fresh_.size());
    fresh_.clear();
    stats_->setSamples(base_ + position_);
    spillIfOverBudget();
}

void CaptureEvents::spillIfOverBudget()
{
    if (packed_.count() - spilledEvents_ <= memoryEvents_ || !spillError_.isEmpty()) {
        return;
    }
    if (spillFd_ < 0) {
        spillFd_ = LogStore::createSpillFile(spillFolder_, spillFolderUsed_);
        if (spillFd_ < 0) {
            spillError_ = QStringLiteral("%1: %2").arg(
                spillFolderUsed_, QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
    }
    const uint64_t from = packed_.released();
    const uint64_t length = packed_.size() - from;
    // Asked before each write, which comes every memoryEvents() events.
    spillHeld_ = !floor_.roomFor(spillFd_, qint64(length));
    if (spillHeld_) {
        return;
    }
    if (!files::writeAll(spillFd_, packed_.held(), size_t(length), off_t(from))) {
        // What was written is written again with the rest, if ever.
        spillError_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    packed_.release(from + length);
    spilledEvents_ = packed_.count();
}

void CaptureEvents::forEach(uint64_t from,
                            const std::function<void(const TransferEvent*, size_t)>& visit) const
{
    int error = 0;
    (void)packed_.forEach(from, visit, spilledEventsReader(spillFd_, error));
}

void CaptureEvents::forEachWhile(
    uint64_t from, const std::function<bool(const TransferEvent*, size_t)>& visit) const
{
    int error = 0;
    (void)packed_.forEachWhile(from, visit, spilledEventsReader(spillFd_, error));
}

void CaptureEvents::clear()
{
    // A running capture goes on, from a time line of its own.
    if (capturing_) {
        base_ = -position_;
    } else {
        base_ = 0;
    }
    packed_.clear();
    spilledEvents_ = 0;
    spillError_.clear();
    spillHeld_ = false;
    if (spillFd_ >= 0) {
        // Nothing in it is wanted; its blocks go back to the disk once no
        // snapshot reads them, and new events go into a file of their own.
        ::close(spillFd_);
        spillFd_ = -1;
    }
    stats_ = std::make_unique<BusStats>(sampleRate_);
    stats_->setSmbus(smbus_);
    startNs_ = QDateTime::currentMSecsSinceEpoch() * 1000000;
    if (capturing_) {
        // What is kept from here on is still a capture of its own.
        markCapture(position_, startNs_);
        take(position_);
    }
}

void CaptureEvents::setSmbus(bool on)
{
    if (on == smbus_) {
        return;
    }
    smbus_ = on;
    stats_->setSmbus(on);
    if (on) {
        forEach(0, [this](const TransferEvent* events, size_t count) {
            stats_->addPec(events, count);
        });
    }
}

FormatOptions CaptureEvents::formatOptions() const
{
    FormatOptions options;
    options.sampleRate = sampleRate_;
    options.startNs = startNs_;
    options.smbus = smbus_;
    return options;
}

bool CaptureEvents::render(OutputFormat format,
                           const std::function<bool(const std::string&)>& write) const
{
    QString reason;
    return renderPackedEvents(packed_, spillFd_, /*spillError=*/0, formatOptions(), format, write,
                              {}, reason);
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

std::shared_ptr<const EventsSnapshot> CaptureEvents::snapshot() const
{
    int fd = -1;
    int error = 0;
    if (spillFd_ >= 0) {
        fd = ::fcntl(spillFd_, F_DUPFD_CLOEXEC, 0);
        error = fd < 0 ? errno : 0;
    }
    return std::make_shared<const EventsSnapshot>(packed_, fd, error, formatOptions());
}

} // namespace morvek
