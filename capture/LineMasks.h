// The two bus lines of 64 raw samples at a time, as the byte decoder
// (BusDecoder) and the event decoder (EventDecoder) both read them: one bit
// per sample in two 64-bit words, bit i for sample i, and a quick check for
// a chunk in which neither line changes. One implementation for both, so
// that the two decoders cannot read a chunk differently. Plain C++, no Qt.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(MORVEK_DECODER_PORTABLE)
#include <emmintrin.h>
#endif

namespace morvek::lines {

// Samples go through the decoders in chunks of 64.
constexpr int Chunk = 64;

// Eight samples as one word, sample i in byte i, whatever the host.
inline uint64_t load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

inline void store64(uint8_t* p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    std::memcpy(p, &v, sizeof v);
}

struct ChunkLevels
{
    uint64_t sda; // bit i: the level of sample i of the chunk
    uint64_t scl;
};

#if defined(__SSE2__) && !defined(MORVEK_DECODER_PORTABLE)
// SSE2 is part of every x86-64, so this needs no target options. A 16-bit
// lane shift moves each byte's chosen bit to that byte's top bit without
// crossing bytes at the top, and movemask collects the top bits.
class ChunkReader
{
public:
    // Reading a chunk's masks costs about what the idle check costs.
    static constexpr bool CheapBits = true;

    ChunkReader(int sdaBit, int sclBit, uint8_t mask)
        : sdaCount_(_mm_cvtsi32_si128(7 - sdaBit)), sclCount_(_mm_cvtsi32_si128(7 - sclBit)),
          sdaShift_(_mm_cvtsi32_si128(sdaBit)), sclShift_(_mm_cvtsi32_si128(sclBit)),
          mask_(_mm_set1_epi8(static_cast<char>(mask)))
    {
    }

    // True when none of the chunk's samples has other levels than `levels`
    // (the sample byte with only the two pins set as they were).
    bool unchanged(const uint8_t* p, uint8_t levels) const
    {
        const __m128i r = _mm_set1_epi8(static_cast<char>(levels));
        const __m128i a = _mm_xor_si128(load(p), r);
        const __m128i b = _mm_xor_si128(load(p + 16), r);
        const __m128i c = _mm_xor_si128(load(p + 32), r);
        const __m128i d = _mm_xor_si128(load(p + 48), r);
        const __m128i x =
            _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), mask_);
        return _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())) == 0xFFFF;
    }

    // Also writes each sample's levels (SDA + 2 * SCL) to `levels`, which
    // the walk indexes its tables with.
    ChunkLevels levels(const uint8_t* p, uint8_t* levels) const
    {
        ChunkLevels out{0, 0};
        const __m128i one = _mm_set1_epi8(1);
        for (int k = 0; k < Chunk; k += 16) {
            const __m128i v = load(p + k);
            addMasks(out, v, k);
            const __m128i d = _mm_and_si128(_mm_srl_epi16(v, sdaShift_), one);
            const __m128i c = _mm_and_si128(_mm_srl_epi16(v, sclShift_), one);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + k),
                             _mm_or_si128(d, _mm_add_epi8(c, c)));
        }
        return out;
    }

    // Only the two masks, for the filtered walk (which takes its levels from
    // the filtered masks instead).
    ChunkLevels bits(const uint8_t* p) const
    {
        ChunkLevels out{0, 0};
        for (int k = 0; k < Chunk; k += 16) {
            addMasks(out, load(p + k), k);
        }
        return out;
    }

private:
    // The chosen bits of 16 samples from sample k on, into the masks.
    void addMasks(ChunkLevels& out, __m128i v, int k) const
    {
        const auto sda = static_cast<uint32_t>(_mm_movemask_epi8(_mm_sll_epi16(v, sdaCount_)));
        const auto scl = static_cast<uint32_t>(_mm_movemask_epi8(_mm_sll_epi16(v, sclCount_)));
        out.sda |= uint64_t(sda) << k;
        out.scl |= uint64_t(scl) << k;
    }

    static __m128i load(const uint8_t* p)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }

    __m128i sdaCount_;
    __m128i sclCount_;
    __m128i sdaShift_;
    __m128i sclShift_;
    __m128i mask_;
};
#else
// Portable: eight samples per 64-bit word; the multiply gathers bit 0 of each
// byte into the top byte, byte i to bit 56 + i.
class ChunkReader
{
public:
    // Reading a chunk's masks costs several times the idle check.
    static constexpr bool CheapBits = false;

    ChunkReader(int sdaBit, int sclBit, uint8_t mask)
        : sdaBit_(sdaBit), sclBit_(sclBit), mask_(ones * mask)
    {
    }

    bool unchanged(const uint8_t* p, uint8_t levels) const
    {
        const uint64_t r = ones * levels;
        uint64_t x = 0;
        for (int k = 0; k < Chunk; k += 8) {
            x |= load64(p + k) ^ r;
        }
        return (x & mask_) == 0;
    }

    ChunkLevels levels(const uint8_t* p, uint8_t* levels) const
    {
        ChunkLevels out{0, 0};
        for (int k = 0; k < Chunk; k += 8) {
            const uint64_t v = load64(p + k);
            const uint64_t sda = (v >> sdaBit_) & ones;
            const uint64_t scl = (v >> sclBit_) & ones;
            out.sda |= gather(sda) << k;
            out.scl |= gather(scl) << k;
            store64(levels + k, sda | scl << 1);
        }
        return out;
    }

    ChunkLevels bits(const uint8_t* p) const
    {
        ChunkLevels out{0, 0};
        for (int k = 0; k < Chunk; k += 8) {
            const uint64_t v = load64(p + k);
            out.sda |= gather((v >> sdaBit_) & ones) << k;
            out.scl |= gather((v >> sclBit_) & ones) << k;
        }
        return out;
    }

private:
    static constexpr uint64_t ones = 0x0101010101010101ull;
    static uint64_t gather(uint64_t lowBits) { return (lowBits * 0x0102040810204080ull) >> 56; }

    int sdaBit_;
    int sclBit_;
    uint64_t mask_;
};
#endif

} // namespace morvek::lines
