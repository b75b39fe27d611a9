// The raw samples of the captures in the log, kept for captures of hours, so
// that a waveform view can draw any part of them at any zoom. Beside the
// samples: each capture's rate, pins and time of day, and the gaps (samples
// the probe took that never reached the host) as marks at their place.
//
// Samples are numbered from the first one appended since clear(), across
// captures; lost samples get no number, a gap sits between two numbers.
//
// Encoding. Samples arrive in frames of FrameSamples; each frame is kept
// either as plain bytes or as runs, whichever is smaller by a count of pin
// toggles. Runs are toggle tokens of one byte, `pin << 5 | run`: the current
// levels last `run` more samples (0..30), then that pin toggles; 31 in the
// run field means the run minus 31 follows as a LEB128 number. Several pins
// that change at one sample are several tokens, the later ones with a run of
// 0. An idle bus makes no token at all, however long it stays idle; a busy
// bus costs a byte per edge. Consecutive run frames share one run of tokens,
// cut into chunks of at most ChunkBytes. A chunk's tokens come in blocks of
// a few hundred bytes, and after its tokens it keeps a mark of 8 bytes for
// each (where the block begins, its levels there, the pins it toggles), so
// that any sample is reached by decoding within one block.
//
// Memory. Chunks fill segments (Options::segmentBytes, anonymous memory).
// Past the RAM budget the oldest full segments go to a temporary file of no
// name (in the log store's folder, see LogStore::createSpillFile(), so never
// one held in memory) and are mapped back read-only. Past the disk limit, or
// where the file's disk runs low (SpillSpace.h), the oldest segment goes for
// good: keptFrom() says from which sample on samples are kept.
//
// Summary. Each chunk knows its first and last levels and which pins changed
// in it; groups of Fanout chunks, of Fanout such groups and so on, know the
// same of theirs. A summary over any span combines a few of those nodes and
// the marks of the chunks at its ends, and decodes at most the two blocks
// its ends fall in, so a column over an hour costs about what a column over
// a millisecond costs.
//
// Plain C++ (the spill rules are the log store's); every call is made from
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "SpillSpace.h"

namespace morvek {

// The samples of a span, as a zoomed-out view draws them.
struct SampleSpan
{
    // Samples in the span; 0 for a span with none kept (the levels are 0).
    uint64_t samples = 0;
    // Levels of the pins (bit n = pin n) at its first and its last sample.
    uint8_t first = 0;
    uint8_t last = 0;
    // Pins whose level differs between two neighbouring samples in it: a
    // pin not in it stays at its level of `first` all through the span.
    uint8_t changed = 0;

    bool operator==(const SampleSpan&) const = default;
};

class SampleStore
{
public:
    // Samples of a frame: the unit the store chooses plain bytes or runs for.
    static constexpr size_t FrameSamples = 4096;
    // Encoded bytes of a chunk at most.
    static constexpr size_t ChunkBytes = 4096;
    // Chunks (and groups) a summary node over them gathers.
    static constexpr int Fanout = 16;

    struct Options
    {
        // Bytes of encoded samples held in memory before segments go to the
        // temporary file. A busy 1 MHz bus at 24 MS/s makes about 2.5 MB a
        // second, so this is most of a minute of it and hours of a bus at
        // 100 kHz; the chunk index (under 1 % of what it indexes) and the
        // summary nodes are apart from it.
        int64_t ramBudget = int64_t(128) << 20;
        // Bytes of the temporary file past which the oldest samples go.
        int64_t diskLimit = int64_t(4) << 30;
        // A segment's size, a multiple of the page size (rounded down to
        // one, and to at least one page); what moves to the file at a time.
        int64_t segmentBytes = int64_t(1) << 20;
        // Where the temporary file goes; empty for the log store's choice.
        std::string tempFolder;
        // The free space kept on the temporary file's disk.
        SpillFloor diskFloor;
    };

    struct Capture
    {
        // Number of its first sample.
        uint64_t first = 0;
        // Samples a second; 0 when not known.
        double rate = 0;
        // Nanoseconds since the epoch of its first sample; 0 when not known.
        int64_t startNs = 0;
        int sdaBit = 0;
        int sclBit = 1;
        // Lost samples of the captures before it, and the number of its
        // first gap, so that its times count only its own losses.
        uint64_t lostBefore = 0;
        uint64_t firstGap = 0;
    };

