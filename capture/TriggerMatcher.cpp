// Trigger conditions watched over transfer events. Output of this stage:
// TriggerHits (TriggerMatcher.h).
#include "TriggerMatcher.h"

#include <algorithm>
#include <limits>

namespace morvek {

namespace {

// How far the quick test of a closing event is widened, so that rounding in
// it never hides an event the exact test would fire on.
constexpr double Slack = 1e-6;

} // namespace

TriggerMatcher::TriggerMatcher(std::vector<TriggerCondition> conditions, double sampleRate)
    : conditions_(std::move(conditions)), rate_(0), stretchSamples_(conditions_.size(), 0)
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
                onDataNack_.push_back(index);
            }
            break;
        case K::Address:
            onAddress_.push_back(index);
            break;
        case K::Data: {
            // Shift-and over the run: byte value v keeps bit k of the state
            // where v fits the run's byte k.
            Run run;
            run.condition = index;
            run.last = uint64_t(1) << (c.dataLength - 1);
            run.fromFirst = c.dataFromFirst;
            for (unsigned v = 0; v < 256; ++v) {
                for (size_t k = 0; k < c.dataLength; ++k) {
                    if ((v & c.dataMask[k]) == c.dataValue[k]) {
                        run.keeps[v] |= uint64_t(1) << k;
                    }
                }
            }
            runs_.push_back(run);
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
    for (unsigned key = 0; key < sevenBit_.size(); ++key) {
        Addressing a;
        a.addressKnown = true;
        a.directionKnown = true;
        a.read = (key & 1) != 0;
        a.address = static_cast<uint16_t>(key >> 1);
        sevenBit_[key] = fitsOf(a, lists_);
    }
    scratch_.reserve(runs_.size() + onDataNack_.size() + 2 * onAddress_.size());
    states_.assign(runs_.size(), RunState{});
    endMessage();
    setRate(sampleRate);
}

TriggerMatcher::Fits TriggerMatcher::fitsOf(const Addressing& a, std::vector<uint32_t>& lists) const
{
    Fits f;
    f.runs = static_cast<uint32_t>(lists.size());
    for (size_t r = 0; r < runs_.size(); ++r) {
        // Where the capture began inside a message, its data's beginning
        // went by unseen.
        if (runs_[r].fromFirst && !a.directionKnown) {
            continue;
        }
        if (addressFits(conditions_[runs_[r].condition], a)) {
            lists.push_back(static_cast<uint32_t>(r));
        }
    }
    f.nacks = static_cast<uint32_t>(lists.size());
    // Only the NACK of a written byte refuses: a master ends every read
    // with one.
    if (a.directionKnown && !a.read) {
        for (const uint32_t c : onDataNack_) {
            if (addressFits(conditions_[c], a)) {
                lists.push_back(c);
            }
        }
    }
    f.acked = static_cast<uint32_t>(lists.size());
    for (const uint32_t c : onAddress_) {
        if (conditions_[c].kind == TriggerCondition::Kind::Address &&
            addressFits(conditions_[c], a)) {
            lists.push_back(c);
        }
    }
    f.refused = static_cast<uint32_t>(lists.size());
    for (const uint32_t c : onAddress_) {
        if (addressFits(conditions_[c], a)) {
            lists.push_back(c);
        }
    }
    f.end = static_cast<uint32_t>(lists.size());
    return f;
}

void TriggerMatcher::setRate(double rate)
{
    if (!(rate > 0)) {
        return;
    }
    rate_ = rate;
    stretchFloor_ = std::numeric_limits<double>::infinity();
    periodCeiling_ = std::numeric_limits<double>::infinity();
    periodFloor_ = 0;
    for (const uint32_t c : onClose_) {
        const TriggerCondition& condition = conditions_[c];
        if (condition.kind == TriggerCondition::Kind::Stretch) {
            stretchSamples_[c] = condition.stretchSeconds * rate;
            stretchFloor_ = std::min(stretchFloor_, stretchSamples_[c] * (1 - Slack));
            continue;
        }
        // Below a rate is above a period, and the other way round.
        if (condition.rateBelow > 0) {
            periodCeiling_ = std::min(periodCeiling_, rate / condition.rateBelow * (1 - Slack));
        }
        if (condition.rateAbove > 0) {
            periodFloor_ = std::max(periodFloor_, rate / condition.rateAbove * (1 + Slack));
        }
    }
}

