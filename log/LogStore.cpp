#include "LogStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileRules.h"

Q_LOGGING_CATEGORY(lcLogStore, "morvek.logstore")

namespace morvek {

namespace {
// One index mark every this many line feeds: finding a line scans at most
// this many lines, and the index costs 8 bytes per that many lines.
constexpr qint64 LineMarkStride = 64;
constexpr int Captured = 0;
constexpr int Typed = 1;
} // namespace

// A chunk's bytes: on the heap while it is being filled or within the budget,
// else mapped from the temporary file.
// The memory of a chunk is mapped, never taken from the heap: it goes back
// to the system the moment the chunk moves to the file, where the heap would
// keep it.
struct LogStore::Chunk
{
    char* heap = nullptr; // anonymous memory while the chunk is in RAM
    void* map = nullptr;  // the temporary file's pages once it is not
    std::size_t mapLength = 0;
    const char* data() const { return heap != nullptr ? heap : static_cast<const char*>(map); }
    static std::shared_ptr<Chunk> inMemory(std::size_t length)
    {
        void* memory =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw std::bad_alloc();
        }
        auto chunk = std::make_shared<Chunk>();
        chunk->heap = static_cast<char*>(memory);
        chunk->mapLength = length;
        return chunk;
    }
    ~Chunk()
    {
        if (heap != nullptr) {
            ::munmap(heap, mapLength);
        } else if (map != nullptr) {
            ::munmap(map, mapLength);
        }
    }
};

