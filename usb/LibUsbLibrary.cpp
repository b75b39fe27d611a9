// libusb-1.0 under the device interface. Every libusb result is translated
// here, once: a UsbError for the caller and one diagnostic line.
#include "LibUsbLibrary.h"

#include <QMetaObject>

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceBookkeeping.h"
#include "UsbLog.h"

namespace morvek {

namespace {

constexpr int InterfaceNumber = 0;
constexpr uint8_t GetInterfaceRequest = 0x0A;
constexpr uint8_t StandardInterfaceIn = 0x81;
constexpr int PollIntervalMs = 1000;
constexpr int EventRetryMs = 100;
constexpr int StringBufferSize = 256;

const probe::ProbeId* knownProbe(libusb_device* device)
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0) {
        return nullptr;
    }
    for (const probe::ProbeId& id : probe::KnownProbes) {
        if (id.vendor == descriptor.idVendor && id.product == descriptor.idProduct) {
            return &id;
        }
    }
    return nullptr;
}

UsbError translate(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return UsbError::None;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return UsbError::NoDevice;
    case LIBUSB_ERROR_ACCESS:
        return UsbError::Access;
    case LIBUSB_ERROR_BUSY:
        return UsbError::Busy;
    case LIBUSB_ERROR_TIMEOUT:
        return UsbError::Timeout;
    case LIBUSB_ERROR_PIPE:
        return UsbError::Stall;
    case LIBUSB_ERROR_IO:
    case LIBUSB_ERROR_OVERFLOW:
        return UsbError::Io;
    default:
        return UsbError::Other;
    }
}

UsbError translateStatus(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return UsbError::None;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return UsbError::Timeout;
    case LIBUSB_TRANSFER_STALL:
        return UsbError::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return UsbError::NoDevice;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW:
        return UsbError::Io;
    default: // cancelled
        return UsbError::Other;
    }
}

const char* statusText(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_STALL:
        return "stalled";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "the device is gone";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "the device sent more than asked for";
    case LIBUSB_TRANSFER_CANCELLED:
        return "cancelled";
    default:
        return "transfer error";
    }
}

UsbSpeed speedOf(libusb_device* device)
{
    switch (libusb_get_device_speed(device)) {
    case LIBUSB_SPEED_LOW:
        return UsbSpeed::Low;
    case LIBUSB_SPEED_FULL:
        return UsbSpeed::Full;
    case LIBUSB_SPEED_HIGH:
        return UsbSpeed::High;
    case LIBUSB_SPEED_SUPER:
    case LIBUSB_SPEED_SUPER_PLUS:
        return UsbSpeed::Super;
    default:
        return UsbSpeed::Unknown;
    }
}

// Bus, address and identity: changes whenever any device comes or goes.
uint64_t deviceKey(libusb_device* device)
{
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    return (uint64_t{libusb_get_bus_number(device)} << 48) |
           (uint64_t{libusb_get_device_address(device)} << 32) |
           (uint64_t{descriptor.idVendor} << 16) | descriptor.idProduct;
}

} // namespace

// The libusb context, its event thread and the hotplug registration; shared by
// the library and every device object it made, so either may go first.
class LibUsbContext
{
public:
    LibUsbContext()
    {
        const int rc = libusb_init(&context);
        if (rc != 0) {
            context = nullptr;
            qCDebug(usbLog).noquote()
                << QStringLiteral("libusb cannot start (%1): no USB devices can be seen.")
                       .arg(QString::fromLatin1(libusb_strerror(rc)));
            return;
        }
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
            const int events =
                LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
            hotplug = libusb_hotplug_register_callback(
                          context, static_cast<libusb_hotplug_event>(events),
                          static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY,
                          LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                          &LibUsbContext::changed, this, &hotplugHandle_) == LIBUSB_SUCCESS;
        }
        events_ = std::thread([this] { handleEvents(); });
    }

    ~LibUsbContext()
    {
        if (context == nullptr) {
            return;
        }
        if (hotplug) {
            libusb_hotplug_deregister_callback(context, hotplugHandle_);
        }
        quit_.store(true);
        libusb_interrupt_event_handler(context);
        events_.join();
        libusb_exit(context);
    }

    LibUsbContext(const LibUsbContext&) = delete;
    LibUsbContext& operator=(const LibUsbContext&) = delete;

    void setListener(UsbLibrary* library)
    {
        std::lock_guard lock(listenerMutex_);
        listener_ = library;
    }

    libusb_context* context = nullptr;
    bool hotplug = false;

