// The command line's trigger actions on the capture feed. Output of this
// stage: the hits, each as it happens (mark), a request to stop `post` after
// the first hit (stop), and snapshots: the raw samples from `pre` before a
// hit to `post` after it, in one piece, with what a file of them needs
// (rate, pins, the time of day of its first sample).
//
// The samples before a hit exist only while nothing has fired yet, so the
// recorder keeps the last `pre` of them in a ring of whole blocks. Spans
// are counted in samples as they reached the host, which are the bytes of
// a raw recording of the same capture: a snapshot is exactly a byte range
// of it, also where samples were lost inside the span (the raw file, too,
// runs on across a gap). A snapshot is handed on only once `pre` more
// samples have come after its end, so that a later hit whose span reaches
// back into it is merged into it rather than written twice. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "CaptureFeed.h"
#include "TriggerCondition.h"
#include "TriggerMatcher.h"

namespace morvek {

struct FlightRecorderOptions
{
    std::vector<TriggerCondition> conditions;
    // The span kept around a hit, in seconds.
    double preSeconds = 0;
    double postSeconds = 0;
    // Whether snapshots are taken at all (the ring is kept only then); at
    // most maxSnapshots of them (0: no limit); a hit less than
    // holdoffSeconds after the hit that last began a snapshot begins none
    // and extends none. Merged spans make a snapshot of at most four times
    // `pre` + `post`; the one after it then begins where it ends.
    bool snapshots = false;
    uint32_t maxSnapshots = 0;
    double holdoffSeconds = 0;
    // Ask for the capture's stop `post` after the first hit.
    bool stop = false;
};

struct FlightSnapshot
{
    // The samples, and where they sit in a raw recording of the whole
    // capture (its byte offset) and in the stream (lost samples counted).
    std::vector<uint8_t> samples;
    uint64_t rawBegin = 0;
    uint64_t streamBegin = 0;
    double sampleRate = 0;
    int sdaBit = 0;
    int sclBit = 1;
    // Time of day of the first sample, nanoseconds since the epoch.
    int64_t firstNs = 0;
    // The hit that began it, the condition's spelling, and how many hits it
    // holds (merged spans).
    TriggerHit hit;
    int64_t hitNs = 0;
    std::string condition;
    uint32_t hits = 1;
    // Less than `pre` before the hit existed (the capture began later), or
    // less than `post` after it (the capture ended first).
    bool shortBefore = false;
    bool shortAfter = false;
};

class FlightRecorder : public FeedConsumer
{
public:
    class Sink
    {
    public:
        virtual ~Sink() = default;
        // A hit, as it happens; `condition` in the grammar's spelling,
        // `hitNs` its time of day.
        virtual void hit(const TriggerHit& hit, const std::string& condition, int64_t hitNs) = 0;
        // A finished snapshot, to be written.
        virtual void snapshot(FlightSnapshot&& snapshot) = 0;
        // A hit that begins no snapshot since maxSnapshots are taken; once.
        virtual void snapshotsFull() {}
        // The capture should stop now (`post` after the first hit).
        virtual void stop() = 0;
    };

    FlightRecorder(FlightRecorderOptions options, Sink& sink);

    bool wantsEvents() const override { return true; }
    void block(const FeedBlock& block) override;
    void finish(const FeedBlock& last) override;

    // The hits of the last block (or finish), and the index of that block's
    // first event as TriggerHit::event counts: for a consumer after this
    // one that puts the hits among the events.
    const std::vector<TriggerHit>& blockHits() const { return blockHits_; }
    uint64_t blockFirstEvent() const { return blockFirstEvent_; }
    const std::string& conditionText(uint32_t condition) const { return spellings_[condition]; }

    // The most bytes the ring has held (its blocks as runs where that is
    // smaller), and the most it can hold at `rate`
    // with `pre` seconds before a hit and blocks of `blockSize` samples.
    size_t ringPeak() const { return ringPeak_; }
    static size_t ringBound(double preSeconds, double rate, int blockSize);
    uint32_t snapshotsTaken() const { return taken_; }
    double sampleRate() const { return rate_; }

private:
    // A block in the ring. An I2C bus holds its lines for many samples at a
    // time (a quiet bus for all of them), so a block is kept as runs, a
    // byte of levels and a byte of length (1..256) each, unless that would
    // take more room than the samples themselves.
    struct Chunk
    {
        uint64_t rawBegin = 0;
        uint64_t length = 0;
        bool runs = false;
        std::vector<uint8_t> bytes;

        uint64_t end() const { return rawBegin + length; }
        void keep(const uint8_t* samples, size_t count);
        // Appends samples [from, to) of the block (offsets in it).
        void append(uint64_t from, uint64_t to, std::vector<uint8_t>& out) const;
    };
    // A stretch of samples received in one piece: the stream index and the
    // raw offset of its first sample.
    struct Piece
    {
        uint64_t stream = 0;
        uint64_t raw = 0;
        uint64_t length = 0;
    };
    struct Open
    {
        uint64_t begin = 0; // raw offsets
        uint64_t end = 0;
        FlightSnapshot head;
    };

    void start(const FeedBlock& block);
    void handle(const TriggerHit& hit, const FeedBlock& block);
    uint64_t rawOf(uint64_t stream) const;
    int64_t timeOf(uint64_t stream) const;
    // Hands on what is complete; all of it at the end.
    void close(bool all);
    void trim();
    // The longest a snapshot grows by merging.
    uint64_t mergeLimit() const { return MergeSpans * (pre_ + post_); }
    static constexpr uint64_t MergeSpans = 4;

    FlightRecorderOptions options_;
    Sink& sink_;
    std::vector<std::string> spellings_;
    TriggerMatcher matcher_{{}, 0};
    bool started_ = false;
    double rate_ = 0;
    int sdaBit_ = 0;
    int sclBit_ = 1;
    int64_t startNs_ = 0;
    uint64_t pre_ = 0;
    uint64_t post_ = 0;
    uint64_t holdoff_ = 0;

    std::vector<TriggerHit> blockHits_;
    uint64_t blockFirstEvent_ = 0;

    uint64_t rawEnd_ = 0;
    std::deque<Chunk> ring_;
    size_t ringBytes_ = 0;
    size_t ringPeak_ = 0;
    std::deque<Piece> pieces_;
    std::deque<Open> open_;
    bool haveLastBegun_ = false;
    uint64_t lastBegunSample_ = 0;
    uint32_t taken_ = 0;
    bool fullNoted_ = false;

    bool stopArmed_ = false;
    bool stopAsked_ = false;
    uint64_t stopAt_ = 0; // raw offset
};

} // namespace morvek
