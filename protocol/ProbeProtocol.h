// The numbers the host, the probe firmware and the emulator must agree on.
// The firmware's assembly sources cannot include this file; firmware/config.inc
// repeats the few it needs and a firmware test checks that the two agree.
#pragma once

#include <cstdint>

namespace morvek::probe {

// Vendor control requests (bmRequestType 0x40 to the device, 0xC0 to the host).
inline constexpr uint8_t RequestFirmwareTest = 0x00;  // answers one byte
inline constexpr uint8_t RequestStopStreaming = 0xD0; // sent to the GPIF image only
inline constexpr uint8_t RequestStartStreaming = 0xD1;
inline constexpr uint8_t RequestLoadRam = 0xA0; // served by the chip's own USB core

inline constexpr uint8_t FirmwareRunningAnswer = 0x02;

inline constexpr uint8_t VendorOut = 0x40;
inline constexpr uint8_t VendorIn = 0xC0;

// The 8051's control register: 01 holds the CPU in reset, 00 runs it from 0x0000.
inline constexpr uint16_t CpucsAddress = 0xE600;
inline constexpr uint8_t CpucsHold = 0x01;
inline constexpr uint8_t CpucsRun = 0x00;

inline constexpr int FirmwareImageSize = 16384;
inline constexpr int LoadChunkSize = 4096;
inline constexpr uint8_t FirmwareFillByte = 0xAA;

inline constexpr uint8_t StreamEndpoint = 0x86; // bulk IN, endpoint 6
inline constexpr int StreamEndpointIndex = 5;   // its entry in alternate setting 1's list
inline constexpr uint8_t StreamAltSetting = 1;
inline constexpr int PacketSize = 512;
inline constexpr int PrimingPackets = 4;
inline constexpr int PrimingBytes = PacketSize * PrimingPackets; // 2048
inline constexpr int BlockPackets = 180;
inline constexpr int BlockSize = PacketSize * BlockPackets; // 92160 samples

// One sample every 13 instruction cycles of a 12 MHz instruction clock.
inline constexpr int CyclesPerSample = 13;
inline constexpr double InstructionClockHz = 12e6;
inline constexpr double SampleRateHz = InstructionClockHz / CyclesPerSample;
inline constexpr double BlockMs = BlockSize * 1000.0 / SampleRateHz; // 99.84
// Endpoint 6 is quad-buffered: while no read is queued on the host, the
// probe can keep this many packets, and the 923 kS/s firmware has no way to
// tell when it had to drop samples. A host that leaves the endpoint without
// a read for longer than StreamSlackMs may have lost some.
inline constexpr int StreamBufferPackets = 4;
inline constexpr double StreamSlackMs =
    StreamBufferPackets * PacketSize * 1000.0 / SampleRateHz; // 2.219

// A block can at worst yield two decoded-stream bytes per sample.
inline constexpr int MaxStreamBytesPerBlock = 2 * BlockSize; // 184320

inline constexpr int ControlTimeoutMs = 10000;
inline constexpr int StreamWaitMs = 5000;
inline constexpr int CloseWaitMs = 100;
// How long a backend waits for a cancelled stream read to be given back.
inline constexpr int CancelWaitMs = 200;

// --- The GPIF sampler image (GpifSampler.bix) --------------------------------
// The port pins are moved into endpoint 6 by the chip's waveform engine, one
// sample every N periods of the 48 MHz interface clock. Same requests as the
// 923 kS/s image, with these differences:
// - firmware test (0x00) answers GpifFirmwareAnswer, also while streaming;
// - start (0xD1, vendor OUT, no data): wValue = N, one of GpifPeriods; any other
//   N is stalled. Sampling starts when the request completes, so the host queues
//   its stream reads first. A start while streaming restarts at the new rate;
// - stop (0xD0, vendor OUT): sampling ends, the FIFO is emptied; served at any time;
//   stalled when the engine does not stop. Start and stop sent vendor IN are
//   stalled (in both images): they have no data stage;
// - a bus reset or a suspend stops sampling and empties the FIFO;
// - status (0xD2, vendor IN, GpifStatusSize bytes): the loss-record ring below,
//   answered while streaming;
// - no priming packets: the first byte on endpoint 6 after a start is the first
//   sample, and packets are committed by the chip in PacketSize bytes.
inline constexpr uint8_t GpifFirmwareAnswer = 0x03;
inline constexpr uint8_t RequestStatus = 0xD2;
inline constexpr double GpifClockHz = 48e6;
// IFCLK periods per sample the image accepts: 24, 16, 12, 8, 4, 2 and 1 MS/s.
inline constexpr uint16_t GpifPeriods[] = {2, 3, 4, 6, 12, 24, 48};
inline constexpr double gpifRateHz(uint16_t periods)
{
    return GpifClockHz / periods;
}

// When all four endpoint buffers wait for the host, the waveform holds in a
// loop of GpifHoldCycles IFCLK periods, a multiple of every N above, so the
// sample grid keeps its phase and a hold of k loops loses exactly
// k * GpifHoldCycles / N samples. A gap always falls on a packet boundary.
inline constexpr uint32_t GpifHoldCycles = 960;
// The firmware's timer counts instruction cycles (12 MHz): 4 IFCLK periods.
inline constexpr uint32_t GpifCyclesPerTimerTick = 4;

// Status answer, little-endian:
//   0  u16 records opened since the start (wraps)
//   2  u8  ring capacity (GpifLossRingSize)
//   3  u8  flags: GpifStatusHolding (the newest record still grows),
//              GpifStatusStreaming
//   4  u32 hold loops since the start, all records together
//   8  GpifLossRingSize records of GpifLossRecordSize bytes; record r (counted
//      from 0) sits in slot r % GpifLossRingSize:
//        0  u48 timer ticks from the start to the hold's first loop (+ latency)
//        6  u16 the record's number r (mod 65536): a slot read while the firmware
//           opened a newer record says so
//        8  u32 hold loops of all earlier records
//        12 u32 hold loops of this record
inline constexpr int GpifLossRingSize = 3;
inline constexpr int GpifLossRecordSize = 16;
inline constexpr int GpifStatusHeaderSize = 8;
inline constexpr int GpifStatusSize =
    GpifStatusHeaderSize + GpifLossRingSize * GpifLossRecordSize; // 56
inline constexpr uint8_t GpifStatusHolding = 0x01;
inline constexpr uint8_t GpifStatusStreaming = 0x02;

// Samples a hold of `loops` loops lost at N = `periods`.
inline constexpr uint64_t gpifLostSamples(uint64_t loops, uint16_t periods)
{
    return loops * GpifHoldCycles / periods;
}
// Packets delivered before a gap: the samples the grid had reached at the hold's
// start, less those lost in earlier holds, in whole packets (`packetSize`: 512 at
// high speed, 64 at full speed). The timer reading comes late by the firmware's
// interrupt latency, far less than one packet.
inline constexpr uint64_t gpifGapPacket(uint64_t ticks, uint64_t loopsBefore, uint16_t periods,
                                        int packetSize = PacketSize)
{
    const uint64_t reached = ticks * GpifCyclesPerTimerTick / periods;
    const uint64_t lost = gpifLostSamples(loopsBefore, periods);
    return reached > lost ? (reached - lost) / static_cast<uint64_t>(packetSize) : 0;
}

// One loss record as the status answer carries it.
struct GpifLossRecord
{
    uint64_t ticks = 0;
    uint16_t number = 0;
    uint32_t loopsBefore = 0;
    uint32_t loops = 0;
};
// Record in slot `slot` (0 .. GpifLossRingSize - 1) of a status answer of
// GpifStatusSize bytes.
inline GpifLossRecord gpifLossRecord(const uint8_t* status, int slot)
{
    const uint8_t* r = status + GpifStatusHeaderSize + slot * GpifLossRecordSize;
    const auto u32 = [](const uint8_t* p) {
        return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                     static_cast<uint32_t>(p[3]) << 24);
    };
    GpifLossRecord record;
    record.ticks = u32(r) | static_cast<uint64_t>(r[4] | r[5] << 8) << 32;
    record.number = static_cast<uint16_t>(r[6] | r[7] << 8);
    record.loopsBefore = u32(r + 8);
    record.loops = u32(r + 12);
    return record;
}

// USB identities that are treated as probes.
struct ProbeId
{
    uint16_t vendor;
    uint16_t product;
    const char* name; // shown when the device has no product string
};
inline constexpr ProbeId KnownProbes[] = {
    {0x04B4, 0x8613, "Cypress FX2LP (no EEPROM)"},
    {0x0925, 0x3881, "FX2LP logic probe board"},
};

} // namespace morvek::probe