private:
    void handleEvents()
    {
        bool failing = false;
        while (!quit_.load()) {
            timeval tv{0, 200000};
            const int rc = libusb_handle_events_timeout_completed(context, &tv, nullptr);
            if (rc == 0 || rc == LIBUSB_ERROR_INTERRUPTED || rc == LIBUSB_ERROR_TIMEOUT) {
                failing = false;
                continue;
            }
            // A failing poll returns at once: retried at once, this loop would
            // take a whole core and starve the capture it serves.
            if (!failing) {
                usbWarning(QStringLiteral("libusb cannot handle USB events (%1); retrying every "
                                          "%2 ms.")
                               .arg(QString::fromLatin1(libusb_strerror(rc)))
                               .arg(EventRetryMs));
                failing = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(EventRetryMs));
        }
    }

    // Runs in the event thread; the signal reaches the library's thread queued.
    static int LIBUSB_CALL changed(libusb_context*, libusb_device*, libusb_hotplug_event,
                                   void* user)
    {
        auto* self = static_cast<LibUsbContext*>(user);
        std::lock_guard lock(self->listenerMutex_);
        if (UsbLibrary* library = self->listener_) {
            QMetaObject::invokeMethod(
                library, [library] { emit library->devicesChanged(); }, Qt::QueuedConnection);
        }
        return 0; // stay registered
    }

    std::thread events_;
    std::atomic<bool> quit_{false};
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    std::mutex listenerMutex_;
    UsbLibrary* listener_ = nullptr;
};

namespace {

// What a streaming read's callback and the thread waiting for it share: the
// lock over the read's state and the signal of its completion.
struct StreamSignal
{
    std::mutex mutex;
    std::condition_variable cv;
};

// One streaming read: its transfer and the buffer libusb writes into, copied
// out to the caller's when the read is finished. The device owns it, unless
// a cancel was not confirmed in time: then it is orphaned, and its own
// callback frees it whenever libusb gives it back, so that a late write
// never reaches memory the caller has reused.
struct StreamRead
{
    std::shared_ptr<StreamSignal> signal;
    libusb_transfer* transfer = nullptr;
    std::vector<uint8_t> buffer;
    uint8_t* target = nullptr; // the caller's buffer
    // Guarded by signal->mutex.
    bool completed = false;
    bool orphaned = false;
    int status = 0;
    int actual = 0;
    int64_t completedNs = 0;
};

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void freeRead(StreamRead* read)
{
    libusb_free_transfer(read->transfer);
    delete read;
}

class LibUsbDevice final : public DeviceBookkeeping
{
public:
    explicit LibUsbDevice(std::shared_ptr<LibUsbContext> context) : context_(std::move(context)) {}

    ~LibUsbDevice() override
    {
        close();
        for (StreamRead* read : spare_) {
            freeRead(read);
        }
    }

    int deviceCount() override
    {
        int count = 0;
        forEachProbe([&count](libusb_device*, const probe::ProbeId&) {
            ++count;
            return false;
        });
        return count;
    }