namespace {
// The line index's marks in blocks of a fixed size: growing it never moves
// what is there (a vector of a gigabyte's marks would copy megabytes now and
// then, in the middle of an append). The captured text's index grows with a
// log of days as the text does (a busy bus's short lines make a few MB an
// hour of it), so its full blocks but the last go to a file of their own,
// like the text, and are mapped back read-only (spillOld()).
class MarkIndex
{
public:
    MarkIndex() = default;
    MarkIndex(const MarkIndex&) = delete;
    MarkIndex& operator=(const MarkIndex&) = delete;
    ~MarkIndex()
    {
        for (Block& block : blocks_) {
            if (block.map != nullptr) {
                ::munmap(block.map, BlockBytes);
            }
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void push_back(qint64 offset)
    {
        if (size_ % BlockMarks == 0) {
            Block block;
            block.heap = std::make_unique_for_overwrite<qint64[]>(BlockMarks);
            block.data = block.heap.get();
            blocks_.push_back(std::move(block));
        }
        blocks_.back().heap[size_ % BlockMarks] = offset;
        ++size_;
    }
    qint64 operator[](std::size_t i) const { return blocks_[i / BlockMarks].data[i % BlockMarks]; }
    std::size_t size() const { return size_; }
    // Bytes of the blocks held in memory.
    std::size_t bytes() const { return (blocks_.size() - spilled_) * BlockBytes; }
    // Room for `marks` marks without moving the list of blocks, so that
    // another thread may read the first marks while more are added.
    void reserve(std::size_t marks) { blocks_.reserve(marks / BlockMarks + 1); }
    // How many marks lie below `offset` (the marks only ever grow), of the
    // first `count` (all when not given).
    std::size_t countBelow(qint64 offset, std::size_t count = SIZE_MAX) const
    {
        std::size_t lo = 0;
        std::size_t hi = count == SIZE_MAX ? size_ : count;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if ((*this)[mid] < offset) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    // Moves the full blocks but the last to a file of no name in
    // `tempFolder` (LogStore::createSpillFile()), mapped back read-only.
    // Where the file cannot be made or written, or its disk is at `floor`,
    // they stay in memory, and the next full block tries again. Only for an
    // index that one thread reads (the blocks move under a reader).
    void spillOld(const QString& tempFolder, const SpillFloor& floor)
    {
        const std::size_t full = size_ / BlockMarks;
        if (full <= tried_) {
            return;
        }
        tried_ = full;
        while (full > spilled_ + 1) {
            if (fd_ < 0) {
                QString folder;
                fd_ = LogStore::createSpillFile(tempFolder, folder);
                if (fd_ < 0) {
                    return;
                }
            }
            Block& block = blocks_[spilled_];
            const off_t at = off_t(spilled_) * off_t(BlockBytes);
            if (!floor.roomFor(fd_, qint64(BlockBytes)) ||
                !writeAll(reinterpret_cast<const char*>(block.data), at)) {
                return;
            }
            void* map = ::mmap(nullptr, BlockBytes, PROT_READ, MAP_SHARED, fd_, at);
            if (map == MAP_FAILED) {
                return;
            }
            block.map = map;
            block.data = static_cast<const qint64*>(map);
            block.heap.reset();
            ++spilled_;
        }
    }

private:
    // 512 KB a block: a new one is wanted every four million lines or so.
    static constexpr std::size_t BlockMarks = std::size_t(1) << 16;
    static constexpr std::size_t BlockBytes = BlockMarks * sizeof(qint64);
    struct Block
    {
        std::unique_ptr<qint64[]> heap;
        void* map = nullptr;
        const qint64* data = nullptr;
    };

    bool writeAll(const char* data, off_t at) const
    {
        return files::writeAll(fd_, data, BlockBytes, at);
    }

    std::vector<Block> blocks_;
    std::size_t size_ = 0;
    // The first blocks, in the file; full blocks when last tried.
    std::size_t spilled_ = 0;
    std::size_t tried_ = 0;
    int fd_ = -1;
};
} // namespace

namespace {
// A mapped file cut on disk raises SIGBUS at the first read of a page past
// its new end, in whichever thread reads it. Reads of the mapped files go
// through this handler instead: it puts a page of zeros in the place of the
// missing one, so the read goes on, and marks the file as changed, so that
// the store reads it no more (the zeros are never shown). Any other SIGBUS
// goes where it went before.
struct GuardedMap
{
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool>* cut = nullptr;
};
constexpr int GuardedMaps = 64;
GuardedMap guardedMaps[GuardedMaps];
struct sigaction previousBusAction = {};
std::uintptr_t pageMask = 0;

void onBusError(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedMap& map : guardedMaps) {
        if (address >= map.begin.load(std::memory_order_acquire) &&
            address < map.end.load(std::memory_order_acquire)) {
            void* page = reinterpret_cast<void*>(address & pageMask);
            if (::mmap(page, ~pageMask + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                       0) != MAP_FAILED) {
                map.cut->store(true, std::memory_order_release);
                return;
            }
        }
    }
    if (previousBusAction.sa_flags & SA_SIGINFO) {
        previousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
        previousBusAction.sa_handler(signal);
        return;
    }
    // The fault comes back on return and ends the process as it would have.
    (void)::sigaction(SIGBUS, &previousBusAction, nullptr);
}

// Registers [begin, end) with the handler (installed the first time); false
// when every place is taken, and the file is then not mapped at all.
bool guardMap(const char* begin, std::size_t length, std::atomic<bool>* cut)
{
    static const bool installed = [] {
        pageMask = ~(std::uintptr_t(::sysconf(_SC_PAGESIZE)) - 1);
        struct sigaction action = {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previousBusAction) == 0;
    }();
    static std::mutex places;
    const std::lock_guard lock(places);
    for (GuardedMap& map : guardedMaps) {
        if (map.end.load() == 0) {
            map.cut = cut;
            map.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
            map.end.store(reinterpret_cast<std::uintptr_t>(begin) + length,
                          std::memory_order_release);
            return installed;
        }
    }
    return false;
}

void unguardMap(const char* begin)
{
    for (GuardedMap& map : guardedMaps) {
        if (map.begin.load() == reinterpret_cast<std::uintptr_t>(begin) && map.end.load() != 0) {
            map.end.store(0, std::memory_order_release);
            map.begin.store(0, std::memory_order_release);
        }
    }
}

// A read of this many bytes of the mapped file or more gives its pages back
// afterwards (a search, a save): the file stays in the page cache, but the
// process keeps only what the view shows. A search reads blocks of this size.
constexpr qint64 LongReadBytes = qint64(1) << 20;

// The runs of a file in CR LF are handed on in pieces of up to this size.
constexpr qint64 GatherBytes = qint64(32) << 10;

// What a changed file's text reads as, repeated on each of its lines: in
// the view where the text was, for the person looking at it.
constexpr char ChangedNote[] = "(the log file changed on disk: this text is no longer read) ";
constexpr qint64 ChangedNoteBytes = qint64(sizeof ChangedNote) - 1;
constexpr qint64 FillerBytes = 4096;
// The note repeated over FillerBytes and one note more, so that a run of
// FillerBytes may begin anywhere in the first note.
const char* changedFiller()
{
    static const std::string filler = [] {
        std::string text;
        while (qint64(text.size()) < FillerBytes + ChangedNoteBytes) {
            text += ChangedNote;
        }
        return text;
    }();
    return filler.data();
}
} // namespace

// The text of a file read in place: the file mapped read-only from its
// start; the text is its bytes from `base` on, less the CR of every CR LF
// where the lines end so. The reader's thread adds the index (GUI thread:
// `marks`, `size`...); snapshots read it from other threads, each within the
// marks and lines it was made with.
struct LogStore::FileText
{
    // The file, and what it was like when it was mapped; once the text is
    // read from a copy instead, the copy's (readFromCopyOf()).
    mutable std::mutex identity;
    int fd = -1;
    std::vector<int> formerFds;
    struct stat opened = {};
    // No recording of this process empties the file meanwhile.
    files::Hold shown;
    const char* map = nullptr;
    std::size_t mapLength = 0;
    qint64 base = 0;
    std::atomic<bool> crlf{false};
    std::atomic<bool> cut{false};
    mutable std::atomic<bool> changed{false};
    MarkIndex marks;
    qint64 size = 0;
    qint64 newlines = 0;

    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    ~FileText()
    {
        if (map != nullptr) {
            unguardMap(map);
            ::munmap(const_cast<char*>(map), mapLength);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        for (const int former : formerFds) {
            ::close(former);
        }
    }

    // Maps `copy`, of the same bytes as the file, in the file's place.
    void readFrom(int copy)
    {
        struct stat status = {};
        if (!intact() || ::fstat(copy, &status) != 0 || status.st_size < qint64(mapLength)) {
            return;
        }
        const int kept = ::fcntl(copy, F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            return;
        }
        // In one step: a reader in another thread sees either mapping, of
        // the same bytes.
        if (::mmap(const_cast<char*>(map), mapLength, PROT_READ, MAP_SHARED | MAP_FIXED, kept, 0) ==
            MAP_FAILED) {
            ::close(kept);
            return;
        }
        const std::lock_guard lock(identity);
        formerFds.push_back(std::exchange(fd, kept));
        opened = status;
        // The file itself is free for any write again.
        shown.reset();
    }

    // Whether the file is as it was opened. A file cut, grown or written
    // since may hold anything where the text was; it is never read again.
    bool intact() const
    {
        if (changed.load(std::memory_order_acquire)) {
            return false;
        }
        const std::lock_guard lock(identity);
        struct stat now = {};
        const bool same =
            !cut.load(std::memory_order_acquire) && ::fstat(fd, &now) == 0 &&
            now.st_size == opened.st_size && now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
            now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec && now.st_ino == opened.st_ino;
        if (!same && !changed.exchange(true)) {
            qCWarning(lcLogStore,
                      "the log file changed on disk while it was open: its text is no longer read; "
                      "open it again to see it");
        }
        return same;
    }

    // Line feeds of the text below `off`, among the first `count` marks and
    // `lines` line feeds.
    qint64 newlinesBefore(qint64 off, std::size_t count, qint64 lines) const
    {
        const auto k = qint64(marks.countBelow(off, count));
        if (k == 0) {
            return 0; // line feed 0 is a mark
        }
        const qint64 mark = marks[std::size_t(k - 1)];
        const qint64 first = (k - 1) * LineMarkStride;
        if (!intact()) {
            // Its line feeds stand right after each mark.
            return first + std::min({off - mark, LineMarkStride, lines - first});
        }
        const char* end = map + mapLength;
        if (!crlf.load(std::memory_order_relaxed)) {
            const char* p = map + base + mark + 1;
            return first + 1 + std::count(p, map + base + off, '\n');
        }
        // Line feed n of the text is at file offset base + text offset + n + 1.
        qint64 n = first;
        const char* p = map + base + mark + n + 1;
        for (;;) {
            const void* hit = std::memchr(p + 1, '\n', std::size_t(end - p - 1));
            if (hit == nullptr) {
                return n + 1;
            }
            p = static_cast<const char*>(hit);
            if ((p - map) - base - (n + 1) - 1 >= off) {
                return n + 1;
            }
            ++n;
        }
    }

    // The text offset of line feed `n`.
    qint64 newlineAt(qint64 n) const
    {
        const qint64 k = n / LineMarkStride;
        const qint64 mark = marks[std::size_t(k)];
        qint64 left = n % LineMarkStride;
        if (!intact()) {
            return mark + left;
        }
        const qint64 folded = crlf.load(std::memory_order_relaxed) ? 1 : 0;
        const char* end = map + mapLength;
        const char* p = map + base + mark + folded * (k * LineMarkStride + 1);
        while (left-- > 0) {
            p = static_cast<const char*>(std::memchr(p + 1, '\n', std::size_t(end - p - 1)));
        }
        return (p - map) - base - folded * (n + 1);
    }

    // Calls `visit` with the runs of the text's [off, off+len), of the
    // first `count` marks and `lines` line feeds; false when it stopped.
    bool visit(qint64 off, qint64 len, std::size_t count, qint64 lines,
               const std::function<bool(const char*, qint64)>& visit) const
    {
        if (!intact()) {
            return visitBlank(off, len, count, lines, visit);
        }
        const char* end = map + mapLength;
        const char* p = nullptr;
        bool go = true;
        if (!crlf.load(std::memory_order_relaxed)) {
            p = map + base + off;
            go = visit(p, len);
            if (len >= LongReadBytes) {
                forget(p, p + len);
            }
            return go;
        }
        p = map + base + off + newlinesBefore(off + 1, count, lines);
        const char* from = p;
        // The lines' runs (a line each) gathered into larger ones: a call
        // of `visit` per line of twenty bytes would cost more than the copy.
        char gathered[GatherBytes];
        qint64 filled = 0;
        auto flush = [&] {
            go = filled == 0 || visit(gathered, filled);
            filled = 0;
            return go;
        };
        while (len > 0 && go) {
            // A run from here to the CR of the next CR LF.
            const char* search = *p == '\n' ? p + 1 : p;
            const void* hit = std::memchr(search, '\n', std::size_t(end - search));
            const char* cr = hit != nullptr ? static_cast<const char*>(hit) - 1 : end;
            const qint64 n = std::min<qint64>(len, cr - p);
            if (filled + n > GatherBytes && !flush()) {
                break;
            }
            if (n > GatherBytes) {
                go = visit(p, n);
            } else {
                std::memcpy(gathered + filled, p, std::size_t(n));
                filled += n;
            }
            len -= n;
            p = cr + 1;
        }
        if (go) {
            (void)flush();
        }
        if (p - from >= LongReadBytes) {
            forget(from, std::min(p, end));
        }
        return go;
    }

    // The pages of [from, to) leave the process: the next read maps them
    // again from the page cache. With them go those around them that the
    // kernel maps along with a page read (fault-around, 64 KB), which a
    // read beside this one may have finished with already.
    void forget(const char* from, const char* to) const
    {
        constexpr std::uintptr_t Around = std::uintptr_t(64) << 10;
        const auto page = ~pageMask + 1;
        const auto first = reinterpret_cast<std::uintptr_t>(map);
        const auto low = reinterpret_cast<std::uintptr_t>(from);
        const auto begin = (low - first > Around ? low - Around : first) & pageMask;
        const auto finish =
            (std::min(reinterpret_cast<std::uintptr_t>(to) + Around, first + mapLength) + page -
             1) &
            pageMask;
        if (finish > begin) {
            (void)::madvise(reinterpret_cast<void*>(begin), finish - begin, MADV_DONTNEED);
        }
    }

    // The text of a changed file: the line feeds right after each mark, as
    // newlinesBefore() and newlineAt() place them, and the note on the
    // lines, each from its start.
    bool visitBlank(qint64 off, qint64 len, std::size_t count, qint64 lines,
                    const std::function<bool(const char*, qint64)>& visit) const
    {
        qint64 n = newlinesBefore(off, count, lines);
        while (len > 0) {
            const qint64 next = n < lines ? newlineAt(n) : off + len;
            const qint64 lineStart = n > 0 ? newlineAt(n - 1) + 1 : 0;
            qint64 run = std::min(next - off, len);
            while (run > 0) {
                const qint64 piece = std::min(run, FillerBytes);
                if (!visit(changedFiller() + (off - lineStart) % ChangedNoteBytes, piece)) {
                    return false;
                }
                run -= piece;
                off += piece;
                len -= piece;
            }
            if (len > 0 && off == next) {
                if (!visit("\n", 1)) {
                    return false;
                }
                ++off;
                --len;
                ++n;
            }
        }
        return true;
    }
};

struct LogStore::Buffer
{
    qint64 chunkSize = 0;
    std::vector<std::shared_ptr<Chunk>> chunks;
    qint64 size = 0;
    qint64 newlines = 0;
    // marks[k]: offset of line feed number k * LineMarkStride.
    MarkIndex marks;
    qint64 lineStart = 0;
    qint64 longest = 0;

