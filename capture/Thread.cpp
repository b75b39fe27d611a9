// The capture loop: ProbeSession speaks to the probe; this thread reads
// block after block and hands each to the capture feed until a stop. Every
// run, however it ends, ends the feed's run too, so that each consumer sees
// one finish().
#include "Thread.h"

#include <QMutexLocker>

#include <algorithm>

#include "CaptureRates.h"
#include "ProbeSession.h"

namespace morvek {

Thread::Thread(QObject* parent) : QThread(parent)
{
    feed_.setLastConsumer(&resultSignal_);
}

void Thread::ResultSignal::block(const FeedBlock& block)
{
    thread_.samplesLost_.store(block.losses.exact());
    thread_.placesMaybeLost_.store(block.losses.places);
    const std::string& text = block.text();
    emit thread_.result(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                        block.load);
}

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

void Thread::run()
{
    {
        QMutexLocker lock(&failureMutex_);
        failureText_.clear();
    }
    samplesLost_.store(0);
    placesMaybeLost_.store(0);
    const auto stopping = [this] { return stopRequested_.load(); };
    if (deviceObject == nullptr) {
        fail("No device object was given to the capture.");
        feed_.finish();
        stopRequested_.store(false);
        emit terminated();
        return;
    }
    ProbeSession session = gpifPeriods_ == 0
                               ? ProbeSession(*deviceObject, firmwareImage_)
                               : ProbeSession(*deviceObject, gpifImage_, gpifPeriods_);
    // The spike filter's default follows the rate (always off at 923 kS/s).
    feed_.busDecoder().setSampleRate(probe::captureRateHz(gpifPeriods_));
    const int opened = session.open(stopping);
    if (opened != 1) {
        // A stop between the opening steps leaves nothing to undo.
        if (opened < 0) {
            fail(session.failureText());
        }
        feed_.finish();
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
    feed_.newStream(session.blockSize());
    health_.newCapture(feed_.busDecoder().sampleRate(), feed_.busDecoder().filterSamples());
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
            feed_.finish();
            stopRequested_.store(false);
            emit terminated();
            return;
        }
        handleBlock(session, load);
    }
    // A stop is not a failure, even when the last read did not come: the
    // probe is reset either way.
    session.stop();
    // The waveform image's tail is what came before the stop: at 24 MS/s a
    // block is 2.4 MB, and a capture shorter than that would otherwise show
    // nothing at all; samples the probe dropped at the very end count too.
    // The 923 kS/s stream keeps its old end, the block in hand, and drops
    // the read after it.
    if (gpifPeriods_ != 0 && (session.blockLength() > 0 || !session.gaps().empty())) {
        handleBlock(session, processing.nsecsElapsed() / 1e6 / session.blockMs() * 100.0);
    }
    feed_.finish();
    if (health_.finish()) {
        emit busHealth(health_.report());
    }
    stopRequested_.store(false);
}

void Thread::handleBlock(const ProbeSession& session, double load)
{
    const int sda = std::clamp(sdaBit.load(std::memory_order_relaxed), 0, 7);
    const int scl = std::clamp(sclBit.load(std::memory_order_relaxed), 0, 7);
    if (health_.samples(session.block(), size_t(session.blockLength()), sda, scl)) {
        emit busHealth(health_.report());
    }
    feed_.block(session.block(), session.blockLength(), session.gaps(), sda, scl, load);
}

} // namespace morvek
