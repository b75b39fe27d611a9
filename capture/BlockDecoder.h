// One capture's blocks to log text, with the breaks in the stream in their
// places. Output of this stage: the rendered text of each block (as
// StreamRenderer makes it), and where samples were lost, a line of its own:
//
//   "N samples lost"                          the probe counted them (exact)
//   "samples may have been lost (host delay D ms)"   the host only knows it
//                                             left the probe without a read
//                                             for longer than its buffers last
//   "N samples lost between T1 s and T2 s"    the probe counted them, but
//                                             where in that bus time (seconds
//                                             since the start) the host
//                                             cannot tell
//
// At a gap the decoder starts afresh from the first sample after it, as for
// a new stream, so that no byte is made of bits from both sides; a transfer
// still open there is broken off: its line ends where the samples end, with
// no ";" (no stop was seen), and the bits of a byte in progress are dropped.
// A span's samples are not decoded at all: the text stops where it begins
// and its line comes where it ends, perhaps blocks later. A block without
// gaps gives exactly the text it always gave.
//
// Plain C++, no Qt; the capture thread owns one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BusDecoder.h"
#include "StreamGap.h"
#include "StreamRenderer.h"

namespace morvek {

class BlockDecoder
{
public:
    // The log line of a gap, without its line feed.
    static std::string lossLine(const StreamGap& gap);

    BusDecoder& busDecoder() { return decoder_; }

    // A new capture of blocks of at most `blockSize` samples: decoder and
    // renderer start afresh at the next sample, the counts at 0.
    void newStream(int blockSize);

    // Decodes the next block of `length` samples (SDA and SCL are bits
    // `sdaBit` and `sclBit` of each) with the gaps that fall before or inside
    // it (StreamGap::offset, in stream order) and replaces `text` with its
    // log text.
    void decode(const uint8_t* block, int length, const std::vector<StreamGap>& gaps, int sdaBit,
                int sclBit, std::string& text);

    // The two steps of decode(), for a walk of the block's pieces that
    // feeds other decoders too (CaptureFeed): samples [from, to) of the
    // block, appended to `text`; and the gap forEachPiece() came to, whose
    // line is appended to `text` and whose loss is counted.
    void piece(const uint8_t* block, int from, int to, int sdaBit, int sclBit, std::string& text);
    void gapAt(const StreamGap& gap, std::string& text);

    // True until the first sample of a stream (or after a gap at the very end
    // of a block) has been decoded.
    bool atStreamStart() const { return broken_; }

    // Since newStream(): what was lost, at the bus decoder's sample rate for
    // the host's estimates; the samples lost by exact count, and the places
    // where samples may have been lost.
    const LossCount& losses() const { return losses_; }
    uint64_t samplesLost() const { return losses_.exact(); }
    uint64_t placesMaybeLost() const { return losses_.places; }

private:
    BusDecoder decoder_;
    StreamRenderer renderer_;
    bool broken_ = true;
    std::vector<uint8_t> stream_;
    std::string pieceText_;
    LossCount losses_;
};

} // namespace morvek
