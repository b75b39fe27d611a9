// The capture loop: ProbeSession speaks to the probe; this thread reads,
// decodes, renders and signals block after block until a stop.
#include "Thread.h"

#include <QMutexLocker>

#include <algorithm>

#include "ProbeSession.h"

namespace morvek {

Thread::Thread(QObject* parent) : QThread(parent) {}

Thread::~Thread()
{
    requestStop();
    wait();
}

void Thread::startCapture(Priority priority)
{
    // A running capture keeps its pending stop; start() would not start
    // another one anyway.
    if (isRunning()) {
        return;
    }
    stopRequested_.store(false);
    start(priority);
}

void Thread::requestStop()
{
    stopRequested_.store(true);
}

bool Thread::stopAndWait(int ms)
{
    requestStop();
    return wait(QDeadlineTimer(ms < 0 ? ProbeSession::StopDeadlineMs : ms));
}

QString Thread::failureText() const
{
    QMutexLocker lock(&failureMutex_);
    return failureText_;
}

void Thread::fail(const std::string& why)
{
    QMutexLocker lock(&failureMutex_);
    failureText_ = QString::fromStdString(why);
}

void Thread::blockReceived(const uint8_t*, int) {}

int Thread::decodeBlock(const uint8_t* block, int length)
{
    const int sda = std::clamp(sdaBit.load(std::memory_order_relaxed), 0, 7);
    const int scl = std::clamp(sclBit.load(std::memory_order_relaxed), 0, 7);
    usedSda_ = sda;
    usedScl_ = scl;
    if (streamBroken_ && length > 0) {
        decoder_.reset(block[0] >> sda & 1, block[0] >> scl & 1);
        streamBroken_ = false;
    }
    return decoder_.decodeBlock(block, length, stream_.data(), sda, scl);
}

void Thread::run()
{
    {
        QMutexLocker lock(&failureMutex_);
        failureText_.clear();
    }
    const auto stopping = [this] { return stopRequested_.load(); };
    if (deviceObject == nullptr) {
        fail("No device object was given to the capture.");
        stopRequested_.store(false);
        emit terminated();
        return;
    }
    ProbeSession session = gpifPeriods_ == 0
                               ? ProbeSession(*deviceObject, firmwareImage_)
                               : ProbeSession(*deviceObject, gpifImage_, gpifPeriods_);
    stream_.resize(static_cast<size_t>(BusDecoder::maxStreamBytes(session.blockSize())));
    // The spike filter's default follows the rate (always off at 923 kS/s).
    decoder_.setSampleRate(gpifPeriods_ == 0 ? probe::SampleRateHz
                                             : probe::gpifRateHz(gpifPeriods_));
    const int opened = session.open(stopping);
    if (opened != 1) {
        // A stop between the opening steps leaves nothing to undo.
        if (opened < 0) {
            fail(session.failureText());
        }
        stopRequested_.store(false);
        if (opened < 0) {
            emit terminated();
        }
        return;
    }
    firmwareDownloaded_.store(session.firmwareDownloaded());
    emit started();

    // The bus went on since the last capture: nothing of its transfer state
    // belongs to this stream.
    streamBroken_ = true;
    renderer_.reset();
    QElapsedTimer processing;
    processing.start();
    while (!stopping()) {
        // The host's time since the last wait, as a share of a block's bus time.
        const double load = processing.nsecsElapsed() / 1e6 / session.blockMs() * 100.0;
        const int read = session.readBlock(probe::StreamWaitMs, stopping);
        processing.restart();
        if (read == 0) {
            break; // stopped while the block in progress was late
        }
        if (read < 0) {
            fail(session.failureText());
            session.abandon();
            stopRequested_.store(false);
            emit terminated();
            return;
        }
        blockReceived(session.block(), session.blockLength());
        const bool newStream = streamBroken_;
        const int streamLength = decodeBlock(session.block(), session.blockLength());
        if (emitSamples.load(std::memory_order_relaxed)) {
            emit samples(
                QByteArray(reinterpret_cast<const char*>(session.block()), session.blockLength()),
                usedSda_, usedScl_, newStream && session.blockLength() > 0);
        }
        renderer_.render(stream_.data(), streamLength, text_);
        emit result(QString::fromLatin1(text_.data(), static_cast<qsizetype>(text_.size())), load);
    }
    // A stop is not a failure, even when the last read did not come: the
    // probe is reset either way.
    session.stop();
    stopRequested_.store(false);
}

} // namespace morvek
