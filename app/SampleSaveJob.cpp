/*
 * Moves samples from a store to a saver through a bounded queue. copyPieces() fills the queue,
 * first at construction and then on each timer tick, while the function made by job() empties it
 * on the saver's side, encoding and writing piece by piece. The mutex guards all of the queue's
 * fields. A closed and empty queue marks the end, and error tells whether the save is whole.
 */
#include "SampleSaveJob.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace morvek {

// Held through a shared pointer that the job copies, so the queue outlives the SampleSaveJob if
// the writer is still running.
struct SampleSaveJob::Queue
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> pieces;
    // No more pieces will come: all were copied, or copying failed (error).
    bool closed = false;
    std::string error;
};

SampleSaveJob::SampleSaveJob(SampleStore& store, const SampleSavePlan& plan, SampleFileType type,
                             QObject* parent)
    : QObject(parent), reader_(store, plan), queue_(std::make_shared<Queue>()), type_(type),
      rate_(plan.rate), total_(plan.end - plan.first)
{
    // Often enough that the queue rarely runs dry; each round copies for a
    // few milliseconds at most, so the window never waits on it.
    timer_.setInterval(2);
    connect(&timer_, &QTimer::timeout, this, &SampleSaveJob::copyPieces);
    // Started before the first copy, because a short save can finish in that call, which then
    // stops the timer.
    timer_.start();
    copyPieces();
}

SampleSaveJob::~SampleSaveJob()
{
    // A writer still waiting ends at the close, with a file that is not
    // whole unless every piece was copied.
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    if (!queue_->closed && !reader_.done()) {
        queue_->error = tr("The save was given up").toStdString();
    }
    queue_->closed = true;
    queue_->changed.notify_all();
}

void SampleSaveJob::copyPieces()
{
    QElapsedTimer spent;
    spent.start();
    while (spent.elapsed() < 8) {
        {
            // This lock ends before the copying, so the writer can take pieces meanwhile. Room
            // found here cannot vanish, since pieces are added nowhere else.
            const std::lock_guard<std::mutex> lock(queue_->mutex);
            if (queue_->closed || queue_->pieces.size() >= QueuedPieces) {
                return;
            }
        }
        std::vector<uint8_t> piece;
        std::string error;
        const bool copied = reader_.next(PieceSamples, piece, error);
        const std::lock_guard<std::mutex> lock(queue_->mutex);
        if (copied) {
            queue_->pieces.push_back(std::move(piece));
        } else {
            queue_->closed = true;
            // next() returns false both at the end and on failure; done() tells them apart, and
            // error stays empty when everything was copied.
            if (!reader_.done()) {
                queue_->error =
                    (reader_.cleared() ? tr("The samples were cleared before they were saved")
                                       : tr("The oldest samples went before they were saved: the "
                                            "disk of their temporary file ran low"))
                        .toStdString();
            }
            timer_.stop();
        }
        queue_->changed.notify_all();
        if (!copied) {
            return;
        }
    }
}

LogFileSaver::Job SampleSaveJob::job() const
{
    LogFileSaver::Job job;
    job.total = qint64(total_);
    job.inBackground = true;
    // Captures copies and the shared queue, not the object itself. Pieces leave the queue as they
    // are written, so the function serves for one run.
    job.content = [queue = queue_, type = type_,
                   rate = rate_](const LogFileSaver::Write& write,
                                 const LogFileSaver::Progress& progress, QString& reason) {
        SampleFileEncoder encoder(type, rate);
        std::string out;
        qint64 done = 0;
        const auto put = [&] {
            const bool ok = out.empty() || write(out.data(), qsizetype(out.size()));
            out.clear();
            return ok;
        };
        for (;;) {
            std::vector<uint8_t> piece;
            {
                std::unique_lock<std::mutex> lock(queue->mutex);
                // Woken now and then to see whether the save was cancelled.
                queue->changed.wait_for(lock, std::chrono::milliseconds(20),
                                        [&] { return !queue->pieces.empty() || queue->closed; });
                // Pieces are taken before closed is looked at, so what was queued is still written
                // before an error or the end counts.
                if (!queue->pieces.empty()) {
                    piece = std::move(queue->pieces.front());
                    queue->pieces.pop_front();
                    queue->changed.notify_all();
                } else if (queue->closed) {
                    if (!queue->error.empty()) {
                        reason = QString::fromStdString(queue->error);
                        return false;
                    }
                    break;
                }
            }
            if (!piece.empty()) {
                if (!encoder.write(piece.data(), piece.size(), out)) {
                    reason = QString::fromStdString(encoder.error());
                    return false;
                }
                if (!put()) {
                    return false;
                }
                done += qint64(piece.size());
            }
            // Reached also after a wait that timed out, with done unchanged, so a cancel is
            // noticed while no pieces come.
            if (!progress(done)) {
                return false;
            }
        }
        // finish() may add last bytes to out, which put() then writes; empty output counts as
        // written.
        if (!encoder.finish(out)) {
            reason = QString::fromStdString(encoder.error());
            return false;
        }
        return put();
    };
    return job;
}

} // namespace morvek