    struct Gap
    {
        // The lost samples lie just before sample `at`.
        uint64_t at = 0;
        // How many; when not `exact`, only as many as the host could tell
        // (possibly 0: samples may have been lost).
        uint64_t samples = 0;
        bool exact = true;
        // Lost samples of every gap before this one.
        uint64_t lostBefore = 0;
    };

    explicit SampleStore(Options options);
    SampleStore();
    ~SampleStore();
    SampleStore(const SampleStore&) = delete;
    SampleStore& operator=(const SampleStore&) = delete;

    // A capture at `rate` begins at the next sample; `startNs` is the time
    // of day of its first sample (0 when not known). Samples appended
    // before any capture began belong to one of unknown rate.
    void beginCapture(double rate, int64_t startNs, int sdaBit = 0, int sclBit = 1);
    // The next `count` samples, one byte each (bit n = pin n).
    void append(const uint8_t* samples, size_t count);
    // Samples lost before the next sample appended.
    void lost(uint64_t samples, bool exact = true);
    // Forgets every sample, gap and capture and gives back the memory and
    // the file's space. A capture that was running goes on: its samples are
    // numbered from 0 again, at its rate, timed from where it had reached.
    void clear();

    // Samples appended (kept or not) since clear().
    uint64_t size() const { return size_; }
    // The first sample still kept: before it, the oldest samples went to
    // stay within the disk limit.
    uint64_t keptFrom() const { return keptFrom_; }

    // Copies samples [first, first + count) into `out`; false (and nothing
    // copied) when any of them is not kept.
    bool read(uint64_t first, size_t count, uint8_t* out) const;
    // The levels at a kept sample; 0 for any other.
    uint8_t levelsAt(uint64_t sample) const;
    // The span [first, end) of kept samples as one summary.
    SampleSpan summarize(uint64_t first, uint64_t end) const;
    // [first, end) cut into `columns` spans of (as near as may be) equal
    // samples, column k from first + (end - first) * k / columns, into
    // out[0..columns). Samples not kept are left out; a column with none
    // has samples == 0.
    void summary(uint64_t first, uint64_t end, size_t columns, SampleSpan* out) const;

    const std::vector<Capture>& captures() const { return captures_; }
    // The capture a sample belongs to; null before any began.
    const Capture* captureOf(uint64_t sample) const;
    // Nanoseconds since the epoch of `sample`: its capture's start plus its
    // samples and losses since then at the capture's rate (the start alone
    // where the rate is not known).
    int64_t timeNs(uint64_t sample) const;
    // The gaps kept (those at or after keptFrom()), oldest first.
    const std::deque<Gap>& gaps() const { return gaps_; }
    // The gaps at samples [first, end).
    std::vector<Gap> gapsIn(uint64_t first, uint64_t end) const;

    // Encoded bytes of the kept samples (in memory and in the file), and
    // what the index over them and the summary nodes take in memory.
    uint64_t encodedBytes() const;
    uint64_t indexBytes() const;
    // Bytes of segments held in memory, and in the temporary file.
    int64_t residentBytes() const;
    int64_t spilledBytes() const;
    // The disk limit; a lower one drops the oldest samples at once.
    void setDiskLimit(int64_t bytes);
    int64_t diskLimit() const { return options_.diskLimit; }
    // A reader that copies samples out over many calls (a save) holds them
    // from `sample` on, moving the hold along as it goes: while it stands,
    // the oldest samples at or after it are not dropped for the disk limit
    // nor the RAM budget (the file, or the memory where there is no file,
    // grows past them instead), and once it moves on or is released the
    // limit holds again. A disk that runs low or a file that fails still
    // drops them: the reader finds them gone (keptFrom()).
    void holdFrom(uint64_t sample);
    void releaseHold();
    // How many times the store was cleared: a reader's sample numbers mean
    // other samples after a clear.
    uint64_t clears() const { return clears_; }
    // The temporary file's disk was below its floor at the last spill, so
    // the oldest samples went before the limit was reached.
    bool diskLow() const { return diskLow_; }
    // Why the temporary file could not be made or written, once that
    // happened (empty until then); from then on samples past the RAM
    // budget are not kept (until clear()).
    const std::string& spillError() const { return spillError_; }
    // The temporary file's folder, once it was made (or tried).
    const std::string& spillFolder() const { return spillFolder_; }
    const Options& options() const { return options_; }

private:
    struct Chunk;
    struct Segment;
    struct Levels
    {
        uint8_t first = 0;
        uint8_t last = 0;
        uint8_t changed = 0;
    };
    class RunCursor;
    struct RunsView;
    struct Cursor;
    static Levels join(const Levels& a, const Levels& b);