    bool open(int index) override
    {
        libusb_device* found = nullptr;
        const probe::ProbeId* id = nullptr;
        int n = 0;
        forEachProbe([&](libusb_device* device, const probe::ProbeId& probeId) {
            if (n++ != index) {
                return false;
            }
            found = libusb_ref_device(device);
            id = &probeId;
            return true;
        });
        if (found == nullptr) {
            close();
            return noSuchProbe(index);
        }
        // The same probe again: keep the handle and the claimed interface.
        // Releasing it would make the kernel select alternate setting 0, and
        // the next capture would download the firmware once more.
        if (found == device_ && handle_ != nullptr) {
            libusb_unref_device(found);
            clearError();
            return true;
        }
        close();
        device_ = found;
        const uint8_t address = libusb_get_device_address(found);
        setIdentity(
            id->name, address, speedOf(found),
            QStringLiteral("bus %1, address %2").arg(libusb_get_bus_number(found)).arg(address));

        const int rc = libusb_open(found, &handle_);
        if (rc != 0) {
            handle_ = nullptr;
            if (rc == LIBUSB_ERROR_ACCESS) {
                return accessDenied();
            }
            return failCode(rc, QStringLiteral("Opening %1").arg(QString::fromStdString(name())));
        }

        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(found, &descriptor) == 0 && descriptor.iProduct != 0) {
            unsigned char text[StringBufferSize] = {};
            const int length =
                libusb_get_string_descriptor_ascii(handle_, descriptor.iProduct, text, sizeof text);
            if (length > 0) {
                setName(
                    std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length)));
            }
        }
        controlPacketSize_ = descriptor.bMaxPacketSize0;
        // The interface is claimed only when it is needed (altSetting() and
        // the bulk reads), so that a listing device can open a probe that a
        // capture holds. Until then the list is that of setting 0.
        alt_ = 0xFF;
        buildEndpoints(0);
        clearError();
        return true;
    }

    void close() override
    {
        cancelStreamRead();
        if (handle_ != nullptr) {
            if (claimed_) {
                libusb_release_interface(handle_, InterfaceNumber);
            }
            libusb_close(handle_);
        }
        if (device_ != nullptr) {
            libusb_unref_device(device_);
        }
        handle_ = nullptr;
        device_ = nullptr;
        claimed_ = false;
        clearIdentity();
        alt_ = 0xFF;
        endpoints_.clear();
    }

    bool isOpen() const override { return handle_ != nullptr; }

    uint8_t altSetting() override
    {
        if (!claim()) {
            return 0xFF;
        }
        uint8_t alt = 0xFF;
        const int rc = libusb_control_transfer(handle_, StandardInterfaceIn, GetInterfaceRequest, 0,
                                               InterfaceNumber, &alt, 1, probe::ControlTimeoutMs);
        if (rc != 1) {
            failCode(rc < 0 ? rc : LIBUSB_ERROR_IO,
                     QStringLiteral("Reading the alternate setting"));
            return 0xFF;
        }
        if (alt != alt_) {
            alt_ = alt;
            buildEndpoints(alt);
        }
        return alt;
    }

    bool setAltSetting(uint8_t alt) override
    {
        if (!claim()) {
            return false;
        }
        if (alt == alt_) {
            return true;
        }
        const int rc = libusb_set_interface_alt_setting(handle_, InterfaceNumber, alt);
        if (rc != 0) {
            return failCode(rc, QStringLiteral("Selecting alternate setting %1").arg(alt));
        }
        alt_ = alt;
        buildEndpoints(alt);
        return true;
    }

    std::vector<EndpointInfo> endpoints() const override { return endpoints_; }

    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        if (handle_ == nullptr) {
            length = 0;
            return notOpen();
        }
        const int rc = libusb_control_transfer(handle_, requestType, request, value, index, data,
                                               static_cast<uint16_t>(std::clamp(length, 0, 0xFFFF)),
                                               static_cast<unsigned>(timeoutMs));
        if (rc < 0) {
            length = 0;
            return failCode(rc, QStringLiteral("Control request 0x%1 (value 0x%2)")
                                    .arg(request, 2, 16, QLatin1Char('0'))
                                    .arg(value, 4, 16, QLatin1Char('0')));
        }
        length = rc;
        return true;
    }

    bool bulkRead(uint8_t endpoint, uint8_t* data, int& length, int timeoutMs) override
    {
        if (!claim()) {
            length = 0;
            return false;
        }
        int actual = 0;
        const int rc = libusb_bulk_transfer(handle_, endpoint, data, length, &actual,
                                            static_cast<unsigned>(timeoutMs));
        length = actual;
        if (rc != 0) {
            return failCode(rc, QStringLiteral("Bulk read from endpoint 0x%1")
                                    .arg(endpoint, 2, 16, QLatin1Char('0')));
        }
        return true;
    }

    bool clearHalt(uint8_t endpoint) override
    {
        if (!claim()) {
            return false;
        }
        const int rc = libusb_clear_halt(handle_, endpoint);
        if (rc != 0) {
            return failCode(rc, QStringLiteral("Clearing the halt of endpoint 0x%1")
                                    .arg(endpoint, 2, 16, QLatin1Char('0')));
        }
        return true;
    }

    bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) override
    {
        if (!claim()) {
            return false;
        }
        std::unique_lock lock(signal_->mutex);
        if (reads_.size() >= static_cast<size_t>(MaxStreamReads)) {
            lock.unlock();
            return fail(
                UsbError::Other,
                QStringLiteral("%1 stream reads are outstanding already.").arg(MaxStreamReads));
        }
        StreamRead* read = nullptr;
        if (spare_.empty()) {
            libusb_transfer* transfer = libusb_alloc_transfer(0);
            if (transfer == nullptr) {
                lock.unlock();
                return fail(UsbError::Other, QStringLiteral("No memory for a USB transfer."));
            }
            read = new StreamRead{signal_, transfer, {}};
        } else {
            read = spare_.back();
            spare_.pop_back();
        }
        read->buffer.resize(static_cast<size_t>(std::max(length, 0)));
        read->target = data;
        // No libusb time-out: waitStreamRead() decides how long to wait, and
        // the read stays queued across a wait that gives up.
        libusb_fill_bulk_transfer(read->transfer, handle_, endpoint, read->buffer.data(),
                                  static_cast<int>(read->buffer.size()),
                                  &LibUsbDevice::transferDone, read, 0);
        read->completed = false;
        read->actual = 0;
        // Queued before it is submitted: the event thread may complete it at
        // once, and only the lock held here keeps the order.
        const int rc = libusb_submit_transfer(read->transfer);
        if (rc != 0) {
            spare_.push_back(read);
            lock.unlock();
            return failCode(rc, QStringLiteral("Queuing a stream read"));
        }
        reads_.push_back(read);
        return true;
    }

    bool waitStreamRead(int timeoutMs) override
    {
        std::unique_lock lock(signal_->mutex);
        if (reads_.empty()) {
            return noReadOutstanding();
        }
        StreamRead* oldest = reads_.front();
        if (!signal_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [oldest] { return oldest->completed; })) {
            return streamTimedOut(timeoutMs);
        }
        return true;
    }

    bool finishStreamRead(int& length, int64_t& completedNs) override
    {
        std::unique_lock lock(signal_->mutex);
        if (reads_.empty() || !reads_.front()->completed) {
            length = 0;
            return noReadToFinish();
        }
        StreamRead* read = reads_.front();
        reads_.pop_front();
        length = std::clamp(read->actual, 0, static_cast<int>(read->buffer.size()));
        completedNs = read->completedNs;
        const int status = read->status;
        // Completed and off the queue, the read is no one else's: the copy
        // (megabytes at the higher rates) need not hold up the callbacks
        // of the reads behind it.
        lock.unlock();
        std::copy_n(read->buffer.data(), length, read->target);
        lock.lock();
        spare_.push_back(read);
        if (status != LIBUSB_TRANSFER_COMPLETED) {
            lock.unlock();
            return fail(
                translateStatus(status),
                QStringLiteral("Stream read: %1").arg(QString::fromLatin1(statusText(status))));
        }
        clearError();
        return true;
    }

    std::vector<int> cancelStreamRead() override
    {
        std::unique_lock lock(signal_->mutex);
        if (reads_.empty()) {
            return {};
        }
        std::deque<StreamRead*> cancelled;
        cancelled.swap(reads_);
        lock.unlock();
        // Newest first: cancelling an older read first would let the
        // endpoint's next packets land in a newer one meanwhile.
        for (auto it = cancelled.rbegin(); it != cancelled.rend(); ++it) {
            libusb_cancel_transfer((*it)->transfer);
        }
        lock.lock();
        // libusb calls back for every transfer, also for a device that is
        // gone, but a stuck host controller may take its time. The caller's
        // buffers are free at once either way (libusb writes into the reads'
        // own); a read not given back in time is left to its callback.
        const auto allBack = [&cancelled] {
            return std::all_of(cancelled.begin(), cancelled.end(),
                               [](const StreamRead* read) { return read->completed; });
        };
        signal_->cv.wait_for(lock, std::chrono::milliseconds(probe::CancelWaitMs), allBack);
        // A cancelled transfer still reports the packets it moved, and one
        // that completed before the cancel holds a whole block: every read
        // given back hands over what it has.
        std::vector<int> received;
        int orphans = 0;
        for (StreamRead* read : cancelled) {
            int got = 0;
            if (read->completed) {
                got = std::clamp(read->actual, 0, static_cast<int>(read->buffer.size()));
                std::copy_n(read->buffer.data(), got, read->target);
            }
            received.push_back(got);
            if (read->completed) {
                spare_.push_back(read);
            } else {
                read->orphaned = true;
                ++orphans;
            }
        }
        lock.unlock();
        if (orphans > 0) {
            usbWarning(QStringLiteral("%1 cancelled stream read(s) not given back within %2 ms; "
                                      "left to libusb.")
                           .arg(orphans)
                           .arg(probe::CancelWaitMs));
        }
        return received;
    }

    int64_t streamClockNs() override { return steadyNs(); }

