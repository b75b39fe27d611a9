// morvek-cli regs: the register map of each device a raw capture shows, by
// the pointer convention (RegisterModel.h), named by device files.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
#include "DeviceFile.h"
#include "DeviceTable.h"
#include "RawEvents.h"
#include "RegisterModel.h"

namespace morvek::cli {

namespace {

// Builds a register map from a raw capture and prints it as a table, CSV or JSON. runRegs() has
// the command line parsed into Options as text; check() and readMaps() turn that text into keys,
// widths and device files, and the layouts from them are set in a RegisterModel before the first
// event reaches it. walkRawEvents() then feeds the model, and a Report reads the finished model
// and the options by reference to write one of the three formats. registerMapTable() takes a
// shorter way: it prints the table of a model handed to it, with default options.
constexpr char program[] = "morvek-cli regs";
// Goes before the messages printed here directly; usageError() and CommandLine take the bare
// program name instead.
constexpr char prefix[] = "morvek-cli regs: ";
// Used both where --address is declared and in the message of check(), so the two name the same
// range.
constexpr char AddressExpected[] =
    "a 7-bit address 0..0x7F, or a 10-bit one 0x000..0x3FF in three hex digits";

// A 7-bit address, or a 10-bit one: above 0x7F, or 0x and three digits.
bool parseAddress(const std::string& text, DeviceKey& key)
{
    uint64_t value = 0;
    // 0x3FF is the largest 10-bit address; a larger number is refused and leaves `key` as it was.
    if (!parseWholeNumber(text, 0, 0x3FF, value)) {
        return false;
    }
    // The spelling counts as well as the value, because 0..0x7F exist in both forms. "0x50" has
    // four characters and gives key 0x50; "0x050" has five and gives TenBitKey + 0x50; "0x250" is
    // above 0x7F and would be 10-bit even without the digit count.
    const bool threeDigits =
        text.size() == 5 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    key = DeviceKey(value) + (value > 0x7F || threeDigits ? TenBitKey : 0);
    return true;
}

// One --map option: the parsed file, the path it was read from and the addresses it applies to.
// readMaps() refuses an entry that has no address from either source.
struct Map
{
    DeviceFile file;
    std::string path;
    std::vector<DeviceKey> only; // given as A=FILE: these addresses instead of the file's
    bool covers(DeviceKey key) const
    {
        // An address before the = replaces the file's own list, it does not add to it: with `only`
        // holding 0x50, a file that lists 0x50 and 0x51 covers 0x50 alone.
        if (!only.empty()) {
            return std::find(only.begin(), only.end(), key) != only.end();
        }
        return file.covers(key);
    }
};

// The command line is bound to the members at the top, so parse() fills them; the ones below hold
// nothing useful until check() and readMaps() have run. `device` counts only when oneDevice is
// true, since its default 0 is also a valid address.
struct Options
{
    RawEventOptions raw;
    std::string address;
    std::vector<std::string> pointers;
    std::vector<std::string> maps;
    bool history = false;
    bool smbus = false;
    // Read from the text above.
    bool oneDevice = false;
    DeviceKey device = 0;
    // In the order of `pointers`, duplicates included; runRegs() lets the last one for an address
    // win.
    std::vector<std::pair<DeviceKey, int>> widths;
    // In the order of `maps`, which mapOf() relies on when it searches from the end.
    std::vector<Map> files;
};

// The usage error, empty when all is well.
std::string check(Options& o)
{
    if (std::string problem = checkRawEvents(o.raw); !problem.empty()) {
        return problem;
    }
    // An empty text counts as no --address, and every device is then reported.
    if (!o.address.empty()) {
        if (!parseAddress(o.address, o.device)) {
            return "invalid value '" + o.address + "' for --address (expected " + AddressExpected +
                   ")";
        }
        o.oneDevice = true;
    }
    for (const std::string& p : o.pointers) {
        const size_t eq = p.find('=');
        DeviceKey key = 0;
        uint64_t bits = 0;
        // The missing = is tested first, so that substr() is not reached with npos. "0x50=16"
        // splits at index 4 into key 0x50 and 16 bits. The range 0..16 alone would let 12 through,
        // so the three allowed widths are tested as well.
        if (eq == std::string::npos || !parseAddress(p.substr(0, eq), key) ||
            !parseWholeNumber(p.substr(eq + 1), 0, 16, bits) ||
            (bits != 0 && bits != 8 && bits != 16)) {
            return "invalid value '" + p +
                   "' for --pointer (expected ADDRESS=WIDTH, WIDTH 0, 8 or 16: 0x50=16)";
        }
        o.widths.emplace_back(key, int(bits));
    }
    return {};
}

// Reads the device files: false with the message on standard error.
bool readMaps(Options& o)
{
    // Stops at the first file that fails; runRegs() then returns 1 before any capture is read.
    for (const std::string& m : o.maps) {
        Map map;
        map.path = m;
        const size_t eq = m.find('=');
        DeviceKey key = 0;
        // What stands before the first = is an address only if it parses as one: "0x50=rom.txt"
        // gives the address 0x50 and the path rom.txt, while "my=rom.txt" is taken whole as a
        // path.
        if (eq != std::string::npos && parseAddress(m.substr(0, eq), key)) {
            map.only.push_back(key);
            map.path = m.substr(eq + 1);
        }
        std::string error;
        if (!readDeviceFile(map.path, map.file, error)) {
            std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
            return false;
        }
        // Refused here, since a file that applies to no address would have no effect on the
        // report.
        if (map.only.empty() && map.file.addresses.empty()) {
            std::fprintf(stderr, "%s'%s' names no address: give it as --map ADDRESS=FILE\n", prefix,
                         map.path.c_str());
            return false;
        }
        o.files.push_back(std::move(map));
    }
    return true;
}

// The last device file given for `key`, or null.
const Map* mapOf(const Options& o, DeviceKey key)
{
    // Searched backwards, so that a later --map overrides an earlier one where both cover an
    // address. After a file for 0x50 and 0x51, then 0x50=other, key 0x50 gets other and 0x51 still
    // gets the first file.
    for (auto it = o.files.rbegin(); it != o.files.rend(); ++it) {
        if (it->covers(key)) {
            // Points into o.files, so that vector must not change while the result is in use.
            return &*it;
        }
    }
    return nullptr;
}

// These words are the values of pointer_from in the JSON report, so programs that read it see any
// change to them.
const char* fromName(RegisterModel::WidthFrom from)
{
    switch (from) {
    case RegisterModel::WidthFrom::Guessed:
        return "guessed";
    case RegisterModel::WidthFrom::Set:
        return "set";
    case RegisterModel::WidthFrom::Unknown:
        break;
    }
    return "unknown";
}

// Only 1 takes `one`; 0 takes `many` like the larger numbers.
std::string plural(uint64_t n, const char* one, const char* many)
{
    return number(n) + " " + (n == 1 ? one : many);
}

// "16 bits, guessed from 12 write-then-read transfers"
std::string widthText(const RegisterModel::Device& d, DeviceKey key)
{
    // Both counts together are the transfers that show a width; the text below sets apart those
    // that disagree with a guess.
    const uint64_t votes = d.votes8() + d.votes16();
    switch (d.widthFrom()) {
    case RegisterModel::WidthFrom::Unknown:
        return "unknown: no write of one or two bytes followed by a repeated start and a read; "
               "give --pointer " +
               deviceName(key) + "=8 or 16";
    case RegisterModel::WidthFrom::Guessed: {
        std::string text = number(uint64_t(d.pointerBits())) + " bits, guessed from " +
                           plural(votes, "write-then-read transfer", "write-then-read transfers");
        // The votes against the chosen width. With 8 bits chosen, votes8() at 9 and votes16() at
        // 3, the text is "8 bits, guessed from 12 write-then-read transfers (3 of them pointed at
        // 16 bits)".
        const uint64_t other = d.pointerBits() == 8 ? d.votes16() : d.votes8();
        if (other > 0) {
            text += " (" + number(other) + " of them pointed at " +
                    (d.pointerBits() == 8 ? "16" : "8") + " bits)";
        }
        return text;
    }
    case RegisterModel::WidthFrom::Set:
        break;
    }
    // Reached for a width that was set; the unknown and guessed cases have returned above.
    std::string text = number(uint64_t(d.pointerBits())) + " bits, as given";
    if (d.pointerBits() == 0) {
        text += " (no registers: a plain byte stream)";
    }
    // Added whether or not the traffic agrees with the given width, so that the reader can compare
    // the two. The width with more votes is named, 8 on a tie.
    if (votes > 0) {
        text += " (the traffic's write-then-read transfers point at " +
                std::string(d.votes16() > d.votes8() ? "16" : "8") + " bits)";
    }
    return text;
}

// Lists the counters that are not zero: 3 in readWithoutPointer and 1 in shortPointer give "3
// bytes read with no pointer set, 1 write ending inside the pointer". The units differ, as
// shortPointer counts writes and the others count bytes.
std::string misfitText(const RegisterModel::Misfits& f)
{
    std::vector<std::string> parts;
    if (f.readWithoutPointer > 0) {
        parts.push_back(plural(f.readWithoutPointer, "byte", "bytes") +
                        " read with no pointer set");
    }
    if (f.refusedBytes > 0) {
        parts.push_back(plural(f.refusedBytes, "byte", "bytes") + " written from a NACKed one on");
    }
    if (f.shortPointer > 0) {
        parts.push_back(plural(f.shortPointer, "write", "writes") + " ending inside the pointer");
    }
    if (f.afterReadEnd > 0) {
        parts.push_back(plural(f.afterReadEnd, "byte", "bytes") + " read after the closing NACK");
    }
    if (f.widthUnknown > 0) {
        parts.push_back(plural(f.widthUnknown, "byte", "bytes") + " never placed (width unknown)");
    }
    if (parts.empty()) {
        return "none";
    }
    std::string text;
    for (const std::string& p : parts) {
        text += (text.empty() ? "" : ", ") + p;
    }
    return text;
}

// Never stands for a write or read that did not happen and becomes an empty string here. The
// callers give it their own form: table() prints -, csv() leaves the field empty and json() writes
// null.
std::string time(uint64_t sample, double rate)
{
    return sample == RegisterModel::Never ? std::string() : seconds(sample, rate);
}

// Joins the changes in the order history() gives them, each like "0.00123456 0xA2 written". The
// table passes a comma as `between`, the CSV a semicolon, so that the separator adds no commas to
// the field.
std::string historyText(const RegisterModel::Register& r, double rate, const char* between)
{
    std::string text;
    for (const RegisterModel::Change& c : r.history()) {
        if (!text.empty()) {
            text += between;
        }
        text += seconds(c.sample, rate) + " " + hexByte(c.value) + (c.write ? " written" : " read");
    }
    return text;
}

// Holds the options and the model by reference, so both must outlive it. The three writers get
// their devices from devices(), so --address narrows their lists alike.
struct Report
{
    const Options& o;
    const RegisterModel& model;
    double rate;

