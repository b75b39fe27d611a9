#include "FlightRecorder.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace morvek {

namespace {

uint64_t samplesIn(double seconds, double rate)
{
    const double samples = std::llround(seconds * rate);
    return samples > 0 ? static_cast<uint64_t>(samples) : 0;
}

// Enough for every gap of the blocks a late event can still point into.
constexpr size_t keptPieces = 256;

} // namespace

FlightRecorder::FlightRecorder(FlightRecorderOptions options, Sink& sink)
    : options_(std::move(options)), sink_(sink)
{
    for (const TriggerCondition& c : options_.conditions) {
        spellings_.push_back(describeTriggerCondition(c));
    }
}

size_t FlightRecorder::ringBound(double preSeconds, double rate, int blockSize)
{
    // The ring lets a block go once the later ones hold `pre` without it:
    // `pre` and less than a block more, and the block just come in, before
    // the oldest goes; at most a byte per sample (less where runs help).
    return static_cast<size_t>(samplesIn(preSeconds, rate)) + 2 * size_t(std::max(blockSize, 0));
}

void FlightRecorder::Chunk::keep(const uint8_t* samples, size_t count)
{
    length = count;
    runs = true;
    bytes.clear();
    bytes.reserve(count / 8);
    for (size_t i = 0; i < count;) {
        const uint8_t value = samples[i];
        const size_t limit = std::min(count, i + 256);
        size_t j = i + 1;
        while (j < limit && samples[j] == value) {
            ++j;
        }
        if (bytes.size() + 2 >= count) {
            // Busier than runs can hold: the samples as they are.
            runs = false;
            bytes.assign(samples, samples + count);
            return;
        }
        bytes.push_back(value);
        bytes.push_back(static_cast<uint8_t>(j - i - 1));
        i = j;
    }
    bytes.shrink_to_fit();
}

void FlightRecorder::Chunk::append(uint64_t from, uint64_t to, std::vector<uint8_t>& out) const
{
    if (!runs) {
        out.insert(out.end(), bytes.begin() + long(from), bytes.begin() + long(to));
        return;
    }
    uint64_t at = 0;
    for (size_t k = 0; k + 1 < bytes.size() && at < to; k += 2) {
        const uint64_t next = at + uint64_t(bytes[k + 1]) + 1;
        if (next > from) {
            out.insert(out.end(), size_t(std::min(next, to) - std::max(at, from)), bytes[k]);
        }
        at = next;
    }
}

void FlightRecorder::start(const FeedBlock& block)
{
    started_ = true;
    rate_ = block.sampleRate;
    sdaBit_ = block.sdaBit;
    sclBit_ = block.sclBit;
    startNs_ = block.startNs;
    pre_ = samplesIn(options_.preSeconds, rate_);
    post_ = samplesIn(options_.postSeconds, rate_);
    holdoff_ = samplesIn(options_.holdoffSeconds, rate_);
    matcher_ = TriggerMatcher(options_.conditions, rate_);
}

void FlightRecorder::block(const FeedBlock& block)
{
    if (!started_) {
        start(block);
    }
    // Where the block's samples sit: pieces between its exact gaps, which
    // move the stream's index on but add nothing to a raw recording.
    uint64_t stream = block.begin;
    uint64_t raw = rawEnd_;
    int from = 0;
    for (const StreamGap& gap : block.gaps()) {
        if (gap.goesOn || !gap.exact || gap.samples == 0) {
            continue;
        }
        const int to = std::clamp(gap.offset, from, block.length);
        if (to > from) {
            pieces_.push_back({stream, raw, uint64_t(to - from)});
        }
        stream += uint64_t(to - from) + gap.samples;
        raw += uint64_t(to - from);
        from = to;
    }
    if (block.length > from) {
        pieces_.push_back({stream, raw, uint64_t(block.length - from)});
    }
    while (pieces_.size() > keptPieces) {
        pieces_.pop_front();
    }
    if (options_.snapshots && block.length > 0) {
        Chunk chunk;
        chunk.rawBegin = rawEnd_;
        chunk.keep(block.samples, size_t(block.length));
        ringBytes_ += chunk.bytes.size();
        ring_.push_back(std::move(chunk));
        ringPeak_ = std::max(ringPeak_, ringBytes_);
    }
    rawEnd_ += uint64_t(std::max(block.length, 0));

    blockFirstEvent_ = matcher_.events();
    blockHits_.clear();
    matcher_.feed(block.events(), blockHits_);
    for (const TriggerHit& hit : blockHits_) {
        handle(hit, block);
    }
    close(/*all=*/false);
    trim();
    if (stopArmed_ && !stopAsked_ && rawEnd_ >= stopAt_) {
        stopAsked_ = true;
        sink_.stop();
    }
}