private:
    template <typename F> void forEachProbe(F&& visit)
    {
        if (context_->context == nullptr) {
            return;
        }
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context_->context, &list);
        for (ssize_t i = 0; i < count; ++i) {
            if (const probe::ProbeId* id = knownProbe(list[i])) {
                if (visit(list[i], *id)) {
                    break;
                }
            }
        }
        if (list != nullptr) {
            libusb_free_device_list(list, 1);
        }
    }

    bool claim()
    {
        if (handle_ == nullptr) {
            return notOpen();
        }
        if (claimed_) {
            return true;
        }
        libusb_set_auto_detach_kernel_driver(handle_, 1);
        const int rc = libusb_claim_interface(handle_, InterfaceNumber);
        if (rc == LIBUSB_ERROR_ACCESS) {
            return accessDenied();
        }
        if (rc != 0) {
            return failCode(
                rc,
                QStringLiteral("Claiming the interface of %1").arg(QString::fromStdString(name())));
        }
        claimed_ = true;
        return true;
    }

    void buildEndpoints(int alt)
    {
        endpoints_.clear();
        endpoints_.push_back({0x00, 0, controlPacketSize_});
        libusb_config_descriptor* config = nullptr;
        if (device_ == nullptr || libusb_get_active_config_descriptor(device_, &config) != 0) {
            return;
        }
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& setting = interface.altsetting[a];
                if (setting.bInterfaceNumber != InterfaceNumber ||
                    setting.bAlternateSetting != alt) {
                    continue;
                }
                for (int e = 0; e < setting.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = setting.endpoint[e];
                    endpoints_.push_back({ep.bEndpointAddress,
                                          static_cast<uint8_t>(ep.bmAttributes & 0x03),
                                          ep.wMaxPacketSize});
                }
            }
        }
        libusb_free_config_descriptor(config);
    }

    static void LIBUSB_CALL transferDone(libusb_transfer* transfer)
    {
        auto* read = static_cast<StreamRead*>(transfer->user_data);
        // Held here, the lock outlives its release even if the device goes.
        const std::shared_ptr<StreamSignal> signal = read->signal;
        std::unique_lock lock(signal->mutex);
        if (read->orphaned) {
            lock.unlock();
            freeRead(read);
            return;
        }
        read->completed = true;
        read->completedNs = steadyNs();
        read->status = transfer->status;
        read->actual = transfer->actual_length;
        // Signalled before the lock is released: once it is, the waiting
        // thread may finish, close and delete the device.
        signal->cv.notify_all();
    }

    bool failCode(int rc, const QString& what)
    {
        return fail(
            translate(rc),
            QStringLiteral("%1 failed: %2.").arg(what, QString::fromLatin1(libusb_strerror(rc))));
    }

    std::shared_ptr<LibUsbContext> context_;
    libusb_device* device_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
    uint16_t controlPacketSize_ = 64;
    uint8_t alt_ = 0xFF;
    std::vector<EndpointInfo> endpoints_;

    std::shared_ptr<StreamSignal> signal_ = std::make_shared<StreamSignal>();
    // Guarded by signal_->mutex: the reads outstanding, oldest first, and
    // finished ones kept for reuse with their transfer and buffer.
    std::deque<StreamRead*> reads_;
    std::vector<StreamRead*> spare_;
};

