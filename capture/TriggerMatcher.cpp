// Trigger conditions watched over transfer events. Output of this stage:
// TriggerHits (TriggerMatcher.h).
#include "TriggerMatcher.h"

#include <algorithm>

namespace morvek {

TriggerMatcher::TriggerMatcher(std::vector<TriggerCondition> conditions, double sampleRate)
    : conditions_(std::move(conditions)), runOf_(conditions_.size(), -1), rate_(0),
      stretchSamples_(conditions_.size(), 0)
{
    using K = TriggerCondition::Kind;
    for (size_t i = 0; i < conditions_.size(); ++i) {
        const TriggerCondition& c = conditions_[i];
        const auto index = static_cast<uint32_t>(i);
        switch (c.kind) {
        case K::Nack:
            if (c.nackOf != TriggerCondition::NackOf::Data) {
                onAddress_.push_back(index);
            }
            if (c.nackOf != TriggerCondition::NackOf::Address) {
                onData_.push_back(index);
            }
            break;
        case K::Address:
            onAddress_.push_back(index);
            break;
        case K::Data: {
            // Shift-and over the run: byte value v keeps bit k of the state
            // where v fits the run's byte k.
            Run run;
            run.last = uint64_t(1) << (c.dataLength - 1);
            run.keeps.assign(256, 0);
            for (unsigned v = 0; v < 256; ++v) {
                for (size_t k = 0; k < c.dataLength; ++k) {
                    if ((v & c.dataMask[k]) == c.dataValue[k]) {
                        run.keeps[v] |= uint64_t(1) << k;
                    }
                }
            }
            runOf_[i] = static_cast<int>(runs_.size());
            runs_.push_back(std::move(run));
            onData_.push_back(index);
            break;
        }
        case K::Error:
            onError_.push_back(index);
            break;
        case K::Stretch:
        case K::Rate:
            onClose_.push_back(index);
            break;
        case K::Lost:
            onLost_.push_back(index);
            break;
        }
    }
    setRate(sampleRate);
}

void TriggerMatcher::setRate(double rate)
{
    if (!(rate > 0)) {
        return;
    }
    rate_ = rate;
    for (size_t i = 0; i < conditions_.size(); ++i) {
        stretchSamples_[i] = conditions_[i].stretchSeconds * rate;
    }
}

void TriggerMatcher::feed(const TransferEvent* events, size_t count, std::vector<TriggerHit>& hits)
{
    for (size_t i = 0; i < count; ++i) {
        const size_t before = hits.size();
        take(events[i], next_++, hits);
        if (hits.size() - before > 1) {
            // A held 10-bit address byte and this event, several conditions
            // each: in the order of the events, then of the conditions.
            std::stable_sort(hits.begin() + std::ptrdiff_t(before), hits.end(),
                             [](const TriggerHit& a, const TriggerHit& b) {
                                 return a.event != b.event ? a.event < b.event
                                                           : a.condition < b.condition;
                             });
        }
    }
}

void TriggerMatcher::finish(std::vector<TriggerHit>& hits)
{
    if (havePending_) {
        settlePending(/*completed=*/false, hits);
    }
}

void TriggerMatcher::take(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits)
{
    if (havePending_) {
        // The decoder hands a 10-bit write's two address bytes over together;
        // anything else after the first means the second never came.
        const bool second = e.kind == EventKind::Address;
        settlePending(second, hits);
        if (second) {
            addressByte(e, index, /*first=*/false, hits);
            return;
        }
    }
    switch (e.kind) {
    case EventKind::Start:
    case EventKind::PartialStart:
        lastTenBit_ = -1;
        endMessage();
        return;
    case EventKind::RepeatedStart:
        endMessage();
        return;
    case EventKind::Stop:
        closing(e, index, hits);
        endMessage();
        return;
    case EventKind::Address: {
        const bool tenBit = (e.flags & event::TenBit) != 0;
        if (tenBit && !e.read()) {
            pending_ = e;
            pendingIndex_ = index;
            havePending_ = true;
            return;
        }
        message_.tenBit = tenBit;
        message_.read = e.read();
        message_.address = e.address;
        message_.directionKnown = true;
        // A 10-bit read names the device of the write before it in the
        // transfer; without one only the address's high bits are known.
        message_.addressKnown = !tenBit || e.address == lastTenBit_;
        addressByte(e, index, /*first=*/true, hits);
        return;
    }
    case EventKind::Data:
        dataByte(e, index, hits);
        return;
    case EventKind::Error:
        for (const uint32_t c : onError_) {
            if ((conditions_[c].errors & TriggerCondition::errorBit(e.error)) != 0) {
                hit(e, index, c, hits);
            }
        }
        if (e.error == BusError::NoStop) {
            // The transfer's figures close here; its framing goes on.
            closing(e, index, hits);
        }
        return;
    case EventKind::Lost:
        for (const uint32_t c : onLost_) {
            hit(e, index, c, hits);
        }
        lastTenBit_ = -1;
        endMessage();
        return;
    case EventKind::PartialEnd:
        closing(e, index, hits);
        endMessage();
        return;
    case EventKind::Capture:
        setRate(e.captureRate());
        lastTenBit_ = -1;
        endMessage();
        return;
    }
}

void TriggerMatcher::settlePending(bool completed, std::vector<TriggerHit>& hits)
{
    havePending_ = false;
    message_.tenBit = true;
    message_.read = false;
    message_.directionKnown = true;
    message_.address = pending_.address;
    message_.addressKnown = completed;
    if (completed) {
        lastTenBit_ = pending_.address;
    }
    addressByte(pending_, pendingIndex_, /*first=*/true, hits);
}

void TriggerMatcher::addressByte(const TransferEvent& e, uint64_t index, bool first,
                                 std::vector<TriggerHit>& hits)
{
    for (const uint32_t c : onAddress_) {
        const TriggerCondition& condition = conditions_[c];
        const bool fires = condition.kind == TriggerCondition::Kind::Nack ? e.nack() : first;
        if (fires && addressFits(condition, message_)) {
            hit(e, index, c, hits);
        }
    }
}

void TriggerMatcher::dataByte(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits)
{
    // Bytes of the message the capture began in have neither an address
    // nor a direction.
    static const Addressing Unaddressed;
    const Addressing& a = e.unaddressed() ? Unaddressed : message_;
    for (const uint32_t c : onData_) {
        const TriggerCondition& condition = conditions_[c];
        if (!addressFits(condition, a)) {
            continue;
        }
        const int r = runOf_[c];
        if (r < 0) {
            // A NACK of a written byte: one of a read is the master's end of it.
            if (e.nack() && a.directionKnown && !a.read) {
                hit(e, index, c, hits);
            }
            continue;
        }
        Run& run = runs_[size_t(r)];
        run.state = (run.state << 1 | 1) & run.keeps[e.value];
        if ((run.state & run.last) != 0) {
            hit(e, index, c, hits);
        }
    }
}

void TriggerMatcher::closing(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits)
{
    for (const uint32_t c : onClose_) {
        const TriggerCondition& condition = conditions_[c];
        if (condition.kind == TriggerCondition::Kind::Stretch) {
            if (double(e.stretch) > stretchSamples_[c]) {
                hit(e, index, c, hits);
            }
            continue;
        }
        // No clock period: fewer than two clocks, no rate to judge.
        if (e.clockPeriod > 0) {
            const double hz = rate_ / double(e.clockPeriod);
            if ((condition.rateBelow > 0 && hz < condition.rateBelow) ||
                (condition.rateAbove > 0 && hz > condition.rateAbove)) {
                hit(e, index, c, hits);
            }
        }
    }
}

void TriggerMatcher::endMessage()
{
    message_ = Addressing{};
    for (Run& run : runs_) {
        run.state = 0;
    }
}

bool TriggerMatcher::addressFits(const TriggerCondition& c, const Addressing& a) const
{
    if (c.hasAddress && !(a.addressKnown && a.tenBit == c.tenBit && a.address == c.address)) {
        return false;
    }
    switch (c.direction) {
    case TriggerCondition::Direction::Either:
        return true;
    case TriggerCondition::Direction::Read:
        return a.directionKnown && a.read;
    case TriggerCondition::Direction::Write:
        return a.directionKnown && !a.read;
    }
    return true;
}

void TriggerMatcher::hit(const TransferEvent& e, uint64_t index, size_t condition,
                         std::vector<TriggerHit>& hits) const
{
    TriggerHit h;
    h.event = index;
    h.sample = e.sample;
    h.seconds = rate_ > 0 ? double(e.sample) / rate_ : 0;
    h.condition = static_cast<uint32_t>(condition);
    hits.push_back(h);
}

} // namespace morvek
