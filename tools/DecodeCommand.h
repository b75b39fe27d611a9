// morvek-cli decode: raw samples in (one byte per sample of the probe's eight
// pins, as the probe streams them), log text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace morvek::cli {

class CommandLine;

struct DecodeOptions
{
    int sdaBit = 0;
    int sclBit = 1;
    std::string input = "-"; // "-" is standard input
};

// The decode command's options and argument, read into `options`.
void describeDecode(CommandLine& commandLine, DecodeOptions& options);

// Where the decoder's samples come from: fills up to `capacity` bytes and
// returns how many, 0 at the end; -1 on a read error (with `error` set).
using ReadFunction = long (*)(void* context, uint8_t* buffer, size_t capacity, std::string& error);
// Where the text goes: returns false on a write error.
using WriteFunction = bool (*)(void* context, const char* text, size_t length);

// Feeds the samples through one decoder in blocks of the probe's block size
// (the last one may be shorter), state carried from block to block, and
// passes each block's text on. Memory use does not depend on the input's
// length. Returns an empty string on success, else the message (naming
// `inputName` for a read error).
std::string decodeSamples(ReadFunction read, void* readContext, WriteFunction write,
                          void* writeContext, int sdaBit, int sclBit,
                          const std::string& inputName = "the input");

// The adapter for a C stream.
long readFromFile(void* file, uint8_t* buffer, size_t capacity, std::string& error);

} // namespace morvek::cli
