// The log's text, kept for captures of days. Text is UTF-8 in two append-only
// buffers: what the capture (or a loaded file) delivered, and what the user
// typed. The document is a list of pieces over those buffers (a piece table),
// so an edit in the middle never copies the log, and a captured block always
// extends the last piece. Each buffer is a row of fixed-size chunks with a
// sparse index of its line ends (one mark every LineMarkStride lines), which
// keeps the index to about a byte per line; the captured text's oldest
// marks go to a file of their own, so a log of days keeps a megabyte of them
// in memory. Past the RAM budget the oldest full chunks are written to a
// temporary file by a helper thread and mapped back read-only, so memory
// stays bounded however long the capture runs and an append costs the same
// at 1 KB and at 10 GB. Where the file's disk runs
// low (SpillSpace.h) the chunks stay in memory instead, up to a budget that
// the window watches.
//
// A log opened from a file in the store's own form (UTF-8, every line ending
// in LF or every one in CR LF) is not copied: the file is mapped read-only
// and read where it lies, as a third buffer beside the two, indexed in pieces
// by the reader (FileScan); typed text and captured blocks go to the
// store's own buffers as ever. A file changed or cut on disk while it is
// open is never read again (fileChanged()): its lines then read as a note
// that says so, so nothing torn is shown and no read runs past a cut file's
// end.
//
// Plain C++ over QtCore; every call is made from one thread. A Snapshot may be
// read from another thread while the store goes on growing.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "SpillSpace.h"

struct stat;

namespace morvek {

class LogStore
{
public:
    struct Options
    {
        // Bytes of text held in memory before chunks go to the temporary file.
        qint64 ramBudget = qint64(256) << 20;
        // A chunk's size: a multiple of the page size.
        qint64 chunkSize = qint64(16) << 20;
        // Where the temporary file goes; empty means defaultTempFolder().
        QString tempFolder;
        // The free space kept on the temporary file's disk.
        SpillFloor diskFloor;
        // Bytes of text held in memory past which the store says it is full
        // (pastMemoryBudget()): reached only while the chunks cannot go to
        // the file. A gigabyte is most of a day of a busy bus's text beyond
        // the RAM budget, and still leaves a desktop of 8 GB its memory.
        qint64 memoryBudget = qint64(1) << 30;
    };

    // $TMPDIR when the user set it; else a folder of the user's cache, which
    // is on the disk where the system's temp folder may be memory (tmpfs),
    // into which moving the log would save nothing; else the system's temp
    // folder.
    static QString defaultTempFolder();
    // A file of no name for what goes out of memory, readable by this user
    // only and gone with the process however that ends: in `tempFolder`, or
    // where that is empty in defaultTempFolder() and failing that the
    // system's temp folder. `folder` is set to where it was made (or last
    // tried). -1 with errno.
    static int createSpillFile(const QString& tempFolder, QString& folder);

    struct Chunk;
    struct Buffer;
    struct FileText;
    struct Piece
    {
        bool typed = false;
        bool mapped = false; // in the mapped file (never typed)
        qint64 start = 0;    // offset in its buffer
        qint64 length = 0;
        qint64 newlines = 0;
        qint64 newlinesBefore = 0; // in its buffer, before `start`
    };

    // A frozen copy of the document that another thread may read: the pieces
    // and the chunks they reach. The store goes on growing meanwhile; chunks
    // it moves to the file stay alive here until the snapshot goes.
    class Snapshot
    {
    public:
        qint64 size() const { return size_; }
        // Calls `visit` with the contiguous runs of bytes of [pos, pos+len).
        // `visit` returns false to stop early.
        void forEachSpan(qint64 pos, qint64 len,
                         const std::function<bool(const char*, qint64)>& visit) const;
        QByteArray bytes(qint64 pos, qint64 len) const;
        // For a save that writes over `file` itself: when that is the file
        // the log reads in place, its text is read from `copy` from now on
        // (a copy of the file's bytes made since it was last looked at), by
        // this snapshot, the store and every other snapshot of it.
        void readFromCopyOf(const struct stat& file, int copy) const;

    private:
        friend class LogStore;
        std::vector<Piece> pieces_;
        std::vector<std::shared_ptr<const Chunk>> chunks_[2];
        qint64 chunkSize_[2] = {0, 0};
        std::shared_ptr<const FileText> file_;
        std::size_t fileMarks_ = 0;
        qint64 fileNewlines_ = 0;
        qint64 size_ = 0;
    };

    // What the reader of a mapped file found in its next stretch.
    struct MappedPiece
    {
        // Where the stretch ends in the file (its bytes are indexed up to there).
        qint64 fileEnd = 0;
        // Its text: bytes, line feeds, and the offsets in the file's text of
        // every line feed whose number is a multiple of the index's stride.
        qint64 length = 0;
        qint64 newlines = 0;
        std::vector<qint64> marks;
        // The longest line of the file's text so far.
        qint64 longest = 0;
        // Lines end in CR LF (known from the first line feed on).
        bool crlf = false;
    };
    // Indexes a mapped file's bytes in order, as appendMapped() takes them.
    class FileScan
    {
    public:
        // `textStart`: where the text begins (after a byte-order mark).
        explicit FileScan(qint64 textStart) : fileAt_(textStart) {}
        // Scans `bytes`, the file's bytes from fileAt(), up to the end of
        // their last whole line unless they are the `last` ones. Returns
        // the part that is the store's text as it is; a scan that stops
        // short (stopped()) ends at a line's start, from where the rest of
        // the file must be decoded into text instead.
        MappedPiece scan(const char* bytes, qint64 length, bool last);
        qint64 fileAt() const { return fileAt_; }
        bool stopped() const { return stopped_; }

