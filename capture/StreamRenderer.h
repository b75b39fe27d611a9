// The decoded stream as log text. Output of this stage: every data byte as two
// upper-case hexadecimal digits and a space, ", " at a repeated start and ";"
// plus a line feed at every stop, e.g. "A0 00 , A1 55 ;\n". Nothing else: no
// time stamps, no read/write decoding, no acknowledge marks.
#pragma once

#include <cstdint>
#include <string>

namespace morvek {

class StreamRenderer
{
public:
    // Forgets the transfer in progress; done at the beginning of every capture.
    void reset() { inTransfer_ = false; }

    // Replaces `text` with the ASCII text of one block's decoded stream of
    // `length` bytes. A transfer may begin in one call and end in a later one;
    // the text of a block may therefore end in the middle of a line.
    void render(const uint8_t* stream, int length, std::string& text);

    // True when a start marker has been rendered since the last stop marker.
    bool inTransfer() const { return inTransfer_; }

private:
    bool inTransfer_ = false;
};

} // namespace morvek