    explicit Buffer(qint64 chunk) : chunkSize(chunk) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // The contiguous run of bytes at `off` (off < size).
    std::pair<const char*, qint64> span(qint64 off) const
    {
        const auto index = static_cast<std::size_t>(off / chunkSize);
        const qint64 within = off % chunkSize;
        return {chunks[index]->data() + within, std::min(chunkSize - within, size - off)};
    }

    void append(const char* text, qint64 length)
    {
        qint64 done = 0;
        while (done < length) {
            const qint64 within = size % chunkSize;
            if (within == 0 && static_cast<qint64>(chunks.size()) * chunkSize == size) {
                chunks.push_back(Chunk::inMemory(std::size_t(chunkSize)));
            }
            const qint64 n = std::min(chunkSize - within, length - done);
            char* into = chunks.back()->heap + within;
            std::memcpy(into, text + done, std::size_t(n));
            // The line feeds of this run, for the index.
            const char* p = into;
            const char* end = into + n;
            while (const void* hit = std::memchr(p, '\n', std::size_t(end - p))) {
                const char* nl = static_cast<const char*>(hit);
                const qint64 offset = size + (nl - into);
                if (newlines % LineMarkStride == 0) {
                    marks.push_back(offset);
                }
                ++newlines;
                longest = std::max(longest, offset - lineStart);
                lineStart = offset + 1;
                p = nl + 1;
            }
            size += n;
            done += n;
        }
        longest = std::max(longest, size - lineStart);
    }

    qint64 countNewlines(qint64 from, qint64 to) const
    {
        qint64 count = 0;
        while (from < to) {
            auto [p, n] = span(from);
            n = std::min(n, to - from);
            count += std::count(p, p + n, '\n');
            from += n;
        }
        return count;
    }