    void encodeFrame(const uint8_t* samples, size_t count);
    void encodeRuns(const uint8_t* samples, size_t count);
    void writePlain(const uint8_t* samples, size_t count, const Levels& levels);
    void openRuns(uint8_t levels, uint64_t at);
    void closeChunk();
    uint8_t* reserve(size_t bytes);
    void startSegment();
    void spillIfOverBudget();
    bool takeSlot(int64_t& slot, bool askDisk);
    // False when the segment stays in memory for a hold.
    bool moveToFile();
    // Dropping the oldest segment would drop held samples.
    bool oldestHeld() const;
    // The oldest segments in the file go while it is past the limit and no
    // hold keeps them.
    void keepToLimit();
    void dropOldestSegment();
    void dropAll();
    void fileFailed(const std::string& why);

    const uint8_t* chunkData(const Chunk& chunk) const;
    RunsView runsOf(size_t index) const;
    uint64_t chunkEnd(size_t index) const;
    // The chunk (index in chunks_) that holds `sample`, which lies below encodedEnd_.
    size_t chunkAt(uint64_t sample) const;
    Levels spanOf(uint64_t first, uint64_t end, Cursor& cursor) const;
    Levels partOf(size_t index, uint64_t first, uint64_t end, Cursor& cursor) const;
    Levels combineChunks(uint64_t from, uint64_t to) const;
    void addNodes(uint64_t closed);
    void pruneNodes();
    uint64_t lostIn(const Capture& capture, uint64_t sample) const;

    Options options_;
    uint64_t size_ = 0;
    uint64_t keptFrom_ = 0;
    // Samples below this are in chunks; those from it on wait in stage_.
    uint64_t encodedEnd_ = 0;
    std::vector<uint8_t> stage_;

    std::deque<Chunk> chunks_;
    // Number of chunks_.front() since clear().
    uint64_t firstChunk_ = 0;
    // The last chunk takes runs still; with its tokens' budget.
    bool runsOpen_ = false;
    size_t runsLimit_ = 0;
    uint8_t runLevels_ = 0;
    uint64_t run_ = 0;
    // The open chunk's marks, as they go after its tokens once it is closed;
    // its next block begins at the first change from nextMark_ bytes on.
    std::vector<uint8_t> openMarks_;
    size_t nextMark_ = 0;
    // Bytes of the closed chunks kept.
    uint64_t encodedBytes_ = 0;
    // nodes_[L - 1]: the summaries of groups of Fanout^L chunks, group
    // nodeBase_[L - 1] first.
    std::vector<std::deque<Levels>> nodes_;
    std::vector<uint64_t> nodeBase_;

    std::deque<Segment> segments_;
    uint64_t firstSegment_ = 0;
    size_t segmentUsed_ = 0;
    size_t inFile_ = 0; // segments_ in the file: always its oldest ones
    int spillFd_ = -1;
    int64_t fileSlots_ = 0;
    std::vector<int64_t> freeSlots_;
    bool diskLow_ = false;
    bool fileBroken_ = false;
    uint64_t heldFrom_ = UINT64_MAX;
    uint64_t clears_ = 0;
    std::string spillError_;
    std::string spillFolder_;

    std::vector<Capture> captures_;
    std::deque<Gap> gaps_;
    uint64_t firstGap_ = 0;
    uint64_t lostTotal_ = 0;
    // Lost samples of the gaps that went with the oldest samples.
    uint64_t droppedLost_ = 0;
};

} // namespace morvek