    std::vector<std::pair<DeviceKey, const RegisterModel::Device*>> devices() const
    {
        std::vector<std::pair<DeviceKey, const RegisterModel::Device*>> out;
        for (const auto& entry : model.devices()) {
            if (!o.oneDevice || entry.first == o.device) {
                out.push_back(entry);
            }
        }
        return out;
    }

    std::string table() const
    {
        std::string out;
        for (const auto& [key, d] : devices()) {
            const Map* map = mapOf(o, key);
            const char* kind = guessDeviceKind(key);
            out += deviceName(key);
            // A device file goes before the guess. The guess is marked as one, because it is made
            // from the address alone.
            if (map != nullptr) {
                out += " " + map->file.name + " (" + map->path + ")";
            } else if (kind != nullptr) {
                out += " " + std::string(kind) + "? (a guess from the address)";
            }
            out += "\n  pointer: " + widthText(*d, key) + "\n";
            out += "  misfits: " + misfitText(d->misfits()) + "\n";
            if (model.smbus()) {
                out += "  PEC: " + number(d->pec().ok) + " ok, " + number(d->pec().bad) + " bad\n";
            }
            // The header is the first row, and the two spaces at the start of each first cell
            // indent the table under the device's name.
            std::vector<std::vector<std::string>> rows = {{"  register", "name", "value", "writes",
                                                           "reads", "last write (s)",
                                                           "last read (s)", "fields"}};
            // One entry per register, empty without --history, so that entry i belongs to line i +
            // 1 of the finished table, after the header.
            std::vector<std::string> histories;
            d->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
                // Null without a device file, or when the file does not name the register; the row
                // then shows - for the name and no fields.
                const DeviceFile::Register* named = map != nullptr ? map->file.find(reg) : nullptr;
                const std::string lastWrite = time(r.lastWrite, rate);
                const std::string lastRead = time(r.lastRead, rate);
                rows.push_back({"  " + hexRegister(reg, d->pointerBits()),
                                named != nullptr ? named->name : "-", hexByte(r.value),
                                number(r.writes), number(r.reads),
                                lastWrite.empty() ? "-" : lastWrite,
                                lastRead.empty() ? "-" : lastRead,
                                named != nullptr ? DeviceFile::decode(*named, r.value) : ""});
                histories.push_back(o.history ? historyText(r, rate, ", ") : "");
            });
            // Only the header is there, so it is dropped; the pointer and misfit lines above still
            // tell what became of the device's bytes.
            if (rows.size() == 1) {
                out += "  no registers\n\n";
                continue;
            }
            // The table is laid out whole and then cut back into lines, because history text put
            // in as rows would take part in the column widths. This needs one line per row from
            // columns(), the header first.
            const std::string body = columns(rows);
            // The history under each register's row.
            size_t at = body.find('\n') + 1;
            out += body.substr(0, at);
            for (const std::string& h : histories) {
                // One past the newline, so the copied piece keeps it and a history starts on a
                // line of its own.
                const size_t end = body.find('\n', at) + 1;
                out += body.substr(at, end - at);
                if (!h.empty()) {
                    out += "      history: " + h + "\n";
                }
                at = end;
            }
            out += "\n";
        }
        if (devices().empty()) {
            out += o.oneDevice ? "no traffic of " + deviceName(o.device) + "\n" : "no devices\n";
        }
        // These totals are the model's own and not sums over devices(), so --address does not
        // narrow them.
        if (model.smbus()) {
            out += "SMBus PEC: " + number(model.pec().ok) + " ok, " + number(model.pec().bad) +
                   " bad, " + number(model.pecTooShort()) + " too short to hold one, " +
                   number(model.pecUnchecked()) + " not checked (cut by an error or the capture)\n";
        }
        if (model.unknownDeviceBytes() > 0) {
            out += plural(model.unknownDeviceBytes(), "byte", "bytes") +
                   " read from a 10-bit device the transfer never named\n";
        }
        return out;
    }