    // Line feeds at offsets below `off`.
    qint64 newlinesBefore(qint64 off) const
    {
        const auto k = qint64(marks.countBelow(off));
        if (k == 0) {
            return countNewlines(0, off);
        }
        const qint64 mark = marks[std::size_t(k - 1)];
        return (k - 1) * LineMarkStride + 1 + countNewlines(mark + 1, off);
    }

    // The offset of line feed number `n` (n < newlines).
    qint64 newlineAt(qint64 n) const
    {
        qint64 off = marks[std::size_t(n / LineMarkStride)];
        qint64 left = n % LineMarkStride;
        while (left > 0) {
            ++off;
            auto [p, len] = span(off);
            const void* hit = std::memchr(p, '\n', std::size_t(len));
            if (hit == nullptr) {
                off += len - 1;
                continue;
            }
            off += static_cast<const char*>(hit) - p;
            --left;
        }
        return off;
    }
};

namespace {
using SpanVisitor = std::function<bool(const char*, qint64)>;

// Walks [pos, pos+len) of the document laid out by `pieces`, starting at piece
// `first` which begins at document offset `firstPos`; `visitFile` walks the
// pieces of the mapped file.
template <typename SpanOf, typename VisitFile>
void visitPieces(const std::vector<LogStore::Piece>& pieces, std::size_t first, qint64 firstPos,
                 qint64 pos, qint64 len, const SpanOf& spanOf, const VisitFile& visitFile,
                 const SpanVisitor& visit)
{
    qint64 at = firstPos;
    for (std::size_t i = first; i < pieces.size() && len > 0; ++i) {
        const LogStore::Piece& piece = pieces[i];
        if (pos >= at + piece.length) {
            at += piece.length;
            continue;
        }
        qint64 off = piece.start + (pos - at);
        const qint64 pieceEnd = piece.start + piece.length;
        if (piece.mapped) {
            const qint64 n = std::min(pieceEnd - off, len);
            if (!visitFile(off, n, visit)) {
                return;
            }
            pos += n;
            len -= n;
            at += piece.length;
            continue;
        }
        while (off < pieceEnd && len > 0) {
            auto [p, n] = spanOf(piece.typed, off);
            n = std::min({n, pieceEnd - off, len});
            if (!visit(p, n)) {
                return;
            }
            off += n;
            pos += n;
            len -= n;
        }
        at += piece.length;
    }
}
} // namespace

void LogStore::Snapshot::forEachSpan(qint64 pos, qint64 len, const SpanVisitor& visit) const
{
    len = std::min(len, size_ - pos);
    auto spanOf = [this](bool typed, qint64 off) {
        const int b = typed ? Typed : Captured;
        const qint64 chunkSize = chunkSize_[b];
        const auto index = static_cast<std::size_t>(off / chunkSize);
        const qint64 within = off % chunkSize;
        return std::pair<const char*, qint64>(chunks_[b][index]->data() + within,
                                              chunkSize - within);
    };
    auto visitFile = [this](qint64 off, qint64 n, const SpanVisitor& to) {
        return file_->visit(off, n, fileMarks_, fileNewlines_, to);
    };
    visitPieces(pieces_, 0, 0, pos, len, spanOf, visitFile, visit);
}

void LogStore::Snapshot::readFromCopyOf(const struct stat& file, int copy) const
{
    if (file_ && file_->opened.st_dev == file.st_dev && file_->opened.st_ino == file.st_ino) {
        // Shared with the store: that reads the copy too, as it must, since
        // the file is about to hold something else.
        const_cast<FileText&>(*file_).readFrom(copy);
    }
}

QByteArray LogStore::Snapshot::bytes(qint64 pos, qint64 len) const
{
    QByteArray out;
    forEachSpan(pos, len, [&out](const char* p, qint64 n) {
        out.append(p, qsizetype(n));
        return true;
    });
    return out;
}

QString LogStore::defaultTempFolder()
{
    if (const QString tmp = qEnvironmentVariable("TMPDIR"); !tmp.isEmpty()) {
        return tmp;
    }
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty()) {
        // Only for the user; the parent folders as any program makes them.
        const QString folder = cache + QStringLiteral("/morvek");
        if (QDir().mkpath(cache) &&
            (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0 || errno == EEXIST) &&
            QFileInfo(folder).isDir()) {
            return folder;
        }
    }
    return QDir::tempPath();
}

namespace {
// A file of no name in `folder`, readable by this user only: it goes with
// the process however that ends, a crash included. -1 with errno.
int createNamelessFile(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    // O_EXCL: it can never be given a name afterwards either.
    const int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // A file system without nameless files: a new name (0600), gone at once.
    QByteArray name = path + "/morvek-log-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) {
        ::unlink(name.constData());
    }
    return named;
}
} // namespace

int LogStore::createSpillFile(const QString& tempFolder, QString& folder)
{
    folder = tempFolder.isEmpty() ? defaultTempFolder() : tempFolder;
    int fd = createNamelessFile(folder);
    if (fd < 0 && tempFolder.isEmpty() && folder != QDir::tempPath()) {
        folder = QDir::tempPath();
        fd = createNamelessFile(folder);
    }
    return fd;
}

namespace {
// The budget bounds the text, but the log's helpers borrow megabytes for a
// moment: a file read in 4 MB pieces, their encoding for Save as, a search
// block and its UTF-16 copy in each of the count's threads. glibc lets such
// a buffer come from mmap and go back at once, until the first one is freed:
// then it raises its mmap and trim thresholds to that size (up to 32 MB), and
// every later buffer below it stays in the arena of the thread that freed it,
// at the arena's top, where malloc_trim() never reaches in a thread's arena.
// One search over 15 threads kept 6 MB each that way, for good. With the
// thresholds fixed, a buffer of 128 KB or more is the system's again the
// moment it is freed, and an arena's free top goes back past 128 KB; the
// small allocations of an append never come near either.
void keepHeapFromHoarding()
{
    static const bool done = [] {
        constexpr int Threshold = 128 << 10;
        (void)::mallopt(M_MMAP_THRESHOLD, Threshold);
        (void)::mallopt(M_TRIM_THRESHOLD, Threshold);
        return true;
    }();
    (void)done;
}
} // namespace

LogStore::LogStore() : LogStore(Options{}) {}

LogStore::LogStore(Options options) : options_(std::move(options))
{
    keepHeapFromHoarding();
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    if (options_.chunkSize < page || options_.chunkSize % page != 0) {
        options_.chunkSize = std::max<qint64>(page, options_.chunkSize / page * page);
    }
    buffers_[Captured] = std::make_unique<Buffer>(options_.chunkSize);
    buffers_[Typed] = std::make_unique<Buffer>(options_.chunkSize);
}

LogStore::~LogStore()
{
    clear();
}

void LogStore::clear()
{
    finishSpills();
    pieces_.clear();
    posBefore_.clear();
    linesBefore_.clear();
    prefixStale_ = false;
    buffers_[Captured] = std::make_unique<Buffer>(options_.chunkSize);
    buffers_[Typed] = std::make_unique<Buffer>(options_.chunkSize);
    file_.reset();
    size_ = 0;
    newlines_ = 0;
    longestLine_ = 0;
    nextToSpill_ = 0;
    spillHeld_ = false;
    pastMemoryBudget_ = false;
    ++editGeneration_;
    if (spillFd_ >= 0) {
        ::close(spillFd_);
        spillFd_ = -1;
    }
}

void LogStore::rebuildPrefix() const
{
    if (!prefixStale_) {
        return;
    }
    posBefore_.resize(pieces_.size());
    linesBefore_.resize(pieces_.size());
    qint64 pos = 0;
    qint64 lines = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        posBefore_[i] = pos;
        linesBefore_[i] = lines;
        pos += pieces_[i].length;
        lines += pieces_[i].newlines;
    }
    prefixStale_ = false;
}