void FlightRecorder::finish(const FeedBlock& last)
{
    if (!started_) {
        // No samples: only what closed at the end (a gap's loss, say).
        FeedBlock none = last;
        start(none);
    }
    blockFirstEvent_ = matcher_.events();
    blockHits_.clear();
    matcher_.feed(last.events(), blockHits_);
    matcher_.finish(blockHits_);
    for (const TriggerHit& hit : blockHits_) {
        handle(hit, last);
    }
    // The capture has ended, also inside a span's `post`: what there is.
    close(/*all=*/true);
    trim();
}

uint64_t FlightRecorder::rawOf(uint64_t stream) const
{
    // A sample inside a gap was never received: the first one after it.
    for (auto p = pieces_.rbegin(); p != pieces_.rend(); ++p) {
        if (stream >= p->stream) {
            return p->raw + std::min(stream - p->stream, p->length);
        }
    }
    return pieces_.empty() ? rawEnd_ : pieces_.front().raw;
}

int64_t FlightRecorder::timeOf(uint64_t stream) const
{
    return startNs_ + static_cast<int64_t>(std::llround(double(stream) * 1e9 / rate_));
}

void FlightRecorder::handle(const TriggerHit& hit, const FeedBlock& block)
{
    (void)block;
    const int64_t hitNs = timeOf(hit.sample);
    sink_.hit(hit, spellings_[hit.condition], hitNs);

    const uint64_t at = rawOf(hit.sample);
    if (options_.stop && stopArmed_) {
        // The capture ends `post` after the first hit: a later one is only
        // listed, and neither begins a snapshot nor carries the first one's
        // past that end.
        return;
    }
    if (options_.stop) {
        stopArmed_ = true;
        stopAt_ = at + post_;
    }
    if (!options_.snapshots) {
        return;
    }
    if (haveLastBegun_ && hit.sample < lastBegunSample_ + holdoff_) {
        return;
    }
    const uint64_t end = at + post_;
    uint64_t begin = at - std::min(at, pre_);
    if (!open_.empty() && begin <= open_.back().end) {
        // Overlapping spans are one snapshot, up to a length: a storm of
        // hits would otherwise hold one without end in memory. Past it the
        // next snapshot begins where this one ends.
        Open& o = open_.back();
        if (end - o.begin <= mergeLimit()) {
            o.end = std::max(o.end, end);
            ++o.head.hits;
            return;
        }
        begin = o.end;
    }
    if (options_.maxSnapshots > 0 && taken_ >= options_.maxSnapshots) {
        if (!fullNoted_) {
            fullNoted_ = true;
            sink_.snapshotsFull();
        }
        return;
    }
    ++taken_;
    haveLastBegun_ = true;
    lastBegunSample_ = hit.sample;
    Open o;
    // Never further back than the ring reaches (the capture's first sample,
    // or the end of a snapshot already handed on).
    const uint64_t oldest = ring_.empty() ? at : ring_.front().rawBegin;
    o.begin = std::max(begin, oldest);
    o.end = end;
    o.head.hit = hit;
    o.head.hitNs = hitNs;
    o.head.condition = spellings_[hit.condition];
    o.head.shortBefore = at - std::min(at, o.begin) < pre_;
    open_.push_back(std::move(o));
}

void FlightRecorder::close(bool all)
{
    while (!open_.empty()) {
        Open& o = open_.front();
        if (!all && rawEnd_ < o.end + pre_) {
            break;
        }
        FlightSnapshot s = std::move(o.head);
        const uint64_t end = std::min(o.end, rawEnd_);
        s.shortAfter = end < o.end;
        s.rawBegin = o.begin;
        s.sampleRate = rate_;
        s.sdaBit = sdaBit_;
        s.sclBit = sclBit_;
        s.samples.reserve(size_t(end - o.begin));
        for (const Chunk& c : ring_) {
            if (c.end() <= o.begin || c.rawBegin >= end) {
                continue;
            }
            c.append(std::max(o.begin, c.rawBegin) - c.rawBegin,
                     std::min(end, c.end()) - c.rawBegin, s.samples);
        }
        // The stream index of the first sample, through the pieces.
        s.streamBegin = o.begin;
        for (const Piece& p : pieces_) {
            if (o.begin >= p.raw && o.begin < p.raw + p.length) {
                s.streamBegin = p.stream + (o.begin - p.raw);
                break;
            }
        }
        s.firstNs = timeOf(s.streamBegin);
        open_.pop_front();
        sink_.snapshot(std::move(s));
    }
}

void FlightRecorder::trim()
{
    // Kept: the last `pre`, and all that a waiting snapshot still needs.
    uint64_t keepFrom = rawEnd_ - std::min(rawEnd_, pre_);
    if (!open_.empty()) {
        keepFrom = std::min(keepFrom, open_.front().begin);
    }
    while (!ring_.empty() && ring_.front().end() <= keepFrom) {
        ringBytes_ -= ring_.front().bytes.size();
        ring_.pop_front();
    }
}

} // namespace morvek