    std::string csv() const
    {
        // One line per register: a device without registers does not appear, and misfits and PEC
        // counts are left to the other two formats.
        std::string out = "address,register,value,writes,reads,last_write_s,last_read_s,changes,"
                          "name,fields";
        // Must follow the same condition as the history field in the loop below, or the header and
        // the lines would differ in their number of columns.
        out += o.history ? ",history\n" : "\n";
        for (const auto& [key, d] : devices()) {
            const Map* map = mapOf(o, key);
            d->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
                const DeviceFile::Register* named = map != nullptr ? map->file.find(reg) : nullptr;
                // The name and fields go through csvField() because their text comes from the
                // device file and may hold commas or quotes. An empty time keeps its comma, so the
                // later columns stay in place.
                out += deviceName(key) + "," + hexRegister(reg, d->pointerBits()) + "," +
                       hexByte(r.value) + "," + number(r.writes) + "," + number(r.reads) + "," +
                       time(r.lastWrite, rate) + "," + time(r.lastRead, rate) + "," +
                       number(r.changes) + "," + csvField(named != nullptr ? named->name : "") +
                       "," + csvField(named != nullptr ? DeviceFile::decode(*named, r.value) : "");
                if (o.history) {
                    out += "," + csvField(historyText(r, rate, "; "));
                }
                out += "\n";
            });
        }
        return out;
    }

    std::string json() const
    {
        // Times are written as bare JSON numbers, so an empty one must become null or the document
        // would not parse.
        const auto nullable = [](const std::string& text) {
            return text.empty() ? std::string("null") : text;
        };
        std::string out = "{\"devices\": [";
        bool firstDevice = true;
        for (const auto& [key, d] : devices()) {
            const Map* map = mapOf(o, key);
            // Written even when a device file names the device, unlike in the table, where the
            // file's name takes its place.
            const char* kind = guessDeviceKind(key);
            const RegisterModel::Misfits& f = d->misfits();
            // The separator goes before each element and not after it, so that no comma follows
            // the last. Registers and history entries are joined the same way.
            out += firstDevice ? "\n" : ",\n";
            firstDevice = false;
            // pointer_bits is null for a negative width, which would print as a huge number once
            // converted to uint64_t.
            out += "  {\"address\": " + jsonString(deviceName(key)) +
                   ", \"ten_bit\": " + (isTenBit(key) ? "true" : "false") +
                   ", \"kind_guess\": " + (kind != nullptr ? jsonString(kind) : "null") +
                   ", \"device_file\": " + (map != nullptr ? jsonString(map->path) : "null") +
                   ", \"device\": " + (map != nullptr ? jsonString(map->file.name) : "null") +
                   ", \"pointer_bits\": " +
                   (d->pointerBits() < 0 ? "null" : number(uint64_t(d->pointerBits()))) +
                   ", \"pointer_from\": " + jsonString(fromName(d->widthFrom())) +
                   ", \"write_then_read\": {\"8\": " + number(d->votes8()) +
                   ", \"16\": " + number(d->votes16()) + "}" +
                   ", \"misfits\": {\"read_without_pointer\": " + number(f.readWithoutPointer) +
                   ", \"refused_bytes\": " + number(f.refusedBytes) +
                   ", \"short_pointer\": " + number(f.shortPointer) +
                   ", \"after_read_end\": " + number(f.afterReadEnd) +
                   ", \"width_unknown\": " + number(f.widthUnknown) + "}";
            if (model.smbus()) {
                out += ", \"pec\": {\"ok\": " + number(d->pec().ok) +
                       ", \"bad\": " + number(d->pec().bad) + "}";
            }
            out += ", \"registers\": [";
            bool firstRegister = true;
            d->forEach([&](uint32_t reg, const RegisterModel::Register& r) {
                const DeviceFile::Register* named = map != nullptr ? map->file.find(reg) : nullptr;
                out += firstRegister ? "\n" : ",\n";
                firstRegister = false;
                out += "    {\"register\": " + jsonString(hexRegister(reg, d->pointerBits())) +
                       ", \"value\": " + jsonString(hexByte(r.value)) +
                       ", \"writes\": " + number(r.writes) + ", \"reads\": " + number(r.reads) +
                       ", \"last_write_s\": " + nullable(time(r.lastWrite, rate)) +
                       ", \"last_read_s\": " + nullable(time(r.lastRead, rate)) +
                       ", \"changes\": " + number(r.changes);
                // Without a name from a device file both keys are left out, not set to null.
                if (named != nullptr) {
                    out += ", \"name\": " + jsonString(named->name) +
                           ", \"fields\": " + jsonString(DeviceFile::decode(*named, r.value));
                }
                if (o.history) {
                    out += ", \"history\": [";
                    bool firstChange = true;
                    for (const RegisterModel::Change& c : r.history()) {
                        out += firstChange ? "" : ", ";
                        firstChange = false;
                        out += "{\"s\": " + seconds(c.sample, rate) +
                               ", \"value\": " + jsonString(hexByte(c.value)) +
                               ", \"by\": " + (c.write ? "\"write\"" : "\"read\"") + "}";
                    }
                    out += "]";
                }
                out += "}";
            });
            // A device without registers closes its list at once as []; otherwise the bracket goes
            // on a new line. Only the layout differs.
            out += firstRegister ? "]}" : "\n  ]}";
        }
        out += firstDevice ? "]" : "\n]";
        if (model.smbus()) {
            out += ", \"pec\": {\"ok\": " + number(model.pec().ok) +
                   ", \"bad\": " + number(model.pec().bad) +
                   ", \"too_short\": " + number(model.pecTooShort()) +
                   ", \"unchecked\": " + number(model.pecUnchecked()) + "}";
        }
        out += ", \"unknown_device_bytes\": " + number(model.unknownDeviceBytes()) + "}\n";
        return out;
    }
};

} // namespace