int LogStore::pieceAt(qint64 pos) const
{
    rebuildPrefix();
    const auto it = std::upper_bound(posBefore_.begin(), posBefore_.end(), pos);
    return int(it - posBefore_.begin()) - 1;
}

void LogStore::append(QByteArrayView utf8)
{
    if (utf8.isEmpty()) {
        return;
    }
    adoptFinishedSpills();
    Buffer& buffer = *buffers_[Captured];
    const qint64 start = buffer.size;
    const qint64 newlinesBefore = buffer.newlines;
    const std::size_t chunksBefore = buffer.chunks.size();
    buffer.append(utf8.data(), utf8.size());
    const qint64 added = buffer.newlines - newlinesBefore;

    if (!pieces_.empty() && !pieces_.back().typed && !pieces_.back().mapped &&
        pieces_.back().start + pieces_.back().length == start) {
        pieces_.back().length += utf8.size();
        pieces_.back().newlines += added;
    } else {
        rebuildPrefix();
        posBefore_.push_back(size_);
        linesBefore_.push_back(newlines_);
        pieces_.push_back(Piece{false, false, start, utf8.size(), added, newlinesBefore});
    }
    size_ += utf8.size();
    newlines_ += added;
    longestLine_ = std::max(longestLine_, buffer.longest);
    if (buffer.chunks.size() != chunksBefore) {
        spillIfOverBudget();
    }
    buffer.marks.spillOld(options_.tempFolder, options_.diskFloor);
}

qint64 LogStore::newlinesBefore(const Piece& piece, qint64 off) const
{
    if (piece.mapped) {
        return file_->newlinesBefore(off, file_->marks.size(), file_->newlines);
    }
    return buffers_[piece.typed ? Typed : Captured]->newlinesBefore(off);
}

void LogStore::splitAt(qint64 pos)
{
    if (pos <= 0 || pos >= size_) {
        return;
    }
    const int i = pieceAt(pos);
    const qint64 at = posBefore_[std::size_t(i)];
    if (at == pos) {
        return;
    }
    Piece left = pieces_[std::size_t(i)];
    Piece right = left;
    left.length = pos - at;
    left.newlines = newlinesBefore(left, left.start + left.length) - left.newlinesBefore;
    right.start = left.start + left.length;
    right.length -= left.length;
    right.newlinesBefore = left.newlinesBefore + left.newlines;
    right.newlines -= left.newlines;
    pieces_[std::size_t(i)] = left;
    pieces_.insert(pieces_.begin() + i + 1, right);
    prefixStale_ = true;
}

void LogStore::insert(qint64 pos, QByteArrayView utf8)
{
    if (utf8.isEmpty()) {
        return;
    }
    pos = std::clamp<qint64>(pos, 0, size_);
    Buffer& buffer = *buffers_[Typed];
    const qint64 start = buffer.size;
    const qint64 newlinesBefore = buffer.newlines;
    buffer.append(utf8.data(), utf8.size());
    const qint64 added = buffer.newlines - newlinesBefore;

    splitAt(pos);
    rebuildPrefix();
    // The first piece at or after pos; typing on goes into the piece before.
    const auto next = std::size_t(std::lower_bound(posBefore_.begin(), posBefore_.end(), pos) -
                                  posBefore_.begin());
    if (next > 0 && pieces_[next - 1].typed &&
        pieces_[next - 1].start + pieces_[next - 1].length == start) {
        pieces_[next - 1].length += utf8.size();
        pieces_[next - 1].newlines += added;
    } else {
        pieces_.insert(pieces_.begin() + qsizetype(next),
                       Piece{true, false, start, utf8.size(), added, newlinesBefore});
    }
    prefixStale_ = true;
    size_ += utf8.size();
    newlines_ += added;
    longestLine_ = std::max(longestLine_, buffer.longest);
    ++editGeneration_;
}

void LogStore::remove(qint64 pos, qint64 len)
{
    pos = std::clamp<qint64>(pos, 0, size_);
    len = std::min(len, size_ - pos);
    if (len <= 0) {
        return;
    }
    splitAt(pos);
    splitAt(pos + len);
    rebuildPrefix();
    const auto first =
        std::lower_bound(posBefore_.begin(), posBefore_.end(), pos) - posBefore_.begin();
    const auto last =
        std::lower_bound(posBefore_.begin(), posBefore_.end(), pos + len) - posBefore_.begin();
    qint64 lines = 0;
    for (auto i = first; i < last; ++i) {
        lines += pieces_[std::size_t(i)].newlines;
    }
    pieces_.erase(pieces_.begin() + first, pieces_.begin() + last);
    prefixStale_ = true;
    size_ -= len;
    newlines_ -= lines;
    ++editGeneration_;
}

