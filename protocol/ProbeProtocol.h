// The numbers the host, the probe firmware and the emulator must agree on.
// The firmware's assembly sources cannot include this file; firmware/config.inc
// repeats the few it needs and a firmware test checks that the two agree.
#pragma once

#include <cstdint>

namespace morvek::probe {

// Vendor control requests (bmRequestType 0x40 to the device, 0xC0 to the host).
inline constexpr uint8_t RequestFirmwareTest = 0x00;  // answers one byte
inline constexpr uint8_t RequestStopStreaming = 0xD0; // the host never sends it
inline constexpr uint8_t RequestStartStreaming = 0xD1;
inline constexpr uint8_t RequestLoadRam = 0xA0;       // served by the chip's own USB core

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

inline constexpr uint8_t StreamEndpoint = 0x86;   // bulk IN, endpoint 6
inline constexpr int StreamEndpointIndex = 5;     // its entry in alternate setting 1's list
inline constexpr uint8_t StreamAltSetting = 1;
inline constexpr int PacketSize = 512;
inline constexpr int PrimingPackets = 4;
inline constexpr int PrimingBytes = PacketSize * PrimingPackets; // 2048
inline constexpr int BlockPackets = 180;
inline constexpr int BlockSize = PacketSize * BlockPackets;      // 92160 samples

// One sample every 13 instruction cycles of a 12 MHz instruction clock.
inline constexpr int CyclesPerSample = 13;
inline constexpr double InstructionClockHz = 12e6;
inline constexpr double SampleRateHz = InstructionClockHz / CyclesPerSample;
inline constexpr double BlockMs = BlockSize * 1000.0 / SampleRateHz; // 99.84

// A block can at worst yield two decoded-stream bytes per sample.
inline constexpr int MaxStreamBytesPerBlock = 2 * BlockSize;          // 184320

inline constexpr int ControlTimeoutMs = 10000;
inline constexpr int StreamWaitMs = 5000;
inline constexpr int CloseWaitMs = 100;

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