inline void TriggerMatcher::dataByte(const TransferEvent& e, uint64_t index,
                                     std::vector<TriggerHit>& hits)
{
    if (e.nack()) {
        for (const uint32_t* c = runsEnd_; c != nacksEnd_; ++c) {
            hit(e, index, *c, hits);
        }
    }
    for (const uint32_t* r = runsBegin_; r != runsEnd_; ++r) {
        const Run& run = runs_[*r];
        RunState& s = states_[*r];
        s.state = (s.state << 1 | s.begin) & run.keeps[e.value];
        s.begin = run.fromFirst ? 0 : 1;
        if ((s.state & run.last) != 0) {
            hit(e, index, run.condition, hits);
        }
    }
}

void TriggerMatcher::feed(const TransferEvent* events, size_t count, std::vector<TriggerHit>& hits)
{
    const TransferEvent* e = events;
    const TransferEvent* const end = events + count;
    uint64_t index = next_;
    while (e != end) {
        const size_t before = hits.size();
        if (havePending_ && secondAddressByte(*e, index, hits)) {
            ++e;
            ++index;
        } else {
            // The commonest events here, the rest in rareEvent().
            switch (e->kind) {
            case EventKind::Data:
                // The data bytes of a message in a loop of their own.
                do {
                    dataByte(*e++, index++, hits);
                } while (e != end && e->kind == EventKind::Data);
                break;
            case EventKind::Start:
                lastTenBit_ = -1;
                endMessage();
                ++e;
                ++index;
                break;
            case EventKind::RepeatedStart:
                endMessage();
                ++e;
                ++index;
                break;
            case EventKind::Stop:
                if (mayClose(*e)) {
                    closing(*e, index, hits);
                }
                endMessage();
                ++e;
                ++index;
                break;
            case EventKind::Address:
                if ((e->flags & event::TenBit) == 0) {
                    activate(sevenBit_[size_t(e->address) << 1 | (e->read() ? 1 : 0)],
                             lists_.data(), *e, index, hits);
                } else {
                    tenBitAddress(*e, index, hits);
                }
                ++e;
                ++index;
                break;
            default:
                rareEvent(*e++, index++, hits);
                break;
            }
        }
        if (hits.size() - before > 1) {
            inOrder(hits, before);
        }
    }
    next_ = index;
}

// Hits from `from` on: a held 10-bit address byte and the event after it,
// several conditions at one event. In the order of the events, then of the
// conditions; few and nearly in order, so an insertion sort, without the
// buffer a library sort would allocate.
void TriggerMatcher::inOrder(std::vector<TriggerHit>& hits, size_t from)
{
    for (size_t i = from + 1; i < hits.size(); ++i) {
        const TriggerHit h = hits[i];
        size_t j = i;
        for (; j > from && (hits[j - 1].event > h.event ||
                            (hits[j - 1].event == h.event && hits[j - 1].condition > h.condition));
             --j) {
            hits[j] = hits[j - 1];
        }
        hits[j] = h;
    }
}

void TriggerMatcher::finish(std::vector<TriggerHit>& hits)
{
    if (havePending_) {
        settlePending(/*completed=*/false, hits);
    }
}

bool TriggerMatcher::secondAddressByte(const TransferEvent& e, uint64_t index,
                                       std::vector<TriggerHit>& hits)
{
    // The decoder hands a 10-bit write's two address bytes over together;
    // anything else after the first means the second never came.
    const bool second = e.kind == EventKind::Address;
    const Addressing a = settlePending(second, hits);
    if (second && e.nack()) {
        // The address fired at the first byte; this one can only refuse.
        for (const uint32_t c : onAddress_) {
            if (conditions_[c].kind == TriggerCondition::Kind::Nack &&
                addressFits(conditions_[c], a)) {
                hit(e, index, c, hits);
            }
        }
    }
    return second;
}

void TriggerMatcher::tenBitAddress(const TransferEvent& e, uint64_t index,
                                   std::vector<TriggerHit>& hits)
{
    if (!e.read()) {
        // A write's first byte: held until the next event.
        pending_ = e;
        pendingIndex_ = index;
        havePending_ = true;
        return;
    }
    // A read names the device of the write before it in the transfer;
    // without one only the address's high bits are known.
    const bool known = e.address == lastTenBit_;
    activate(e, index,
             Addressing{known, /*directionKnown=*/true, /*tenBit=*/true, /*read=*/true, e.address},
             hits);
}

