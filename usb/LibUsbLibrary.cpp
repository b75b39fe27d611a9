// libusb-1.0 under the device interface. Every libusb result is translated
// here, once: a UsbError for the caller and one diagnostic line.
#include "LibUsbLibrary.h"

#include <QMetaObject>

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DeviceBookkeeping.h"
#include "UsbLog.h"

namespace morvek {

namespace {

constexpr int InterfaceNumber = 0;
constexpr uint8_t GetInterfaceRequest = 0x0A;
constexpr uint8_t StandardInterfaceIn = 0x81;
constexpr int PollIntervalMs = 1000;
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
        events_ = std::thread([this] {
            while (!quit_.load()) {
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(context, &tv, nullptr);
            }
        });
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

class LibUsbDevice final : public DeviceBookkeeping
{
public:
    explicit LibUsbDevice(std::shared_ptr<LibUsbContext> context) : context_(std::move(context)) {}

    ~LibUsbDevice() override
    {
        close();
        if (transfer_ != nullptr) {
            libusb_free_transfer(transfer_);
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

    bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) override
    {
        if (!claim()) {
            return false;
        }
        if (transfer_ == nullptr) {
            transfer_ = libusb_alloc_transfer(0);
            if (transfer_ == nullptr) {
                return fail(UsbError::Other, QStringLiteral("No memory for a USB transfer."));
            }
        }
        std::unique_lock lock(mutex_);
        if (outstanding_) {
            return fail(UsbError::Other, QStringLiteral("A stream read is already outstanding."));
        }
        // No libusb time-out: waitStreamRead() decides how long to wait, and
        // the read stays queued across a wait that gives up.
        libusb_fill_bulk_transfer(transfer_, handle_, endpoint, data, length,
                                  &LibUsbDevice::transferDone, this, 0);
        completed_ = false;
        const int rc = libusb_submit_transfer(transfer_);
        if (rc != 0) {
            lock.unlock();
            return failCode(rc, QStringLiteral("Queuing a stream read"));
        }
        outstanding_ = true;
        return true;
    }

    bool waitStreamRead(int timeoutMs) override
    {
        std::unique_lock lock(mutex_);
        if (!outstanding_) {
            return noReadOutstanding();
        }
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return completed_; })) {
            return streamTimedOut(timeoutMs);
        }
        return true;
    }

    bool finishStreamRead(int& length) override
    {
        std::unique_lock lock(mutex_);
        if (!outstanding_ || !completed_) {
            length = 0;
            return noReadToFinish();
        }
        outstanding_ = false;
        length = actual_;
        if (status_ != LIBUSB_TRANSFER_COMPLETED) {
            const int status = status_;
            lock.unlock();
            return fail(
                translateStatus(status),
                QStringLiteral("Stream read: %1").arg(QString::fromLatin1(statusText(status))));
        }
        clearError();
        return true;
    }

    void cancelStreamRead() override
    {
        std::unique_lock lock(mutex_);
        if (!outstanding_) {
            return;
        }
        if (!completed_) {
            lock.unlock();
            libusb_cancel_transfer(transfer_);
            lock.lock();
            // libusb always calls back, also for a device that is gone; only
            // then is the buffer ours again.
            cv_.wait(lock, [this] { return completed_; });
        }
        outstanding_ = false;
    }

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
        auto* self = static_cast<LibUsbDevice*>(transfer->user_data);
        {
            std::lock_guard lock(self->mutex_);
            self->completed_ = true;
            self->status_ = transfer->status;
            self->actual_ = transfer->actual_length;
        }
        self->cv_.notify_all();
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

    libusb_transfer* transfer_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool outstanding_ = false;
    bool completed_ = false;
    int status_ = 0;
    int actual_ = 0;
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
