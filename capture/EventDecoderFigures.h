// The clock figures of one transfer as the event decoder gathers them:
// rise-to-rise periods, or clock-low phases, in samples. What it needs of
// them is the median (the value at index n / 2 once sorted, as a partial
// sort would find it), the largest value and the sum of the values up to a
// limit, exactly.
//
// On a real bus nearly every value lies within a sample or two of the usual
// one, so the values are counted in a window of four values placed around
// the median of the transfer before, as 16-bit counters packed in one word
// that stays in a register while the decoder walks a block; the few outside it
// (pauses between bytes, stretches, ringing, a first transfer) are kept as
// they are. The median then costs a look at four counters and, only when it
// falls outside the window, a partial sort of the values kept aside. Plain
// C++, no Qt; allocates only while the values kept aside grow to their
// working size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvek {

class ClockFigureCounts
{
public:
    // A transfer that clocks for ever (wrong pins, a capture of noise) must
    // not grow the values kept aside without bound; its figures come from
    // the first ones. It also keeps every counter below 2^16.
    static constexpr uint32_t Capacity = 16384;
    static constexpr uint32_t Window = 4;

    // What every value added touches: small enough for registers.
    struct Counts
    {
        uint64_t counters = 0; // 16-bit counters of the values base .. base + 3
        uint32_t base = 0;
        uint32_t count = 0; // values taken, in the window or not
        uint32_t largest = 0;
    };

    ClockFigureCounts() { outside_.reserve(64); }

    // The decoder's walk keeps a copy of counts() in locals, adds to it with
    // add(Counts&, value) and hands it back with setCounts().
    const Counts& counts() const { return counts_; }
    void setCounts(const Counts& counts) { counts_ = counts; }

    // `n` values already counted in the window as `counters`, the largest of
    // them and those before `largest`; the caller has checked they fit the
    // window and the capacity. Field by field, as a whole struct built and
    // copied back would be read in wider loads than it was stored with.
    void addCounted(uint64_t counters, uint32_t n, uint32_t largest)
    {
        counts_.counters += counters;
        counts_.count += n;
        counts_.largest = largest;
    }

    void add(uint32_t value) { add(counts_, value); }
    [[gnu::always_inline]] void add(Counts& c, uint32_t value)
    {
        const uint32_t offset = value - c.base; // below the window: wraps to far above
        if (offset < Window && c.count < Capacity) {
            c.counters += uint64_t(1) << (16 * offset);
            ++c.count;
            c.largest = std::max(c.largest, value);
            return;
        }
        c = addOutside(c, value);
    }

    bool empty() const { return counts_.count == 0; }
    uint32_t largest() const { return counts_.largest; }

    // The value at index size() / 2 of the values sorted; not for an empty
    // set. Reorders the values kept aside.
    uint32_t median()
    {
        const size_t rank = counts_.count / 2;
        size_t below = 0;
        for (uint32_t v : outside_) {
            below += v < counts_.base ? 1 : 0;
        }
        if (rank < below) {
            return nthOutside(rank);
        }
        size_t rest = rank - below;
        for (uint32_t offset = 0; offset < Window; ++offset) {
            const uint32_t n = counted(offset);
            if (rest < n) {
                return counts_.base + offset;
            }
            rest -= n;
        }
        // Above the window: its rank among the values kept aside skips the
        // values in the window.
        return nthOutside(below + rest);
    }

    // The sum and the number of the values up to `limit`.
    void sumUpTo(uint32_t limit, uint64_t& sum, uint64_t& n) const
    {
        sum = 0;
        n = 0;
        for (uint32_t offset = 0; offset < Window; ++offset) {
            const uint64_t value = uint64_t(counts_.base) + offset;
            if (value <= limit) {
                sum += value * counted(offset);
                n += counted(offset);
            }
        }
        for (uint32_t v : outside_) {
            if (v <= limit) {
                sum += v;
                ++n;
            }
        }
    }

    // Forgets the values; the window stays where it is.
    void clear()
    {
        const uint32_t base = counts_.base;
        counts_ = Counts{};
        counts_.base = base;
        outside_.clear();
    }

    // The window's middle at `value`: the usual value of the next transfer.
    void placeAround(uint32_t value)
    {
        // One value below the usual one and two above it: a sample of
        // jitter either way, and the longer period where the rate is not a
        // whole number of samples.
        counts_.base = value > 1 ? value - 1 : 0;
        placed_ = true;
    }

private:
    uint32_t counted(uint32_t offset) const
    {
        return uint32_t(counts_.counters >> (16 * offset)) & 0xFFFF;
    }

    [[gnu::noinline]] Counts addOutside(Counts c, uint32_t value)
    {
        if (c.count >= Capacity) {
            return c;
        }
        if (!placed_ && c.count == 0) {
            // Nothing to go by yet: the window around the first value.
            counts_ = c;
            placeAround(value);
            c.base = counts_.base;
            add(c, value);
            return c;
        }
        ++c.count;
        c.largest = std::max(c.largest, value);
        outside_.push_back(value);
        return c;
    }

    uint32_t nthOutside(size_t index)
    {
        const auto middle = outside_.begin() + static_cast<std::ptrdiff_t>(index);
        std::nth_element(outside_.begin(), middle, outside_.end());
        return *middle;
    }

    Counts counts_;
    bool placed_ = false;
    std::vector<uint32_t> outside_;
};

} // namespace morvek