void TriggerMatcher::rareEvent(const TransferEvent& e, uint64_t index,
                               std::vector<TriggerHit>& hits)
{
    switch (e.kind) {
    case EventKind::PartialStart:
        // Its bytes have neither an address nor a direction.
        lastTenBit_ = -1;
        activate(e, index, Addressing{}, hits);
        return;
    case EventKind::Error:
        for (const uint32_t c : onError_) {
            if ((conditions_[c].errors & TriggerCondition::errorBit(e.error)) != 0) {
                hit(e, index, c, hits);
            }
        }
        if (e.error == BusError::NoStop && mayClose(e)) {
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
        if (mayClose(e)) {
            closing(e, index, hits);
        }
        endMessage();
        return;
    case EventKind::Capture:
        setRate(e.captureRate());
        lastTenBit_ = -1;
        endMessage();
        return;
    case EventKind::Start:
    case EventKind::RepeatedStart:
    case EventKind::Stop:
    case EventKind::Address:
    case EventKind::Data:
        return; // feed() takes them
    }
}

TriggerMatcher::Addressing TriggerMatcher::settlePending(bool completed,
                                                         std::vector<TriggerHit>& hits)
{
    havePending_ = false;
    if (completed) {
        lastTenBit_ = pending_.address;
    }
    const Addressing a{completed, /*directionKnown=*/true, /*tenBit=*/true, /*read=*/false,
                       pending_.address};
    activate(pending_, pendingIndex_, a, hits);
    return a;
}

void TriggerMatcher::activate(const TransferEvent& e, uint64_t index, const Addressing& a,
                              std::vector<TriggerHit>& hits)
{
    scratch_.clear();
    const Fits f = fitsOf(a, scratch_);
    activate(f, scratch_.data(), e, index, hits);
}

// The message begins with this byte (or, for a message the capture began
// in, with its PartialStart): what its bytes can fire from here on, and
// what the byte itself fires.
void TriggerMatcher::activate(const Fits& f, const uint32_t* lists, const TransferEvent& e,
                              uint64_t index, std::vector<TriggerHit>& hits)
{
    runsBegin_ = lists + f.runs;
    runsEnd_ = lists + f.nacks;
    nacksEnd_ = lists + f.acked;
    for (const uint32_t* r = runsBegin_; r != runsEnd_; ++r) {
        states_[*r] = RunState{};
    }
    if (e.kind != EventKind::Address) {
        return;
    }
    const uint32_t* from = lists + (e.nack() ? f.refused : f.acked);
    const uint32_t* to = lists + (e.nack() ? f.end : f.refused);
    for (; from != to; ++from) {
        hit(e, index, *from, hits);
    }
}

void TriggerMatcher::closing(const TransferEvent& e, uint64_t index, std::vector<TriggerHit>& hits)
{
    const double period = e.clockPeriod;
    for (const uint32_t c : onClose_) {
        const TriggerCondition& condition = conditions_[c];
        if (condition.kind == TriggerCondition::Kind::Stretch) {
            if (double(e.stretch) > stretchSamples_[c]) {
                hit(e, index, c, hits);
            }
            continue;
        }
        // No clock period: fewer than two clocks, no rate to judge.
        if (period > 0) {
            const double hz = rate_ / period;
            if ((condition.rateBelow > 0 && hz < condition.rateBelow) ||
                (condition.rateAbove > 0 && hz > condition.rateAbove)) {
                hit(e, index, c, hits);
            }
        }
    }
}

void TriggerMatcher::endMessage()
{
    runsBegin_ = runsEnd_ = nacksEnd_ = nullptr;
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

void TriggerMatcher::hit(const TransferEvent& e, uint64_t index, uint32_t condition,
                         std::vector<TriggerHit>& hits) const
{
    TriggerHit h;
    h.event = index;
    h.sample = e.sample;
    h.seconds = rate_ > 0 ? double(e.sample) / rate_ : 0;
    h.condition = condition;
    hits.push_back(h);
}

} // namespace morvek