qint64 LogStore::lineStart(qint64 line) const
{
    if (line <= 0) {
        return 0;
    }
    if (line > newlines_) {
        return size_;
    }
    rebuildPrefix();
    const qint64 n = line - 1;
    const auto i = std::size_t(std::upper_bound(linesBefore_.begin(), linesBefore_.end(), n) -
                               linesBefore_.begin() - 1);
    const Piece& piece = pieces_[i];
    const qint64 number = piece.newlinesBefore + n - linesBefore_[i];
    const qint64 off = piece.mapped ? file_->newlineAt(number)
                                    : buffers_[piece.typed ? Typed : Captured]->newlineAt(number);
    return posBefore_[i] + (off - piece.start) + 1;
}

qint64 LogStore::lineEnd(qint64 line) const
{
    if (line >= newlines_) {
        return size_;
    }
    return lineStart(line + 1) - 1;
}

qint64 LogStore::lineOf(qint64 pos) const
{
    if (pos >= size_) {
        return newlines_;
    }
    if (pos <= 0) {
        return 0;
    }
    const auto i = std::size_t(pieceAt(pos));
    const Piece& piece = pieces_[i];
    return linesBefore_[i] + newlinesBefore(piece, piece.start + (pos - posBefore_[i])) -
           piece.newlinesBefore;
}

void LogStore::forEachSpan(qint64 pos, qint64 len, const SpanVisitor& visit) const
{
    pos = std::clamp<qint64>(pos, 0, size_);
    len = std::min(len, size_ - pos);
    if (len <= 0) {
        return;
    }
    const auto first = std::size_t(pieceAt(pos));
    auto spanOf = [this](bool typed, qint64 off) {
        return buffers_[typed ? Typed : Captured]->span(off);
    };
    auto visitFile = [this](qint64 off, qint64 n, const SpanVisitor& to) {
        return file_->visit(off, n, file_->marks.size(), file_->newlines, to);
    };
    visitPieces(pieces_, first, posBefore_[first], pos, len, spanOf, visitFile, visit);
}

QByteArray LogStore::bytes(qint64 pos, qint64 len) const
{
    QByteArray out;
    out.reserve(qsizetype(std::max<qint64>(0, std::min(len, size_ - pos))));
    forEachSpan(pos, len, [&out](const char* p, qint64 n) {
        out.append(p, qsizetype(n));
        return true;
    });
    return out;
}

QByteArray LogStore::lineBytes(qint64 line, qint64 maxBytes) const
{
    const qint64 start = lineStart(line);
    return bytes(start, std::min(lineEnd(line) - start, maxBytes));
}

char LogStore::byteAt(qint64 pos) const
{
    char c = 0;
    forEachSpan(pos, 1, [&c](const char* p, qint64) {
        c = *p;
        return false;
    });
    return c;
}

LogStore::Snapshot LogStore::snapshot() const
{
    Snapshot s;
    s.pieces_ = pieces_;
    for (int b = 0; b < 2; ++b) {
        s.chunks_[b].assign(buffers_[b]->chunks.begin(), buffers_[b]->chunks.end());
        s.chunkSize_[b] = buffers_[b]->chunkSize;
    }
    if (file_) {
        s.file_ = file_;
        s.fileMarks_ = file_->marks.size();
        s.fileNewlines_ = file_->newlines;
    }
    s.size_ = size_;
    return s;
}

qint64 LogStore::indexBytes() const
{
    qint64 bytes = file_ ? qint64(file_->marks.bytes()) : 0;
    for (const auto& buffer : buffers_) {
        bytes += qint64(buffer->marks.bytes());
    }
    return bytes;
}

qint64 LogStore::residentBytes() const
{
    qint64 bytes = 0;
    for (const auto& buffer : buffers_) {
        for (const auto& chunk : buffer->chunks) {
            if (chunk->heap) {
                bytes += buffer->chunkSize;
            }
        }
    }
    return bytes;
}

qint64 LogStore::spilledBytes() const
{
    qint64 bytes = 0;
    for (const auto& chunk : buffers_[Captured]->chunks) {
        if (!chunk->heap) {
            bytes += buffers_[Captured]->chunkSize;
        }
    }
    return bytes;
}

