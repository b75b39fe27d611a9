// What a raw sample file does not say of itself, kept beside it: a raw file
// is nothing but one byte per sample, as the probe streams them, so that
// every tool reads it as it always has; its rate, its pins and the time of
// day of its first sample go into a small JSON file named after it with
// ".json" added ("cap.raw" -> "cap.raw.json"):
//
//   {"format": "morvek-raw", "rate": 923076.92307692312, "sda": 0, "scl": 1,
//    "start": "2027-01-02T20:26:09.123456Z", "version": "2.1.1.0"}
//
// "rate" is in samples a second, written with every digit so that it reads
// back as the same number; "sda" and "scl" are bit indexes 0..7; "start" is
// UTC; "version" is the writing program's. Readers ignore keys they do not
// know. Plain C++.
#pragma once

#include <cstdint>
#include <string>

#include "FileRules.h"

namespace morvek {

struct RawInfo
{
    double rate = 0.0;
    int sdaBit = 0;
    int sclBit = 1;
    // Nanoseconds since the epoch of the first sample; 0 when not known.
    int64_t startNs = 0;
    std::string version;
};

// The side file of the raw file at `rawPath`.
std::string rawInfoPath(const std::string& rawPath);

// The side file's text.
std::string formatRawInfo(const RawInfo& info);
// Reads a side file's text; false when it is not one (no positive rate).
bool parseRawInfo(const std::string& text, RawInfo& info);

// Writes the side file of `rawPath` under `rules` (FileRules.h); false with
// the problem.
bool writeRawInfo(const std::string& rawPath, const RawInfo& info, const files::Rules& rules,
                  files::Problem& problem);

enum class RawInfoStatus
{
    Read,    // `info` holds it
    Missing, // the raw file has no side file
    Invalid, // there is one, but it is not readable as one; `error` says why
};
// Reads the side file of `rawPath` (a regular file only, never waiting).
RawInfoStatus readRawInfo(const std::string& rawPath, RawInfo& info, std::string& error);

} // namespace morvek
