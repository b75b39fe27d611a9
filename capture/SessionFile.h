// Raw samples as a sigrok session file (.sr): a zip archive of a `version`
// member, a `metadata` member (an INI text: the sample rate and the names of
// the eight probe pins FD0..FD7) and the samples, one byte each, in members
// `logic-1-1`, `logic-1-2`, ... of at most a chunk each. sigrok-cli and
// PulseView open it at the right rate. Plain C++.
//
// The archive is written front to back, never seeked, so it may go into a
// pipe: each member is held until it is whole (one chunk at most in memory),
// then written with its checksum and size in its local header. Members are
// stored, not compressed. An archive that would pass 4 GiB (where the zip
// format needs its 64-bit extension) is refused with an error rather than
// written with offsets that wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvek {

class SessionFileWriter
{
public:
    // 4 MiB of samples a member: a few seconds at 923 kS/s.
    static constexpr size_t DefaultChunkBytes = size_t(4) << 20;
    // The most a zip without the 64-bit extension can address.
    static constexpr uint64_t DefaultLimitBytes = 0xFFFFFFFFu;

    explicit SessionFileWriter(double sampleRate, size_t chunkBytes = DefaultChunkBytes,
                               uint64_t limitBytes = DefaultLimitBytes);

    // Appends to `out` whatever members the samples complete (the version
    // and metadata members first). False, with error() saying why, when the
    // archive would pass the limit; nothing more is written then.
    bool write(const uint8_t* samples, size_t length, std::string& out);
    // Appends the last member and the central directory; false as write().
    bool finish(std::string& out);
    const std::string& error() const { return error_; }

    // The rate as the metadata's `samplerate=` value, e.g. "923077 Hz".
    static std::string rateText(double sampleRate);
    // The text of the metadata member.
    std::string metadata() const;

    // CRC-32 of the zip format (ISO 3309 polynomial), continued from `crc`.
    static uint32_t crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

private:
    struct Entry
    {
        std::string name;
        uint32_t crc = 0;
        uint32_t size = 0;
        uint32_t offset = 0;
    };
    bool start(std::string& out);
    bool addMember(const std::string& name, const uint8_t* data, size_t length, std::string& out);
    bool flushChunk(std::string& out);

    double sampleRate_;
    size_t chunkBytes_;
    uint64_t limitBytes_;
    uint16_t dosTime_ = 0;
    uint16_t dosDate_ = 0;
    bool started_ = false;
    bool failed_ = false;
    bool finished_ = false;
    uint64_t offset_ = 0;
    std::vector<uint8_t> chunk_;
    unsigned chunks_ = 0;
    std::vector<Entry> entries_;
    std::string error_;
};

} // namespace morvek
