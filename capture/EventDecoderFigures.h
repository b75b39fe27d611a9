// The clock figures of one transfer as the event decoder gathers them:
// rise-to-rise periods, or clock-low phases, in samples. What it needs of
// them is the median (the value at index n / 2 once sorted, as a partial
// sort would find it), the largest value and the sum of the values up to a
// limit, exactly.
//
// On a real bus nearly every value lies within a sample or two of the usual
// one, so the values are counted in a window of bins placed around the
// median of the transfer before; the few outside it (pauses between bytes,
// stretches, a first transfer) are kept as they are. The median then costs a
// walk over the few bins in use and, only when it falls outside the window,
// a partial sort of the values kept aside. Plain C++, no Qt; allocates only
// while the values kept aside grow to their working size.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvek {

class ClockFigureCounts
{
public:
    // A transfer that clocks for ever (wrong pins, a capture of noise) must
    // not grow the values kept aside without bound; its figures come from
    // the first ones.
    static constexpr size_t Capacity = 16384;
    static constexpr uint32_t Bins = 64;

    ClockFigureCounts() { outside_.reserve(64); }

    [[gnu::always_inline]] void add(uint32_t value)
    {
        const uint32_t bin = value - base_; // below the window: wraps to far above
        if (bin < Bins && count_ < Capacity) {
            ++count_;
            largest_ = std::max(largest_, value);
            ++bins_[bin];
            used_ |= uint64_t(1) << bin;
            return;
        }
        addOutside(value);
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    uint32_t largest() const { return largest_; }

    // The value at index size() / 2 of the values sorted; not for an empty
    // set. Reorders the values kept aside.
    uint32_t median()
    {
        const size_t rank = count_ / 2;
        size_t below = 0;
        for (uint32_t v : outside_) {
            below += v < base_ ? 1 : 0;
        }
        if (rank < below) {
            return nthOutside(rank);
        }
        size_t rest = rank - below;
        for (uint64_t used = used_; used != 0; used &= used - 1) {
            const int bin = std::countr_zero(used);
            if (rest < bins_[size_t(bin)]) {
                return base_ + uint32_t(bin);
            }
            rest -= bins_[size_t(bin)];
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
        for (uint64_t used = used_; used != 0; used &= used - 1) {
            const int bin = std::countr_zero(used);
            const uint32_t value = base_ + uint32_t(bin);
            if (value <= limit) {
                sum += uint64_t(value) * bins_[size_t(bin)];
                n += bins_[size_t(bin)];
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
        for (uint64_t used = used_; used != 0; used &= used - 1) {
            bins_[size_t(std::countr_zero(used))] = 0;
        }
        used_ = 0;
        outside_.clear();
        count_ = 0;
        largest_ = 0;
    }

    // The window's middle at `value`: the usual value of the next transfer.
    void placeAround(uint32_t value)
    {
        base_ = value > Bins / 2 ? value - Bins / 2 : 0;
        placed_ = true;
    }

private:
    [[gnu::noinline]] void addOutside(uint32_t value)
    {
        if (count_ >= Capacity) {
            return;
        }
        if (!placed_ && count_ == 0) {
            // Nothing to go by yet: the window around the first value.
            placeAround(value);
            add(value);
            return;
        }
        ++count_;
        largest_ = std::max(largest_, value);
        outside_.push_back(value);
    }

    uint32_t nthOutside(size_t index)
    {
        const auto middle = outside_.begin() + static_cast<std::ptrdiff_t>(index);
        std::nth_element(outside_.begin(), middle, outside_.end());
        return *middle;
    }

    std::array<uint32_t, Bins> bins_{};
    uint64_t used_ = 0; // bit b: bins_[b] is not 0
    uint32_t base_ = 0; // the value of bins_[0]
    bool placed_ = false;
    size_t count_ = 0;
    uint32_t largest_ = 0;
    std::vector<uint32_t> outside_;
};

} // namespace morvek
