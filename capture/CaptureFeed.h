// The capture feed: each block of a capture becomes one value, a FeedBlock,
// that every consumer takes in turn: the samples as they came, the gaps in
// their places, the log text, the transfer events and the figures the
// statistics follow (the stream's position, what was lost). The blocks are
// cut at their gaps here and nowhere else, losses are counted here (one
// figure in samples, see LossCount), and the time of day of a block's first
// sample is worked out here, so that the window, the command line and the
// recorders all see the same capture.
//
// The capture thread owns one and feeds it from its worker; a consumer runs
// in that thread, during the call, and copies (FeedCopy) what it hands to
// another. Plain C++, no Qt.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "BlockDecoder.h"
#include "EventDecoder.h"
#include "StreamGap.h"
#include "TransferEvent.h"

namespace morvek {

struct FeedBlock
{
    // The block's samples, one byte each as the probe sent them: valid
    // during the call only.
    const uint8_t* samples = nullptr;
    int length = 0;
    // The bits of SDA and SCL the block was decoded with.
    int sdaBit = 0;
    int sclBit = 1;
    // Samples a second of the capture.
    double sampleRate = 0;
    // The capture's first block with samples: its first sample gave the
    // lines' levels, and the events of a front end begin there.
    bool newStream = false;
    // Time of day, in nanoseconds since the epoch, of the block's first
    // sample, and of the capture's first (its first block's first sample).
    int64_t firstNs = 0;
    int64_t startNs = 0;
    // The index of the stream's next sample after the block, and before it:
    // every sample received plus the samples lost by exact count (as the
    // event decoder counts them).
    uint64_t position = 0;
    uint64_t begin = 0;
    // What the capture lost up to the end of this block.
    LossCount losses;
    // The host's share of the block's time in per cent, measured over the
    // block before.
    double load = 0;

    // The breaks in the stream before or inside the block, in stream order
    // (StreamGap::offset).
    const std::vector<StreamGap>& gaps() const { return *gaps_; }
    // The block's log text, loss lines in their places.
    const std::string& text() const { return *text_; }
    // The transfer events the block completed, their sample indexes counted
    // from the capture's first sample; empty while no consumer wants events.
    const std::vector<TransferEvent>& events() const { return *events_; }

    // The parts, pointed at by whoever makes the block (the feed, a
    // FeedCopy); they live as long as the call.
    const std::vector<StreamGap>* gaps_ = &noGaps();
    const std::string* text_ = &noText();
    const std::vector<TransferEvent>* events_ = &noEvents();

    static const std::vector<StreamGap>& noGaps();
    static const std::string& noText();
    static const std::vector<TransferEvent>& noEvents();
};

// A block that owns what it holds, for a consumer that hands it to another
// thread. Only the parts asked for are copied: the samples (a block is up to
// 2.4 MB at 24 MS/s), the text, the events; the gaps and figures always.
struct FeedCopy
{
    enum Part : unsigned
    {
        Samples = 1,
        Text = 2,
        Events = 4,
    };

    FeedCopy() = default;
    FeedCopy(const FeedBlock& block, unsigned parts);
    FeedCopy(const FeedCopy& other) = delete;
    FeedCopy& operator=(const FeedCopy&) = delete;

    // The block, its parts pointing into this copy (samples null when they
    // were not copied; the length stays the block's).
    FeedBlock view() const;

private:
    FeedBlock head_;
    bool hasSamples_ = false;
    std::vector<uint8_t> samples_;
    std::vector<StreamGap> gaps_;
    std::string text_;
    std::vector<TransferEvent> events_;
};

// Takes the feed's blocks, in the thread that feeds it.
class FeedConsumer
{
public:
    virtual ~FeedConsumer() = default;
    // Asked when the consumer is added: whether the blocks it takes must
    // carry events. Every consumer takes the same block, so all see the
    // events once one wants them; they are decoded from the first block
    // one does to the capture's end, and not at all while none does.
    virtual bool wantsEvents() const { return false; }
    // The next block of the capture.
    virtual void block(const FeedBlock& block) = 0;
    // The end of a capture's run, also of one that failed or never
    // streamed: `last` carries the events that closed (a transfer still
    // open never ended), the final position and losses, no samples and no
    // text.
    virtual void finish(const FeedBlock& last) { (void)last; }
};

class CaptureFeed
{
public:
    // Nanoseconds since the epoch, now; the system clock unless a test sets
    // another.
    using Clock = std::function<int64_t()>;
    CaptureFeed();

    void setClock(Clock clock) { clock_ = std::move(clock); }

    // Consumers take the blocks in the order they were added, from the next
    // block on; any thread may add or remove one at any time, except from
    // inside a consumer's call. The consumer is not owned. A consumer added
    // during a capture never sees its newStream block; its events begin at
    // its first block, their indexes still counted from the capture's start.
    void addConsumer(FeedConsumer* consumer);
    void removeConsumer(FeedConsumer* consumer);
    // The consumer that takes each block after all the others (the thread's
    // result signal, which front ends expect after their own hand-over).
    void setLastConsumer(FeedConsumer* consumer);

    // The byte decoder; its sample rate is the capture's.
    BusDecoder& busDecoder() { return text_.busDecoder(); }

    // A new capture of blocks of at most `blockSize` samples at the byte
    // decoder's sample rate: decoders afresh, position and losses at 0.
    // The event decoder takes the lines' levels from the first sample (a
    // capture, see EventDecoder::reset), or the bus as idle before it, as
    // the commands that read a raw file take it (and see a transfer the file
    // begins inside as such).
    enum class FirstSample
    {
        GivesLevels,
        AfterIdle,
    };
    void newStream(int blockSize, FirstSample first = FirstSample::GivesLevels);
    // The capture's next block of `length` samples, with the gaps before or
    // inside it, decoded with SDA and SCL on bits `sdaBit` and `sclBit`; each
    // consumer takes it before this returns.
    void block(const uint8_t* samples, int length, const std::vector<StreamGap>& gaps, int sdaBit,
               int sclBit, double load);
    // The end of the run: every consumer's finish(). Once per run, also
    // without newStream() before it.
    void finish();

    // What the capture lost so far.
    const LossCount& losses() const { return text_.losses(); }

private:
    // Under consumersMutex_.
    void updateWantsEvents();

    Clock clock_;
    BlockDecoder text_;
    EventDecoder eventDecoder_{BusDecoder::IoLoopRate};
    bool decodingEvents_ = false;
    FirstSample first_ = FirstSample::GivesLevels;
    bool streamBegun_ = false;
    bool hadSamples_ = false;
    bool firstBlock_ = true;
    int64_t startNs_ = 0;
    uint64_t position_ = 0;
    std::string blockText_;
    std::vector<TransferEvent> blockEvents_;

    std::mutex consumersMutex_;
    std::vector<FeedConsumer*> consumers_;
    FeedConsumer* last_ = nullptr;
    bool wantsEvents_ = false;
};

} // namespace morvek
