#include "SnapshotFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "BusDecoder.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "FileRules.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "StreamRenderer.h"

namespace morvek {

namespace {

// The snapshot's samples in the pieces a reader of its raw file takes them
// in, so that the decoders see the very blocks they would see there.
template <typename Take> void forEachRawBlock(const FlightSnapshot& s, Take take)
{
    const size_t block = size_t(probe::BlockSize);
    for (size_t at = 0; at < s.samples.size(); at += block) {
        take(s.samples.data() + at, std::min(block, s.samples.size() - at));
    }
}

} // namespace

std::string safeFileNamePart(std::string_view condition)
{
    std::string out;
    for (const char c : condition) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (keep) {
            out += c;
        } else if (c == '>') {
            out += "-gt-";
        } else if (c == '<') {
            out += "-lt-";
        } else if (c == '?') {
            out += "x";
        } else if (out.empty() || out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && (out.front() == '.' || out.front() == '_')) {
        out.erase(out.begin());
    }
    if (out.size() > 80) {
        out.resize(80);
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out.empty() ? "trigger" : out;
}

std::string utcStamp(int64_t ns)
{
    const std::time_t seconds = std::time_t(ns >= 0 ? ns / 1000000000 : (ns + 1) / 1000000000 - 1);
    const long micros = long((ns - int64_t(seconds) * 1000000000) / 1000);
    std::tm t{};
    gmtime_r(&seconds, &t);
    char text[96];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d.%06ldZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, micros);
    return text;
}

std::string snapshotStem(const std::string& folder, unsigned number, const FlightSnapshot& s)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", number);
    return folder + "/" + digits + "-" + utcStamp(s.hitNs) + "-" + safeFileNamePart(s.condition);
}

bool writeNewFile(const std::string& path, const void* data, size_t length, std::string& error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        error = "cannot create '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!files::writeAll(fd, data, length)) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool writeSnapshotRaw(const std::string& stem, const FlightSnapshot& s, const char* version,
                      std::string& error)
{
    const std::string rawPath = stem + ".raw";
    if (!writeNewFile(rawPath, s.samples.data(), s.samples.size(), error)) {
        return false;
    }
    RawInfo info;
    info.rate = s.sampleRate;
    info.sdaBit = s.sdaBit;
    info.sclBit = s.sclBit;
    info.startNs = s.firstNs;
    info.version = version;
    files::Problem problem;
    if (!writeRawInfo(rawPath, info, files::Rules{}, problem)) {
        error = "cannot write '" + rawInfoPath(rawPath) + "': " + files::describe(problem);
        return false;
    }
    return true;
}

std::string snapshotLogText(const FlightSnapshot& s)
{
    BusDecoder decoder;
    (void)decoder.setSampleRate(s.sampleRate);
    (void)decoder.setMinPulse(BusDecoder::DefaultMinPulse);
    StreamRenderer renderer;
    std::vector<uint8_t> stream(size_t(BusDecoder::maxStreamBytes(probe::BlockSize)));
    std::string text;
    std::string block;
    forEachRawBlock(s, [&](const uint8_t* samples, size_t length) {
        const int bytes =
            decoder.decodeBlock(samples, int(length), stream.data(), s.sdaBit, s.sclBit);
        // The renderer gives each block's text in place of the last one's.
        renderer.render(stream.data(), bytes, block);
        text += block;
    });
    return text;
}

std::string snapshotAnnotatedText(const FlightSnapshot& s)
{
    FormatOptions options;
    options.sampleRate = s.sampleRate;
    options.startNs = s.firstNs;
    const std::unique_ptr<EventFormatter> formatter =
        makeFormatter(OutputFormat::Annotated, options);
    EventDecoder decoder(s.sampleRate);
    std::vector<TransferEvent> events;
    std::string text;
    forEachRawBlock(s, [&](const uint8_t* samples, size_t length) {
        decoder.decode(samples, length, s.sdaBit, s.sclBit, events);
        formatter->write(events.data(), events.size(), text);
        events.clear();
    });
    decoder.finish(events);
    formatter->write(events.data(), events.size(), text);
    formatter->finish(text);
    return text;
}

bool writeSnapshotTexts(const std::string& stem, const FlightSnapshot& s, std::string& error)
{
    const std::string log = snapshotLogText(s);
    if (!writeNewFile(stem + ".txt", log.data(), log.size(), error)) {
        return false;
    }
    const std::string annotated = snapshotAnnotatedText(s);
    return writeNewFile(stem + ".annotated.txt", annotated.data(), annotated.size(), error);
}

} // namespace morvek