// Every USB device attached now, by its key, sorted.
std::vector<uint64_t> attachedKeys(libusb_context* context)
{
    std::vector<uint64_t> keys;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        keys.push_back(deviceKey(list[i]));
    }
    if (list != nullptr) {
        libusb_free_device_list(list, 1);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

LibUsbLibrary::LibUsbLibrary(QObject* parent)
    : UsbLibrary(parent), context_(std::make_shared<LibUsbContext>())
{
    if (context_->context == nullptr) {
        return;
    }
    if (context_->hotplug) {
        context_->setListener(this);
        return;
    }
    // No hotplug events on this platform: compare the device list instead,
    // starting from the devices attached now.
    lastSeen_ = attachedKeys(context_->context);
    pollTimer_.setInterval(PollIntervalMs);
    connect(&pollTimer_, &QTimer::timeout, this, &LibUsbLibrary::poll);
    pollTimer_.start();
}

LibUsbLibrary::~LibUsbLibrary()
{
    context_->setListener(nullptr);
}

std::unique_ptr<UsbDevice> LibUsbLibrary::createDevice()
{
    return std::make_unique<LibUsbDevice>(context_);
}

void LibUsbLibrary::poll()
{
    std::vector<uint64_t> seen = attachedKeys(context_->context);
    if (seen != lastSeen_) {
        lastSeen_ = std::move(seen);
        emit devicesChanged();
    }
}

} // namespace morvek
