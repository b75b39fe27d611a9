/*
 * Turns the text of a device file into a DeviceFile and answers lookups on the result. The parser
 * works line by line: split() cuts a line into words with their columns, the first word selects
 * the statement, and number() and isName() check its parts. A field line attaches to the last
 * register read and a value line to that register's last field, so registers must stay in file
 * order while lines are read. Checks that need the pointer width and size together wait for the
 * end of the text, and sorting comes after them.
 */
#include "DeviceFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace morvek {

namespace {

// Decimal digits, or 0x and hexadecimal digits: the numbers of every Morvek
// command line.
bool number(const std::string& text, uint64_t high, uint32_t& out)
{
    // The whole text must be digits of the base: "0x10" gives 16, "010" gives 10, and a sign, a
    // space or a trailing letter fails. `out` is left alone on failure.
    std::string_view digits = text;
    int base = 10;
    // A bare "0x" is too short for this test, so it is read as decimal, stops at the x and is
    // refused below.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty()) {
        return false;
    }
    uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // A value too large for 64 bits comes back as an error from from_chars. The callers' limits
    // are at most 0x10000, so the cast below loses nothing.
    if (error != std::errc() || end != digits.data() + digits.size() || value > high) {
        return false;
    }
    out = uint32_t(value);
    return true;
}

bool powerOfTwo(uint32_t n)
{
    // Clearing the lowest set bit leaves 0 only for a power of two: 64 & 63 is 0, but 48 & 47 is
    // 32. Zero would pass that test too, so it is excluded first.
    return n > 0 && (n & (n - 1)) == 0;
}

// The words of a line, and the rest of the line after the first `count`
// words (a name or a description may hold spaces).
struct Line
{
    std::vector<std::string> words;
    std::vector<int> columns; // where each word begins, from 1
    std::string rest;
    int restColumn = 0;
};

// With a count of 3, "register 0x6B PWR_MGMT_1 power management" gives three words at columns 1,
// 10 and 15, and the rest "power management" at column 26. Columns count bytes, and a tab counts
// as one.
Line split(const std::string& text, size_t count)
{
    Line line;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
        if (at >= text.size()) {
            break;
        }
        // This point is reached only at a character that is not blank, so an empty `rest` means
        // that nothing follows the counted words. The statements rely on this to refuse surplus
        // text.
        if (line.words.size() == count) {
            line.restColumn = int(at) + 1;
            line.rest = text.substr(at);
            while (!line.rest.empty() && (line.rest.back() == ' ' || line.rest.back() == '\t')) {
                line.rest.pop_back();
            }
            break;
        }
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') {
            ++end;
        }
        line.words.push_back(text.substr(at, end - at));
        line.columns.push_back(int(at) + 1);
        at = end;
    }
    return line;
}

bool isName(const std::string& word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '[' || c == ']';
    });
}

} // namespace

bool DeviceFile::covers(DeviceKey key) const
{
    // Both ends of a range belong to it. A file without address lines covers no key.
    return std::any_of(addresses.begin(), addresses.end(),
                       [key](const auto& r) { return key >= r.first && key <= r.second; });
}

const DeviceFile::Register* DeviceFile::find(uint32_t address) const
{
    // The binary search needs the registers in address order, as parseDeviceFile() leaves them.
    // The pointer returned goes into that vector and is lost when the vector changes.
    const auto it = std::lower_bound(registers.begin(), registers.end(), address,
                                     [](const Register& r, uint32_t a) { return r.address < a; });
    return it != registers.end() && it->address == address ? &*it : nullptr;
}

std::string DeviceFile::decode(const Register& reg, uint8_t byte)
{
    std::string out;
    // With SLEEP on bit 6 and CLKSEL on bits 2:0, the byte 0x41 gives SLEEP=1 and CLKSEL=1. The
    // fields appear in their stored order, high bits first after parsing.
    for (const Field& f : reg.fields) {
        const uint32_t v = f.of(byte);
        if (!out.empty()) {
            out += ' ';
        }
        out += f.name + "=" + std::to_string(v);
        // The parser accepts the same value twice for a field; the first meaning listed is the one
        // shown. A value without a meaning appears as its number alone.
        for (const Value& named : f.values) {
            if (named.value == v) {
                out += " (" + named.text + ")";
                break;
            }
        }
    }
    return out;
}