    private:
        qint64 fileAt_ = 0;
        qint64 textAt_ = 0;
        qint64 newlines_ = 0;
        qint64 lineStart_ = 0;
        qint64 longest_ = 0;
        int form_ = -1; // -1 unknown, 0 LF, 1 CR LF
        bool stopped_ = false;
    };

    explicit LogStore(Options options);
    LogStore();
    ~LogStore();
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;

    // Captured text (UTF-8) at the end of the log.
    void append(QByteArrayView utf8);
    // Typed or pasted text at `pos` (a character boundary, 0..size()).
    void insert(qint64 pos, QByteArrayView utf8);
    // Takes out [pos, pos+len).
    void remove(qint64 pos, qint64 len);
    // Empties the log and gives its memory and its temporary file back.
    void clear();

    // Maps the file of `fd` (`size` bytes; the store keeps its own
    // descriptor) so that appendMapped() can add its text, which begins at
    // `textStart`. False with errno when it cannot be mapped; the store is
    // then as it was. Only an empty store maps a file.
    bool mapFile(int fd, qint64 size, qint64 textStart);
    // The mapped file's bytes, for the reader that indexes them in another
    // thread; they stay mapped while `keep` lives.
    struct MappedBytes
    {
        QByteArrayView bytes;
        std::shared_ptr<const FileText> keep;
    };
    MappedBytes mappedFile() const;
    // The next stretch of the mapped file, at the end of the log.
    void appendMapped(const MappedPiece& piece);
    // Bytes of the log read in place from the mapped file.
    qint64 mappedBytes() const;
    // The mapped file changed or was cut on disk since it was opened: its
    // text is no longer read (its lines, where they were, read as a note
    // that says so).
    bool fileChanged() const;

    qint64 size() const { return size_; }
    bool isEmpty() const { return size_ == 0; }
    // Lines as a text editor counts them: one more than there are line feeds.
    qint64 lineCount() const { return newlines_ + 1; }
    qint64 lineStart(qint64 line) const;
    // The end of `line` without its line feed.
    qint64 lineEnd(qint64 line) const;
    qint64 lineOf(qint64 pos) const;
    // The longest line appended so far, in bytes (edits only ever add to it).
    qint64 longestLine() const { return longestLine_; }

    QByteArray bytes(qint64 pos, qint64 len) const;
    QByteArray lineBytes(qint64 line, qint64 maxBytes) const;
    char byteAt(qint64 pos) const;
    void forEachSpan(qint64 pos, qint64 len,
                     const std::function<bool(const char*, qint64)>& visit) const;
    Snapshot snapshot() const;

    // Counts that change with every edit (not with appends), so a search that
    // counted up to the old end can go on from there after appends only.
    quint64 editGeneration() const { return editGeneration_; }
    // Bytes of text held in memory, and bytes moved to the temporary file.
    qint64 residentBytes() const;
    qint64 spilledBytes() const;
    // Bytes the line index holds in memory: 8 bytes per 64 lines, in blocks
    // of 512 KB, of which the captured text keeps the last two (the others
    // go to a file of their own, as its chunks do); a mapped file's and the
    // typed text's stay whole.
    qint64 indexBytes() const;
    // Waits until every chunk on its way to the file is there (tests, bench).
    void finishSpills();
    // The chunks over the RAM budget stay in memory because the temporary
    // file's disk is below its floor; asked again at each new chunk, and
    // false once they go to the file again.
    bool spillHeld() const { return spillHeld_; }
    // Tries again to move what is over the RAM budget to the file, as the
    // next new chunk would: for a capture that starts after space was freed.
    void spillAgain();
    // More than the memory budget is held in memory: the capture must stop.
    bool pastMemoryBudget() const { return pastMemoryBudget_; }
    // The temporary file's folder, once it was made (or tried).
    QString spillFolder() const { return spillFolder_; }
    const Options& options() const { return options_; }

private:
    void rebuildPrefix() const;
    // Line feeds in the buffer of `piece` below `off`.
    qint64 newlinesBefore(const Piece& piece, qint64 off) const;
    int pieceAt(qint64 pos) const;
    void splitAt(qint64 pos);
    void adoptFinishedSpills();
    void spillIfOverBudget();

    Options options_;
    std::unique_ptr<Buffer> buffers_[2];
    std::shared_ptr<FileText> file_;
    std::vector<Piece> pieces_;
    // Per piece: document bytes and line feeds before it; rebuilt after edits.
    mutable std::vector<qint64> posBefore_;
    mutable std::vector<qint64> linesBefore_;
    mutable bool prefixStale_ = false;
    qint64 size_ = 0;
    qint64 newlines_ = 0;
    qint64 longestLine_ = 0;
    quint64 editGeneration_ = 0;

    // The temporary file, already unlinked; -1 until the budget is first passed.
    int spillFd_ = -1;
    struct PendingSpill
    {
        std::size_t chunk;
        // 0 once written, else the write's errno.
        std::future<int> written;
    };
    std::vector<PendingSpill> pending_;
    // Heap copies of chunks now in the file, being given back.
    std::vector<std::future<void>> releases_;
    std::size_t nextToSpill_ = 0;
    QString spillFolder_;
    bool spillHeld_ = false;
    bool pastMemoryBudget_ = false;
};

} // namespace morvek
