#include "PackedEvents.h"

#include <algorithm>
#include <cstring>

namespace morvek {

namespace {

constexpr uint8_t KindMask = 0x0F;
constexpr uint8_t SmallCorrections = 0x10;
constexpr uint8_t HasValue = 0x20;
constexpr uint8_t HasClock = 0x40;
constexpr uint8_t HasMore = 0x80;
// The byte after the head's HasMore.
constexpr uint8_t HasAddress = 0x01;
constexpr uint8_t HasFlags = 0x02;
constexpr uint8_t HasError = 0x04;

static_assert(static_cast<int>(EventKind::Capture) <= KindMask, "a kind must fit the head");

uint64_t zigzag(uint64_t difference)
{
    const auto d = static_cast<int64_t>(difference);
    return (difference << 1) ^ static_cast<uint64_t>(d >> 63);
}

uint64_t unzigzag(uint64_t z)
{
    return (z >> 1) ^ (0 - (z & 1));
}

uint32_t zigzag32(uint32_t difference)
{
    const auto d = static_cast<int32_t>(difference);
    return (difference << 1) ^ static_cast<uint32_t>(d >> 31);
}

uint32_t unzigzag32(uint32_t z)
{
    return (z >> 1) ^ (0 - (z & 1));
}

uint32_t bitsOf(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

float floatOf(uint32_t bits)
{
    float f = 0;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void putVarint(uint64_t v, std::vector<uint8_t>& out)
{
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

bool getVarint(const uint8_t*& at, const uint8_t* end, uint64_t& v)
{
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at == end) {
            return false;
        }
        const uint8_t b = *at++;
        v |= uint64_t(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

bool getByte(const uint8_t*& at, const uint8_t* end, uint8_t& v)
{
    if (at == end) {
        return false;
    }
    v = *at++;
    return true;
}

} // namespace

void EventPacker::pack(const TransferEvent& e, std::vector<uint8_t>& out)
{
    const int kind = static_cast<int>(e.kind) & KindMask;
    const TransferEvent& p = previous_[kind];
    const uint16_t address = e.isByte() ? byteAddress_ : p.address;
    const uint8_t flags = e.isByte() ? byteFlags_ : p.flags;

    const uint64_t distance = e.sample - sample_;
    const uint64_t sampleFix = zigzag(distance - distance_[kind]);
    const uint64_t countFix = zigzag(e.count - p.count);
    const uint32_t clockBits = bitsOf(e.clockPeriod) ^ bitsOf(p.clockPeriod);
    uint8_t more = 0;
    if (e.address != address) {
        more |= HasAddress;
    }
    if (e.flags != flags) {
        more |= HasFlags;
    }
    if (e.error != p.error) {
        more |= HasError;
    }
    uint8_t head = static_cast<uint8_t>(kind);
    const bool small = sampleFix < 16 && countFix < 16;
    if (small) {
        head |= SmallCorrections;
    }
    if (e.value != p.value) {
        head |= HasValue;
    }
    if (clockBits != 0 || e.stretch != p.stretch) {
        head |= HasClock;
    }
    if (more != 0) {
        head |= HasMore;
    }

    out.push_back(head);
    if (small) {
        out.push_back(static_cast<uint8_t>(sampleFix << 4 | countFix));
    } else {
        putVarint(sampleFix, out);
        putVarint(countFix, out);
    }
    if (head & HasValue) {
        out.push_back(e.value);
    }
    if (head & HasClock) {
        putVarint(clockBits, out);
        putVarint(zigzag32(e.stretch - p.stretch), out);
    }
    if (more != 0) {
        out.push_back(more);
        if (more & HasAddress) {
            putVarint(e.address, out);
        }
        if (more & HasFlags) {
            out.push_back(e.flags);
        }
        if (more & HasError) {
            out.push_back(static_cast<uint8_t>(e.error));
        }
    }

    previous_[kind] = e;
    distance_[kind] = distance;
    sample_ = e.sample;
    if (e.isByte()) {
        byteAddress_ = e.address;
        byteFlags_ = e.flags;
    }
}

bool EventUnpacker::unpack(const uint8_t*& at, const uint8_t* end, TransferEvent& e)
{
    uint8_t head = 0;
    if (!getByte(at, end, head)) {
        return false;
    }
    const int kind = head & KindMask;
    e = previous_[kind];
    e.kind = static_cast<EventKind>(kind);
    if (e.isByte()) {
        e.address = byteAddress_;
        e.flags = byteFlags_;
    }
    uint64_t sampleFix = 0;
    uint64_t countFix = 0;
    if (head & SmallCorrections) {
        uint8_t both = 0;
        if (!getByte(at, end, both)) {
            return false;
        }
        sampleFix = both >> 4;
        countFix = both & 0x0F;
    } else if (!getVarint(at, end, sampleFix) || !getVarint(at, end, countFix)) {
        return false;
    }
    const uint64_t distance = distance_[kind] + unzigzag(sampleFix);
    e.sample = sample_ + distance;
    e.count += unzigzag(countFix);
    if ((head & HasValue) && !getByte(at, end, e.value)) {
        return false;
    }
    if (head & HasClock) {
        uint64_t clockBits = 0;
        uint64_t stretchFix = 0;
        if (!getVarint(at, end, clockBits) || !getVarint(at, end, stretchFix)) {
            return false;
        }
        e.clockPeriod = floatOf(bitsOf(e.clockPeriod) ^ static_cast<uint32_t>(clockBits));
        e.stretch += unzigzag32(static_cast<uint32_t>(stretchFix));
    }
    if (head & HasMore) {
        uint8_t more = 0;
        if (!getByte(at, end, more)) {
            return false;
        }
        uint64_t address = 0;
        if (more & HasAddress) {
            if (!getVarint(at, end, address)) {
                return false;
            }
            e.address = static_cast<uint16_t>(address);
        }
        if ((more & HasFlags) && !getByte(at, end, e.flags)) {
            return false;
        }
        uint8_t error = 0;
        if (more & HasError) {
            if (!getByte(at, end, error)) {
                return false;
            }
            e.error = static_cast<BusError>(error);
        }
    }

    previous_[kind] = e;
    distance_[kind] = distance;
    sample_ = e.sample;
    if (e.isByte()) {
        byteAddress_ = e.address;
        byteFlags_ = e.flags;
    }
    return true;
}

void PackedEvents::append(const TransferEvent* events, size_t n)
{
    // Grown by a quarter at a time: a capture's events are most of the
    // window's memory, and doubling would leave up to half of it unused.
    constexpr size_t MostPerEvent = 40;
    if (bytes_.size() + n * MostPerEvent > bytes_.capacity()) {
        bytes_.reserve(std::max(bytes_.capacity() + bytes_.capacity() / 4,
                                bytes_.size() + n * MostPerEvent + 4096));
    }
    for (size_t i = 0; i < n; ++i) {
        if (count_ % BlockEvents == 0) {
            blockStarts_.push_back(size());
            packer_.reset();
        }
        packer_.pack(events[i], bytes_);
        ++count_;
    }
}

void PackedEvents::clear()
{
    bytes_.clear();
    bytes_.shrink_to_fit();
    blockStarts_.clear();
    blockStarts_.shrink_to_fit();
    released_ = 0;
    count_ = 0;
    packer_.reset();
}

void PackedEvents::release(uint64_t upTo)
{
    if (upTo <= released_) {
        return;
    }
    upTo = std::min(upTo, size());
    bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(upTo - released_));
    released_ = upTo;
}

bool PackedEvents::forEach(uint64_t from,
                           const std::function<void(const TransferEvent*, size_t)>& visit,
                           const Fetch& fetch) const
{
    constexpr size_t Piece = 16 * BlockEvents;
    std::vector<TransferEvent> piece;
    std::vector<uint8_t> fetched;
    piece.reserve(Piece);
    for (uint64_t block = from / BlockEvents; block < blockStarts_.size(); ++block) {
        const uint64_t begin = blockStarts_[block];
        const uint64_t end = block + 1 < blockStarts_.size() ? blockStarts_[block + 1] : size();
        const uint8_t* at = nullptr;
        if (begin >= released_) {
            at = bytes_.data() + (begin - released_);
        } else {
            // Some or all of the block went to the caller.
            fetched.resize(size_t(end - begin));
            const uint64_t away = std::min(end, released_) - begin;
            if (!fetch || !fetch(begin, size_t(away), fetched.data())) {
                return false;
            }
            std::copy(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(end - begin - away),
                      fetched.begin() + std::ptrdiff_t(away));
            at = fetched.data();
        }
        const uint8_t* const stop = at + (end - begin);
        const uint64_t first = block * BlockEvents;
        const uint64_t last = std::min(count_, first + BlockEvents);
        EventUnpacker unpacker;
        TransferEvent e;
        for (uint64_t i = first; i < last; ++i) {
            if (!unpacker.unpack(at, stop, e)) {
                // Only if the bytes kept are not the ones packed.
                if (!piece.empty()) {
                    visit(piece.data(), piece.size());
                }
                return false;
            }
            if (i >= from) {
                piece.push_back(e);
            }
        }
        if (piece.size() >= Piece - BlockEvents || block + 1 == blockStarts_.size()) {
            if (!piece.empty()) {
                visit(piece.data(), piece.size());
            }
            piece.clear();
        }
    }
    return true;
}

} // namespace morvek
