// Save raw samples as, while a capture may go on appending to the store:
// the window's thread copies the samples out of the store in pieces
// (SampleSaveReader, which holds them there until copied) on a timer, and
// the log saver's helper thread encodes and writes them (SampleFileEncoder),
// so the window goes on drawing and taking blocks. The pieces wait in a
// short queue between the two: the copying never runs far ahead of the
// disk. The file is the samples as they were when the save began, whatever
// is appended meanwhile.
#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

#include "LogFileSaver.h"
#include "SampleSave.h"

namespace morvek {

class SampleSaveJob : public QObject
{
    Q_OBJECT
public:
    // Samples a piece, and pieces in the queue at most.
    static constexpr size_t PieceSamples = size_t(1) << 20;
    static constexpr size_t QueuedPieces = 8;

    // Copies begin at once and go on while the object lives; the store
    // must outlive it.
    SampleSaveJob(SampleStore& store, const SampleSavePlan& plan, SampleFileType type,
                  QObject* parent = nullptr);
    ~SampleSaveJob() override;

    // What LogFileSaver runs (always in the background); its progress
    // counts samples written.
    LogFileSaver::Job job() const;

private:
    struct Queue;
    void copyPieces();

    SampleSaveReader reader_;
    std::shared_ptr<Queue> queue_;
    SampleFileType type_;
    double rate_;
    uint64_t total_;
    QTimer timer_;
};

} // namespace morvek
