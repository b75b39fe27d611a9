// The log that a window shows: one LogStore and the state that belongs to the
// text rather than to a view of it (whether it changed since it was saved, a
// file being read into it). The document owns its store; views, the file
// loader, the recorder and the search are given the document and watch it,
// so a store is never handed from one owner to another. A view that watches
// a document does not keep it alive: the document says when it goes.
//
// Qt Core only; every call is made from the thread the document lives in.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

#include "LogStore.h"

namespace morvek {

class LogDocument : public QObject
{
    Q_OBJECT
public:
    explicit LogDocument(QObject* parent = nullptr);
    explicit LogDocument(const LogStore::Options& options, QObject* parent = nullptr);
    ~LogDocument() override;

    LogStore& store() { return *store_; }
    const LogStore& store() const { return *store_; }

    // The options the document's stores are made with (tests make the RAM
    // budget small). An empty store is made again with them at once.
    void setStoreOptions(const LogStore::Options& options);
    const LogStore::Options& storeOptions() const { return options_; }

    // A captured block, at the end of the text. While a file is being read
    // in, blocks wait and follow its text (or the previous text, when the
    // read was given up) at endLoad().
    void appendCaptured(QByteArrayView utf8);
    // Typed or pasted text at `pos`, and text taken out: the edits of a view.
    void insert(qint64 pos, QByteArrayView utf8);
    void remove(qint64 pos, qint64 length);
    // A new text from the top, in place of all of it; not modified then.
    void setText(QByteArrayView utf8);
    void clear() { setText(QByteArrayView()); }

    // A file being read in: beginLoad() puts an empty store in place and
    // keeps the previous one aside, appendLoaded() adds the file's text as
    // it comes, endLoad() keeps it (`keep`, not modified then) or puts the
    // previous text back as it was.
    // A store made ready for the file (one that maps it, with
    // storeOptions()) takes the empty one's place.
    void beginLoad(std::unique_ptr<LogStore> store = nullptr);
    void appendLoaded(QByteArrayView utf8);
    // A piece of the file the store maps, read in place.
    void appendMapped(const LogStore::MappedPiece& piece);
    void endLoad(bool keep);
    bool isLoading() const { return previous_ != nullptr; }

    // The text changed since setModified(false) (captured blocks count, too).
    bool isModified() const { return modified_; }
    void setModified(bool modified);

    // Marks on whole lines that are no part of the text (a trigger's hits):
    // a line and a note each, in line order, several on a line allowed. A
    // mark may name a line still to come (its block's text is on its way).
    // Edits move them with their lines, and a line taken out takes its
    // marks with it; a new text or a file read in drops them, a read given
    // up puts them back. Saving writes the text alone.
    struct LineMark
    {
        qint64 line = 0;
        QString note;
    };
    void addLineMark(qint64 line, const QString& note);
    // All of them, and those a load would put back.
    void clearLineMarks();
    const std::vector<LineMark>& lineMarks() const { return lineMarks_; }
    // The index of the first mark on `line` or after it.
    size_t firstLineMarkFrom(qint64 line) const;
    // The notes of `line`'s marks, one a line; empty for a line without.
    QString lineMarkNotes(qint64 line) const;

signals:
    // The whole text is another one (set, cleared, a load begun or ended in
    // the previous text): views start again from the top.
    void reset();
    // Text was added at the end, from `oldEnd` on: a captured block
    // (`captured`) or a piece of a file being read in.
    void appended(qint64 oldEnd, bool captured);
    // An edit replaced `removed` bytes at `pos` with `inserted` bytes.
    void edited(qint64 pos, qint64 removed, qint64 inserted);
    void modificationChanged(bool modified);
    // Line marks were added, moved or dropped.
    void lineMarksChanged();

private:
    // Moves the marks after `line` (and those on it when `withLine`) by
    // `lines`; true when one moved.
    bool shiftLineMarks(qint64 line, bool withLine, qint64 lines);

    LogStore::Options options_;
    std::unique_ptr<LogStore> store_;
    // The text before the file being read in; set while a load runs.
    std::unique_ptr<LogStore> previous_;
    QByteArray heldBlocks_;
    bool modified_ = false;
    std::vector<LineMark> lineMarks_;
    // The marks of the text before the file being read in.
    std::vector<LineMark> previousMarks_;
};

} // namespace morvek
