/*
 * Turns a stream of decoded bus events into running totals and, on request, into a summary. Each
 * event passes through one small state machine that knows only whether a transfer is open: starts
 * or stray bytes open it, a stop, a missing stop, a loss of samples or a change of rate closes it
 * and adds its length to the busy time. Sample indexes mean nothing without their rate, so a new
 * rate first settles what was measured at the old one. The summary is built as values plus a line
 * kind, and the English text is made from those same lines. Time and busy share stay at zero until
 * the caller has given the number of samples spanned.
 */
#include "BusStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "EventFormats.h"

namespace morvek {

namespace {

// Bin i holds rates from 1.001^i up to 1.001^(i+1) Hz. binOf() and medianSclHz() must use the same
// ratio, or the median is read from the wrong rate.
constexpr double BinRatio = 1.001;

// The format must take exactly one double. Text beyond 63 characters is cut off by snprintf.
std::string printf1(const char* format, double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

// The unit is chosen from the unrounded rate, largest first: 400000 gives "400.0 kHz".
std::string rateText(double hz)
{
    if (hz >= 1e6) {
        return printf1("%.2f MHz", hz / 1e6);
    }
    if (hz >= 1e3) {
        return printf1("%.1f kHz", hz / 1e3);
    }
    return printf1("%.0f Hz", hz);
}

// The mask strips TenBitKey from the key again: 0x10050 gives "0x050", while 0x50 gives "0x50".
std::string addressKeyName(uint32_t key)
{
    char text[16];
    if ((key & BusStats::TenBitKey) != 0) {
        std::snprintf(text, sizeof text, "0x%03X", unsigned(key & 0x3FF));
    } else {
        std::snprintf(text, sizeof text, "0x%02X", unsigned(key & 0x7F));
    }
    return text;
}

// A rate that is zero, negative or NaN becomes 1, so the divisions by sampleRate_ stay defined;
// changeRate() refuses such rates for the same reason. The histogram has its full size from the
// start, as bins are indexed without a check.
BusStats::BusStats(double sampleRate)
    : sampleRate_(sampleRate > 0 ? sampleRate : 1.0), histogram_(Bins, 0)
{
}

int BusStats::binOf(double hz)
{
    // Written as a negation so that NaN lands in bin 0 too, along with rates below 1 Hz, whose
    // logarithm would give a negative index.
    if (!(hz >= 1.0)) {
        return 0;
    }
    // For 100 kHz, ln(100000) / ln(1.001) is about 11518.7, so bin 11518. Rates past the last bin
    // are counted in it.
    const int bin = static_cast<int>(std::log(hz) / std::log(BinRatio));
    return std::min(bin, Bins - 1);
}

// Switching on while already on also drops the watcher's half-read transfer, so that old events
// cannot mix with the new counts.
void BusStats::setSmbus(bool on)
{
    pecWatch_.reset();
    if (on) {
        pecWatch_.emplace();
    }
    pec_ = smbus::PecCounts();
}

void BusStats::addPec(const TransferEvent* events, size_t count)
{
    if (!pecWatch_) {
        return;
    }
    smbus::Pec pec = smbus::Pec::Unchecked;
    TransferEvent last;
    for (size_t i = 0; i < count; ++i) {
        // pec holds a verdict to count only when take() returns true. The event it hands back in
        // last is not needed here.
        if (pecWatch_->take(events[i], pec, last)) {
            pec_.add(pec);
        }
    }
}

// The two passes share no state, which is why older events can be replayed through addPec()
// without counting their transfers twice.
void BusStats::add(const TransferEvent* events, size_t count)
{
    if (pecWatch_) {
        addPec(events, count);
    }
    addEvents(events, count);
}

void BusStats::addEvents(const TransferEvent* events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const TransferEvent& e = events[i];
        // Handled before lastSample_ is touched: changeRate() still needs the old rate's latest
        // index to close an open transfer.
        if (e.kind == EventKind::Capture) {
            changeRate(e.captureRate());
            continue;
        }
        lastSample_ = std::max(lastSample_, e.sample);
        switch (e.kind) {
        case EventKind::Start:
        case EventKind::RepeatedStart:
        case EventKind::PartialStart:
            if (e.kind == EventKind::PartialStart) {
                ++partialStarts_;
            }
            // A repeated start finds the transfer open and changes nothing, so a write followed by
            // a read without a stop is one transfer.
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
            if (e.unaddressed()) {
                // Of no address that the capture saw.
                break;
            }
            const uint32_t key = e.address + ((e.flags & event::TenBit) != 0 ? TenBitKey : 0);
            // The null test matters for address 0, which equals the key of an empty cache. The
            // kept pointer stays valid because inserting into a std::map does not move its other
            // rows.
            if (key != lastAddress_.key || lastAddress_.row == nullptr) {
                lastAddress_.key = key;
                lastAddress_.row = &addresses_[key];
            }
            Address& a = *lastAddress_.row;
            // An address met again after a repeated start adds its bytes but not a second
            // transfer.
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
        case EventKind::PartialEnd:
            if (e.kind == EventKind::Error) {
                ++errors_[size_t(e.error)];
            } else if (e.kind == EventKind::PartialEnd) {
                ++partialEnds_;
            }
            // A stop, a capture's end and a missing stop end the transfer. Other errors are only
            // counted, and the transfer stays open for the events that follow.
            if (e.kind != EventKind::Error || e.error == BusError::NoStop) {
                if (e.clockPeriod > 0) {
                    // The period is in samples: 10 samples at 1 MS/s make 100 kHz.
                    const double hz = sampleRate_ / e.clockPeriod;
                    // The first clocked transfer sets both limits, so clocked_ may only be raised
                    // after these two lines.
                    minHz_ = clocked_ == 0 ? hz : std::min(minHz_, hz);
                    maxHz_ = clocked_ == 0 ? hz : std::max(maxHz_, hz);
                    if (hz != binnedHz_) {
                        binnedHz_ = hz;
                        binnedBin_ = binOf(hz);
                    }
                    ++histogram_[size_t(binnedBin_)];
                    ++clocked_;
                }
                // Compared in time where the rates differ.
                const bool longer = longestStretch_ == 0 || sampleRate_ == longestStretchRate_
                                        ? e.stretch > longestStretch_
                                        : double(e.stretch) / sampleRate_ >
                                              double(longestStretch_) / longestStretchRate_;
                // Of 20 samples at 1 MS/s (20 µs) and 50 at 4 MS/s (12.5 µs), the first is longer.
                // A tie keeps the earlier one. The rate is stored along, since neither figure can
                // be turned into time without it.
                if (longer) {
                    longestStretch_ = e.stretch;
                    longestStretchAt_ = e.sample;
                    longestStretchRate_ = sampleRate_;
                }
                closeTransfer(e.sample);
            }
            break;
        case EventKind::Lost:
            // The end may be among the lost samples, so the transfer is closed here; bytes that
            // still follow open a new one.
            closeTransfer(e.sample);
            ((e.flags & event::Exact) != 0 ? lost_ : maybeLost_) += e.count;
            break;
        case EventKind::Capture:
            break;
        }
    }
}

void BusStats::changeRate(double rate)
{
    // Also true for NaN. A capture at the same rate leaves all state as it is.
    if (!(rate > 0) || rate == sampleRate_) {
        return;
    }
    if (transfers_ == 0 && samples_ == 0 && lost_ == 0 && maybeLost_ == 0 && errors() == 0) {
        // Nothing counted at the old rate yet: the first capture's rate.
        sampleRate_ = rate;
        return;
    }
    // The sample indexes that follow count at the new rate.
    closeTransfer(lastSample_);
    // Must run before sampleRate_ changes: 2,000,000 busy samples at 1 MS/s are kept as 2 s.
    // samples_ is rescaled instead, so 10,000,000 become 40,000,000 at 4 MS/s, still 10 s.
    earlierBusySeconds_ += double(busy_) / sampleRate_;
    busy_ = 0;
    lastSample_ = 0;
    samples_ = static_cast<uint64_t>(double(samples_) * rate / sampleRate_);
    sampleRate_ = rate;
    severalRates_ = true;
}

// Does nothing when no transfer is open, so callers need not check. The end must not lie before
// openedAt_, as the difference is unsigned.
void BusStats::closeTransfer(uint64_t end)
{
    if (open_) {
        busy_ += end - openedAt_;
        open_ = false;
    }
}

// Walks the bins up to the middle transfer, the third of five or the second of four. If all ran at
// 100 kHz, the centre of bin 11518 is about 99982 Hz, and the clamp brings it back to exactly
// 100000.
double BusStats::medianSclHz() const
{
    if (clocked_ == 0) {
        return 0;
    }
    // The middle bin's centre, kept inside the range actually seen.
    const uint64_t half = (clocked_ + 1) / 2;
    uint64_t seen = 0;
    for (int bin = 0; bin < Bins; ++bin) {
        seen += histogram_[size_t(bin)];
        if (seen >= half) {
            const double centre = std::pow(BinRatio, bin + 0.5);
            return std::clamp(centre, minHz_, maxHz_);
        }
    }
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
    const uint64_t busy = busy_ + (open_ ? lastSample_ - openedAt_ : 0);
    if (!severalRates_) {
        return busy;
    }
    // Earlier time is expressed at the latest rate, the one samples_ is scaled to: 2 s count as
    // 8,000,000 samples at 4 MS/s.
    return busy + static_cast<uint64_t>(std::llround(earlierBusySeconds_ * sampleRate_));
}

double BusStats::busyPercent() const
{
    return samples_ > 0 ? 100.0 * double(busySamples()) / double(samples_) : 0.0;
}

const char* BusStats::englishLine(Line line)
{
    switch (line) {
    case Line::Samples:
        return "samples: %1 (%2 s at %3 samples/s)\n";
    case Line::SamplesSeveralRates:
        return "time: %1 s (captures at several rates)\n";
    case Line::Transfers:
        return "transfers: %1\n";
    case Line::AddressHeader:
        // The column widths must match the row format in reportLines(): 7, 10, 10, 10 and 8
        // characters with a space between.
        return "address  transfers       read    written    NACKs\n";
    case Line::AddressRow:
        return "%1\n";
    case Line::SclRate:
        return "SCL rate: median %1, range %2 to %3\n";
    case Line::SclNone:
        return "SCL rate: no clock seen\n";
    case Line::Stretch:
        return "longest clock stretch: %1 \xC2\xB5s (at %2 s)\n";
    case Line::StretchNone:
        return "longest clock stretch: none\n";
    case Line::BusErrors:
        return "bus errors: %1\n";
    case Line::BusErrorKind:
        return "  %1: %2\n";
    case Line::BegunBefore:
        return "capture began inside a transfer: %1\n";
    case Line::CutByEnd:
        return "capture ended inside a transfer: %1\n";
    case Line::SamplesLost:
        return "samples lost: %1\n";
    case Line::SamplesMaybeLost:
        return "samples may have been lost: up to %1\n";
    case Line::Busy:
        // The second percent sign has no digit after it, so report() copies it as it stands.
        return "bus busy: %1 %\n";
    case Line::SmbusPec:
        return "SMBus PEC: %1 ok, %2 bad, %3 too short to hold one, %4 not checked (cut by an "
               "error or the capture)\n";
    }
    return "\n";
}

std::vector<BusStats::ReportLine> BusStats::reportLines() const
{
    std::vector<ReportLine> lines;
    const auto number = [](uint64_t n) { return std::to_string(n); };
    const auto add = [&lines](Line line, std::vector<std::string> values = {}) {
        lines.push_back({line, std::move(values)});
    };
    // Reused for several lines, which works because each add() copies it into a string first.
    char text[160];
    const int decimals = timeDecimals(sampleRate_);
    std::snprintf(text, sizeof text, "%.*f", decimals, double(samples_) / sampleRate_);
    if (severalRates_) {
        // No sample count here, since samples_ is then a rescaled figure and only the time has a
        // plain meaning.
        add(Line::SamplesSeveralRates, {text});
    } else {
        add(Line::Samples, {number(samples_), text, printf1("%.0f", sampleRate_)});
    }
    add(Line::Transfers, {number(transfers_)});
    if (!addresses_.empty()) {
        add(Line::AddressHeader);
        for (const auto& [key, a] : addresses_) {
            std::snprintf(text, sizeof text, "%-7s %10llu %10llu %10llu %8llu",
                          addressKeyName(key).c_str(), static_cast<unsigned long long>(a.transfers),
                          static_cast<unsigned long long>(a.bytesRead),
                          static_cast<unsigned long long>(a.bytesWritten),
                          static_cast<unsigned long long>(a.nacks));
            add(Line::AddressRow, {text});
        }
    }
    if (clocked_ > 0) {
        add(Line::SclRate, {rateText(medianSclHz()), rateText(minSclHz()), rateText(maxSclHz())});
    } else {
        add(Line::SclNone);
    }
    if (longestStretch_ > 0) {
        // Uses the rate stored with the stretch, not the latest. It is set whenever
        // longestStretch_ is above zero, so the divisions below are defined.
        const int atDecimals = timeDecimals(longestStretchRate_);
        std::snprintf(text, sizeof text, "%.*f", atDecimals,
                      double(longestStretchAt_) / longestStretchRate_);
        add(Line::Stretch, {printf1("%.1f", longestStretch_ * 1e6 / longestStretchRate_), text});
    } else {
        add(Line::StretchNone);
    }
    add(Line::BusErrors, {number(errors())});
    for (size_t i = 1; i < errors_.size(); ++i) {
        if (errors_[i] > 0) {
            // Bypasses add() because this line also carries the BusError itself, from which a
            // front end can choose its own name for it.
            lines.push_back(
                {Line::BusErrorKind, {busErrorName(BusError(i)), number(errors_[i])}, BusError(i)});
        }
    }
    if (partialStarts_ > 0) {
        add(Line::BegunBefore, {number(partialStarts_)});
    }
    if (partialEnds_ > 0) {
        add(Line::CutByEnd, {number(partialEnds_)});
    }
    add(Line::SamplesLost, {number(lost_)});
    if (maybeLost_ > 0) {
        add(Line::SamplesMaybeLost, {number(maybeLost_)});
    }
    add(Line::Busy, {printf1("%.1f", busyPercent())});
    if (pecWatch_) {
        add(Line::SmbusPec,
            {number(pec_.ok), number(pec_.bad), number(pec_.tooShort), number(pec_.unchecked)});
    }
    return lines;
}

std::string BusStats::report() const
{
    std::string out;
    for (const ReportLine& line : reportLines()) {
        // %1..%9 in the pattern take the values in order.
        for (const char* p = englishLine(line.line); *p != '\0'; ++p) {
            // Inserted values are not searched for placeholders again. A placeholder without a
            // value leaves nothing in the text.
            if (p[0] == '%' && p[1] >= '1' && p[1] <= '9') {
                const size_t index = size_t(p[1] - '1');
                if (index < line.values.size()) {
                    out += line.values[index];
                }
                // Skips the digit; the loop's own step then moves past it.
                ++p;
            } else {
                out += *p;
            }
        }
    }
    return out;
}

} // namespace morvek
