#include "StreamRenderer.h"

#include "DecodedStream.h"
namespace morvek {

void StreamRenderer::render(const uint8_t* stream, int length, std::string& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    text.clear();
    // A data byte is the widest entry for its size (three characters for one
    // stream byte), so this reservation is never exceeded.
    text.reserve(static_cast<size_t>(length > 0 ? length : 0) * 3);
    auto appendByte = [&text](unsigned byte) {
        const char piece[3] = {digits[byte >> 4], digits[byte & 0x0F], ' '};
        text.append(piece, 3);
    };

    int pos = 0;
    while (pos < length) {
        const unsigned b = stream[pos];
        if (b != stream::Escape) {
            appendByte(b);
            ++pos;
            continue;
        }
        // A 00 always opens a two-byte entry. A lone 00 at the very end cannot
        // come from the decoder; it is dropped rather than read past the end.
        if (pos + 1 >= length) {
            break;
        }
        const unsigned c = stream[pos + 1];
        pos += 2;
        switch (c) {
        case stream::DataZero:
            appendByte(0x00);
            break;
        case stream::StartMarker: // or a repeated start when inside a transfer
            if (inTransfer_) {
                text += ", ";
            }
            inTransfer_ = true;
            break;
        case stream::StopMarker: // the transfer ends its line
            text += ";\n";
            inTransfer_ = false;
            break;
        default: // an entry without meaning
            break;
        }
    }
}

} // namespace morvek
