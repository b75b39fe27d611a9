// A device file: what a device's registers are called and what their bits
// mean, and the layout the register model needs (pointer width, size, write
// page). A small line-based text format, documented in docs/device-files.md:
//
//   device 24C256 serial EEPROM, 32 KiB
//   address 0x50-0x57
//   pointer 16
//   size 0x8000
//   page 64
//   register 0x6B PWR_MGMT_1 power management
//   field 6 SLEEP low-power sleep mode
//   field 2:0 CLKSEL clock source
//   value 1 PLL with the X gyro as reference
//
// Plain C++.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DeviceTable.h"
#include "RegisterModel.h"

namespace morvek {

struct DeviceFile
{
    struct Value
    {
        uint32_t value;
        std::string text;
    };
    struct Field
    {
        int high; // bits high..low of the register's byte
        int low;
        std::string name;
        std::string text;
        std::vector<Value> values;
        uint32_t of(uint8_t byte) const { return (byte >> low) & ((1u << (high - low + 1)) - 1); }
    };
    struct Register
    {
        uint32_t address;
        std::string name;
        std::string text;
        std::vector<Field> fields; // high bits first
    };

    std::string name;
    // The addresses the file describes unless told otherwise: ranges of keys.
    std::vector<std::pair<DeviceKey, DeviceKey>> addresses;
    RegisterModel::Layout layout;
    std::vector<Register> registers; // in address order

    bool covers(DeviceKey key) const;
    // Null when the file names no register there.
    const Register* find(uint32_t address) const;
    // The register's fields in `byte`: "SLEEP=1 CLKSEL=1 (PLL with the X gyro
    // as reference)"; empty without fields.
    static std::string decode(const Register& reg, uint8_t byte);
};

// Reads `text` (from a file called `name` in messages); false with `error`
// set to "NAME:LINE:COLUMN: what is wrong" for anything the format does not
// allow, at the word at fault (lines and columns count from 1).
bool parseDeviceFile(const std::string& text, const std::string& name, DeviceFile& out,
                     std::string& error);
// The same for the file at `path` ("cannot read 'x': No such file ..." when
// it cannot be read).
bool readDeviceFile(const std::string& path, DeviceFile& out, std::string& error);

} // namespace morvek
