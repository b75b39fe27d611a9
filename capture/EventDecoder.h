// The second decoder output: transfer events (TransferEvent.h) from the same
// raw samples that BusDecoder turns into the decoded stream.
//
// Its framing is BusDecoder's, step for step (the same line-event table, the
// same assembler states, bytes taken at the ninth clock's fall, the bit
// counter cleared by every start), so that its bytes, starts and stops are
// exactly those of the log text. What it adds never changes the framing:
// acknowledge and read/write bits, 10-bit addresses and the general call,
// bus errors, each transfer's clock period and longest stretch, and the sample
// index of everything. Plain C++, no Qt; allocates only while its event and
// clock buffers grow to their working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "BusDecoder.h"
#include "EventDecoderFigures.h"
#include "LineMasks.h"
#include "StreamGap.h"
#include "TransferEvent.h"

namespace morvek {

class EventDecoder
{
public:
    // `sampleRate` in samples per second is only used to turn the stuck time
    // into samples; events themselves carry sample indexes.
    explicit EventDecoder(double sampleRate);

    // How long a line must stay low (or a transfer stay on an idle bus) to be
    // reported as stuck (or never ended). SMBus gives up on a clock held low
    // for 25 ms, which is the default.
    static constexpr double DefaultStuckSeconds = 0.025;
    void setStuckSamples(uint64_t samples) { stuckSamples_ = samples > 0 ? samples : 1; }
    uint64_t stuckSamples() const { return stuckSamples_; }

    // Decodes the next `length` samples (SDA and SCL are bits `sdaBit` and
    // `sclBit`, 0..7) and appends their events to `out`, in the order they
    // complete: a byte comes when its ninth clock falls, carrying the sample
    // of its first clock.
    void decode(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                std::vector<TransferEvent>& out);
    // The same, one change at a time through the machine: the plain walk
    // that the fast one (64 samples at a time, only the samples that can
    // step the machine) is tested against. Same events, same state.
    void decodeReference(const uint8_t* block, size_t length, int sdaBit, int sclBit,
                         std::vector<TransferEvent>& out);

    // The end of the capture: a transfer still open is closed by a
    // PartialEnd event (the capture ended inside it; no fault of the bus).
    void finish(std::vector<TransferEvent>& out);

    // A gap in the stream at the current position: `samples` never arrived
    // (`exact`, or the host's estimate of the time it missed). Appends a Lost
    // event and starts the framing afresh as BusDecoder::reset does across a
    // gap (outside a transfer, the lines as the next sample has them); an
    // exact count advances the sample index by that much.
    void markLost(uint64_t samples, bool exact, std::vector<TransferEvent>& out);

    // `samples` of the stream that are not decoded because a gap may lie
    // anywhere in them (a span of unknown places): the framing starts afresh
    // after them, as after a gap, and the sample index moves past them. The
    // span's Lost event comes from markLost() where it ends.
    void skip(uint64_t samples, std::vector<TransferEvent>& out);

    // Takes the gap that forEachPiece() came to, with the samples a span
    // withholds before it: skip() for those, then markLost() unless the span
    // goes on into the next block. `sampleRate` turns a host's delay into
    // its estimate of the samples missed.
    void gap(const StreamGap& gap, int held, double sampleRate, std::vector<TransferEvent>& out);

    // A new stream at sample index 0, done when a capture begins together
    // with BusDecoder::reset: outside a transfer, and the lines taken as the
    // next sample has them, with no event for it.
    //
    // Without it (a raw file, whose byte decoder takes the bus as idle before
    // the first sample) a first sample with the clock high and data low
    // frames a start, as in the log text; but that start was never seen, so
    // it is a PartialStart and the message's bytes are Data with
    // event::Unaddressed, not an address the bus never showed.
    void reset();

    // Which walk of a stretch's clock edges decode() uses: with the bit
    // gathering and scattering instructions of x86-64's BMI2 where the
    // processor has them (chosen at construction), else one loop over the
    // rises. Both give the same events; the choice is here so that tests run
    // both on a machine that has the instructions.
    enum class EdgeWalk
    {
        Portable,
        Bmi2,
    };
    static bool bmi2Available();
    // A walk the processor does not have is not taken: false.
    bool setEdgeWalk(EdgeWalk walk);
    EdgeWalk edgeWalk() const { return bmi2_ ? EdgeWalk::Bmi2 : EdgeWalk::Portable; }

