// What list and capture share: the device library they open (the real one, or
// the emulated probe of --simulate), a probe's label, and their diagnostics on
// standard error.
#pragma once

#include <memory>
#include <string>

#include "BusStimulus.h"
#include "UsbDevice.h"

namespace morvek::cli {

// The emulated probe for --simulate: traffic on the pins the user decodes,
// paced to the wall clock like a real probe, at the bus mode `speed`.
std::unique_ptr<UsbLibrary> makeLibrary(bool simulate, int sdaBit, int sclBit,
                                        sim::I2cSpeed speed = sim::I2cSpeed::Standard);

// "name - [address]", as list prints it and capture names what it runs on.
std::string deviceLabel(UsbDevice& device);

// Diagnostics from the device library (Qt's warnings) go to standard error
// with `prefix` ("morvek-cli capture: "), like every other message of the
// command; debug messages are dropped.
void printMessagesWithPrefix(const char* prefix);

} // namespace morvek::cli
