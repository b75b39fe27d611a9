// Small helpers shared by the capture tests.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "BusDecoder.h"
#include "ProbeProtocol.h"
#include "StreamRenderer.h"

namespace morvek::test {

inline QByteArray bytes(const std::vector<uint8_t>& v)
{
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

// "00 13 A0" -> the bytes.
inline std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> out;
    for (const QString& piece : QString::fromLatin1(text).split(' ', Qt::SkipEmptyParts)) {
        out.push_back(static_cast<uint8_t>(piece.toUInt(nullptr, 16)));
    }
    return out;
}

enum class Path
{
    Fast,
    Reference,
};

// Walks `samples` in blocks of `blockSize` through one decoder, handing each
// block's decoded stream to `take(stream, length)`.
template <typename Take>
void decodeBlocks(BusDecoder& decoder, const std::vector<uint8_t>& samples, int sdaBit, int sclBit,
                  Path path, size_t blockSize, Take take)
{
    std::vector<uint8_t> stream(2 * blockSize);
    for (size_t at = 0; at < samples.size(); at += blockSize) {
        const int n = static_cast<int>(std::min(blockSize, samples.size() - at));
        const int written =
            path == Path::Fast
                ? decoder.decodeBlock(samples.data() + at, n, stream.data(), sdaBit, sclBit)
                : decoder.decodeBlockReference(samples.data() + at, n, stream.data(), sdaBit,
                                               sclBit);
        take(stream.data(), written);
    }
}

// The concatenated decoded stream of all blocks.
inline std::vector<uint8_t> decodeAll(BusDecoder& decoder, const std::vector<uint8_t>& samples,
                                      int sdaBit, int sclBit, Path path,
                                      size_t blockSize = probe::BlockSize)
{
    std::vector<uint8_t> out;
    decodeBlocks(
        decoder, samples, sdaBit, sclBit, path, blockSize,
        [&](const uint8_t* stream, int length) { out.insert(out.end(), stream, stream + length); });
    return out;
}

// Decodes and renders block by block, as the capture thread and morvek-cli do.
inline std::string decodeText(BusDecoder& decoder, const std::vector<uint8_t>& samples, int sdaBit,
                              int sclBit, size_t blockSize = probe::BlockSize,
                              Path path = Path::Fast)
{
    StreamRenderer renderer;
    std::string all;
    std::string text;
    decodeBlocks(decoder, samples, sdaBit, sclBit, path, blockSize,
                 [&](const uint8_t* stream, int length) {
                     renderer.render(stream, length, text);
                     all += text;
                 });
    return all;
}

// The same with a decoder as constructed (923 kS/s, no filter).
inline std::string decodeText(const std::vector<uint8_t>& samples, int sdaBit, int sclBit,
                              size_t blockSize = probe::BlockSize, Path path = Path::Fast)
{
    BusDecoder decoder;
    return decodeText(decoder, samples, sdaBit, sclBit, blockSize, path);
}

} // namespace morvek::test