void LogStore::spillIfOverBudget()
{
    Buffer& buffer = *buffers_[Captured];
    // Only full chunks go; the last one is still being filled.
    while (nextToSpill_ + 1 < buffer.chunks.size() &&
           qint64(buffer.chunks.size() - nextToSpill_) * buffer.chunkSize > options_.ramBudget) {
        if (spillFd_ < 0) {
            spillFd_ = createSpillFile(options_.tempFolder, spillFolder_);
            if (spillFd_ < 0) {
                qCWarning(lcLogStore, "cannot create the log's temporary file in %s: %s",
                          qPrintable(spillFolder_), std::strerror(errno));
                // Kept in memory: nothing is lost, memory just grows.
                nextToSpill_ = buffer.chunks.size();
                break;
            }
        }
        // Asked once a chunk (a statvfs per many megabytes), counting the
        // chunks still on their way.
        const qint64 writing = qint64(pending_.size() + 1) * buffer.chunkSize;
        if (!options_.diskFloor.roomFor(spillFd_, writing)) {
            if (!spillHeld_) {
                qCWarning(lcLogStore, "little space left in %s: the log stays in memory",
                          qPrintable(spillFolder_));
            }
            spillHeld_ = true;
            break;
        }
        spillHeld_ = false;
        const std::size_t index = nextToSpill_++;
        const char* data = buffer.chunks[index]->data();
        const qint64 length = buffer.chunkSize;
        const off_t offset = off_t(index) * off_t(length);
        const int fd = spillFd_;
        // A chunk is many megabytes: written beside the capture, so that no
        // append waits for the disk. The chunk stays on the heap until done.
        pending_.push_back(
            PendingSpill{index, std::async(std::launch::async, [=] {
                             if (!files::writeAll(fd, data, std::size_t(length), offset)) {
                                 // The reason travels with the result: errno is this
                                 // thread's own, and the window's says nothing of it.
                                 return errno;
                             }
                             // To the disk now, not when the
                             // kernel's timer says: until then
                             // the pages are dirty memory that
                             // the system cannot give to others.
                             (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
                             return 0;
                         })});
    }
    // The chunks on their way to the file leave memory in a moment.
    pastMemoryBudget_ =
        residentBytes() - qint64(pending_.size()) * buffer.chunkSize > options_.memoryBudget;
}

void LogStore::spillAgain()
{
    adoptFinishedSpills();
    spillIfOverBudget();
}

void LogStore::adoptFinishedSpills()
{
    Buffer& buffer = *buffers_[Captured];
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->written.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        int error = it->written.get();
        const std::size_t index = it->chunk;
        it = pending_.erase(it);
        void* map = MAP_FAILED;
        if (error == 0) {
            map = ::mmap(nullptr, std::size_t(buffer.chunkSize), PROT_READ, MAP_SHARED, spillFd_,
                         off_t(index) * off_t(buffer.chunkSize));
            error = map == MAP_FAILED ? errno : 0;
        }
        if (map == MAP_FAILED) {
            qCWarning(lcLogStore, "cannot move a log chunk to the temporary file: %s",
                      std::strerror(error));
            continue;
        }
        auto chunk = std::make_shared<Chunk>();
        chunk->map = map;
        chunk->mapLength = std::size_t(buffer.chunkSize);
        std::shared_ptr<Chunk> inMemory = std::exchange(buffer.chunks[index], std::move(chunk));
        // A snapshot still reading the heap copy keeps it until it is done.
        // Else it goes now, but beside the capture: giving back megabytes of
        // pages takes milliseconds that no append should wait for.
        if (inMemory.use_count() == 1) {
            releases_.push_back(std::async(
                std::launch::async, [gone = std::move(inMemory)]() mutable { gone.reset(); }));
        }
    }
    std::erase_if(releases_, [](const std::future<void>& release) {
        return release.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
}

void LogStore::finishSpills()
{
    for (auto& spill : pending_) {
        spill.written.wait();
    }
    adoptFinishedSpills();
    releases_.clear();
}

bool LogStore::mapFile(int fd, qint64 size, qint64 textStart)
{
    if (!isEmpty() || size <= 0 || textStart > size) {
        errno = EINVAL;
        return false;
    }
    auto file = std::make_shared<FileText>();
    file->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (file->fd < 0 || ::fstat(file->fd, &file->opened) != 0) {
        return false;
    }
    if (file->opened.st_size != size) {
        // Changed between its look and this one: read it the other way.
        errno = EAGAIN;
        return false;
    }
    void* map = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, file->fd, 0);
    if (map == MAP_FAILED) {
        return false;
    }
    file->map = static_cast<const char*>(map);
    file->mapLength = std::size_t(size);
    if (!guardMap(file->map, file->mapLength, &file->cut)) {
        ::munmap(map, std::size_t(size));
        file->map = nullptr;
        errno = ENOMEM;
        return false;
    }
    // Read once from start to end, as the reader and a search do.
    (void)::madvise(map, std::size_t(size), MADV_SEQUENTIAL);
    file->base = textStart;
    file->shown.hold(file->fd, files::Hold::Kind::Shown);
    // At most one line feed per byte.
    file->marks.reserve(std::size_t(size / LineMarkStride + 1));
    file_ = std::move(file);
    return true;
}

void LogStore::appendMapped(const MappedPiece& piece)
{
    if (!file_ || piece.length <= 0) {
        return;
    }
    FileText& file = *file_;
    file.crlf.store(piece.crlf, std::memory_order_relaxed);
    for (const qint64 mark : piece.marks) {
        file.marks.push_back(mark);
    }
    const qint64 start = file.size;
    const qint64 newlinesBefore = file.newlines;
    file.size += piece.length;
    file.newlines += piece.newlines;
    if (!pieces_.empty() && pieces_.back().mapped &&
        pieces_.back().start + pieces_.back().length == start) {
        pieces_.back().length += piece.length;
        pieces_.back().newlines += piece.newlines;
    } else {
        rebuildPrefix();
        posBefore_.push_back(size_);
        linesBefore_.push_back(newlines_);
        pieces_.push_back(Piece{false, true, start, piece.length, piece.newlines, newlinesBefore});
    }
    size_ += piece.length;
    newlines_ += piece.newlines;
    longestLine_ = std::max(longestLine_, piece.longest);
}

LogStore::MappedBytes LogStore::mappedFile() const
{
    if (!file_) {
        return {};
    }
    return {QByteArrayView(file_->map, qsizetype(file_->mapLength)), file_};
}

qint64 LogStore::mappedBytes() const
{
    return file_ ? file_->size : 0;
}

bool LogStore::fileChanged() const
{
    return file_ && !file_->intact();
}

namespace {
// The length of the well-formed UTF-8 character at `p` (before `end`), or 0
// when it is not one: what the decoder would turn into a replacement
// character (an overlong form, a surrogate, past U+10FFFF, a cut sequence).
int utf8Length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = *p;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (end - p < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (int i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// One bit per byte of `word` that is `c`: bit i for byte i.
[[maybe_unused]] quint64 byteMask(quint64 word, char c)
{
    constexpr quint64 Ones = 0x0101010101010101ULL;
    constexpr quint64 Low7 = 0x7F7F7F7F7F7F7F7FULL;
    const quint64 x = word ^ (Ones * static_cast<unsigned char>(c));
    // The high bit of each byte that is `c`, exactly (no borrow between
    // bytes), then those eight bits gathered into one byte.
    const quint64 high = ~(((x & Low7) + Low7) | x | Low7);
    return ((high >> 7) * 0x0102040810204080ULL) >> 56;
}

// Bit i of `lf` for each line feed at p[i], of `cr` for each CR, of the 64
// bytes at `p`: sixteen bytes a step where the processor compares them so,
// else eight a step in plain arithmetic.
void lineFeedsAndCrs(const char* p, quint64& lf, quint64& cr, bool& ascii)
{
#if defined(__SSE2__)
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    __m128i all = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        all = _mm_or_si128(all, bytes);
        lf |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)))) << (16 * i);
        cr |= quint64(quint16(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, carriageReturn))))
              << (16 * i);
    }
    ascii = _mm_movemask_epi8(all) == 0;
#else
    quint64 all = 0;
    for (int w = 0; w < 8; ++w) {
        quint64 word;
        std::memcpy(&word, p + 8 * w, 8);
        all |= word;
        if (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        lf |= byteMask(word, '\n') << (8 * w);
        cr |= byteMask(word, '\r') << (8 * w);
    }
    ascii = (all & 0x8080808080808080ULL) == 0;
#endif
}

// std::popcount() without the processor's instruction for it (not in the
// x86-64 baseline) is a library call, which showed in the scan.
int bitCount(quint64 x)
{
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int((x * 0x0101010101010101ULL) >> 56);
}

