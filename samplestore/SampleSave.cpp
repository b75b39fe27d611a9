/*
 * Turns a span of stored samples into the bytes of a file. A plan clips the span and fixes its one
 * rate and pin pair, a reader built on that plan copies the samples out piece by piece, and an
 * encoder turns each piece into output, with finish() called once after the last. Reader and
 * encoder share nothing but those pieces.
 */
#include "SampleSave.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "SessionFile.h"
#include "VcdWriter.h"

namespace morvek {

bool sampleFileTypeOf(const std::string& path, SampleFileType& type)
{
    // Looking for the slash too keeps a dot in a folder's name from counting: "a.vcd/dump" stops
    // at the slash and has no extension.
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') {
        return false;
    }
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (SampleFileType t : {SampleFileType::Raw, SampleFileType::Vcd, SampleFileType::Session}) {
        if (extension == sampleFileExtension(t)) {
            type = t;
            return true;
        }
    }
    return false;
}

const char* sampleFileExtension(SampleFileType type)
{
    switch (type) {
    case SampleFileType::Raw:
        return ".raw";
    case SampleFileType::Vcd:
        return ".vcd";
    case SampleFileType::Session:
        return ".sr";
    }
    return "";
}

SavePlanProblem planSampleSave(const SampleStore& store, uint64_t first, uint64_t end,
                               SampleSavePlan& plan)
{
    // With samples 1000 to 5000 kept, a request for [0, 9000) becomes [1000, 5000).
    first = std::max(first, store.keptFrom());
    end = std::min(end, store.size());
    if (first >= end) {
        return SavePlanProblem::NothingKept;
    }
    const SampleStore::Capture* capture = store.captureOf(first);
    if (capture == nullptr || !(capture->rate > 0)) {
        return SavePlanProblem::RateUnknown;
    }
    // Every capture that begins inside the span must match the first.
    for (const SampleStore::Capture& c : store.captures()) {
        if (c.first > first && c.first < end &&
            (c.rate != capture->rate || c.sdaBit != capture->sdaBit ||
             c.sclBit != capture->sclBit)) {
            return SavePlanProblem::MixedCaptures;
        }
    }
    plan.first = first;
    plan.end = end;
    plan.rate = capture->rate;
    plan.sdaBit = capture->sdaBit;
    plan.sclBit = capture->sclBit;
    // A start of 0 means unknown and stays 0, since timeNs() would give a mere offset. Otherwise,
    // at 1000 S/s with nothing lost, a span 2000 samples into its capture starts 2 s after it.
    plan.startNs = capture->startNs != 0 ? store.timeNs(first) : 0;
    return SavePlanProblem::None;
}

SampleSaveReader::SampleSaveReader(SampleStore& store, const SampleSavePlan& plan)
    : store_(store), plan_(plan), at_(plan.first), clears_(store.clears())
{
    // The store has a single hold, so one reader at a time may use it, and the store must outlive
    // the reader.
    store_.holdFrom(at_);
}

SampleSaveReader::~SampleSaveReader()
{
    store_.releaseHold();
}

// `most` must be above 0, or the reader never advances. At the end `error` is left untouched, so
// done() tells the end from a failure.
bool SampleSaveReader::next(size_t most, std::vector<uint8_t>& piece, std::string& error)
{
    piece.clear();
    if (done()) {
        return false;
    }
    const size_t n = size_t(std::min<uint64_t>(most, plan_.end - at_));
    piece.resize(n);
    // The clear is checked first because sample numbers restart at 0 after it, and read() could
    // then succeed with other samples.
    if (cleared() || !store_.read(at_, n, piece.data())) {
        piece.clear();
        error = cleared() ? "the samples were cleared before they were saved"
                          : "the oldest samples went before they were saved (the disk of their "
                            "temporary file ran low)";
        return false;
    }
    at_ += n;
    // Moved only after the copy: the store may drop older samples during this very call.
    store_.holdFrom(at_);
    return true;
}

SampleFileEncoder::SampleFileEncoder(SampleFileType type, double rate) : type_(type)
{
    if (type == SampleFileType::Vcd) {
        vcd_ = std::make_unique<VcdWriter>(rate);
    } else if (type == SampleFileType::Session) {
        session_ = std::make_unique<SessionFileWriter>(rate);
    }
}

// Defined here, where both writer types are complete, as their unique_ptr members need.
SampleFileEncoder::~SampleFileEncoder() = default;

bool SampleFileEncoder::write(const uint8_t* samples, size_t length, std::string& out)
{
    switch (type_) {
    case SampleFileType::Raw:
        out.append(reinterpret_cast<const char*>(samples), length);
        return true;
    case SampleFileType::Vcd:
        vcd_->write(samples, length, out);
        return true;
    case SampleFileType::Session:
        if (!session_->write(samples, length, out)) {
            error_ = session_->error();
            return false;
        }
        return true;
    }
    return false;
}

bool SampleFileEncoder::finish(std::string& out)
{
    switch (type_) {
    case SampleFileType::Raw:
        return true;
    case SampleFileType::Vcd:
        vcd_->finish(out);
        return true;
    case SampleFileType::Session:
        if (!session_->finish(out)) {
            error_ = session_->error();
            return false;
        }
        return true;
    }
    return false;
}

} // namespace morvek