    // The index of the next sample: every sample decoded plus exact losses.
    uint64_t position() const { return position_; }
    bool inTransfer() const { return assembler_ != BusDecoder::Idle; }

private:
    // The walks over a block's samples: 64 at a time, visiting only the
    // samples that can step the machine; or every change, one at a time,
    // where a run shorter than that may already count as stuck.
    void walkChunks(const uint8_t* block, size_t length, int sdaBit, int sclBit, uint64_t base,
                    std::vector<TransferEvent>& out);
    // The same walk built for BMI2, its stretches walked by clockStretchBmi2().
    void walkChunksBmi2(const uint8_t* block, size_t length, int sdaBit, int sclBit, uint64_t base,
                        std::vector<TransferEvent>& out);
    template <bool Bmi2>
    void walkChunksWith(const uint8_t* block, size_t length, int sdaBit, int sclBit, uint64_t base,
                        std::vector<TransferEvent>& out);
    void walkSamples(const uint8_t* block, size_t length, int sdaBit, int sclBit, uint64_t base,
                     std::vector<TransferEvent>& out);
    using ChunkLevels = lines::ChunkLevels;
    // Clock edges of the chunk from sample `first` on (`rises` and
    // `falls`, bit i for sample i, with no start or stop among them), the
    // clock high before the first one or not, up to the chunk's sample
    // `last`: the clock figures and the bits taken, in a loop of their own.
    void clockStretch(uint64_t first, const ChunkLevels& c, uint64_t rises, uint64_t falls,
                      uint64_t sdaBefore, bool sclWasHigh, unsigned last,
                      std::vector<TransferEvent>& out);
    // The same with BMI2: the clock figures counted from the edge masks by
    // distance, the bits gathered from them and only each byte's first rise
    // and last fall looked up, without a loop over the edges.
    // (Inline, so that the walk built for BMI2 can take them in; only
    // EventDecoder.cpp calls them.)
    inline void clockStretchBmi2(uint64_t first, const ChunkLevels& c, uint64_t rises,
                                 uint64_t falls, uint64_t sdaBefore, bool sclWasHigh, unsigned last,
                                 std::vector<TransferEvent>& out);
    inline bool countFiguresBmi2(uint64_t first, uint64_t rises, uint64_t falls, bool sclWasHigh);
    // The periods and low phases of those edges, inside a transfer, one
    // value at a time.
    void clockFigures(uint64_t first, uint64_t rises, uint64_t falls, bool sclWasHigh);
    // A change of the lines: the stuck-line watch, then step().
    void change(uint64_t at, BusDecoder::LineState to, std::vector<TransferEvent>& out);
    // The machine on new levels: clock figures, then the bus event if any.
    void step(uint64_t at, BusDecoder::LineState to, std::vector<TransferEvent>& out);
    // A clock edge (with the data level after a rise, before a fall): the
    // clock figures, then the assembler.
    void clockRise(uint64_t at, bool sdaHigh, std::vector<TransferEvent>& out);
    void clockFall(uint64_t at, bool sdaWasHigh, std::vector<TransferEvent>& out);
    void busEvent(int event, uint64_t at, std::vector<TransferEvent>& out);
    // A start or stop before the ninth clock: the bits so far are dropped.
    void cutByte(BusError error, uint64_t at, std::vector<TransferEvent>& out);
    void takeBit(int bit, uint64_t at, std::vector<TransferEvent>& out);
    void byteDone(uint8_t value, bool nack, uint64_t first, uint64_t last,
                  std::vector<TransferEvent>& out);
    void beginMessage(EventKind kind, uint64_t at, std::vector<TransferEvent>& out);
    void flushPendingAddress(std::vector<TransferEvent>& out);
    void closeTransfer(TransferEvent& closing);
    void checkStuck(uint64_t now, std::vector<TransferEvent>& out);
    void resetFraming();
    void decodeWith(bool chunked, const uint8_t* block, size_t length, int sdaBit, int sclBit,
                    std::vector<TransferEvent>& out);

    uint64_t stuckSamples_;
    uint64_t position_ = 0;
    bool bmi2_ = false;
    // Set by reset() and markLost(): the next sample gives the line levels.
    bool levelsFromNextSample_ = false;
    // The levels before the first sample were assumed (idle), not seen: a
    // start framed at that sample is a PartialStart.
    bool levelsAssumed_ = true;
    // While that first sample is decoded: its index.
    static constexpr uint64_t NoSample = UINT64_MAX;
    uint64_t partialAt_ = NoSample;

    // The framing, as in BusDecoder.
    BusDecoder::LineState line_ = BusDecoder::BothHigh;
    BusDecoder::AssemblerState assembler_ = BusDecoder::Idle;
    int bitCounter_ = 0;
    uint8_t shift_ = 0;

    // The byte in progress and the message it belongs to.
    uint64_t lastRise_ = 0;
    uint64_t byteFirst_ = 0;
    int byteInMessage_ = 0;
    uint16_t address_ = 0;
    uint8_t messageFlags_ = 0;
    int lastTenBit_ = -1;      // the last full 10-bit address of this transfer
    bool unaddressed_ = false; // the message began before the capture
    bool havePending_ = false;
    TransferEvent pending_; // a 10-bit write's first byte, until its second

    // Clock figures of the open transfer.
    bool transferOpen_ = false;
    bool haveRise_ = false;
    bool haveFall_ = false;
    uint64_t clockRise_ = 0;
    uint64_t clockFall_ = 0;
    ClockFigureCounts periods_;
    ClockFigureCounts lows_;

    // Where the lines last changed, and whether that run was reported stuck.
    uint64_t lastChange_ = 0;
    bool stuckReported_ = false;
};

} // namespace morvek
