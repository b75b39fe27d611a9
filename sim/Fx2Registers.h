// The chip's registers in its XDATA space (TRM chapter 15) and the bits the
// chip, its endpoints and the waveform engine share; the special function
// registers are in Fx2Sfrs.h.
#pragma once

#include <cstdint>

namespace morvek::sim {

namespace fx2 {
inline constexpr uint16_t CPUCS = 0xE600;
// Without bit 7 and a value of 2 in bits 1:0, time passes but the waveform engine makes no
// progress; 0xC2 runs it at 48 MHz, 0x82 at 30 MHz.
inline constexpr uint16_t IFCONFIG = 0xE601;
// Bit 7 is latched on each write and a low nibble of 6 empties endpoint 6, so 0x86 does both and a
// later 0x00 only clears the latch.
inline constexpr uint16_t FIFORESET = 0xE604;
inline constexpr uint16_t REVID = 0xE60A;
inline constexpr uint16_t REVCTL = 0xE60B;
inline constexpr uint16_t EP2CFG = 0xE612;
inline constexpr uint16_t EP4CFG = 0xE613;
inline constexpr uint16_t EP6CFG = 0xE614;
inline constexpr uint16_t EP8CFG = 0xE615;
inline constexpr uint16_t USBIE = 0xE65C;
inline constexpr uint16_t USBIRQ = 0xE65D;
inline constexpr uint16_t EPIE = 0xE65E;
inline constexpr uint16_t EPIRQ = 0xE65F;
inline constexpr uint16_t USBERRIE = 0xE662;
inline constexpr uint16_t USBERRIRQ = 0xE663;
inline constexpr uint16_t INT2IVEC = 0xE666;
inline constexpr uint16_t INT4IVEC = 0xE667;
// While bit 1 is clear, a pending GPIF request does not set EXIF.6, even if GPIFIE enables it.
inline constexpr uint16_t INTSETUP = 0xE668;
inline constexpr uint16_t I2CS = 0xE678;
inline constexpr uint16_t I2CTL = 0xE67A;
inline constexpr uint16_t XAUTODAT1 = 0xE67B;
inline constexpr uint16_t XAUTODAT2 = 0xE67C;
inline constexpr uint16_t USBCS = 0xE680;
inline constexpr uint16_t SUSPEND = 0xE681;
inline constexpr uint16_t WAKEUPCS = 0xE682;
inline constexpr uint16_t USBFRAMEH = 0xE684;
inline constexpr uint16_t USBFRAMEL = 0xE685;
inline constexpr uint16_t MICROFRAME = 0xE686;
inline constexpr uint16_t FNADDR = 0xE687;
inline constexpr uint16_t EP0BCH = 0xE68A;
inline constexpr uint16_t EP0BCL = 0xE68B;
inline constexpr uint16_t EP6BCH = 0xE698;
inline constexpr uint16_t EP6BCL = 0xE699;
inline constexpr uint16_t EP0CS = 0xE6A0;
inline constexpr uint16_t EP6CS = 0xE6A5;
inline constexpr uint16_t SUDPTRH = 0xE6B3;
inline constexpr uint16_t SUDPTRL = 0xE6B4;
inline constexpr uint16_t SUDPTRCTL = 0xE6B5;
// First of eight bytes, low byte of each word first, so the request's length sits at 0xE6BE and
// 0xE6BF.
inline constexpr uint16_t SETUPDAT = 0xE6B8;
inline constexpr uint16_t EP0BUF = 0xE740;
inline constexpr uint16_t EP6FIFOBUF = 0xF800;

// USBIRQ / USBIE bits.
inline constexpr uint8_t SUDAV = 0x01;
inline constexpr uint8_t SOF = 0x02;
inline constexpr uint8_t SUTOK = 0x04;
inline constexpr uint8_t SUSP = 0x08;
inline constexpr uint8_t URES = 0x10;
inline constexpr uint8_t HSGRANT = 0x20;
inline constexpr uint8_t EP0ACK = 0x40;
// EPIRQ / EPIE bits.
inline constexpr uint8_t EP0IN = 0x01;
inline constexpr uint8_t EP0OUT = 0x02;
// Same value as EP0ACK, so a mask is only meaningful with its own register pair.
inline constexpr uint8_t EP6 = 0x40;
// EXIF and EICON flags.
inline constexpr uint8_t USBINT = 0x10;
// Bit 4 of EICON; USBINT is bit 4 of EXIF, so the equal values are not interchangeable.
inline constexpr uint8_t RESI = 0x10;

// One tick is 1/12 us, four 48 MHz clocks: a 125 us microframe is 1500 ticks.
inline constexpr uint64_t TicksPerMs = 12000;
} // namespace fx2

} // namespace morvek::sim
