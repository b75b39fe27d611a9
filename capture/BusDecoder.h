// The host-side I2C decoder: raw port samples in, decoded stream out.
//
// Two stages live in one object. The line-event detector turns every change of
// the (SDA, SCL) pair into at most one bus event; the byte assembler follows the
// I2C framing on those events and writes the decoded stream:
//
//   b (01..FF)  data byte b          00 00  data byte 00
//   00 13       start / repeated start  00 14  stop
//
// A 00 byte always opens a two-byte entry, so data bytes 13 and 14 are written
// as themselves. Entries never span two blocks, but a transfer may.
//
// All state carries over from one block to the next within one unbroken
// stream. Where the stream breaks (a new capture, samples lost in between)
// reset() forgets it, so that no byte is framed from bits on both sides.
//
// Optionally a spike filter sits in front of the detector: a level of SDA or
// SCL counts only once it has lasted longer than the widest pulse the filter
// ignores, so ringing on slow edges and short spikes never reach the detector.
// It needs the sample rate, which the decoder is told (the 923 kS/s of the
// I/O loop unless told otherwise, where the filter is always off).
#pragma once

#include <cstdint>

#include "ProbeProtocol.h"

namespace morvek {

class BusDecoder
{
public:
    // Levels of the two lines; numeric value SDA + 2 * SCL.
    enum LineState : int32_t
    {
        BothLow = 0,
        SdaHighOnly = 1,
        SclHighOnly = 2,
        BothHigh = 3,
    };

    // What the detector passes to the assembler, one per change of the lines.
    enum BusEvent : int
    {
        StartCondition = 0, // clock high, data falling
        StopCondition = 1,  // clock high, data rising
        ClockRiseLow = 2,   // clock rising, data low after the change
        ClockRiseHigh = 3,  // clock rising, data high after the change
        ClockFallLow = 4,   // clock falling from SclHighOnly
        ClockFallHigh = 5,  // clock falling from BothHigh
        NoEvent = -1,       // a data change while the clock is low
    };

    enum AssemblerState : int32_t
    {
        Idle = 0,       // outside a transfer
        AwaitClock = 1, // inside a transfer, clock low
        ZeroBit = 2,    // clock high, data was low at the rise
        OneBit = 3,     // clock high, data was high at the rise
    };

    // A block of n samples never yields more than this many stream bytes: at
    // most one event per sample and at most two bytes per event.
    static constexpr int maxStreamBytes(int samples) { return 2 * samples; }

    // One row of the detector's table.
    struct LineStep
    {
        int event; // a BusEvent, NoEvent for none
        LineState next;
    };
    // The detector's table: the event for a change from `state` to the levels
    // (sda, scl). Only meaningful when the levels differ from `state`.
    static constexpr LineStep lineStep(LineState state, int sda, int scl);

    BusDecoder() = default;

    // Begins a new stream whose first sample has the levels (sda, scl), each
    // 0 or 1: outside a transfer, with no event for that first sample. The
    // bus went on while nobody listened, so a bit count or a half-shifted
    // byte from before would frame later bits wrongly; and taking the lines
    // as idle instead would read a data line held low under a high clock as
    // a start condition in the middle of a transfer.
    void reset(int sda, int scl)
    {
        assemblerState_ = Idle;
        shiftRegister_ = 0;
        bitCounter_ = 0;
        lineState_ = static_cast<LineState>(sda + 2 * scl);
        recordedSymbol_ = sda * 0x40 + scl * 0x20;
        writePosition_ = 0;
        // The filter's memory too; the rate and the minimum pulse stay.
        settleFilter();
    }

    // The rate of the 923 kS/s sampling loop.
    static constexpr double IoLoopRate = probe::SampleRateHz;
    // Below this rate (the I/O loop's, and anything slower) one sample lasts
    // longer than a fast-mode clock phase, so a pulse of one sample may be a
    // real one: the filter stays off there, whatever is asked.
    static constexpr double MinFilteredRate = 1e6;
    // From this rate up, a pulse of one sample (at most 83 ns) is far shorter
    // than the shortest clock phase of a 1 MHz bus (260 ns) and is ignored by
    // default.
    static constexpr double DefaultFilterRate = 12e6;
    // setMinPulse's argument for "the rate's default".
    static constexpr double DefaultMinPulse = -1.0;
    // The widest pulse, in samples, either path filters; longer ones are refused.
    static constexpr int MaxFilterSamples = 1 << 20;

    // Samples per second of the samples that follow (IoLoopRate until set).
    // Returns false (and changes nothing) for a value that is not a positive
    // number. Keeps the minimum pulse as set and works out its width in
    // samples afresh (at most MaxFilterSamples).
    bool setSampleRate(double samplesPerSecond);
    double sampleRate() const { return sampleRate_; }
    // Pulses on SDA or SCL shorter than `ns` nanoseconds are ignored: a pulse
    // seen in n samples may have lasted as little as (n - 1) sample periods,
    // so every pulse of up to ceil(ns / period) samples is dropped.
    // DefaultMinPulse: one sample from DefaultFilterRate up, else off; 0: off.
    // Below MinFilteredRate the filter is off regardless. Returns false (and
    // changes nothing) for a width of more than MaxFilterSamples samples.
    bool setMinPulse(double ns);
    double minPulse() const { return minPulseNs_; }
    // The widest pulse, in samples, that is ignored now; 0 when the filter is off.
    int filterSamples() const { return filterSamples_; }
    // What setMinPulse(ns) gives at `samplesPerSecond`, or -1 when too wide.
    static int filterSamplesFor(double samplesPerSecond, double ns);