bool parseDeviceFile(const std::string& text, const std::string& name, DeviceFile& out,
                     std::string& error)
{
    // Everything is built in a local object and moved to `out` at the very end, so a failed parse
    // leaves the caller's object as it was.
    DeviceFile file;
    std::istringstream in(text);
    std::string raw;
    int lineNumber = 0;
    bool haveSize = false;
    // Where the statements checked after the last line were: the size, and
    // each register (in the order read).
    int sizeLine = 0;
    int sizeColumn = 0;
    std::vector<std::pair<int, int>> registerPlaces;
    const auto failAt = [&](int line, int column, const std::string& what) {
        error = name + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + what;
        return false;
    };
    // At word `word` of line `l` (its last word when it has fewer, column 1
    // of an empty line).
    const auto fail = [&](const Line& l, size_t word, const std::string& what) {
        // Clamping the index lets a message about a missing word point at the last word present:
        // asking for word 2 of a line with two words gives the second word's column.
        const int column = l.columns.empty() ? 1 : l.columns[std::min(word, l.columns.size() - 1)];
        return failAt(lineNumber, column, what);
    };
    while (std::getline(in, raw)) {
        ++lineNumber;
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        const Line first = split(raw, 1);
        // Only a # that begins the first word makes a comment line; further along it is part of a
        // name or description.
        if (first.words.empty() || first.words[0][0] == '#') {
            continue;
        }
        const std::string& keyword = first.words[0];
        if (keyword == "device") {
            // An empty name is refused just below, so a name that is not empty means a device line
            // was already accepted.
            if (!file.name.empty()) {
                return fail(first, 0, "a second 'device' line");
            }
            if (first.rest.empty()) {
                return fail(first, 0, "'device' needs the device's name");
            }
            file.name = first.rest;
            continue;
        }
        if (file.name.empty()) {
            return fail(first, 0, "the file must begin with 'device NAME'");
        }
        if (keyword == "address") {
            const Line l = split(raw, 3);
            const bool tenBit = l.words.size() == 3 && l.words[2] == "10-bit";
            if (l.words.size() < 2 || (l.words.size() == 3 && !tenBit) || !l.rest.empty()) {
                return l.rest.empty()
                           ? fail(l, 2, "expected 'address A', 'address A-B' or 'address A 10-bit'")
                           : failAt(lineNumber, l.restColumn,
                                    "expected 'address A', 'address A-B' or 'address A 10-bit'");
            }
            const std::string& range = l.words[1];
            // "0x50-0x57" splits into 80 and 87. Without a dash both calls read the whole word, so
            // a single address becomes a range of one.
            const size_t dash = range.find('-');
            uint32_t low = 0;
            uint32_t high = 0;
            const uint32_t top = tenBit ? 0x3FF : 0x7F;
            if (!number(range.substr(0, dash), top, low) ||
                !number(dash == std::string::npos ? range.substr(0, dash) : range.substr(dash + 1),
                        top, high) ||
                high < low) {
                return fail(l, 1,
                            "invalid address '" + range + "' (expected " +
                                (tenBit ? "0 to 0x3FF" : "0 to 0x7F") + ", or a range low-high)");
            }
            // The same amount is added to both ends, so the range keeps its width, and covers()
            // must be given a key formed the same way.
            const DeviceKey add = tenBit ? TenBitKey : 0;
            file.addresses.emplace_back(low + add, high + add);
            continue;
        }
        if (keyword == "pointer" || keyword == "size" || keyword == "page") {
            const Line l = split(raw, 2);
            uint32_t v = 0;
            if (l.words.size() != 2 || !l.rest.empty() || !number(l.words[1], 0x10000, v)) {
                return l.rest.empty()
                           ? fail(l, 1, "'" + keyword + "' needs one number")
                           : failAt(lineNumber, l.restColumn, "'" + keyword + "' needs one number");
            }
            // A repeated pointer, size or page line replaces the earlier value.
            if (keyword == "pointer") {
                if (v != 0 && v != 8 && v != 16) {
                    return fail(l, 1,
                                "invalid pointer width " + l.words[1] + " (expected 0, 8 or 16)");
                }
                // number() has already kept the value to 65536 at most. The lower bound needs its
                // own test because 1 is a power of two.
                file.layout.pointerBits = int(v);
            } else if (!powerOfTwo(v) || v < 2) {
                return fail(l, 1,
                            "invalid " + keyword + " " + l.words[1] +
                                " (expected a power of two from 2 to 65536)");
            } else if (keyword == "size") {
                file.layout.size = v;
                haveSize = true;
                sizeLine = lineNumber;
                sizeColumn = l.columns[1];
            } else {
                file.layout.page = v;
            }
            continue;
        }
        if (keyword == "register") {
            const Line l = split(raw, 3);
            uint32_t address = 0;
            const bool goodAddress = l.words.size() >= 2 && number(l.words[1], 0xFFFF, address);
            if (!goodAddress || l.words.size() < 3 || !isName(l.words[2])) {
                return fail(l, goodAddress ? 2 : 1,
                            "expected 'register ADDRESS NAME [description]' (ADDRESS 0 to "
                            "0xFFFF, NAME of letters, digits and _-.[])");
            }
            // The registers are still in file order here, so the search is linear.
            if (std::any_of(
                    file.registers.begin(), file.registers.end(),
                    [address](const DeviceFile::Register& r) { return r.address == address; })) {
                return fail(l, 1, "register " + l.words[1] + " is named twice");
            }
            // registerPlaces grows in step with registers: the same index means the same register
            // until the sort below.
            file.registers.push_back({address, l.words[2], l.rest, {}});
            registerPlaces.emplace_back(lineNumber, l.columns[1]);
            continue;
        }
        if (keyword == "field") {
            const Line l = split(raw, 3);
            if (file.registers.empty()) {
                return fail(l, 0, "'field' before any 'register'");
            }
            if (l.words.size() < 3 || !isName(l.words[2])) {
                return fail(l, 2,
                            "expected 'field BIT NAME' or 'field HIGH:LOW NAME [description]'");
            }
            const std::string& bits = l.words[1];
            const size_t colon = bits.find(':');
            uint32_t high = 0;
            uint32_t low = 0;
            // "2:0" gives high 2 and low 0; "6" has no colon and gives 6 for both.
            if (!number(bits.substr(0, colon), 7, high) ||
                !number(colon == std::string::npos ? bits : bits.substr(colon + 1), 7, low) ||
                low > high) {
                return fail(l, 1, "invalid bits '" + bits + "' (expected a bit 0..7 or HIGH:LOW)");
            }
            DeviceFile::Register& reg = file.registers.back();
            for (const DeviceFile::Field& f : reg.fields) {
                // Two inclusive ranges meet when each begins no later than the other ends. Beside
                // a field 2:0, bit 2 overlaps (2 <= 2 and 2 >= 0) and bit 6 does not.
                if (int(low) <= f.high && int(high) >= f.low) {
                    return fail(l, 1, "field " + l.words[2] + " overlaps field " + f.name);
                }
            }
            reg.fields.push_back({int(high), int(low), l.words[2], l.rest, {}});
            continue;
        }
        if (keyword == "value") {
            const Line l = split(raw, 2);
            if (file.registers.empty() || file.registers.back().fields.empty()) {
                return fail(l, 0, "'value' before any 'field'");
            }
            DeviceFile::Field& f = file.registers.back().fields.back();
            uint32_t v = 0;
            // The largest number the field can hold: 7 for bits 2:0, 255 for bits 7:0. A width is
            // 1 to 8 bits, so the shift stays in range.
            const uint32_t top = (1u << (f.high - f.low + 1)) - 1;
            if (l.words.size() != 2 || l.rest.empty() || !number(l.words[1], top, v)) {
                return fail(l, 1,
                            "expected 'value N meaning' with N from 0 to " + std::to_string(top) +
                                " for field " + f.name);
            }
            f.values.push_back({v, l.rest});
            continue;
        }
        return fail(
            first, 0,
            "unknown keyword '" + keyword +
                "' (expected device, address, pointer, size, page, register, field or value)");
    }
    if (file.name.empty()) {
        // Text without any line leaves lineNumber at 0, while messages count from 1.
        return failAt(std::max(lineNumber, 1), 1, "the file must begin with 'device NAME'");
    }
    const int bits = file.layout.pointerBits;
    // An 8-bit pointer reaches 256 addresses and a 16-bit one 65536. These checks wait until here
    // because the pointer line may follow the size and register lines.
    const uint32_t span = bits > 0 ? uint32_t(1) << bits : 0;
    if (haveSize && bits >= 0 && file.layout.size > span) {
        return failAt(sizeLine, sizeColumn,
                      "size " + std::to_string(file.layout.size) + " is more than a " +
                          std::to_string(bits) + "-bit pointer reaches");
    }
    // A given size is the tighter bound, since it cannot exceed the span when the width is known.
    // A limit of 0 means there is none to check.
    const uint32_t limit = haveSize ? file.layout.size : span;
    for (size_t i = 0; i < file.registers.size(); ++i) {
        const DeviceFile::Register& r = file.registers[i];
        const auto [line, column] = registerPlaces[i];
        if (limit > 0 && r.address >= limit) {
            char text[64];
            std::snprintf(text, sizeof text, "register 0x%X lies beyond the device's %u", r.address,
                          limit);
            return failAt(line, column, text);
        }
        // With pointer 0 any size was already refused above, so the limit is 0 and a register
        // always ends up at this message.
        if (bits == 0) {
            return failAt(line, column, "a device with pointer 0 has no registers to name");
        }
    }
    // This must follow the loop above, which pairs registers with registerPlaces by index.
    std::sort(file.registers.begin(), file.registers.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    for (DeviceFile::Register& r : file.registers) {
        // Fields of a register never overlap, so their high bits differ and the order is definite.
        std::sort(r.fields.begin(), r.fields.end(),
                  [](const auto& a, const auto& b) { return a.high > b.high; });
    }
    out = std::move(file);
    return true;
}

bool readDeviceFile(const std::string& path, DeviceFile& out, std::string& error)
{
    // Binary mode passes the bytes on unchanged; the parser itself drops a carriage return at a
    // line's end.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        text.append(buffer, n);
    }
    const bool failed = std::ferror(in) != 0;
    // fclose() may change errno, so the reason for a failed read is kept before it.
    const int why = errno;
    std::fclose(in);
    // fread() returns 0 both at the end of the file and on an error. Only ferror() tells them
    // apart, and text read before an error is never parsed.
    if (failed) {
        error = "cannot read '" + path + "': " + std::strerror(why);
        return false;
    }
    return parseDeviceFile(text, path, out, error);
}

} // namespace morvek