// Whether each set bit of `bits` after the lowest is at most `gap` above the
// one before it.
bool gapsAtMost(quint64 bits, qint64 gap)
{
    if (gap >= 64) {
        return true;
    }
    // Each bit smeared over the `gap` bits from it on: then no bit between
    // the lowest and the highest may be clear.
    quint64 smeared = bits;
    qint64 have = 1;
    while (have * 2 <= gap) {
        smeared |= smeared << have;
        have *= 2;
    }
    if (have < gap) {
        smeared |= smeared << (gap - have);
    }
    const int low = std::countr_zero(bits);
    const int high = 63 - std::countl_zero(bits);
    const quint64 range =
        (high == 63 ? ~quint64(0) : (quint64(1) << (high + 1)) - 1) & ~((quint64(1) << low) - 1);
    return (smeared & range) == range;
}

// Where the well-formed UTF-8 from `begin` ends, for the characters that
// begin before `before` (and end before `end`): at or past `before` when
// all of those are, else at the first that is not.
const char* endOfUtf8(const char* begin, const char* before, const char* end)
{
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* limit = reinterpret_cast<const unsigned char*>(before);
    const auto* stop = reinterpret_cast<const unsigned char*>(end);
    while (p < limit) {
        if (limit - p >= 8) {
            quint64 word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int n = utf8Length(p, stop);
        if (n == 0) {
            break;
        }
        p += n;
    }
    return reinterpret_cast<const char*>(p);
}
} // namespace

LogStore::MappedPiece LogStore::FileScan::scan(const char* bytes, qint64 length, bool last)
{
    MappedPiece piece;
    if (stopped_ || length <= 0) {
        piece.fileEnd = fileAt_;
        piece.longest = longest_;
        piece.crlf = form_ == 1;
        return piece;
    }
    const char* begin = bytes;
    const char* end = bytes + length;
    if (!last) {
        // Whole lines only, so that neither a character nor a CR LF is cut;
        // a line longer than the piece is cut before its last character.
        const void* nl = ::memrchr(begin, '\n', std::size_t(length));
        if (nl != nullptr) {
            end = static_cast<const char*>(nl) + 1;
        } else {
            end = begin;
            for (const char* p = std::max(begin, bytes + length - 4); p < bytes + length; ++p) {
                if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
                    end = p; // the last character's first byte
                }
            }
            if (end > begin && end[-1] == '\r') {
                --end;
            }
        }
    }
    const char* lineStart = begin;
    if (form_ < 0) {
        // The first line decides how lines end.
        if (const void* hit = std::memchr(begin, '\n', std::size_t(end - begin))) {
            const char* nl = static_cast<const char*>(hit);
            form_ = nl > begin && nl[-1] == '\r' ? 1 : 0;
        }
    }
    const bool crlf = form_ == 1;
    qint64 newlines = newlines_;
    qint64 lastStart = lineStart_;
    qint64 longest = longest_;
    // The text offset of a line feed at `nl - bytes` is that plus `shift`,
    // less one for each CR LF up to it.
    const qint64 shift = textAt_;
    qint64 folded = 0;
    // One line feed at `nl`: false when its line ends otherwise than the
    // first one.
    auto lineFeed = [&](const char* nl) {
        if ((nl > begin && nl[-1] == '\r') != crlf) {
            return false;
        }
        folded += crlf;
        const qint64 textOffset = shift + (nl - bytes) - folded;
        if (newlines % LineMarkStride == 0) {
            piece.marks.push_back(textOffset);
        }
        ++newlines;
        longest = std::max(longest, textOffset - lastStart);
        lastStart = textOffset + 1;
        lineStart = nl + 1;
        return true;
    };
    // Sixty-four bytes at a time, as a mask of their line feeds and one of
    // their CRs: lines of a busy bus are twenty bytes, where a memchr() per
    // line costs more than all the rest. A block is looked at line by line
    // only where it holds a mark, a line that may be the longest, or a line
    // that ends otherwise; its characters only where it is not all ASCII.
    bool go = true;
    const char* checked = begin; // UTF-8 up to here
    const char* p = begin;
    quint64 crBefore = 0; // a CR right before the block (never a line feed)
    for (; go && end - p >= 64; p += 64) {
        quint64 lf = 0;
        quint64 cr = 0;
        bool ascii = true;
        lineFeedsAndCrs(p, lf, cr, ascii);
        if (!ascii && checked < p + 64) {
            checked = endOfUtf8(std::max(checked, p), p + 64, end);
            if (checked < p + 64) {
                // Its lines before the first byte that is not UTF-8 count.
                lf &= (quint64(1) << (checked - p)) - 1;
                go = false;
            }
        }
        const quint64 crs = (cr << 1) | crBefore;
        crBefore = cr >> 63;
        if (lf == 0) {
            continue;
        }
        const int count = bitCount(lf);
        const qint64 sinceMark = newlines % LineMarkStride;
        const bool odd = (crlf ? (lf & ~crs) : (lf & crs)) != 0;
        if (!go || odd || sinceMark == 0 || sinceMark + count > LineMarkStride ||
            !gapsAtMost(lf, longest + 1 + crlf)) {
            bool more = true;
            for (quint64 hits = lf; hits != 0 && more; hits &= hits - 1) {
                more = lineFeed(p + std::countr_zero(hits));
            }
            go = go && more;
            continue;
        }
        // Lines within the block are shorter than the longest one.
        const char* first = p + std::countr_zero(lf);
        const char* last = p + 63 - std::countl_zero(lf);
        longest = std::max(longest, shift + (first - bytes) - (folded + crlf) - lastStart);
        folded += crlf * count;
        newlines += count;
        lastStart = shift + (last - bytes) - folded + 1;
        lineStart = last + 1;
    }
    if (go && p < end) {
        const char* valid = checked >= end ? end : endOfUtf8(std::max(checked, p), end, end);
        for (; go && p < valid; ++p) {
            if (*p == '\n') {
                go = lineFeed(p);
            }
        }
        go = go && valid == end;
    }
    piece.newlines = newlines - newlines_;
    newlines_ = newlines;
    lineStart_ = lastStart;
    longest_ = longest;
    // From the line with the first byte that is not UTF-8, or that ends
    // otherwise than the first line, the rest is decoded.
    const char* valid = end;
    if (!go) {
        valid = lineStart;
        stopped_ = true;
    }
    piece.length = (valid - begin) - folded;
    textAt_ += piece.length;
    if (!stopped_) {
        longest_ = std::max(longest_, textAt_ - lineStart_);
    }
    fileAt_ += valid - begin;
    piece.fileEnd = fileAt_;
    piece.longest = longest_;
    piece.crlf = form_ == 1;
    return piece;
}

} // namespace morvek
