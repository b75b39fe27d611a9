// What BusHealth finds in a command's samples, said once on standard error
// ("morvek-cli decode: warning: the bus is too fast for ..."), as soon as it
// is found. Standard output is never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "BusHealth.h"

namespace morvek::cli {

class HealthNote
{
public:
    // Samples of `file` at `sampleRate` (0: the probe's 923 kS/s), decoded
    // with a spike filter `filterSamples` wide, SDA and SCL on the bits given.
    HealthNote(const char* prefix, std::FILE* file, double sampleRate, int filterSamples,
               int sdaBit, int sclBit);

    // A ReadFunction (DecodeCommand.h) over the file: what it reads is watched.
    static long read(void* note, uint8_t* buffer, size_t capacity, std::string& error);
    // The input has ended: says what the whole of it shows, if not said yet.
    void finish();

    const BusHealth& health() const { return health_; }

private:
    void say();

    std::string prefix_;
    std::FILE* file_;
    int sdaBit_;
    int sclBit_;
    BusHealth health_;
};

} // namespace morvek::cli
