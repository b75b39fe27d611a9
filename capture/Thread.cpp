// The capture thread's wire to the probe: vendor requests, the firmware
// download with the chip's own load request, the priming drain and the
// double-buffered stream.
#include "Thread.h"

#include <QFile>
#include <QMutexLocker>

#include <algorithm>
#include <cstring>
#include <exception>

#include "FirmwareImage.h"
#include "UsbLog.h"

namespace morvek {

namespace {

// An idle firmware answers its test within microseconds; one that is still
// sampling (its last capture was never stopped) never does, and is then
// loaded afresh without a long wait.
constexpr int FirmwareTestTimeoutMs = 1000;

// How much of the image's start is read back from the probe's RAM to
// recognise our firmware: its vectors and start-up code, which nothing
// overwrites while it runs.
constexpr int ImageCheckBytes = 1024;

// The priming packets are committed a few microseconds after the CPU starts,
// so a drain that waits longer than this will not get them.
constexpr int DrainTimeoutMs = 1000;

// Pauses around the CPU reset at the end of a capture: let the last packets
// leave, then give the core time to hold the CPU before it is released.
constexpr unsigned long PauseBeforeHoldMs = 3;
constexpr unsigned long PauseBeforeReleaseMs = 2;

QString deviceReason(const UsbDevice* device)
{
    const std::string text = device->lastErrorText();
    return text.empty() ? QStringLiteral("no reason given") : QString::fromStdString(text);
}

} // namespace

Thread::Thread(QObject* parent)
    : QThread(parent), buffer_(2 * probe::BlockSize), stream_(probe::MaxStreamBytesPerBlock)
{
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

QString Thread::failureText() const
{
    QMutexLocker lock(&failureMutex_);
    return failureText_;
}

const uint8_t* Thread::completedBlock() const
{
    // readBlock() has already turned the selector to the half now filling.
    return buffer_.data() + (fillingSecondHalf_ ? 0 : probe::BlockSize);
}

int Thread::fail(const QString& why)
{
    QMutexLocker lock(&failureMutex_);
    failureText_ = why;
    return -1;
}

void Thread::blockReceived(const uint8_t*, int) {}

int Thread::loadFirmware()
{
    UsbDevice* device = deviceObject;
    if (device == nullptr || device->deviceCount() == 0) {
        return fail(QStringLiteral("No probe is attached."));
    }

    registerFirmwareImage();
    QFile file(QString::fromLatin1(FirmwareImagePath));
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(QStringLiteral("The firmware image %1 cannot be read.").arg(file.fileName()));
    }
    QByteArray image = file.readAll();
    if (image.size() != probe::FirmwareImageSize) {
        return fail(QStringLiteral("The firmware image has %1 bytes instead of %2.")
                        .arg(image.size())
                        .arg(probe::FirmwareImageSize));
    }

    // A probe in alternate setting 0 is normally one just plugged in: it runs
    // no firmware and might not answer the test at all, so it is not asked.
    // But Linux also selects setting 0 whenever a program releases the
    // interface, so setting 0 follows every capture made by another process
    // (morvek-cli) too. The start of our image still in the probe's RAM tells
    // that case apart; only then is the test sent. 0xFF (no answer) counts as
    // "maybe running".
    const uint8_t alt = device->altSetting();
    if (alt == 0xFF) {
        // The firmware test needs no claimed interface, so it may well be
        // answered; but without the interface there is no stream, and the
        // reason is the one to report, not a missing endpoint later on.
        switch (device->lastError()) {
        case UsbError::Busy:
            return fail(QStringLiteral("The probe is in use by another program: %1")
                            .arg(deviceReason(device)));
        case UsbError::Access:
        case UsbError::NoDevice:
        case UsbError::NotOpen:
            return fail(QStringLiteral("The probe cannot be used: %1").arg(deviceReason(device)));
        default:
            break;
        }
    }
    if (alt != 0 || imageInProbe(image)) {
        uint8_t answer = 0;
        int length = 1;
        if (device->controlTransfer(probe::VendorIn, probe::RequestFirmwareTest, 0, 0, &answer,
                                    length, FirmwareTestTimeoutMs) &&
            length == 1 && answer == probe::FirmwareRunningAnswer) {
            if (alt == 0) {
                // No download, but the stream endpoint lives in setting 1; the
                // priming packets were drained when the last capture stopped.
                device->setAltSetting(probe::StreamAltSetting);
            }
            return 0;
        }
    }

    uint8_t cpucs = probe::CpucsHold;
    int length = 1;
    if (!device->controlTransfer(probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0,
                                 &cpucs, length)) {
        return fail(QStringLiteral("The probe's CPU cannot be held: %1").arg(deviceReason(device)));
    }

    auto* bytes = reinterpret_cast<uint8_t*>(image.data());
    int offset = 0;
    int emptyTries = 0;
    while (offset < image.size()) {
        length = std::min(probe::LoadChunkSize, static_cast<int>(image.size()) - offset);
        const bool sent =
            device->controlTransfer(probe::VendorOut, probe::RequestLoadRam,
                                    static_cast<uint16_t>(offset), 0, bytes + offset, length);
        if (!sent || length <= 0) {
            if (++emptyTries >= loadChunkTries) {
                return fail(QStringLiteral("The firmware download stopped at 0x%1: %2")
                                .arg(offset, 4, 16, QLatin1Char('0'))
                                .arg(sent ? QStringLiteral("the probe accepted no bytes")
                                          : deviceReason(device)));
            }
            continue;
        }
        emptyTries = 0;
        offset += length;
    }

    cpucs = probe::CpucsRun;
    length = 1;
    if (!device->controlTransfer(probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0,
                                 &cpucs, length)) {
        return fail(
            QStringLiteral("The probe's CPU cannot be released: %1").arg(deviceReason(device)));
    }

    // The result is not needed here: without setting 1 there is no stream
    // endpoint, which openProbe() reports.
    device->setAltSetting(probe::StreamAltSetting);
    return 1;
}

bool Thread::imageInProbe(const QByteArray& image)
{
    std::vector<uint8_t> ram(ImageCheckBytes);
    int length = ImageCheckBytes;
    // The chip's own core serves this read whether the CPU runs or not.
    return deviceObject->controlTransfer(probe::VendorIn, probe::RequestLoadRam, 0, 0, ram.data(),
                                         length) &&
           length == ImageCheckBytes &&
           std::memcmp(ram.data(), image.constData(), ImageCheckBytes) == 0;
}

int Thread::openProbe()
{
    try {
        UsbDevice* device = deviceObject;
        if (device == nullptr) {
            return fail(QStringLiteral("No device object was given to the capture."));
        }
        if (!device->isOpen()) {
            return fail(QStringLiteral("The probe is not open: %1").arg(deviceReason(device)));
        }
        // A read left from an earlier capture must not write into our buffer.
        device->cancelStreamRead();
        readOutstanding_ = false;

        if (device->speed() == UsbSpeed::Full) {
            usbWarning(
                QStringLiteral(
                    "%1 is attached at full speed: the stream needs about 76 % of full-speed bulk "
                    "bandwidth, so blocks may be late or lost. Use a high-speed (USB 2.0) port "
                    "without a full-speed hub.")
                    .arg(QString::fromStdString(device->name())));
        }

        const int loaded = loadFirmware();
        if (loaded < 0) {
            return -1;
        }
        firmwareDownloaded_.store(loaded == 1);

        const std::vector<EndpointInfo> endpoints = device->endpoints();
        if (endpoints.size() <= static_cast<size_t>(probe::StreamEndpointIndex)) {
            return fail(
                QStringLiteral("The probe offers no stream endpoint (alternate setting %1).")
                    .arg(device->altSetting()));
        }
        bulkInEndpoint_ = endpoints[probe::StreamEndpointIndex].address;

        if (loaded == 1) {
            // The freshly started firmware queues four packets before it samples;
            // they are not samples and must not reach the decoder.
            int length = probe::PrimingBytes;
            if (!device->bulkRead(bulkInEndpoint_, half(false), length, DrainTimeoutMs) ||
                length != probe::PrimingBytes) {
                return fail(
                    QStringLiteral("The probe sent %1 of its %2 priming bytes after the download.")
                        .arg(length)
                        .arg(probe::PrimingBytes));
            }
        }

        int none = 0;
        if (!device->controlTransfer(probe::VendorOut, probe::RequestStartStreaming, 0, 0, nullptr,
                                     none)) {
            return fail(QStringLiteral("The probe refused to start streaming: %1")
                            .arg(deviceReason(device)));
        }

        fillingSecondHalf_ = false;
        if (!device->beginStreamRead(bulkInEndpoint_, half(false), probe::BlockSize)) {
            const QString why = deviceReason(device);
            // The firmware samples already: left so, it could not answer the
            // next capture's firmware test.
            if (device->lastError() != UsbError::NoDevice && device->isOpen()) {
                resetProbe();
            }
            return fail(QStringLiteral("The first read cannot be queued: %1").arg(why));
        }
        readOutstanding_ = true;
        return 1;
    } catch (const std::exception& e) {
        return fail(
            QStringLiteral("Opening the probe failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return fail(QStringLiteral("Opening the probe failed."));
    }
}

int Thread::readBlock()
{
    try {
        UsbDevice* device = deviceObject;
        if (device == nullptr || !readOutstanding_) {
            return fail(QStringLiteral("No read is outstanding."));
        }
        lastProcessingMs_ = processingTimer_.nsecsElapsed() / 1e6;
        const bool completed = device->waitStreamRead(probe::StreamWaitMs);
        processingTimer_.restart();
        if (!completed) {
            lastReadError_ = device->lastError();
            return fail(QStringLiteral("The stream read timed out: no block arrived within %1 ms.")
                            .arg(probe::StreamWaitMs));
        }
        int length = probe::BlockSize;
        readOutstanding_ = false;
        if (!device->finishStreamRead(length)) {
            lastReadError_ = device->lastError();
            return fail(QStringLiteral("The stream read failed: %1").arg(deviceReason(device)));
        }
        completedLength_ = std::clamp(length, 0, probe::BlockSize);
        fillingSecondHalf_ = !fillingSecondHalf_;
        if (!device->beginStreamRead(bulkInEndpoint_, half(fillingSecondHalf_), probe::BlockSize)) {
            lastReadError_ = device->lastError();
            return fail(
                QStringLiteral("The next read cannot be queued: %1").arg(deviceReason(device)));
        }
        readOutstanding_ = true;
        return 1;
    } catch (const std::exception& e) {
        return fail(
            QStringLiteral("Reading the stream failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return fail(QStringLiteral("Reading the stream failed."));
    }
}

int Thread::decodeBlock(const uint8_t* block, int length, uint8_t* stream)
{
    const int sda = std::clamp(sdaBit.load(std::memory_order_relaxed), 0, 7);
    const int scl = std::clamp(sclBit.load(std::memory_order_relaxed), 0, 7);
    if (streamBroken_ && length > 0) {
        decoder_.reset(block[0] >> sda & 1, block[0] >> scl & 1);
        streamBroken_ = false;
    }
    return decoder_.decodeBlock(block, length, stream, sda, scl);
}

void Thread::renderStream(const uint8_t* stream, int length, std::string& text)
{
    renderer_.render(stream, length, text);
}

void Thread::resetProbe()
{
    UsbDevice* device = deviceObject;
    msleep(PauseBeforeHoldMs);
    uint8_t cpucs = probe::CpucsHold;
    int length = 1;
    device->controlTransfer(probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0, &cpucs,
                            length);
    msleep(PauseBeforeReleaseMs);
    cpucs = probe::CpucsRun;
    length = 1;
    device->controlTransfer(probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0, &cpucs,
                            length);
    // The restarted firmware queues its priming packets again; take them now
    // so the next capture's stream starts with samples.
    length = probe::PrimingBytes;
    if (!device->bulkRead(bulkInEndpoint_, half(false), length, DrainTimeoutMs) ||
        length != probe::PrimingBytes) {
        // The priming packets are committed without being written: they hold
        // the last samples taken before the reset. Left in the probe, they
        // would open the next capture's stream with samples from the past.
        // A CPU held in reset cannot answer the firmware test, so the next
        // capture loads the firmware afresh, which drains them.
        cpucs = probe::CpucsHold;
        length = 1;
        device->controlTransfer(probe::VendorOut, probe::RequestLoadRam, probe::CpucsAddress, 0,
                                &cpucs, length);
    }
}

int Thread::closeProbe()
{
    try {
        UsbDevice* device = deviceObject;
        if (device == nullptr) {
            return fail(QStringLiteral("No device object was given to the capture."));
        }
        int r = 1;
        if (readOutstanding_) {
            // The last block is not decoded; it only has to stop using our buffer.
            if (device->waitStreamRead(probe::CloseWaitMs)) {
                int length = probe::BlockSize;
                if (!device->finishStreamRead(length)) {
                    r = fail(QStringLiteral("The last read failed: %1").arg(deviceReason(device)));
                }
            } else {
                r = fail(QStringLiteral("The last read did not complete within %1 ms.")
                             .arg(probe::CloseWaitMs));
            }
            device->cancelStreamRead();
            readOutstanding_ = false;
        }
        // Even after a late last read the probe is reset: a firmware left
        // sampling cannot answer the next capture's firmware test.
        resetProbe();
        return r;
    } catch (const std::exception& e) {
        return fail(
            QStringLiteral("Closing the probe failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return fail(QStringLiteral("Closing the probe failed."));
    }
}

void Thread::abandonCapture()
{
    UsbDevice* device = deviceObject;
    if (device == nullptr) {
        return;
    }
    try {
        device->cancelStreamRead();
        readOutstanding_ = false;
        if (lastReadError_ != UsbError::NoDevice && device->isOpen()) {
            resetProbe();
        }
    } catch (...) {
        // The capture has failed already; nothing more can be done here.
    }
}

void Thread::run()
{
    {
        QMutexLocker lock(&failureMutex_);
        failureText_.clear();
    }
    lastReadError_ = UsbError::None;
    completedLength_ = 0;

    if (openProbe() != 1) {
        if (deviceObject != nullptr) {
            deviceObject->cancelStreamRead();
        }
        readOutstanding_ = false;
        stopRequested_.store(false);
        emit terminated();
        return;
    }
    emit started();

    // The bus went on since the last capture: nothing of its transfer state
    // belongs to this stream.
    streamBroken_ = true;
    renderer_.reset();
    lastProcessingMs_ = 0.0;
    processingTimer_.start();
    while (!stopRequested_.load()) {
        if (readBlock() != 1) {
            abandonCapture();
            stopRequested_.store(false);
            emit terminated();
            return;
        }
        const uint8_t* block = completedBlock();
        blockReceived(block, completedLength_);
        const int streamLength = decodeBlock(block, completedLength_, stream_.data());
        renderStream(stream_.data(), streamLength, text_);
        const double load = lastProcessingMs_ / probe::BlockMs * 100.0;
        emit result(QString::fromLatin1(text_.data(), static_cast<qsizetype>(text_.size())), load);
    }
    closeProbe();
    stopRequested_.store(false);
}

} // namespace morvek
