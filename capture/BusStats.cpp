/*
 * Folds transfer events into running totals and turns them into a text summary. Events enter
 * through add(), which opens a transfer at a start or a byte and closes it at a stop, a missing
 * stop or a loss; busy time and clock figures are booked at the close. The open transfer is kept
 * between calls, so it may span several batches, which must come in stream order. Median, busy
 * share and error total are worked out on demand. The sample count comes separately through
 * setSamples() and has to be current before report() or busyPercent().
 */
#include "BusStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "EventFormats.h"

namespace morvek {

namespace {

// Bin i holds rates from 1.001^i up to 1.001^(i+1) Hz. binOf() and medianSclHz() must share this
// ratio, or the median is read back at the wrong rate.
constexpr double BinRatio = 1.001;

// The format must take exactly one double; text beyond 63 characters is cut.
std::string printf1(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// "99.6 kHz", "1.00 MHz", "850 Hz"
std::string hertz(double hz)
{
    if (hz >= 1e6) {
        return printf1("%.2f MHz", hz / 1e6);
    }
    if (hz >= 1e3) {
        return printf1("%.1f kHz", hz / 1e3);
    }
    return printf1("%.0f Hz", hz);
}

} // namespace

// A rate that is zero, negative or NaN becomes 1.0, which keeps the later divisions by it defined.
BusStats::BusStats(double sampleRate)
    : sampleRate_(sampleRate > 0 ? sampleRate : 1.0), histogram_(Bins, 0)
{
}

int BusStats::binOf(double hz)
{
    // Written as a negation so that NaN lands in bin 0 too, along with rates below 1 Hz, whose
    // logarithm is negative.
    if (!(hz >= 1.0)) {
        return 0;
    }
    // 100 kHz gives 11518.68, hence bin 11518.
    const int bin = static_cast<int>(std::log(hz) / std::log(BinRatio));
    return std::min(bin, Bins - 1);
}

void BusStats::add(const TransferEvent* events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const TransferEvent& e = events[i];
        // Samples need not rise from event to event: a byte carries its first clock rise, so it
        // can follow a stuck-line error with a later sample.
        lastSample_ = std::max(lastSample_, e.sample);
        switch (e.kind) {
        case EventKind::Start:
        case EventKind::RepeatedStart:
            // A repeated start inside an open transfer neither counts again nor moves openedAt_.
            if (!open_) {
                open_ = true;
                openedAt_ = e.sample;
                ++transfers_;
                seenThisTransfer_.clear();
            }
            break;
        case EventKind::Address:
        case EventKind::Data: {
            if (!open_) {
                // Bytes after a transfer closed as never ended.
                open_ = true;
                openedAt_ = e.sample;
                ++transfers_;
                seenThisTransfer_.clear();
            }
            // Keeps 7-bit 0x50 (key 0x50) apart from 10-bit 0x050 (key 0x10050).
            const uint32_t key = e.address + ((e.flags & event::TenBit) != 0 ? TenBitKey : 0);
            Address& a = addresses_[key];
            // One transfer can name an address several times, as in a write, a repeated start and
            // a read, or in the two address bytes of a 10-bit write; it counts once.
            if (std::find(seenThisTransfer_.begin(), seenThisTransfer_.end(), key) ==
                seenThisTransfer_.end()) {
                seenThisTransfer_.push_back(key);
                ++a.transfers;
            }
            if (e.kind == EventKind::Data) {
                ++(e.read() ? a.bytesRead : a.bytesWritten);
            }
            if (e.nack() && (e.kind == EventKind::Address || !e.read())) {
                ++a.nacks;
            }
            break;
        }
        case EventKind::Stop:
        case EventKind::Error:
            if (e.kind == EventKind::Error) {
                ++errors_[size_t(e.error)];
            }
            // These two endings carry the clock figures. Other errors leave the transfer open; a
            // byte cut by a stop, for one, is followed by the stop itself.
            if (e.kind == EventKind::Stop || e.error == BusError::NoStop) {
                // Without a measured period there is no rate, and the transfer stays out of
                // clocked_. Each clocked transfer adds one histogram entry, so the median is over
                // transfers, not clock cycles.
                if (e.clockPeriod > 0) {
                    const double hz = sampleRate_ / e.clockPeriod;
                    // The first rate seeds both limits; compared with the initial 0, the minimum
                    // would never leave 0. clocked_ must therefore be raised afterwards.
                    minHz_ = clocked_ == 0 ? hz : std::min(minHz_, hz);
                    maxHz_ = clocked_ == 0 ? hz : std::max(maxHz_, hz);
                    ++histogram_[size_t(binOf(hz))];
                    ++clocked_;
                }
                // Of equal stretches the first is kept, with the sample of the event that closed
                // its transfer.
                if (e.stretch > longestStretch_) {
                    longestStretch_ = e.stretch;
                    longestStretchAt_ = e.sample;
                }
                closeTransfer(e.sample);
            }
            break;
        case EventKind::Lost:
            // Ends the busy time where the gap begins, so lost samples do not count as busy.
            closeTransfer(e.sample);
            ((e.flags & event::Exact) != 0 ? lost_ : maybeLost_) += e.count;
            break;
        }
    }
}

// Does nothing when no transfer is open, so a stop after a reported missing stop adds no time
// twice. `end` must not precede openedAt_, as the difference is unsigned.
void BusStats::closeTransfer(uint64_t end)
{
    if (open_) {
        busy_ += end - openedAt_;
        open_ = false;
    }
}

double BusStats::medianSclHz() const
{
    if (clocked_ == 0) {
        return 0;
    }
    // The middle bin's centre, kept inside the range actually seen.
    const uint64_t half = (clocked_ + 1) / 2;
    // Counts up from the slowest bin; with 4 transfers `half` is 2, the lower of the middle two.
    uint64_t seen = 0;
    for (int bin = 0; bin < Bins; ++bin) {
        seen += histogram_[size_t(bin)];
        if (seen >= half) {
            // A lone 100 kHz transfer has a bin centre near 99982 Hz; the clamp restores exactly
            // 100 kHz.
            const double centre = std::pow(BinRatio, bin + 0.5);
            return std::clamp(centre, minHz_, maxHz_);
        }
    }
    // The bins add up to clocked_, so the loop has already returned by here.
    return maxHz_;
}

uint64_t BusStats::errors() const
{
    uint64_t n = 0;
    for (uint64_t e : errors_) {
        n += e;
    }
    return n;
}

uint64_t BusStats::busySamples() const
{
    // A transfer still open counts up to its latest event.
    return busy_ + (open_ ? lastSample_ - openedAt_ : 0);
}

double BusStats::busyPercent() const
{
    return samples_ > 0 ? 100.0 * double(busySamples()) / double(samples_) : 0.0;
}

std::string BusStats::report() const
{
    std::string out;
    char line[160];
    const int decimals = timeDecimals(sampleRate_);
    std::snprintf(line, sizeof line, "samples: %llu (%.*f s at %.0f samples/s)\n",
                  static_cast<unsigned long long>(samples_), decimals,
                  double(samples_) / sampleRate_, sampleRate_);
    out += line;
    std::snprintf(line, sizeof line, "transfers: %llu\n",
                  static_cast<unsigned long long>(transfers_));
    out += line;
    if (!addresses_.empty()) {
        out += "address  transfers       read    written    NACKs\n";
        // The map is sorted by key, so 10-bit addresses follow all 7-bit ones.
        for (const auto& [key, a] : addresses_) {
            char name[16];
            if ((key & TenBitKey) != 0) {
                std::snprintf(name, sizeof name, "0x%03X", key & 0x3FF);
            } else {
                std::snprintf(name, sizeof name, "0x%02X", key & 0x7F);
            }
            std::snprintf(line, sizeof line, "%-7s %10llu %10llu %10llu %8llu\n", name,
                          static_cast<unsigned long long>(a.transfers),
                          static_cast<unsigned long long>(a.bytesRead),
                          static_cast<unsigned long long>(a.bytesWritten),
                          static_cast<unsigned long long>(a.nacks));
            out += line;
        }
    }
    if (clocked_ > 0) {
        out += "SCL rate: median " + hertz(medianSclHz()) + ", range " + hertz(minSclHz()) +
               " to " + hertz(maxSclHz()) + "\n";
    } else {
        out += "SCL rate: no clock seen\n";
    }
    if (longestStretch_ > 0) {
        // The two escaped bytes are the micro sign in UTF-8. 923 samples at 923 kS/s print as
        // 1000.0.
        std::snprintf(line, sizeof line, "longest clock stretch: %.1f \xC2\xB5s (at %.*f s)\n",
                      longestStretch_ * 1e6 / sampleRate_, decimals,
                      double(longestStretchAt_) / sampleRate_);
    } else {
        std::snprintf(line, sizeof line, "longest clock stretch: none\n");
    }
    out += line;
    std::snprintf(line, sizeof line, "bus errors: %llu\n",
                  static_cast<unsigned long long>(errors()));
    out += line;
    // Slot 0 is not listed, though errors() includes it in the total.
    for (size_t i = 1; i < errors_.size(); ++i) {
        if (errors_[i] > 0) {
            std::snprintf(line, sizeof line, "  %s: %llu\n", busErrorName(BusError(i)),
                          static_cast<unsigned long long>(errors_[i]));
            out += line;
        }
    }
    std::snprintf(line, sizeof line, "samples lost: %llu\n",
                  static_cast<unsigned long long>(lost_));
    out += line;
    if (maybeLost_ > 0) {
        std::snprintf(line, sizeof line, "samples may have been lost: up to %llu\n",
                      static_cast<unsigned long long>(maybeLost_));
        out += line;
    }
    std::snprintf(line, sizeof line, "bus busy: %.1f %%\n", busyPercent());
    out += line;
    return out;
}

} // namespace morvek
