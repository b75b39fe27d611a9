#include "Smbus.h"

#include <array>
#include <vector>

namespace morvek::smbus {

namespace {

// A byte at a time: the remainder of each byte value shifted through the
// polynomial eight times.
constexpr std::array<uint8_t, 256> makeTable()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        auto r = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            r = static_cast<uint8_t>((r & 0x80) != 0 ? (r << 1) ^ 0x07 : r << 1);
        }
        table[size_t(i)] = r;
    }
    return table;
}

constexpr std::array<uint8_t, 256> table = makeTable();

} // namespace

uint8_t crc8(const uint8_t* bytes, size_t count, uint8_t crc)
{
    for (size_t i = 0; i < count; ++i) {
        crc = table[crc ^ bytes[i]];
    }
    return crc;
}

Pec checkPec(const uint8_t* bytes, size_t count)
{
    if (count < 3) {
        return Pec::TooShort;
    }
    return crc8(bytes, count - 1) == bytes[count - 1] ? Pec::Ok : Pec::Bad;
}

Pec transferPec(const TransferEvent* events, size_t count, const TransferEvent* closing,
                bool errorInside)
{
    if (closing == nullptr || closing->kind != EventKind::Stop || errorInside || count == 0 ||
        events[0].kind != EventKind::Start) {
        return Pec::Unchecked;
    }
    // A transfer holds a few dozen bytes at most, a block read 35.
    uint8_t small[64];
    std::vector<uint8_t> large;
    uint8_t* wire = small;
    if (count > sizeof small) {
        large.resize(count);
        wire = large.data();
    }
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!events[i].isByte()) {
            continue;
        }
        if (events[i].unaddressed()) {
            return Pec::Unchecked;
        }
        wire[n++] = events[i].value;
    }
    return checkPec(wire, n);
}

bool PecWatch::take(const TransferEvent& e, Pec& pec, TransferEvent& lastByte)
{
    const TransferEvent* closing = nullptr;
    switch (e.kind) {
    case EventKind::Start:
    case EventKind::PartialStart: {
        // A start outside a stop ends the transfer before it unchecked.
        const bool ended = open_ && close(nullptr, pec, lastByte);
        open_ = true;
        events_.push_back(e);
        return ended;
    }
    case EventKind::RepeatedStart:
    case EventKind::Address:
    case EventKind::Data:
        // Bytes without a start come after a transfer closed as never
        // ended while the bus carried on: unchecked.
        open_ = true;
        events_.push_back(e);
        return false;
    case EventKind::Error:
        if (open_ && e.error != BusError::NoStop) {
            errorInside_ = true;
            return false;
        }
        closing = &e;
        break;
    case EventKind::Stop:
    case EventKind::PartialEnd:
        closing = &e;
        break;
    case EventKind::Lost:
    case EventKind::Capture:
        break;
    }
    return open_ && close(closing, pec, lastByte);
}

bool PecWatch::close(const TransferEvent* closing, Pec& pec, TransferEvent& lastByte)
{
    lastByte = TransferEvent();
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (it->isByte()) {
            lastByte = *it;
            break;
        }
    }
    pec = transferPec(events_.data(), events_.size(), closing, errorInside_);
    events_.clear();
    open_ = false;
    errorInside_ = false;
    return true;
}

void PecCounts::add(Pec pec)
{
    switch (pec) {
    case Pec::Ok:
        ++ok;
        break;
    case Pec::Bad:
        ++bad;
        break;
    case Pec::TooShort:
        ++tooShort;
        break;
    case Pec::Unchecked:
        ++unchecked;
        break;
    }
}

} // namespace morvek::smbus
