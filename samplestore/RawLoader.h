// Opens a raw sample file (one byte a sample, as the probe streams them)
// into a sample store as one capture, with the rate, pins and start time its
// side file (RawInfo.h) records. Plain C++.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SampleStore.h"

namespace morvek {

struct RawLoadOptions
{
    // Samples a second; 0 for the side file's, or where there is none the
    // probe's own 923 kS/s. A rate given wins over the side file's: the
    // user may know better.
    double rate = 0;
    // Called after each piece read with the bytes read so far and the
    // file's size; false stops the load (what was read stays).
    std::function<bool(uint64_t done, uint64_t total)> progress;
};

struct RawLoadResult
{
    // The whole file was read; otherwise `error` says why.
    bool ok = false;
    std::string error;
    // Something the user should hear of that did not stop the load: a side
    // file that is not one, a rate that contradicts it.
    std::string note;
    // The capture as it was begun in the store.
    double rate = 0;
    bool rateFromSideFile = false;
    int sdaBit = 0;
    int sclBit = 1;
    int64_t startNs = 0;
    uint64_t samples = 0;
    bool cancelled = false;
};

// Appends the samples of the raw file at `path` to `store` as a capture of
// their own. A file that is not a regular file is refused before a byte is
// read; a read that fails half way keeps what was read and says so.
RawLoadResult loadRawSamples(const std::string& path, SampleStore& store,
                             const RawLoadOptions& options = {});

} // namespace morvek
