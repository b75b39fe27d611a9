// Where the probe firmware lives in the embedded resource tree.
#pragma once

#include <cstdint>
#include <vector>

namespace morvek {
inline constexpr const char* FirmwareImagePath = ":/Morvek/IoBurstRead.bix";
// The waveform-engine sampler (48/N MHz, loss records), loaded instead when a
// capture asks for one of its rates.
inline constexpr const char* GpifFirmwareImagePath = ":/Morvek/GpifSampler.bix";
// Makes sure the resource is linked in and registered, also from static
// libraries whose initialiser the linker would otherwise drop.
void registerFirmwareImage();
// An embedded image (by default the 923 kS/s sampler), for the capture
// thread; empty when the resource cannot be read (the capture then fails with
// the image's size).
std::vector<uint8_t> firmwareImage(const char* path = FirmwareImagePath);
} // namespace morvek
