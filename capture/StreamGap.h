// A break in the stream of samples: samples the probe took, or may have
// taken, that never reached the host. ProbeSession reports them with each
// block; the capture thread puts a line of its own in the log at the place
// and restarts the decoder there, so that no byte is made of bits from both
// sides.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace morvek {

struct StreamGap
{
    // Samples of the block in hand that precede the gap; 0 when the gap lies
    // before the block's first sample.
    int offset = 0;
    // True when the probe counted the samples it dropped (`samples` is then
    // exact). Otherwise the host only knows that no read was queued for
    // `hostDelayMs`, longer than the probe's buffers last: samples may have
    // been lost, how many it cannot tell.
    bool exact = false;
    uint64_t samples = 0;
    double hostDelayMs = 0;

    // Where the host cannot tell the places (more holds between two status
    // answers than the probe keeps records of, or status requests that
    // failed), the gaps lie somewhere in a span of the stream, and the
    // stream is broken over all of it: the `withheld` samples of this block
    // before `offset` are not decoded, and the line at `offset`, the span's
    // end, gives `samples` and the span's bus time, `fromS` to `toS` (seconds
    // since the start of the stream, lost samples included).
    bool span = false;
    int withheld = 0;
    double fromS = 0;
    double toS = 0;
    // A span that runs on past this block: it withholds the block's last
    // `withheld` samples (`offset` is then the block's length) and has no
    // line and no count here; they come with its end, in a later block.
    bool goesOn = false;

    // The samples this gap cost: the probe's count, or where only the
    // host's delay is known, the samples that delay spans at `sampleRate`,
    // as an estimate. The one place a delay becomes samples.
    uint64_t lostSamples(double sampleRate) const
    {
        if (exact) {
            return samples;
        }
        const double estimate = hostDelayMs * sampleRate / 1e3;
        return estimate > 0 ? static_cast<uint64_t>(std::llround(estimate)) : 0;
    }
};

// What a capture lost, gap by gap: one figure in samples, of which the
// host's estimates are a known part. A span that goes on into the next block
// is counted where it ends, as its log line comes there.
struct LossCount
{
    // Every sample lost, exact counts and estimates together.
    uint64_t samples = 0;
    // The part of `samples` that the host estimated from its delays, and at
    // how many places.
    uint64_t estimated = 0;
    uint64_t places = 0;

    uint64_t exact() const { return samples - estimated; }

    void add(const StreamGap& gap, double sampleRate)
    {
        if (gap.goesOn) {
            return;
        }
        const uint64_t lost = gap.lostSamples(sampleRate);
        samples += lost;
        if (!gap.exact) {
            estimated += lost;
            ++places;
        }
    }
};

// Walks a block of `length` samples in the pieces between its gaps, in
// stream order: `piece(from, to)` for the samples to decode, then
// `gapAt(gap, held)` at each gap, where `held` is how many of the block's
// samples before it a span withholds (not decoded, but part of the stream's
// time). Every consumer cuts blocks here, so that the log text and the
// events agree on what was decoded.
template <class Piece, class GapAt>
void forEachPiece(int length, const std::vector<StreamGap>& gaps, Piece&& piece, GapAt&& gapAt)
{
    length = std::max(length, 0);
    int at = 0;
    for (const StreamGap& gap : gaps) {
        const int upTo = std::clamp(gap.offset, at, length);
        const int heldFrom = std::clamp(gap.offset - gap.withheld, at, upTo);
        piece(at, heldFrom);
        at = upTo;
        gapAt(gap, upTo - heldFrom);
    }
    piece(at, length);
}

} // namespace morvek
