// Endpoint 6 of the FX2LP, the bulk IN endpoint the samples leave by: two to
// four buffers of 512 or 1024 bytes (EP6CFG) that the CPU fills through the
// window at EP6FIFOBUF and commits with EP6BCH:L, or that the FIFO interface
// side commits by itself (AUTOIN, from the waveform engine); the host takes
// them oldest first (TRM chapters 8 and 9). The window is the RAM itself: a
// commit copies it into the next free buffer of the ring and shows the one
// after it.
//
// Where the manual leaves room, the model makes these choices:
// - A commit while every buffer waits for the host is counted as an overrun
//   and dropped; the packets waiting stay intact and the window keeps what
//   the CPU writes, which goes out whole once a buffer comes free (TRM
//   chapter 8 does not say what an overrun does).
// - With EP6FIFOCFG.AUTOIN set, packets are committed by the FIFO logic at
//   EP6AUTOINLEN, and a CPU write of EP6BCL commits nothing (TRM chapter 15
//   has AUTOIN hand the commits to the FIFO logic but does not say what a
//   CPU commit does meanwhile). Firmware that commits by hand must clear
//   AUTOIN itself, whatever ran before it.
#pragma once

#include <array>
#include <cstdint>

#include "Fx2Registers.h"

namespace morvek::sim {

class Fx2Chip;

class Ep6Fifo
{
public:
    explicit Ep6Fifo(Fx2Chip& chip);

    // Power applied: every buffer empty and cleared, the counters at 0.
    void powerOn();

    // --- the host's side ---------------------------------------------------------
    int waiting() const { return count_; }
    int buffers() const
    {
        switch (mem_[fx2::EP6CFG] & 0x03) {
        case 0:
            return 4;
        case 3:
            return 3;
        default:
            return 2; // 10 double; 01 is invalid and taken as double
        }
    }
    int bufferSize() const { return (mem_[fx2::EP6CFG] & 0x08) ? 1024 : 512; }
    // The byte count of the oldest waiting packet, and what is left of it to take.
    int packetLength() const { return count_ ? length_[head_] : 0; }
    int nextLength() const { return count_ ? length_[head_] - taken_ : 0; }
    // Takes the oldest waiting packet; returns its length (at most `capacity` bytes
    // are copied; a longer packet keeps its rest for the next call).
    int take(uint8_t* dst, int capacity);
    bool stalled() const { return stall_; }
    void setStalled(bool stalled) { stall_ = stalled; }

    // --- the FIFO interface side ---------------------------------------------------
    // A packet (AUTOIN): into the next free buffer, or counted as an overrun
    // and dropped when every buffer waits for the host.
    void commitPacket(const uint8_t* data, int length);
    // FIFORESET: every buffer empty, the window showing the first.
    void reset();

    uint64_t overruns() const { return overruns_; }
    uint64_t commits() const { return commits_; }
    // CPU writes of EP6BCL while EP6FIFOCFG.AUTOIN was set: no commit.
    uint64_t cpuCommitsIgnored() const { return cpuCommitsIgnored_; }

    // --- the firmware's side, from the chip's register hooks ------------------------
    uint8_t readCs() const;
    uint8_t readByteCountHigh() const;
    void writeByteCountHigh(uint8_t value);
    void writeByteCountLow(uint8_t value); // EP6BCL: commits the window
    void writeConfig(uint8_t value);       // EP6CFG

private:
    // The buffer the CPU's EP6BCH goes with: the one the window shows.
    int windowBuffer() const { return (head_ + count_) % buffers(); }
    void commit(uint8_t low);

    Fx2Chip& chip_;
    uint8_t* mem_; // the core's unified memory

    static constexpr int MaxBuffers = 4;
    static constexpr int MaxSize = 1024;
    std::array<std::array<uint8_t, MaxSize>, MaxBuffers> data_{};
    std::array<uint16_t, MaxBuffers> length_{};
    std::array<uint8_t, MaxBuffers> highCount_{};
    int head_ = 0;    // oldest packet waiting for the host
    int count_ = 0;   // packets waiting for the host
    int taken_ = 0;   // bytes of the oldest packet already taken
    uint8_t bch_ = 0; // the shared high count
    bool stall_ = false;
    uint64_t overruns_ = 0;
    uint64_t commits_ = 0;
    uint64_t cpuCommitsIgnored_ = 0;
};

} // namespace morvek::sim