    // Decodes `length` raw samples in time order and writes their decoded
    // stream to `stream`, which must hold maxStreamBytes(length) bytes.
    // Returns the stream's length. SDA and SCL are bits `sdaBit` and `sclBit`
    // (0..7) of every sample. The fast path: skips runs of samples whose two
    // bits are unchanged 64 at a time, walks the changes in between two at a
    // time through one table of detector, assembler and bit counter, and
    // builds entries without branches, so bytes of `stream` past the returned
    // length (but never past maxStreamBytes(length)) may be overwritten with
    // scratch. Output and state are those of decodeBlockReference.
    int decodeBlock(const uint8_t* block, int length, uint8_t* stream, int sdaBit, int sclBit);

    // The same walk, one putLevels call per sample. Kept as the reference that
    // the fast path is tested against; produces identical bytes and state.
    int decodeBlockReference(const uint8_t* block, int length, uint8_t* stream, int sdaBit,
                             int sclBit);

    // One sample of the two lines (each 0 or 1); passes at most one event to
    // putEvent. Writes go to the buffer given by setOutput.
    void putLevels(int sda, int scl);
    // One bus event (a BusEvent code 0..5) into the byte assembler.
    void putEvent(int event);

    // Where putLevels/putEvent write when called directly (decodeBlock* set it
    // themselves). Resets the write position to 0. Null discards writes but
    // still counts them.
    void setOutput(uint8_t* stream)
    {
        output_ = stream;
        writePosition_ = 0;
    }
    int writePosition() const { return writePosition_; }

    AssemblerState assemblerState() const { return assemblerState_; }
    uint8_t shiftRegister() const { return shiftRegister_; }
    int bitCounter() const { return bitCounter_; }
    LineState lineState() const { return lineState_; }
    // SDA * 0x40 + SCL * 0x20 of the last change.
    int recordedSymbol() const { return recordedSymbol_; }

    bool operator==(const BusDecoder& other) const
    {
        return assemblerState_ == other.assemblerState_ && shiftRegister_ == other.shiftRegister_ &&
               bitCounter_ == other.bitCounter_ && lineState_ == other.lineState_ &&
               recordedSymbol_ == other.recordedSymbol_;
    }

private:
    void write(uint8_t byte);
    void takeBit(int bit);
    // One raw sample through the spike filter, then putLevels.
    void putFiltered(int sda, int scl);
    // The filter's memory starts afresh from the levels the detector holds.
    void settleFilter();
    template <bool Filtered>
    int decodeFast(const uint8_t* block, int length, uint8_t* stream, int sdaBit, int sclBit);

    uint8_t* output_ = nullptr;
    int32_t writePosition_ = 0;
    AssemblerState assemblerState_ = Idle;
    uint8_t shiftRegister_ = 0;
    int32_t bitCounter_ = 0;
    // The decoder assumes an idle bus (both lines high) before the first sample.
    LineState lineState_ = BothHigh;
    int32_t recordedSymbol_ = 0x60;

    double sampleRate_ = IoLoopRate;
    double minPulseNs_ = DefaultMinPulse;
    int32_t filterSamples_ = 0;
    // The spike filter's memory: the raw level of each line in the latest
    // sample and for how many samples it has lasted (capped at RunCap).
    static constexpr int32_t RunCap = MaxFilterSamples + 1;
    uint8_t rawSda_ = 1;
    uint8_t rawScl_ = 1;
    int32_t runSda_ = RunCap;
    int32_t runScl_ = RunCap;
};

constexpr BusDecoder::LineStep BusDecoder::lineStep(LineState state, int sda, int scl)
{
    const auto to = static_cast<LineState>(sda + 2 * scl);
    // When both lines change at once the clock decides: a simultaneous change
    // is never read as a start or stop condition.
    switch (state) {
    case BothLow:
        switch (to) {
        case SclHighOnly: // clock rising, data low
            return {ClockRiseLow, to};
        case SdaHighOnly: // data rising, clock low: set-up of the next bit
            return {NoEvent, to};
        case BothHigh: // clock and data rising together
            return {ClockRiseHigh, to};
        default:
            return {NoEvent, state};
        }
    case SdaHighOnly:
        switch (to) {
        case BothLow: // data falling, clock low
            return {NoEvent, to};
        case SclHighOnly: // clock rising, data falling with it
            return {ClockRiseLow, to};
        case BothHigh: // clock rising, data high
            return {ClockRiseHigh, to};
        default:
            return {NoEvent, state};
        }
    case SclHighOnly:
        switch (to) {
        case BothLow:     // clock falling, data low
        case SdaHighOnly: // clock falling, data rising with it
            return {ClockFallLow, to};
        case BothHigh: // clock high, data rising
            return {StopCondition, to};
        default:
            return {NoEvent, state};
        }
    case BothHigh:
        switch (to) {
        case BothLow:     // clock falling, data falling with it
        case SdaHighOnly: // clock falling, data high
            return {ClockFallHigh, to};
        case SclHighOnly: // clock high, data falling
            return {StartCondition, to};
        default:
            return {NoEvent, state};
        }
    }
    return {NoEvent, state};
}

} // namespace morvek
