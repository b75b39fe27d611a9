// Opening a log file of any size into a log document. A small file is read
// at once; a larger one is read and decoded on a helper thread into the
// document's new text, which its views show from the first piece on while
// the window stays responsive. Cancel (or a read error) puts the previous
// text back.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "FileRules.h"
#include "LogStore.h"

class QSemaphore;

namespace morvek {

class FeedConsumer;
struct FeedCopy;

class LogDocument;

class LogFileLoader : public QObject
{
    Q_OBJECT
public:
    // `document` is not the loader's: it must stay while the loader is used
    // (a loader made its child goes with it).
    explicit LogFileLoader(LogDocument* document, QObject* parent = nullptr);
    // Gives up a load in progress.
    ~LogFileLoader() override;

    // Reads `path` (in `encoding`, see LogFile.h) into the document. False with
    // the reason when the file cannot be read; a file read at once is then
    // not shown at all. True when it was read, or when its background read
    // has begun: finished() tells the end.
    bool load(const QString& path, const QByteArray& encoding, QString& reason);
    // Decodes the raw samples in `path` (one byte per sample, as the probe
    // streams them) taken at `sampleRate` into the document, as its text,
    // always in the background. False with the reason when the file cannot
    // be read or the rate is not one the decoder takes.
    //
    // With `events`, the same samples go through the event decoder too, as
    // morvek-cli decodes a raw file, and `events` takes them as a capture
    // feed's consumer takes a capture: in this object's thread, each
    // piece's events just before its text (so that they begin on the
    // document's last line, as a captured block's do), the file's first
    // sample at `startNs`, and finish() once the whole file was read, before
    // finished(). After a cancel or a failure nothing more comes: the
    // consumer drops what it took. It must outlive the load.
    bool loadRaw(const QString& path, double sampleRate, int sdaBit, int sclBit, QString& reason,
                 FeedConsumer* events = nullptr, int64_t startNs = 0);
    bool isLoading() const { return worker_.joinable(); }

public slots:
    // Gives up the background read; the previous log comes back.
    void cancel();

signals:
    // Bytes of the file read so far, of `total`.
    void progress(qint64 done, qint64 total);
    // The background read ended: read whole (`ok`), failed with `reason`, or
    // cancelled (not ok, no reason). The document keeps the file only when ok.
    void finished(bool ok, const QString& reason);

private:
    // Reads the file of `fd` (of `size` bytes) in the background into
    // `store` (a new one when not given): `read` hands its text to `piece`,
    // or what it indexed of the mapped file to `mapped`, in pieces, the
    // events it decoded to `events` (the last ones with `end`), and its
    // bytes done to `progress`.
    struct Sinks
    {
        std::function<bool(LogStore::MappedPiece)> mapped;
        std::function<bool(QByteArray)> piece;
        std::function<bool(std::shared_ptr<const FeedCopy>, bool end)> events;
        std::function<void(qint64)> progress;
    };
    using Reader = std::function<bool(int fd, qint64 size, const Sinks& sinks, QString& why)>;
    void startReading(int fd, qint64 size, Reader read, std::unique_ptr<LogStore> store = nullptr);
    // A new store that reads the file of `fd` in place, or none when its
    // bytes are not the store's text or it cannot be mapped.
    std::unique_ptr<LogStore> mappingStore(int fd, qint64 size, const QByteArray& encoding,
                                           qint64& textStart) const;
    void end(bool ok, const QString& reason);

    LogDocument* document_;
    // The consumer of the raw file's events being read, if any.
    FeedConsumer* events_ = nullptr;
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<QSemaphore> room_;
    quint64 job_ = 0;
    // The file being read: no save or recording of the window may write it
    // meanwhile.
    files::Hold reading_;
};

} // namespace morvek
