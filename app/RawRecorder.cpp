/*
 * Writes a stream of sample blocks to one file and their description to a side file. start() opens
 * and holds the file, block() passes each feed block that has samples to write(), and stop()
 * flushes and lets go. Errors inside write() go through fail(), which keeps the text and closes
 * the file, so later blocks are ignored until the next start().
 */
#include "RawRecorder.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>

#include <unistd.h>

#include "LogFile.h"

namespace morvek {

bool RawRecorder::start(const QString& path, QString& reason)
{
    stop();
    error_.clear();
    path_ = QFile::encodeName(path).toStdString();
    files::Problem problem;
    file_.reset(files::openForRecording(path_, files::Rules{}, problem));
    if (!file_.valid()) {
        reason = describeFileProblem(problem);
        return false;
    }
    hold_.hold(file_.get(), files::Hold::Kind::Recording);
    described_ = false;
    return true;
}

void RawRecorder::stop()
{
    if (!file_.valid()) {
        return;
    }
    (void)::fdatasync(file_.get());
    // The hold was taken on this descriptor, so it goes before the descriptor is closed.
    hold_.reset();
    file_.reset();
}

bool RawRecorder::fail(const QString& reason)
{
    error_ = reason;
    stop();
    return false;
}

bool RawRecorder::write(const uint8_t* samples, size_t length, double rate, int sdaBit, int sclBit,
                        int64_t firstNs)
{
    if (!file_.valid()) {
        return false;
    }
    // The first block fixes rate and pins in info_; later blocks are compared with it exactly, so
    // even 1000000 followed by 1000001 stops the recording.
    if (!described_) {
        described_ = true;
        info_.rate = rate;
        info_.sdaBit = sdaBit;
        info_.sclBit = sclBit;
        info_.startNs = firstNs;
        info_.version = MORVEK_VERSION;
        files::Problem problem;
        if (!writeRawInfo(path_, info_, files::Rules{}, problem)) {
            return fail(QCoreApplication::translate("Morvek", "The rate cannot be kept beside the "
                                                              "samples (%1): %2")
                            .arg(QFile::decodeName(rawInfoPath(path_).c_str()),
                                 describeFileProblem(problem)));
        }
    } else if (rate != info_.rate || sdaBit != info_.sdaBit || sclBit != info_.sclBit) {
        return fail(QCoreApplication::translate(
            "Morvek", "A raw file holds samples of one rate and one pair of pins: the "
                      "recording stopped where they changed"));
    }
    if (!files::writeAll(file_.get(), samples, length)) {
        // errno is turned into text before fail() runs, since the sync and close in stop() could
        // overwrite it.
        return fail(qt_error_string(errno));
    }
    return true;
}

void RawRecorder::block(const FeedBlock& block)
{
    if (!isOpen() || block.samples == nullptr) {
        return;
    }
    if (!write(block.samples, size_t(block.length), block.sampleRate, block.sdaBit, block.sclBit,
               block.firstNs) &&
        failed) {
        failed(error_);
    }
}

} // namespace morvek
