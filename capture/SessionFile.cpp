// The zip layout follows PKWARE's APPNOTE (local file header 4.3.7, central
// directory header 4.3.12, end of central directory record 4.3.16).
#include "SessionFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace morvek {

namespace {

constexpr uint32_t LocalHeaderSignature = 0x04034b50;
constexpr uint32_t CentralHeaderSignature = 0x02014b50;
constexpr uint32_t EndSignature = 0x06054b50;
// 1.0: stored members, no extensions.
constexpr uint16_t VersionNeeded = 10;
// Made on Unix (3), by a 2.0 writer: the external attributes are a mode.
constexpr uint16_t VersionMadeBy = (3 << 8) | 20;
constexpr uint32_t RegularFileMode = 0100644;
constexpr size_t LocalHeaderBytes = 30;
constexpr size_t CentralHeaderBytes = 46;
constexpr size_t EndBytes = 22;
// The member count of the end record is 16 bits wide.
constexpr size_t MaxEntries = 0xFFFF;
constexpr unsigned PinCount = 8;

void put16(std::string& out, uint32_t value)
{
    out.push_back(char(value & 0xFF));
    out.push_back(char((value >> 8) & 0xFF));
}

void put32(std::string& out, uint32_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

} // namespace

uint32_t SessionFileWriter::crc32(const uint8_t* data, size_t length, uint32_t crc)
{
    static const std::array<uint32_t, 256> table = makeCrcTable();
    uint32_t c = ~crc;
    for (size_t i = 0; i < length; ++i) {
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

SessionFileWriter::SessionFileWriter(double sampleRate, size_t chunkBytes, uint64_t limitBytes)
    : sampleRate_(sampleRate), chunkBytes_(chunkBytes > 0 ? chunkBytes : DefaultChunkBytes),
      limitBytes_(limitBytes < DefaultLimitBytes ? limitBytes : DefaultLimitBytes)
{
    // Members carry the time the file was written, in the MS-DOS form of the
    // zip headers (local time, two-second steps, years from 1980).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr && local.tm_year >= 80) {
        dosTime_ = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
        dosDate_ = uint16_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    } else {
        dosDate_ = uint16_t(1 << 5 | 1); // 1 January 1980
    }
}

std::string SessionFileWriter::rateText(double sampleRate)
{
    // Whole hertz: sigrok reads a plain number with its unit, and a rounded
    // "kHz" figure would lose the rate's last digits.
    char text[40];
    std::snprintf(text, sizeof text, "%.0f Hz", std::max(1.0, std::round(sampleRate)));
    return text;
}

std::string SessionFileWriter::metadata() const
{
    std::string text = "[global]\n"
                       "sigrok version=0.5.2\n"
                       "\n"
                       "[device 1]\n"
                       "capturefile=logic-1\n"
                       "total probes=8\n"
                       "samplerate=" +
                       rateText(sampleRate_) +
                       "\n"
                       "total analog=0\n";
    for (unsigned pin = 0; pin < PinCount; ++pin) {
        text += "probe" + std::to_string(pin + 1) + "=FD" + std::to_string(pin) + "\n";
    }
    text += "unitsize=1\n";
    return text;
}

bool SessionFileWriter::addMember(const std::string& name, const uint8_t* data, size_t length,
                                  std::string& out)
{
    if (failed_) {
        return false;
    }
    // Room for this member, and for the central directory and end record
    // once it and every member before it are listed.
    uint64_t directory = EndBytes;
    for (const Entry& e : entries_) {
        directory += CentralHeaderBytes + e.name.size();
    }
    directory += CentralHeaderBytes + name.size();
    const uint64_t end = offset_ + LocalHeaderBytes + name.size() + length + directory;
    if (end > limitBytes_ || entries_.size() + 1 > MaxEntries) {
        failed_ = true;
        error_ = "the session file would pass " + std::to_string(limitBytes_) +
                 " bytes, beyond what this zip writer supports (no ZIP64); "
                 "convert a shorter part of the capture";
        return false;
    }
    Entry entry;
    entry.name = name;
    entry.crc = crc32(data, length);
    entry.size = uint32_t(length);
    entry.offset = uint32_t(offset_);

    const size_t before = out.size();
    put32(out, LocalHeaderSignature);
    put16(out, VersionNeeded);
    put16(out, 0); // flags: sizes and checksum in this header
    put16(out, 0); // method: stored
    put16(out, dosTime_);
    put16(out, dosDate_);
    put32(out, entry.crc);
    put32(out, entry.size); // compressed size
    put32(out, entry.size);
    put16(out, uint32_t(name.size()));
    put16(out, 0); // no extra field
    out += name;
    out.append(reinterpret_cast<const char*>(data), length);
    offset_ += out.size() - before;
    entries_.push_back(std::move(entry));
    return true;
}

bool SessionFileWriter::start(std::string& out)
{
    if (started_) {
        return !failed_;
    }
    started_ = true;
    // The format's version 2: samples in chunks of logic-1-N.
    static const uint8_t version[] = {'2'};
    const std::string meta = metadata();
    return addMember("version", version, sizeof version, out) &&
           addMember("metadata", reinterpret_cast<const uint8_t*>(meta.data()), meta.size(), out);
}

bool SessionFileWriter::flushChunk(std::string& out)
{
    if (chunk_.empty()) {
        return true;
    }
    ++chunks_;
    const bool ok =
        addMember("logic-1-" + std::to_string(chunks_), chunk_.data(), chunk_.size(), out);
    chunk_.clear();
    return ok;
}

bool SessionFileWriter::write(const uint8_t* samples, size_t length, std::string& out)
{
    if (finished_ || !start(out)) {
        return false;
    }
    while (length > 0) {
        const size_t take = std::min(length, chunkBytes_ - chunk_.size());
        chunk_.insert(chunk_.end(), samples, samples + take);
        samples += take;
        length -= take;
        if (chunk_.size() == chunkBytes_ && !flushChunk(out)) {
            return false;
        }
    }
    return true;
}

bool SessionFileWriter::finish(std::string& out)
{
    if (finished_ || !start(out) || !flushChunk(out)) {
        return false;
    }
    finished_ = true;
    const uint64_t directoryOffset = offset_;
    const size_t before = out.size();
    for (const Entry& e : entries_) {
        put32(out, CentralHeaderSignature);
        put16(out, VersionMadeBy);
        put16(out, VersionNeeded);
        put16(out, 0); // flags
        put16(out, 0); // stored
        put16(out, dosTime_);
        put16(out, dosDate_);
        put32(out, e.crc);
        put32(out, e.size);
        put32(out, e.size);
        put16(out, uint32_t(e.name.size()));
        put16(out, 0); // extra field
        put16(out, 0); // comment
        put16(out, 0); // disk number
        put16(out, 0); // internal attributes: binary
        put32(out, RegularFileMode << 16);
        put32(out, e.offset);
        out += e.name;
    }
    const uint32_t directoryBytes = uint32_t(out.size() - before);
    put32(out, EndSignature);
    put16(out, 0); // this disk
    put16(out, 0); // the directory's disk
    put16(out, uint32_t(entries_.size()));
    put16(out, uint32_t(entries_.size()));
    put32(out, directoryBytes);
    put32(out, uint32_t(directoryOffset));
    put16(out, 0); // no comment
    offset_ += out.size() - before;
    return true;
}

} // namespace morvek
