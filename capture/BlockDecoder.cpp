/*
 * Turns each block into log text by walking its pieces and gaps in stream order, both appending to
 * the same text. Samples pass through the bus decoder into a byte buffer and from there through
 * the renderer. A gap resets the renderer at once but only flags the decoder, which is reset when
 * the next sample arrives.
 */
#include "BlockDecoder.h"

#include <algorithm>
#include <cstdio>

namespace morvek {

std::string BlockDecoder::lossLine(const StreamGap& gap)
{
    char line[128];
    if (gap.span) {
        // Times in seconds since the stream began, to the microsecond, as
        // the event formats give them.
        std::snprintf(line, sizeof line, "%llu %s lost between %.6f s and %.6f s",
                      static_cast<unsigned long long>(gap.samples),
                      gap.samples == 1 ? "sample" : "samples", gap.fromS, gap.toS);
    } else if (gap.exact) {
        std::snprintf(line, sizeof line, "%llu %s lost",
                      static_cast<unsigned long long>(gap.samples),
                      gap.samples == 1 ? "sample" : "samples");
    } else {
        std::snprintf(line, sizeof line, "samples may have been lost (host delay %.3f ms)",
                      gap.hostDelayMs);
    }
    return line;
}

void BlockDecoder::newStream(int blockSize)
{
    stream_.resize(static_cast<size_t>(BusDecoder::maxStreamBytes(blockSize > 0 ? blockSize : 0)));
    renderer_.reset();
    broken_ = true;
    losses_ = LossCount{};
}

void BlockDecoder::piece(const uint8_t* block, int from, int to, int sdaBit, int sclBit,
                         std::string& text)
{
    // An empty piece leaves the flag set, so the reset below waits for a real sample to read.
    if (to <= from) {
        return;
    }
    // The first sample's levels seed the decoder: with sdaBit 1, a sample of 0x02 starts SDA high.
    if (broken_) {
        decoder_.reset(block[from] >> sdaBit & 1, block[from] >> sclBit & 1);
        broken_ = false;
    }
    const int length = to - from;
    if (stream_.size() < static_cast<size_t>(BusDecoder::maxStreamBytes(length))) {
        stream_.resize(static_cast<size_t>(BusDecoder::maxStreamBytes(length)));
    }
    const int n = decoder_.decodeBlock(block + from, length, stream_.data(), sdaBit, sclBit);
    // Text from earlier pieces or gaps of this block must survive, so later pieces are rendered
    // into a scratch string and appended.
    if (text.empty()) {
        renderer_.render(stream_.data(), n, text);
        return;
    }
    renderer_.render(stream_.data(), n, pieceText_);
    text += pieceText_;
}

void BlockDecoder::gapAt(const StreamGap& gap, std::string& text)
{
    // Asked before the reset, while the renderer still knows of the open transfer.
    if (renderer_.inTransfer()) {
        text += '\n';
    }
    renderer_.reset();
    broken_ = true;
    if (gap.goesOn) {
        return; // its line comes where it ends
    }
    // Reached only once a span has ended, so a loss stretching over several blocks is written and
    // counted once.
    text += lossLine(gap);
    text += '\n';
    losses_.add(gap, decoder_.sampleRate());
}

void BlockDecoder::decode(const uint8_t* block, int length, const std::vector<StreamGap>& gaps,
                          int sdaBit, int sclBit, std::string& text)
{
    text.clear();
    forEachPiece(
        length, gaps, [&](int from, int to) { piece(block, from, to, sdaBit, sclBit, text); },
        [&](const StreamGap& gap, int /*held*/) { gapAt(gap, text); });
}

} // namespace morvek