std::string registerMapTable(const RegisterModel& model, double sampleRate)
{
    // Default options mean no device files, every device and no history. `o` lives until table()
    // has returned its own string, so the reference in Report holds.
    const Options o;
    return Report{o, model, sampleRate}.table();
}

int runRegs(int argc, char** argv)
{
    Options o;
    CommandLine commandLine(
        program, "Reads a raw capture and prints the register map of each device: a write's\n"
                 "first byte (or two) sets the device's register pointer, the bytes after\n"
                 "them are stored from the pointer on, a read returns bytes from the pointer\n"
                 "on, and every byte advances it. The pointer width (0, 8 or 16 bits) is\n"
                 "guessed from a write of one or two bytes followed by a repeated start and a\n"
                 "read, unless --pointer or a device file sets it. Bytes that do not fit (a\n"
                 "read with no pointer set, a NACKed byte) are counted apart, not placed.\n"
                 "Per register: the last value, the writes and reads, when it was last written\n"
                 "and read (seconds from the capture's start), and with --history its latest\n"
                 "changes. A 10-bit address is written with three hex digits (0x050). Reads\n"
                 "standard input when FILE is - or absent.\n");
    describeRawEvents(commandLine, o.raw);
    commandLine.text("address", "A", "only the device at A (0x50; 10-bit: 0x250 or 0x050)",
                     o.address, AddressExpected);
    commandLine.texts("pointer", "A=W",
                      "the pointer width of the device at A: 0 (no registers), 8 or 16 bits "
                      "(0x50=16); may be given for several devices",
                      o.pointers, "ADDRESS=WIDTH, e.g. 0x50=16");
    commandLine.texts("map", "FILE",
                      "a device file (docs/device-files.md) naming registers and fields of the "
                      "addresses it lists, or of A only as A=FILE; may be given several times",
                      o.maps);
    commandLine.flag("history", "each register's latest value changes", o.history);
    commandLine.flag("smbus",
                     "check each transfer's last byte as an SMBus PEC (CRC-8) and keep it out of "
                     "the registers",
                     o.smbus);
    // A negative status means go on; from 0 up it is the exit status of a run that ends here.
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    // Comes before readMaps(), so that a wrong option value is reported as a usage error before a
    // device file is opened.
    if (const std::string problem = check(o); !problem.empty()) {
        return usageError(program, problem);
    }
    if (!readMaps(o)) {
        return 1;
    }

    RegisterModel model;
    // Set before the first add(), as it decides whether a transfer's last byte is a PEC or
    // register data.
    model.setSmbus(o.smbus);
    // Every address a device file covers takes its layout, with the width
    // --pointer gives in its place.
    for (DeviceKey key = 0; key < 0x80 + 0x400; ++key) {
        // The counter runs through both address spaces in turn, 128 + 1024 = 1152 values: 0x50
        // stays the 7-bit key 0x50, and 0xD0 becomes TenBitKey + 0x50.
        const DeviceKey k = key < 0x80 ? key : TenBitKey + (key - 0x80);
        const Map* map = mapOf(o, k);
        RegisterModel::Layout layout;
        // Tells the addresses with a layout from the rest, which get no setLayout() call and so
        // keep the guessed width.
        bool given = false;
        if (map != nullptr) {
            layout = map->file.layout;
            given = true;
        }
        // There is no break after a match, so when --pointer repeats an address the last width
        // wins, as with --map. Only pointerBits is replaced; the rest of the file's layout stays.
        for (const auto& [pointerKey, bits] : o.widths) {
            if (pointerKey == k) {
                layout.pointerBits = bits;
                given = true;
            }
        }
        if (given) {
            model.setLayout(k, layout);
        }
    }
    // Each block goes straight into the model and is not kept here. When the walk fails, no report
    // is written.
    if (const int status = walkRawEvents(
            o.raw, prefix,
            [&](const TransferEvent* events, size_t count) { model.add(events, count); });
        status != 0) {
        return status;
    }
    model.finish();
    // Built after the walk, since only then is sampleRate the rate the samples were taken at, and
    // Report copies it here.
    const Report report{o, model, o.raw.events.sampleRate};
    // Only a message: the report is still written, in JSON with an empty device list, and the exit
    // status comes from writeReport().
    if (o.oneDevice && model.find(o.device) == nullptr) {
        std::fprintf(stderr, "%sno traffic of %s in %s\n", prefix, deviceName(o.device).c_str(),
                     o.raw.pins.input == "-" ? "standard input"
                                             : ("'" + o.raw.pins.input + "'").c_str());
    }
    switch (o.raw.reportFormat) {
    case ReportFormat::Table:
        return writeReport(report.table(), prefix);
    case ReportFormat::Csv:
        return writeReport(report.csv(), prefix);
    case ReportFormat::Json:
        break;
    }
    return writeReport(report.json(), prefix);
}

} // namespace morvek::cli
