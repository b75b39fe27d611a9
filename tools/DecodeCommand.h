// morvek-cli decode: raw samples in (one byte per sample of the probe's eight
// pins, as the probe streams them), log text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace morvek::cli {

class CommandLine;

class EventOutput;

struct DecodeOptions
{
    // Below 0 until the options are read: not given (see takeRawInfo()).
    int sdaBit = 0;
    int sclBit = 1;
    // The spike filter's widest ignored pulse; below 0, the rate's default.
    double minPulseNs = -1.0;
    std::string input = "-"; // "-" is standard input
};

// What the byte decoder is told of the samples' timing: their rate (the
// probe's 923 kS/s unless told otherwise) and the spike filter's minimum
// pulse (below 0: the rate's default, on from 12 MS/s up).
struct SampleTiming
{
    double sampleRate = 0.0; // 0: the probe's 923 kS/s
    double minPulseNs = -1.0;
};

// The decode command's options and argument, read into `options`. The
// pins are left below 0 unless given; takeRawInfo() fills them in.
void describeDecode(CommandLine& commandLine, DecodeOptions& options);

struct EventOptions;

// What the side file of a raw input (RawInfo.h) gives a command: its rate
// where --rate is not given (a warning on standard error where --rate says
// otherwise), its pins where --sda and --scl are not given (else 0 and 1),
// and the time of day of its first sample (0 when unknown). Standard input
// ("-") has none; a side file that cannot be read is warned about and left
// out. `pins` may be null for a command without pins.
int64_t takeRawInfo(const std::string& input, EventOptions& events, DecodeOptions* pins,
                    const char* prefix);

// False, with the message after `prefix` on standard error, when the output
// `out` is the same file as the input `in` (a shell's `>>`, `-o` naming the
// input): writing would destroy or feed the input.
bool outputIsNotInput(int out, const std::string& outName, std::FILE* in,
                      const std::string& inputName, const char* prefix);

// Where the decoder's samples come from: fills up to `capacity` bytes and
// returns how many, 0 at the end; -1 on a read error (with `error` set).
using ReadFunction = long (*)(void* context, uint8_t* buffer, size_t capacity, std::string& error);
// Where the text goes: returns false on a write error.
using WriteFunction = bool (*)(void* context, const char* text, size_t length);

// Reads the input in blocks of the probe's block size (the last one may be
// shorter) and hands each to `take`, which returns an empty string to go on,
// else the message that ends the walk. Returns the first message, or a
// read error naming `inputName`; empty at the end of the input.
std::string forEachBlock(ReadFunction read, void* readContext, const std::string& inputName,
                         const std::function<std::string(const uint8_t*, int)>& take);

// Feeds the samples through one decoder in blocks of the probe's block size
// (the last one may be shorter), state carried from block to block, and
// passes each block's text on. Memory use does not depend on the input's
// length. Returns an empty string on success, else the message (naming
// `inputName` for a read error). `timing` must be one the decoder takes
// (checkSampleTiming).
std::string decodeSamples(ReadFunction read, void* readContext, WriteFunction write,
                          void* writeContext, int sdaBit, int sclBit,
                          const std::string& inputName = "the input",
                          const SampleTiming& timing = {});

// Empty when the decoder takes `timing`, else the usage error (a minimum
// pulse wider than the filter can hold at that rate).
std::string checkSampleTiming(const SampleTiming& timing);

// The same walk through the event decoder: each block's events in the
// output's format, then what it held back at the end. Where the machine has
// more than one core the format runs on a thread of its own while the next
// block decodes (EventPipeline), with the same text in the same pieces.
std::string decodeEvents(ReadFunction read, void* readContext, WriteFunction write,
                         void* writeContext, int sdaBit, int sclBit, EventOutput& output,
                         const std::string& inputName = "the input");

// The adapter for a C stream.
long readFromFile(void* file, uint8_t* buffer, size_t capacity, std::string& error);

} // namespace morvek::cli
