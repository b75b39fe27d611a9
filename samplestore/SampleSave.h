// Save raw samples as: the kept samples of the store, or a part of them, as
// a raw file (one byte a sample, its rate in the side file of RawInfo.h), a
// Value Change Dump (VcdWriter.h) or a session file for sigrok's tools
// (SessionFile.h), the same bytes morvek-cli convert writes of that raw file.
//
// Two halves, for a save that runs while a capture goes on appending: a
// reader on the store's thread copies the samples out in pieces and holds
// them in the store until copied (SampleStore::holdFrom), and an encoder,
// on any thread, turns the pieces into the file's bytes. Lost samples are
// not in any of the files, as a raw recording leaves them out. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SampleStore.h"

namespace morvek {

class SessionFileWriter;
class VcdWriter;

enum class SampleFileType
{
    Raw,
    Vcd,
    Session,
};

// The type that a file name's extension names (.raw, .vcd, .sr, in any
// case); false for any other.
bool sampleFileTypeOf(const std::string& path, SampleFileType& type);
// The extension of a type, with its dot: ".raw", ".vcd", ".sr".
const char* sampleFileExtension(SampleFileType type);

// What a save writes: the samples [first, end) of one rate and one pair of
// pins, the first of them taken at startNs (0 when not known).
struct SampleSavePlan
{
    uint64_t first = 0;
    uint64_t end = 0;
    double rate = 0;
    int sdaBit = 0;
    int sclBit = 1;
    int64_t startNs = 0;
};

enum class SavePlanProblem
{
    None,
    NothingKept,  // no samples are kept in the span
    RateUnknown,  // the samples' rate is not known
    MixedCaptures // they come from captures of different rates or pins
};
// The plan for saving the samples [first, end) of `store`, clipped to those
// kept, or why there is none (a file holds one rate and one pair of pins).
SavePlanProblem planSampleSave(const SampleStore& store, uint64_t first, uint64_t end,
                               SampleSavePlan& plan);

// Copies the plan's samples out of the store, a piece at a time, on the
// store's thread, holding those not yet copied.
class SampleSaveReader
{
public:
    SampleSaveReader(SampleStore& store, const SampleSavePlan& plan);
    ~SampleSaveReader();
    SampleSaveReader(const SampleSaveReader&) = delete;
    SampleSaveReader& operator=(const SampleSaveReader&) = delete;

    // The next samples, `most` at most, into `piece` (resized to them). False
    // when there are none left (done()), or with `error` when they are no
    // longer in the store (dropped for a disk that ran low, or cleared).
    bool next(size_t most, std::vector<uint8_t>& piece, std::string& error);
    bool done() const { return at_ >= plan_.end; }
    // The store was cleared since the reader began: next() fails.
    bool cleared() const { return store_.clears() != clears_; }
    uint64_t copied() const { return at_ - plan_.first; }

private:
    SampleStore& store_;
    SampleSavePlan plan_;
    uint64_t at_;
    uint64_t clears_;
};

// The file's bytes of the samples handed to it, in order.
class SampleFileEncoder
{
public:
    SampleFileEncoder(SampleFileType type, double rate);
    ~SampleFileEncoder();
    SampleFileEncoder(const SampleFileEncoder&) = delete;
    SampleFileEncoder& operator=(const SampleFileEncoder&) = delete;

    // Appends to `out` what the samples add to the file; false with error()
    // when the file cannot hold them (a session file past 4 GiB).
    bool write(const uint8_t* samples, size_t length, std::string& out);
    // Appends the file's end.
    bool finish(std::string& out);
    const std::string& error() const { return error_; }

private:
    SampleFileType type_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<SessionFileWriter> session_;
    std::string error_;
};

} // namespace morvek
