#include "SampleStore.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "FileRules.h"
#include "LogStore.h"

namespace morvek {

namespace {

enum class Kind : uint8_t
{
    Plain,
    Runs,
};

// The run field of a token; its largest value says a longer run follows.
constexpr unsigned RunBits = 5;
constexpr uint64_t LongRun = (1u << RunBits) - 1;
// Room for the tokens of one change: a long run's token (a byte and at most
// ten of LEB128) and one token for each of the other seven pins.
constexpr size_t MaxChangeBytes = 1 + 10 + 7;
// A chunk of runs is not begun in less room than this.
constexpr size_t MinRunsRoom = 256;
// A chunk's tokens come in blocks of about this many bytes, each with a mark
// where it begins, so that a sample is found by decoding within one block.
constexpr size_t BlockBytes = 256;

constexpr uint64_t EveryByte = 0x0101010101010101ull;

uint64_t load64(const uint8_t* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The bits set in each byte of `x`, byte by byte. The build targets every
// x86-64, whose popcount is a library call; this is a few instructions.
uint64_t bitsPerByte(uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

uint64_t sumOfBytes(uint64_t x)
{
    return (x * EveryByte) >> 56;
}

uint8_t orOfBytes(uint64_t x)
{
    for (int shift = 32; shift >= 8; shift /= 2) {
        x |= x >> shift;
    }
    return uint8_t(x);
}

// Pin toggles between neighbouring samples, `before` counted as the one
// before samples[0], and the pins that toggled.
struct Toggles
{
    uint64_t count = 0;
    uint8_t pins = 0;
};
Toggles countToggles(const uint8_t* samples, size_t count, uint8_t before)
{
    Toggles t;
    if (count == 0) {
        return t;
    }
    uint64_t pins = uint8_t(before ^ samples[0]);
    t.count = sumOfBytes(bitsPerByte(pins));
    size_t i = 1;
    // Eight neighbour pairs at a time, each sample against the one before;
    // the counts add up in bytes for 31 words at most (8 * 31 < 256).
    while (i + 8 <= count) {
        uint64_t counts = 0;
        for (int words = 0; words < 31 && i + 8 <= count; ++words, i += 8) {
            const uint64_t x = load64(samples + i) ^ load64(samples + i - 1);
            counts += bitsPerByte(x);
            pins |= x;
        }
        // Up to 8 * 248 in all: summed in 16-bit lanes.
        const uint64_t pairs =
            (counts & 0x00FF00FF00FF00FFull) + ((counts >> 8) & 0x00FF00FF00FF00FFull);
        t.count += (pairs * 0x0001000100010001ull) >> 48;
    }
    for (; i < count; ++i) {
        const uint8_t x = uint8_t(samples[i] ^ samples[i - 1]);
        t.count += sumOfBytes(bitsPerByte(x));
        pins |= x;
    }
    t.pins = orOfBytes(pins);
    return t;
}

// The pins that toggle between neighbouring samples of [samples, + count).
uint8_t togglePins(const uint8_t* samples, size_t count)
{
    uint64_t pins = 0;
    size_t i = 1;
    for (; i + 8 <= count; i += 8) {
        pins |= load64(samples + i) ^ load64(samples + i - 1);
    }
    for (; i < count; ++i) {
        pins |= uint8_t(samples[i] ^ samples[i - 1]);
    }
    return orOfBytes(pins);
}

// Where a block of a chunk's tokens begins, as a cursor stands there: the
// start of a run (from the chunk's first sample), the offset of the token
// that ends it and the levels of the run; and the pins the block's tokens
// toggle. A chunk of runs keeps its marks after its tokens.
struct Mark
{
    uint32_t sample = 0;
    uint16_t byte = 0;
    uint8_t levels = 0;
    uint8_t changed = 0;
};
constexpr size_t MarkBytes = sizeof(Mark);
static_assert(MarkBytes == 8);

Mark markAt(const uint8_t* marks, size_t k)
{
    Mark m;
    std::memcpy(&m, marks + k * MarkBytes, MarkBytes);
    return m;
}

} // namespace

// A chunk: encoded samples [first, the next chunk's first) in one segment.
struct SampleStore::Chunk
{
    uint64_t first = 0;
    // Number of its segment since clear() (2^32 segments are petabytes).
    uint32_t segment = 0;
    uint32_t offset = 0; // in the segment
    // Its bytes: the plain samples, or the tokens and the marks.
    uint16_t bytes = 0;
    Kind kind = Kind::Runs;
    // For runs, `levels.first` is where they start.
    Levels levels;
    uint8_t marks = 0;
};

// A chunk of runs as a cursor reads it.
struct SampleStore::RunsView
{
    const uint8_t* tokens = nullptr;
    size_t tokenBytes = 0;
    const uint8_t* marks = nullptr;
    size_t markCount = 0;
    uint64_t first = 0;
    uint64_t end = 0;
    // The block that holds `sample`, which lies in the chunk.
    size_t blockOf(uint64_t sample) const
    {
        size_t lo = 0;
        size_t hi = markCount;
        while (hi - lo > 1) {
            const size_t mid = (lo + hi) / 2;
            if (first + markAt(marks, mid).sample <= sample) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        return lo;
    }
};

// A segment's bytes: anonymous memory while it fills or within the budget,
// else the file's pages, mapped read-only.
struct SampleStore::Segment
{
    uint8_t* data = nullptr;
    int64_t slot = -1; // its place in the file, in segments; -1 in memory
};

// Walks a chunk's runs. The current run holds `value` for samples [pos,
// pos + length); then pin `pin` toggles (none after the last run).
class SampleStore::RunCursor
{
public:
    // At the start of block `k` of `runs`.
    void start(const RunsView& runs, size_t k)
    {
        const Mark m = markAt(runs.marks, k);
        tokens_ = runs.tokens;
        p_ = runs.tokens + m.byte;
        end_ = runs.tokens + runs.tokenBytes;
        pos = runs.first + m.sample;
        chunkEnd_ = runs.end;
        value = m.levels;
        load();
    }
    // To the run that holds `sample` (below the chunk's end, at or after pos).
    void seek(uint64_t sample)
    {
        while (pos + length <= sample) {
            next();
        }
    }
    // Copies samples [from, from + count) of the chunk; the cursor is on `from`'s run.
    void copy(uint64_t from, size_t count, uint8_t* out)
    {
        while (count > 0) {
            const size_t take = size_t(std::min<uint64_t>(count, pos + length - from));
            std::memset(out, value, take);
            out += take;
            from += take;
            count -= take;
            if (count > 0) {
                next();
            }
        }
    }
    // The summary of [from, end), with the cursor on `from`'s run; leaves it
    // on the run of end - 1.
    Levels span(uint64_t end)
    {
        Levels s;
        s.first = value;
        uint8_t changed = 0;
        while (pos + length < end) {
            changed |= uint8_t(1u << pin);
            next();
        }
        s.changed = changed;
        s.last = value;
        return s;
    }
    // The pins that toggle after the current run, up to the token at
    // `byte` (a block's start, not before the current run's token).
    uint8_t pinsUntil(size_t byte) const
    {
        unsigned pins = toggles_ ? 1u << pin : 0;
        for (const uint8_t* p = p_; p < tokens_ + byte;) {
            const uint8_t token = *p++;
            pins |= 1u << (token >> RunBits);
            if ((token & LongRun) == LongRun) {
                while ((*p++ & 0x80) != 0) {
                }
            }
        }
        return uint8_t(pins);
    }
    uint64_t pos = 0;
    uint64_t length = 0;
    uint8_t value = 0;

private:
    void next()
    {
        value ^= uint8_t(1u << pin);
        pos += length;
        load();
    }
    void load()
    {
        if (p_ == end_) {
            length = chunkEnd_ - pos;
            pin = 0;
            toggles_ = false;
            return;
        }
        toggles_ = true;
        const uint8_t token = *p_++;
        pin = token >> RunBits;
        length = token & LongRun;
        if (length == LongRun) {
            uint64_t more = 0;
            for (int shift = 0;; shift += 7) {
                const uint8_t b = *p_++;
                more |= uint64_t(b & 0x7F) << shift;
                if ((b & 0x80) == 0) {
                    break;
                }
            }
            length += more;
        }
    }

    const uint8_t* tokens_ = nullptr;
    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint64_t chunkEnd_ = 0;
    unsigned pin = 0;
    // The current run ends with a toggle of `pin` (it is not the last).
    bool toggles_ = false;
};

// What a summary keeps between its columns: the runs of the chunk it
// decoded last, so that each chunk is decoded once however many columns
// fall in it.
struct SampleStore::Cursor
{
    bool valid = false;
    uint64_t chunk = 0; // its number since clear()
    RunCursor runs;
    // The chunk (index in chunks_) where the last column ended.
    size_t lastChunk = SIZE_MAX;
};

SampleStore::Levels SampleStore::join(const Levels& a, const Levels& b)
{
    return {a.first, b.last, uint8_t(a.changed | b.changed | (a.last ^ b.first))};
}

namespace {

void unmap(uint8_t* data, size_t length)
{
    if (data != nullptr) {
        ::munmap(data, length);
    }
}

} // namespace

SampleStore::SampleStore() : SampleStore(Options{}) {}

SampleStore::SampleStore(Options options) : options_(std::move(options))
{
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    options_.segmentBytes = std::max(page, options_.segmentBytes / page * page);
    // A segment holds a frame as plain bytes, or a whole chunk of runs.
    while (options_.segmentBytes < int64_t(std::max(FrameSamples, ChunkBytes))) {
        options_.segmentBytes += page;
    }
    stage_.reserve(FrameSamples);
    // The index is what stays in memory however much goes to the file.
    static_assert(sizeof(Chunk) <= 24);
}

SampleStore::~SampleStore()
{
    dropAll();
    if (spillFd_ >= 0) {
        ::close(spillFd_);
    }
}

void SampleStore::beginCapture(double rate, int64_t startNs, int sdaBit, int sclBit)
{
    Capture c;
    c.first = size_;
    c.rate = rate > 0 ? rate : 0;
    c.startNs = startNs;
    c.sdaBit = sdaBit;
    c.sclBit = sclBit;
    c.lostBefore = lostTotal_;
    c.firstGap = firstGap_ + gaps_.size();
    captures_.push_back(c);
}

void SampleStore::append(const uint8_t* samples, size_t count)
{
    if (captures_.empty() && count > 0) {
        beginCapture(0, 0);
    }
    size_ += count;
    while (count > 0) {
        if (stage_.empty() && count >= FrameSamples) {
            encodeFrame(samples, FrameSamples);
            samples += FrameSamples;
            count -= FrameSamples;
            continue;
        }
        const size_t take = std::min(count, FrameSamples - stage_.size());
        stage_.insert(stage_.end(), samples, samples + take);
        samples += take;
        count -= take;
        if (stage_.size() == FrameSamples) {
            encodeFrame(stage_.data(), FrameSamples);
            stage_.clear();
        }
    }
}

void SampleStore::lost(uint64_t samples, bool exact)
{
    if (captures_.empty()) {
        beginCapture(0, 0);
    }
    Gap g;
    g.at = size_;
    g.samples = samples;
    g.exact = exact;
    g.lostBefore = lostTotal_;
    gaps_.push_back(g);
    lostTotal_ += samples;
}

void SampleStore::encodeFrame(const uint8_t* samples, size_t count)
{
    // Toggles within the frame: the one from the sample before it belongs
    // to the chunk before, whose runs end at the frame.
    const Toggles toggles = countToggles(samples, count, samples[0]);
    // A token is a byte a toggle (runs of 31 and more take a byte or two
    // more, but such runs make few toggles): plain bytes where runs would
    // save less than an eighth.
    if (toggles.count * 8 >= uint64_t(count) * 7) {
        if (runsOpen_) {
            closeChunk();
        }
        Levels levels{samples[0], samples[count - 1], toggles.pins};
        writePlain(samples, count, levels);
    } else {
        // The marks count samples in 32 bits.
        if (runsOpen_ && encodedEnd_ + count - chunks_.back().first > UINT32_MAX) {
            closeChunk();
        }
        if (!runsOpen_) {
            openRuns(samples[0], encodedEnd_);
        }
        encodeRuns(samples, count);
    }
    encodedEnd_ += count;
}

uint8_t* SampleStore::reserve(size_t bytes)
{
    if (segments_.empty() || size_t(options_.segmentBytes) - segmentUsed_ < bytes) {
        startSegment();
    }
    return segments_.back().data + segmentUsed_;
}

void SampleStore::writePlain(const uint8_t* samples, size_t count, const Levels& levels)
{
    uint8_t* out = reserve(count);
    std::memcpy(out, samples, count);
    Chunk c;
    c.first = encodedEnd_;
    c.segment = uint32_t(firstSegment_ + segments_.size() - 1);
    c.offset = uint32_t(segmentUsed_);
    c.bytes = uint16_t(count);
    c.kind = Kind::Plain;
    c.levels = levels;
    chunks_.push_back(c);
    closeChunk();
}

void SampleStore::openRuns(uint8_t levels, uint64_t at)
{
    (void)reserve(MinRunsRoom);
    Chunk c;
    c.first = at;
    c.segment = uint32_t(firstSegment_ + segments_.size() - 1);
    c.offset = uint32_t(segmentUsed_);
    c.kind = Kind::Runs;
    c.levels = {levels, levels, 0};
    chunks_.push_back(c);
    runsOpen_ = true;
    runsLimit_ = std::min(ChunkBytes, size_t(options_.segmentBytes) - segmentUsed_);
    runLevels_ = levels;
    run_ = 0;
    const Mark start{0, 0, levels, 0};
    openMarks_.resize(MarkBytes);
    std::memcpy(openMarks_.data(), &start, MarkBytes);
    nextMark_ = BlockBytes;
}

void SampleStore::encodeRuns(const uint8_t* samples, size_t count)
{
    Chunk* c = &chunks_.back();
    uint8_t* out = segments_.back().data + c->offset;
    size_t bytes = c->bytes;
    uint8_t changed = c->levels.changed;
    uint8_t v = runLevels_;
    uint64_t run = run_;
    size_t i = 0;
    while (i < count) {
        // The bus stays put for most samples: skip them eight at a time.
        const uint64_t same = v * EveryByte;
        const size_t from = i;
        while (i + 8 <= count && load64(samples + i) == same) {
            i += 8;
        }
        while (i < count && samples[i] == v) {
            ++i;
        }
        run += i - from;
        if (i == count) {
            break;
        }
        const uint8_t s = samples[i];
        if (bytes + MaxChangeBytes + openMarks_.size() + MarkBytes > runsLimit_) {
            // The chunk is full: it ends with this run, the next one begins
            // at the change.
            c->bytes = uint16_t(bytes);
            c->levels.changed = changed;
            c->levels.last = v;
            closeChunk();
            openRuns(s, encodedEnd_ + i);
            c = &chunks_.back();
            out = segments_.back().data + c->offset;
            bytes = 0;
            changed = 0;
            v = s;
            run = 1;
            ++i;
            continue;
        }
        if (bytes >= nextMark_) {
            const Mark m{uint32_t(encodedEnd_ + i - run - c->first), uint16_t(bytes), v, 0};
            openMarks_.resize(openMarks_.size() + MarkBytes);
            std::memcpy(openMarks_.data() + openMarks_.size() - MarkBytes, &m, MarkBytes);
            nextMark_ = bytes + BlockBytes;
        }
        unsigned mask = v ^ s;
        changed |= uint8_t(mask);
        // The last byte of the last mark: the pins its block toggles.
        openMarks_.back() |= uint8_t(mask);
        const unsigned pin = unsigned(std::countr_zero(mask));
        mask &= mask - 1;
        if (run < LongRun) {
            out[bytes++] = uint8_t(pin << RunBits | run);
        } else {
            out[bytes++] = uint8_t(pin << RunBits | LongRun);
            for (uint64_t more = run - LongRun;; more >>= 7) {
                if (more < 0x80) {
                    out[bytes++] = uint8_t(more);
                    break;
                }
                out[bytes++] = uint8_t(more | 0x80);
            }
        }
        while (mask != 0) {
            out[bytes++] = uint8_t(unsigned(std::countr_zero(mask)) << RunBits);
            mask &= mask - 1;
        }
        v = s;
        run = 1;
        ++i;
    }
    c->bytes = uint16_t(bytes);
    c->levels.changed = changed;
    c->levels.last = v;
    runLevels_ = v;
    run_ = run;
}

void SampleStore::closeChunk()
{
    Chunk& c = chunks_.back();
    if (c.kind == Kind::Runs) {
        std::memcpy(segments_.back().data + c.offset + c.bytes, openMarks_.data(),
                    openMarks_.size());
        c.bytes = uint16_t(c.bytes + openMarks_.size());
        c.marks = uint8_t(openMarks_.size() / MarkBytes);
    }
    encodedBytes_ += c.bytes;
    runsOpen_ = false;
    segmentUsed_ = c.offset + c.bytes;
    addNodes(firstChunk_ + chunks_.size() - 1);
}

// Chunk `closed` (a number since clear()) is done: it may complete a group
// at each level.
void SampleStore::addNodes(uint64_t closed)
{
    uint64_t span = 1;
    for (size_t level = 1;; ++level) {
        span *= Fanout;
        if ((closed + 1) % span != 0) {
            return;
        }
        const uint64_t group = (closed + 1) / span - 1;
        const uint64_t firstChunk = group * span;
        if (nodes_.size() < level) {
            nodes_.emplace_back();
            nodeBase_.push_back(0);
        }
        std::deque<Levels>& nodes = nodes_[level - 1];
        // A group whose oldest chunks went already is never asked for.
        if (firstChunk < firstChunk_) {
            continue;
        }
        Levels s;
        if (level == 1) {
            s = chunks_[firstChunk - firstChunk_].levels;
            for (int k = 1; k < Fanout; ++k) {
                s = join(s, chunks_[firstChunk + k - firstChunk_].levels);
            }
        } else {
            const std::deque<Levels>& below = nodes_[level - 2];
            const uint64_t from = group * Fanout;
            if (below.empty() || from < nodeBase_[level - 2] ||
                from + Fanout > nodeBase_[level - 2] + below.size()) {
                continue;
            }
            s = below[from - nodeBase_[level - 2]];
            for (int k = 1; k < Fanout; ++k) {
                s = join(s, below[from + k - nodeBase_[level - 2]]);
            }
        }
        if (nodes.empty()) {
            nodeBase_[level - 1] = group;
        }
        nodes.push_back(s);
    }
}

void SampleStore::pruneNodes()
{
    uint64_t span = 1;
    for (size_t level = 1; level <= nodes_.size(); ++level) {
        span *= Fanout;
        std::deque<Levels>& nodes = nodes_[level - 1];
        while (!nodes.empty() && nodeBase_[level - 1] * span < firstChunk_) {
            nodes.pop_front();
            ++nodeBase_[level - 1];
        }
    }
}

void SampleStore::startSegment()
{
    void* memory = ::mmap(nullptr, size_t(options_.segmentBytes), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    Segment s;
    s.data = static_cast<uint8_t*>(memory);
    segments_.push_back(s);
    segmentUsed_ = 0;
    spillIfOverBudget();
}

void SampleStore::spillIfOverBudget()
{
    // The newest segment is being filled and stays.
    while (segments_.size() - inFile_ > 1 &&
           int64_t(segments_.size() - inFile_) * options_.segmentBytes > options_.ramBudget) {
        if (!moveToFile()) {
            return;
        }
    }
}

bool SampleStore::takeSlot(int64_t& slot, bool askDisk)
{
    if (int64_t(inFile_ + 1) * options_.segmentBytes > options_.diskLimit &&
        (inFile_ == 0 || !oldestHeld())) {
        return false;
    }
    if (askDisk) {
        diskLow_ = !options_.diskFloor.roomFor(spillFd_, options_.segmentBytes);
        if (diskLow_) {
            return false;
        }
    }
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = fileSlots_++;
    }
    return true;
}

// The oldest segment in memory goes to the file, or where there is no room
// for it there (nor the oldest one there gives way), for good.
bool SampleStore::moveToFile()
{
    if (spillFd_ < 0 && !fileBroken_ && options_.diskLimit >= options_.segmentBytes) {
        // Folder names are bytes to the system, whatever their encoding.
        QString folder;
        spillFd_ = LogStore::createSpillFile(
            QFile::decodeName(QByteArray::fromStdString(options_.tempFolder)), folder);
        spillFolder_ = QFile::encodeName(folder).toStdString();
        if (spillFd_ < 0) {
            fileFailed(spillFolder_ + ": " + std::strerror(errno));
            return true;
        }
    }
    int64_t slot = -1;
    if (!fileBroken_ && spillFd_ >= 0 && !takeSlot(slot, /*askDisk=*/true)) {
        // The oldest samples in the file give way. That frees on the disk
        // what the new segment takes, so the disk is not asked again.
        if (diskLow_ && inFile_ > 0) {
            dropOldestSegment();
        }
        while (inFile_ > 0 && !takeSlot(slot, /*askDisk=*/false)) {
            dropOldestSegment();
        }
    }
    if (slot < 0) {
        // No file to take it (or none allowed): a hold keeps it in memory.
        if (inFile_ == 0 && oldestHeld()) {
            return false;
        }
        dropOldestSegment();
        return true;
    }
    Segment& s = segments_[inFile_];
    const size_t length = size_t(options_.segmentBytes);
    const off_t at = off_t(slot) * off_t(length);
    if (!files::writeAll(spillFd_, s.data, length, at)) {
        freeSlots_.push_back(slot);
        fileFailed(std::strerror(errno));
        return true;
    }
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, spillFd_, at);
    if (map == MAP_FAILED) {
        freeSlots_.push_back(slot);
        fileFailed(std::strerror(errno));
        return true;
    }
    unmap(s.data, length);
    s.data = static_cast<uint8_t*>(map);
    s.slot = slot;
    ++inFile_;
    return true;
}

// The file cannot take the samples past the RAM budget: they go, and with
// them all older ones, so that what is kept stays one stretch.
void SampleStore::fileFailed(const std::string& why)
{
    if (spillError_.empty()) {
        spillError_ = why;
    }
    fileBroken_ = true;
    const size_t upTo = inFile_ + 1;
    for (size_t k = 0; k < upTo; ++k) {
        dropOldestSegment();
    }
}

void SampleStore::dropOldestSegment()
{
    Segment& s = segments_.front();
    const size_t length = size_t(options_.segmentBytes);
    unmap(s.data, length);
    if (s.slot >= 0) {
        // Its blocks go back to the disk until the slot is written again.
        (void)::fallocate(spillFd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                          off_t(s.slot) * off_t(length), off_t(length));
        freeSlots_.push_back(s.slot);
        --inFile_;
    }
    segments_.pop_front();
    ++firstSegment_;
    while (!chunks_.empty() && chunks_.front().segment < firstSegment_) {
        encodedBytes_ -= chunks_.front().bytes;
        chunks_.pop_front();
        ++firstChunk_;
    }
    pruneNodes();
    keptFrom_ = chunks_.empty() ? encodedEnd_ : chunks_.front().first;
    while (!gaps_.empty() && gaps_.front().at < keptFrom_) {
        droppedLost_ = gaps_.front().lostBefore + gaps_.front().samples;
        gaps_.pop_front();
        ++firstGap_;
    }
}

void SampleStore::dropAll()
{
    for (Segment& s : segments_) {
        unmap(s.data, size_t(options_.segmentBytes));
    }
    segments_.clear();
}

void SampleStore::clear()
{
    const bool capturing = !captures_.empty();
    Capture running;
    if (capturing) {
        running = captures_.back();
        running.startNs = timeNs(size_);
        running.first = 0;
        running.lostBefore = 0;
        running.firstGap = 0;
    }
    dropAll();
    if (spillFd_ >= 0) {
        // Nothing in it is wanted; its blocks go back to the disk.
        (void)::ftruncate(spillFd_, 0);
    }
    fileSlots_ = 0;
    freeSlots_.clear();
    inFile_ = 0;
    firstSegment_ = 0;
    segmentUsed_ = 0;
    chunks_.clear();
    firstChunk_ = 0;
    runsOpen_ = false;
    encodedBytes_ = 0;
    nodes_.clear();
    nodeBase_.clear();
    stage_.clear();
    size_ = 0;
    keptFrom_ = 0;
    encodedEnd_ = 0;
    captures_.clear();
    gaps_.clear();
    firstGap_ = 0;
    lostTotal_ = 0;
    droppedLost_ = 0;
    diskLow_ = false;
    fileBroken_ = false;
    spillError_.clear();
    ++clears_;
    if (capturing) {
        captures_.push_back(running);
    }
}

bool SampleStore::oldestHeld() const
{
    if (heldFrom_ == UINT64_MAX || segments_.empty()) {
        return false;
    }
    // The oldest segment's samples end where the first chunk of a later
    // segment begins; a segment is a few hundred chunks at most.
    uint64_t end = encodedEnd_;
    for (const Chunk& c : chunks_) {
        if (c.segment != firstSegment_) {
            end = c.first;
            break;
        }
    }
    return end > heldFrom_;
}

void SampleStore::keepToLimit()
{
    while (inFile_ > 0 && int64_t(inFile_) * options_.segmentBytes > options_.diskLimit &&
           !oldestHeld()) {
        dropOldestSegment();
    }
}

void SampleStore::holdFrom(uint64_t sample)
{
    heldFrom_ = sample;
    keepToLimit();
    spillIfOverBudget();
}

void SampleStore::releaseHold()
{
    holdFrom(UINT64_MAX);
}

void SampleStore::setDiskLimit(int64_t bytes)
{
    options_.diskLimit = std::max<int64_t>(bytes, 0);
    keepToLimit();
    // Slots past the limit are never written again.
    if (inFile_ == 0 && spillFd_ >= 0) {
        (void)::ftruncate(spillFd_, 0);
        fileSlots_ = 0;
        freeSlots_.clear();
    }
    spillIfOverBudget();
}

uint64_t SampleStore::encodedBytes() const
{
    return encodedBytes_ + (runsOpen_ ? chunks_.back().bytes + openMarks_.size() : 0);
}

uint64_t SampleStore::indexBytes() const
{
    uint64_t bytes = chunks_.size() * sizeof(Chunk) + gaps_.size() * sizeof(Gap) +
                     captures_.size() * sizeof(Capture) + segments_.size() * sizeof(Segment);
    for (const std::deque<Levels>& nodes : nodes_) {
        bytes += nodes.size() * sizeof(Levels);
    }
    return bytes;
}

int64_t SampleStore::residentBytes() const
{
    return int64_t(segments_.size() - inFile_) * options_.segmentBytes + int64_t(stage_.capacity());
}

int64_t SampleStore::spilledBytes() const
{
    return int64_t(inFile_) * options_.segmentBytes;
}

const uint8_t* SampleStore::chunkData(const Chunk& chunk) const
{
    return segments_[chunk.segment - firstSegment_].data + chunk.offset;
}

SampleStore::RunsView SampleStore::runsOf(size_t index) const
{
    const Chunk& c = chunks_[index];
    RunsView v;
    v.tokens = chunkData(c);
    v.first = c.first;
    v.end = chunkEnd(index);
    if (runsOpen_ && index + 1 == chunks_.size()) {
        v.tokenBytes = c.bytes;
        v.marks = openMarks_.data();
        v.markCount = openMarks_.size() / MarkBytes;
    } else {
        v.tokenBytes = c.bytes - size_t(c.marks) * MarkBytes;
        v.marks = v.tokens + v.tokenBytes;
        v.markCount = c.marks;
    }
    return v;
}

uint64_t SampleStore::chunkEnd(size_t index) const
{
    return index + 1 < chunks_.size() ? chunks_[index + 1].first : encodedEnd_;
}

size_t SampleStore::chunkAt(uint64_t sample) const
{
    const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), sample,
                                        [](uint64_t s, const Chunk& c) { return s < c.first; });
    return size_t(after - chunks_.begin()) - 1;
}

bool SampleStore::read(uint64_t first, size_t count, uint8_t* out) const
{
    if (first < keptFrom_ || first > size_ || count > size_ - first) {
        return false;
    }
    const uint64_t end = first + count;
    uint64_t at = first;
    if (at < encodedEnd_) {
        size_t index = chunkAt(at);
        RunCursor runs;
        while (at < end && at < encodedEnd_) {
            const Chunk& c = chunks_[index];
            const uint64_t upTo = std::min(end, chunkEnd(index));
            const size_t n = size_t(upTo - at);
            if (c.kind == Kind::Plain) {
                std::memcpy(out, chunkData(c) + (at - c.first), n);
            } else {
                const RunsView v = runsOf(index);
                runs.start(v, v.blockOf(at));
                runs.seek(at);
                runs.copy(at, n, out);
            }
            out += n;
            at = upTo;
            ++index;
        }
    }
    if (at < end) {
        std::memcpy(out, stage_.data() + (at - encodedEnd_), size_t(end - at));
    }
    return true;
}

uint8_t SampleStore::levelsAt(uint64_t sample) const
{
    uint8_t v = 0;
    return read(sample, 1, &v) ? v : 0;
}

// [first, end) within chunk `index`.
SampleStore::Levels SampleStore::partOf(size_t index, uint64_t first, uint64_t end,
                                        Cursor& cursor) const
{
    const Chunk& c = chunks_[index];
    if (c.kind == Kind::Plain) {
        const uint8_t* p = chunkData(c) + (first - c.first);
        const size_t n = size_t(end - first);
        return {p[0], p[n - 1], togglePins(p, n)};
    }
    // Decoded within the blocks of `first` and of `end - 1`; the blocks
    // between give the pins they toggle.
    const RunsView v = runsOf(index);
    const size_t from = v.blockOf(first);
    const uint64_t number = firstChunk_ + index;
    RunCursor& runs = cursor.runs;
    if (!cursor.valid || cursor.chunk != number || runs.pos > first ||
        runs.pos < v.first + markAt(v.marks, from).sample) {
        runs.start(v, from);
        cursor.chunk = number;
        cursor.valid = true;
    }
    runs.seek(first);
    const size_t to = v.blockOf(end - 1);
    if (to == from) {
        return runs.span(end);
    }
    Levels s;
    s.first = runs.value;
    unsigned changed = runs.pinsUntil(markAt(v.marks, from + 1).byte);
    for (size_t k = from + 1; k < to; ++k) {
        changed |= markAt(v.marks, k).changed;
    }
    if (end == v.end) {
        changed |= markAt(v.marks, to).changed;
        s.last = c.levels.last;
    } else {
        runs.start(v, to);
        const Levels tail = runs.span(end);
        changed |= tail.changed;
        s.last = tail.last;
    }
    s.changed = uint8_t(changed);
    return s;
}

// Chunks [from, to) (numbers since clear(), all kept) as one summary: a few
// nodes of the largest groups that fit, and single chunks at the ends.
SampleStore::Levels SampleStore::combineChunks(uint64_t from, uint64_t to) const
{
    Levels s = chunks_[from - firstChunk_].levels;
    uint64_t at = from + 1;
    while (at < to) {
        size_t level = 0;
        uint64_t span = 1;
        while (level < nodes_.size()) {
            const uint64_t wider = span * Fanout;
            const std::deque<Levels>& nodes = nodes_[level];
            const uint64_t group = at / wider;
            if (at % wider != 0 || at + wider > to || nodes.empty() || group < nodeBase_[level] ||
                group >= nodeBase_[level] + nodes.size()) {
                break;
            }
            ++level;
            span = wider;
        }
        s = join(s, level == 0 ? chunks_[at - firstChunk_].levels
                               : nodes_[level - 1][at / span - nodeBase_[level - 1]]);
        at += span;
    }
    return s;
}

SampleStore::Levels SampleStore::spanOf(uint64_t first, uint64_t end, Cursor& cursor) const
{
    // The part in the stage, which is plain bytes.
    const auto staged = [this](uint64_t from, uint64_t to) {
        const uint8_t* p = stage_.data() + (from - encodedEnd_);
        const size_t n = size_t(to - from);
        return Levels{p[0], p[n - 1], togglePins(p, n)};
    };
    if (first >= encodedEnd_) {
        return staged(first, end);
    }
    const uint64_t encodedTo = std::min(end, encodedEnd_);
    // Columns come in order: each begins in the chunk where the one before ended.
    const size_t last = cursor.lastChunk;
    const size_t a = last < chunks_.size() && chunks_[last].first <= first && first < chunkEnd(last)
                         ? last
                         : chunkAt(first);
    const size_t b = encodedTo <= chunkEnd(a) ? a : chunkAt(encodedTo - 1);
    cursor.lastChunk = b;
    Levels s;
    if (a == b) {
        s = partOf(a, first, encodedTo, cursor);
    } else {
        s = partOf(a, first, chunkEnd(a), cursor);
        if (b > a + 1) {
            s = join(s, combineChunks(firstChunk_ + a + 1, firstChunk_ + b));
        }
        s = join(s, partOf(b, chunks_[b].first, encodedTo, cursor));
    }
    if (end > encodedEnd_) {
        s = join(s, staged(encodedEnd_, end));
    }
    return s;
}

SampleSpan SampleStore::summarize(uint64_t first, uint64_t end) const
{
    SampleSpan span;
    summary(first, end, 1, &span);
    return span;
}

void SampleStore::summary(uint64_t first, uint64_t end, size_t columns, SampleSpan* out) const
{
    if (columns == 0) {
        return;
    }
    end = std::max(end, first);
    const uint64_t length = end - first;
    Cursor cursor;
    for (size_t k = 0; k < columns; ++k) {
        const auto edge = [&](size_t column) {
            return first + uint64_t((unsigned __int128)length * column / columns);
        };
        const uint64_t from = std::max(edge(k), keptFrom_);
        const uint64_t to = std::min(edge(k + 1), size_);
        if (from >= to) {
            out[k] = SampleSpan{};
            continue;
        }
        const Levels s = spanOf(from, to, cursor);
        out[k] = SampleSpan{to - from, s.first, s.last, s.changed};
    }
}

const SampleStore::Capture* SampleStore::captureOf(uint64_t sample) const
{
    const auto after = std::upper_bound(captures_.begin(), captures_.end(), sample,
                                        [](uint64_t s, const Capture& c) { return s < c.first; });
    return after == captures_.begin() ? nullptr : &*(after - 1);
}

uint64_t SampleStore::lostIn(const Capture& capture, uint64_t sample) const
{
    const auto after = std::upper_bound(gaps_.begin(), gaps_.end(), sample,
                                        [](uint64_t s, const Gap& g) { return s < g.at; });
    if (after != gaps_.begin()) {
        const uint64_t number = firstGap_ + uint64_t(after - gaps_.begin()) - 1;
        const Gap& g = *(after - 1);
        return number < capture.firstGap ? 0 : g.lostBefore + g.samples - capture.lostBefore;
    }
    // Any gap before the sample went with the oldest samples.
    return firstGap_ > capture.firstGap ? droppedLost_ - capture.lostBefore : 0;
}

int64_t SampleStore::timeNs(uint64_t sample) const
{
    const Capture* c = captureOf(sample);
    if (c == nullptr) {
        return 0;
    }
    if (c->rate <= 0) {
        return c->startNs;
    }
    const long double samples = (long double)(sample - c->first + lostIn(*c, sample));
    return c->startNs + int64_t(samples * 1e9L / (long double)c->rate + 0.5L);
}

std::vector<SampleStore::Gap> SampleStore::gapsIn(uint64_t first, uint64_t end) const
{
    const auto from = std::lower_bound(gaps_.begin(), gaps_.end(), first,
                                       [](const Gap& g, uint64_t s) { return g.at < s; });
    const auto to =
        std::lower_bound(from, gaps_.end(), end, [](const Gap& g, uint64_t s) { return g.at < s; });
    return {from, to};
}

} // namespace morvek
