// The emulated probes as a USB bus. Each device call locks its probe and runs
// the emulator exactly as far as the request needs; streaming reads run it
// when they are waited on, so virtual time passes only while the host waits.
#include "SimUsbLibrary.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>

#include "DeviceBookkeeping.h"
#include "UsbLog.h"
#include "UsbStandard.h"

namespace morvek {

namespace {

// What the emulated bus knows about one plugged probe; everything below the
// mutex is guarded by it.
struct SimSlot
{
    // Held for the whole of a device call's work on the probe, so calls from several handles or
    // threads on one probe run one after another.
    std::mutex mutex;
    sim::Fx2Probe probe;
    // Set only when plug() builds a generator itself; null for an idle bus or a caller's own
    // source. The probe gets just the raw pointer, so the slot has to keep this object.
    std::unique_ptr<sim::TrafficSource> traffic;
    SimControls controls;
    uint8_t address = 0;
};

// In a USB request type byte, "standard" and "device" are both encoded as zero bits, so the
// direction bit alone makes the complete value.
constexpr uint8_t StandardDeviceIn = sim::usb::DirectionIn;
// USB language ID for US English, sent as the index of a string descriptor request.
constexpr uint16_t EnglishLanguage = 0x0409;
// A descriptor states its length in one byte, so no string descriptor can be longer than this.
constexpr int MaxStringDescriptor = 255;

// The switch has no default, which lets a compiler warn when a new result is added; a value
// outside the enum still ends up as Other.
UsbError translate(sim::UsbResult result)
{
    switch (result) {
    case sim::UsbResult::Ok:
        return UsbError::None;
    case sim::UsbResult::Stall:
        return UsbError::Stall;
    case sim::UsbResult::Timeout:
        return UsbError::Timeout;
    case sim::UsbResult::Disconnected:
        return UsbError::NoDevice;
    }
    return UsbError::Other;
}

// The texts are sentence fragments: failResult() puts them after "failed: " and adds the full
// stop.
const char* describe(sim::UsbResult result)
{
    switch (result) {
    case sim::UsbResult::Ok:
        return "success";
    case sim::UsbResult::Stall:
        return "the probe stalled";
    case sim::UsbResult::Timeout:
        return "the probe did not answer in time";
    case sim::UsbResult::Disconnected:
        return "the probe is unplugged";
    }
    return "unknown";
}

// USB descriptors store 16-bit fields low byte first, so the bytes 34 12 give 0x1234. There is no
// range check: the caller makes sure that `at + 1` lies inside the vector.
uint16_t word(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Entry 0 for the control endpoint, then the endpoints of interface 0's
// alternate setting `alt`, in descriptor order.
std::vector<EndpointInfo> endpointsOf(const std::vector<uint8_t>& device,
                                      const std::vector<uint8_t>& config, int alt)
{
    std::vector<EndpointInfo> list;
    // Byte 7 of a device descriptor is the control endpoint's packet size. A descriptor too short
    // to have it gets 64.
    list.push_back({0x00, 0, static_cast<uint16_t>(device.size() > 7 ? device[7] : 64)});
    bool inSetting = false;
    // Each descriptor starts with its own length, which is the step to the next one. A length
    // below 2 cannot cover the length and type bytes, and 0 would keep the loop on the same spot
    // for ever, so either ends the walk.
    for (size_t at = 0; at + 1 < config.size() && config[at] >= 2; at += config[at]) {
        const uint8_t length = config[at];
        const uint8_t type = config[at + 1];
        // A descriptor that claims to run past the end of the data is cut off; stopping here keeps
        // the field reads below inside the vector.
        if (at + length > config.size()) {
            break;
        }
        // Endpoint descriptors follow the interface descriptor they belong to. Each interface
        // descriptor therefore switches collecting on or off: byte 2 must be interface 0 and byte
        // 3 the wanted setting, or the endpoints after it are skipped.
        if (type == sim::usb::DescriptorInterface && length >= 4) {
            inSetting = config[at + 2] == 0 && config[at + 3] == alt;
        } else if (type == sim::usb::DescriptorEndpoint && length >= 7 && inSetting) {
            // Byte 2 is the endpoint address with its direction bit, the low two bits of byte 3
            // are the transfer type, and bytes 4 and 5 the packet size. The check for length 7
            // covers them all.
            list.push_back({config[at + 2], static_cast<uint8_t>(config[at + 3] & 0x03),
                            word(config, at + 4)});
        }
    }
    return list;
}

} // namespace

// Shared by the library and every device it created, through shared_ptr, so a device may outlive
// the library and still find a valid bus.
struct SimUsbLibrary::Bus
{
    explicit Bus(bool isPaced) : paced(isPaced) {}

    // Lock order: a slot's mutex may be held while this one is taken, never
    // the other way round.
    std::mutex mutex;
    // The position in this list is the index that open(), unplug() and the accessors take.
    // Removing a probe moves the later ones down: after probe 0 goes, the former probe 1 is probe
    // 0.
    std::vector<std::shared_ptr<SimSlot>> attached;
    uint8_t nextAddress = 2;
    // Never changes after construction, so it is read without the lock.
    const bool paced;
    // Guarded by the mutex: cleared by the library's destructor.
    SimUsbLibrary* library = nullptr;

    // Hands out a shared copy, so the slot stays alive after the bus lock is released even if the
    // probe is detached meanwhile. An index out of range gives an empty pointer.
    std::shared_ptr<SimSlot> at(int index)
    {
        std::lock_guard lock(mutex);
        if (index < 0 || index >= static_cast<int>(attached.size())) {
            return {};
        }
        return attached[static_cast<size_t>(index)];
    }

    // Takes the slot off the bus; the caller unplugs its probe.
    bool detach(const std::shared_ptr<SimSlot>& slot)
    {
        {
            // The inner block ends the lock before notify(), which takes the same non-recursive
            // mutex and would otherwise deadlock. When two callers race to remove one slot, only
            // the one that finds it here notifies and gets true.
            std::lock_guard lock(mutex);
            const auto it = std::find(attached.begin(), attached.end(), slot);
            if (it == attached.end()) {
                return false;
            }
            attached.erase(it);
        }
        notify();
        return true;
    }

    // Called without the bus lock held. `library` is read under it, because
    // the library may be destroyed in its own thread while a capture thread
    // loses its probe. From another thread the notification is posted while
    // the lock is still held, so the library cannot go in between (its
    // destructor takes the lock; QObject's then drops the posted call). In
    // the library's own thread the signal is emitted after the lock is
    // released: a receiver connected directly asks this same bus for its list.
    void notify()
    {
        std::unique_lock lock(mutex);
        SimUsbLibrary* target = library;
        if (target == nullptr) {
            return;
        }
        if (QThread::currentThread() == target->thread()) {
            lock.unlock();
            emit target->devicesChanged();
            return;
        }
        QMetaObject::invokeMethod(
            target, [target] { emit target->devicesChanged(); }, Qt::QueuedConnection);
    }
};

namespace {

class SimUsbDevice final : public DeviceBookkeeping
{
public:
    explicit SimUsbDevice(std::shared_ptr<SimUsbLibrary::Bus> bus) : bus_(std::move(bus)) {}
    ~SimUsbDevice() override { close(); }

    int deviceCount() override
    {
        std::lock_guard lock(bus_->mutex);
        return static_cast<int>(bus_->attached.size());
    }

    bool open(int index) override
    {
        std::shared_ptr<SimSlot> slot = bus_->at(index);
        // The previous probe is let go before the new one is checked, so a failed open leaves the
        // handle closed rather than on the old probe.
        close();
        if (!slot) {
            return noSuchProbe(index);
        }
        std::lock_guard lock(slot->mutex);
        // The slot was looked up under the bus lock, which is released by now; the probe may have
        // been unplugged in between.
        if (!slot->probe.plugged()) {
            return fail(UsbError::NoDevice, QStringLiteral("The probe is unplugged."));
        }
        // Must come before readName(), which takes the vendor, product and string index from this
        // cached copy.
        deviceDescriptor_ = slot->probe.deviceDescriptor();
        configDescriptor_ = slot->probe.configurationDescriptor();
        setIdentity(readName(*slot), slot->address,
                    slot->probe.speed() == sim::BusSpeed::Full ? UsbSpeed::Full : UsbSpeed::High,
                    QStringLiteral("address %1").arg(slot->address));
        // From here on isOpen() is true; the failure returns above leave it false.
        slot_ = slot;
        alt_ = slot->probe.altSetting();
        endpoints_ = endpointsOf(deviceDescriptor_, configDescriptor_, alt_);
        clearError();
        return true;
    }

    // Empties the queue together with the slot. Since beginStreamRead() refuses to queue without a
    // slot, a non-empty queue implies an open slot, and waitStreamRead() relies on that when it
    // uses the slot unchecked.
    void close() override
    {
        reads_.clear();
        slot_.reset();
        clearIdentity();
        endpoints_.clear();
    }

    bool isOpen() const override { return slot_ != nullptr; }

    // Asks the probe instead of trusting the cached value, because another handle may have changed
    // the setting, and brings the endpoint list in line. 0xFF reports a failure.
    uint8_t altSetting() override
    {
        if (!slot_) {
            notOpen();
            return 0xFF;
        }
        std::lock_guard lock(slot_->mutex);
        if (!slot_->probe.plugged()) {
            fail(UsbError::NoDevice, QStringLiteral("The probe is unplugged."));
            return 0xFF;
        }
        refreshEndpoints(slot_->probe.altSetting());
        return static_cast<uint8_t>(alt_);
    }

    bool setAltSetting(uint8_t alt) override
    {
        if (!slot_) {
            return notOpen();
        }
        std::lock_guard lock(slot_->mutex);
        // Selecting the current setting again sends nothing to the probe. An unplugged probe does
        // not take this shortcut, so its failure comes from the request below.
        if (slot_->probe.plugged() && slot_->probe.altSetting() == alt) {
            refreshEndpoints(alt);
            return true;
        }
        const sim::UsbResult r = slot_->probe.setAltSetting(alt);
        if (r != sim::UsbResult::Ok) {
            return failResult(r, QStringLiteral("Selecting alternate setting %1").arg(alt));
        }
        refreshEndpoints(alt);
        return true;
    }

    std::vector<EndpointInfo> endpoints() const override { return endpoints_; }

    bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, int& length, int timeoutMs) override
    {
        // The length field of a setup packet has 16 bits, so a request for 70000 bytes becomes one
        // for 65535, and a negative length becomes 0. The caller's length is zeroed at once so
        // that every failure reports no data.
        const int wanted = std::clamp(length, 0, 0xFFFF);
        length = 0;
        if (!slot_) {
            return notOpen();
        }
        std::lock_guard lock(slot_->mutex);
        const sim::SetupPacket setup{requestType, request, value, index,
                                     static_cast<uint16_t>(wanted)};
        int actual = 0;
        // The host controller keeps serving the queued stream reads meanwhile.
        int streamRoom = 0;
        // Adds up the free space in the unfinished reads. With one read of 16384 bytes holding 512
        // and a second one empty, the room is 15872 + 16384 = 32256 bytes. While replies are held
        // the room is 0.
        for (const SimRead& read : reads_) {
            if (!read.completed && !slot_->controls.holdBulkReplies) {
                streamRoom += read.length - read.got;
            }
        }
        const sim::UsbResult r = slot_->probe.control(setup, data, actual, timeoutMs, streamRoom);
        if (r != sim::UsbResult::Ok) {
            return failResult(r, QStringLiteral("Control request 0x%1 (value 0x%2)")
                                     .arg(request, 2, 16, QLatin1Char('0'))
                                     .arg(value, 4, 16, QLatin1Char('0')));
        }
        length = actual;
        clearError();
        return true;
    }

    bool bulkRead(uint8_t endpoint, uint8_t* data, int& length, int timeoutMs) override
    {
        const int wanted = std::max(length, 0);
        length = 0;
        if (!slot_) {
            return notOpen();
        }
        std::unique_lock lock(slot_->mutex);
        if (slot_->controls.holdBulkReplies) {
            // The wait may really sleep, so the probe is released first and other callers can go
            // on using it.
            lock.unlock();
            waitOutHeldReply(timeoutMs);
            return fail(UsbError::Timeout,
                        QStringLiteral("Bulk read from endpoint 0x%1 failed: the probe did not "
                                       "answer in time.")
                            .arg(endpoint, 2, 16, QLatin1Char('0')));
        }
        int actual = 0;
        const sim::UsbResult r = slot_->probe.bulkIn(endpoint, data, wanted, actual, timeoutMs);
        // Set before the result is checked: bytes that arrived ahead of a timeout or stall are
        // still reported to the caller.
        length = actual;
        if (r != sim::UsbResult::Ok) {
            return failResult(r, QStringLiteral("Bulk read from endpoint 0x%1")
                                     .arg(endpoint, 2, 16, QLatin1Char('0')));
        }
        clearError();
        return true;
    }

    bool clearHalt(uint8_t endpoint) override
    {
        if (!slot_) {
            return notOpen();
        }
        std::lock_guard lock(slot_->mutex);
        // Through the chip's own USB core, as the request reaches a real one.
        const sim::SetupPacket setup{sim::usb::RecipientEndpoint, sim::usb::ClearFeature,
                                     sim::usb::FeatureEndpointHalt, endpoint, 0};
        int actual = 0;
        const sim::UsbResult r = slot_->probe.control(setup, nullptr, actual);
        if (r != sim::UsbResult::Ok) {
            return failResult(r, QStringLiteral("Clearing the halt of endpoint 0x%1")
                                     .arg(endpoint, 2, 16, QLatin1Char('0')));
        }
        clearError();
        return true;
    }

    // Only queues the buffer; the probe does not run until a wait. The buffer stays the caller's
    // and must remain valid until the read is finished or cancelled.
    bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) override
    {
        if (!slot_) {
            return notOpen();
        }
        if (reads_.size() >= static_cast<size_t>(MaxStreamReads)) {
            return fail(
                UsbError::Other,
                QStringLiteral("%1 stream reads are outstanding already.").arg(MaxStreamReads));
        }
        {
            std::lock_guard lock(slot_->mutex);
            if (!slot_->probe.plugged()) {
                return fail(UsbError::NoDevice, QStringLiteral("Queuing a stream read failed: the "
                                                               "probe is unplugged."));
            }
        }
        reads_.push_back(SimRead{endpoint, data, std::max(length, 0)});
        return true;
    }

    // True means that the oldest read has completed, not that it succeeded: finishStreamRead()
    // delivers its result. The read stays at the front until then, so waiting again returns true
    // at once.
    bool waitStreamRead(int timeoutMs) override
    {
        if (reads_.empty()) {
            return noReadOutstanding();
        }
        std::shared_ptr<SimSlot> slot = slot_;
        std::unique_lock lock(slot->mutex);
        // Taking the value and zeroing it in one step makes the absence happen once, not on every
        // wait. It runs before the front read is examined because that read may complete during
        // it.
        if (const double busy = std::exchange(slot->controls.hostBusyMs, 0.0); busy > 0) {
            fillWhileAway(slot->probe, busy);
        }
        SimRead& read = reads_.front();
        if (read.completed) {
            return true;
        }
        if (slot->controls.holdBulkReplies) {
            lock.unlock();
            waitOutHeldReply(timeoutMs);
            return streamTimedOut(timeoutMs);
        }
        if (slot->controls.unplugDuringRead) {
            // Cleared before the read so that the unplugging happens once.
            slot->controls.unplugDuringRead = false;
            // Half a block arrives, then the cable is pulled.
            int actual = 0;
            slot->probe.bulkIn(read.endpoint, read.data + read.got, read.length - read.got, actual,
                               std::min<double>(timeoutMs, probe::BlockMs / 2));
            read.got += actual;
            // The read counts as completed, with the bytes it got, and carries the failure to
            // finishStreamRead().
            complete(read, slot->probe, sim::UsbResult::Disconnected);
            slot->probe.unplug();
            // detach() may emit devicesChanged directly, and a receiver that calls back into this
            // device would need the slot's mutex.
            lock.unlock();
            bus_->detach(slot);
            return true;
        }
        // A read that is only partly filled at the timeout keeps its bytes and its place; the next
        // wait continues after them.
        if (!fill(read, slot->probe, timeoutMs)) {
            return streamTimedOut(timeoutMs);
        }
        return true;
    }

    bool finishStreamRead(int& length, int64_t& completedNs) override
    {
        if (reads_.empty() || !reads_.front().completed) {
            length = 0;
            return noReadToFinish();
        }
        // Copied, because pop_front() destroys the element and a reference to it would dangle.
        const SimRead read = reads_.front();
        reads_.pop_front();
        // Set for failed reads too, so the data that came in before an unplugging is not lost.
        length = read.got;
        completedNs = read.completedNs;
        if (read.result != sim::UsbResult::Ok) {
            return failResult(read.result, QStringLiteral("Stream read"));
        }
        clearError();
        return true;
    }

    std::vector<int> cancelStreamRead() override
    {
        // The emulator only writes into the buffers while a wait runs it:
        // what the reads got is there already, but for the packets the host
        // controller took for them while a control transfer ran. Those are
        // in the reads on a real host, in order, so they go into them here
        // before the rest is given up.
        std::vector<int> received;
        if (slot_) {
            std::lock_guard lock(slot_->mutex);
            for (SimRead& read : reads_) {
                if (!read.completed && !slot_->controls.holdBulkReplies && slot_->probe.plugged()) {
                    fillFromTaken(read, slot_->probe);
                }
                received.push_back(read.got);
            }
            slot_->probe.dropTakenPackets();
        } else {
            for (const SimRead& read : reads_) {
                received.push_back(read.got);
            }
        }
        reads_.clear();
        return received;
    }

    // The probe's virtual time, from the same clock that stamps completed reads, so the two can be
    // compared directly. A closed handle gives 0.
    int64_t streamClockNs() override
    {
        if (!slot_) {
            return 0;
        }
        std::lock_guard lock(slot_->mutex);
        return nowNs(slot_->probe);
    }

private:
    // One queued stream read and what the emulator has put into it so far.
    struct SimRead
    {
        uint8_t endpoint = 0;
        uint8_t* data = nullptr;
        int length = 0;
        // Also the offset at which the next bytes go into the buffer.
        int got = 0;
        bool completed = false;
        sim::UsbResult result = sim::UsbResult::Ok;
        int64_t completedNs = 0;
    };

    static int64_t nowNs(const sim::Fx2Probe& probe)
    {
        // Milliseconds to nanoseconds: 2.5 ms becomes 2500000.
        return static_cast<int64_t>(probe.nowMs() * 1e6);
    }

    static void complete(SimRead& read, const sim::Fx2Probe& probe, sim::UsbResult result)
    {
        read.completed = true;
        read.result = result;
        read.completedNs = nowNs(probe);
    }

    // Runs the probe for at most `timeoutMs` into `read`; true when the read
    // completed (full, ended by a short packet, or failed).
    static bool fill(SimRead& read, sim::Fx2Probe& probe, double timeoutMs)
    {
        int actual = 0;
        const sim::UsbResult r = probe.bulkIn(read.endpoint, read.data + read.got,
                                              read.length - read.got, actual, timeoutMs);
        read.got += actual;
        // A timeout leaves the read open only while space remains. If 512 of 1024 bytes were there
        // and the last 512 arrive along with a timeout, the read is full and completes as Ok. A
        // read of length 0 likewise completes on its first run.
        if (r == sim::UsbResult::Timeout && read.got < read.length) {
            return false;
        }
        complete(read, probe, r == sim::UsbResult::Timeout ? sim::UsbResult::Ok : r);
        return true;
    }

    // What the host controller had taken for `read` before it was
    // cancelled; packets still in the chip stay there.
    static void fillFromTaken(SimRead& read, sim::Fx2Probe& probe)
    {
        read.got += probe.takeTakenPackets(read.data + read.got, read.length - read.got);
    }

    // `ms` of virtual time with the host away: the host controller keeps
    // filling the queued reads in order; the rest of the time the probe runs
    // with nothing to send its packets to.
    void fillWhileAway(sim::Fx2Probe& probe, double ms)
    {
        // The end is fixed in virtual time and each read gets what is left: if the first of 30 ms
        // takes 12, the second may use 18.
        const double end = probe.nowMs() + ms;
        for (SimRead& read : reads_) {
            const double left = end - probe.nowMs();
            if (left <= 0 || !probe.plugged()) {
                break;
            }
            // Reads completed earlier are passed over. A false result means the time ran out
            // within this read, so later ones must stay untouched to keep the stream in order.
            if (!read.completed && !fill(read, probe, left)) {
                break;
            }
        }
        if (const double left = end - probe.nowMs(); left > 0) {
            probe.advance(left);
        }
    }

    // Called with the slot's mutex held. Prefers the probe's own product string, then the known
    // name for its vendor and product, then a fixed name.
    std::string readName(SimSlot& slot)
    {
        // A full device descriptor has 18 bytes; anything shorter might lack the fields read
        // below.
        if (deviceDescriptor_.size() < 18) {
            return "FX2LP";
        }
        const uint16_t vendor = word(deviceDescriptor_, 8);
        const uint16_t product = word(deviceDescriptor_, 10);
        // String index 0 means that the device has no product string.
        if (const uint8_t iProduct = deviceDescriptor_[15]; iProduct != 0) {
            uint8_t text[MaxStringDescriptor] = {};
            int actual = 0;
            const sim::SetupPacket setup{
                StandardDeviceIn, sim::usb::GetDescriptor,
                static_cast<uint16_t>(sim::usb::DescriptorString << 8 | iProduct), EnglishLanguage,
                MaxStringDescriptor};
            // The first two bytes are the length and type, so a reply of 2 bytes or fewer holds no
            // text.
            if (slot.probe.control(setup, text, actual) == sim::UsbResult::Ok && actual > 2) {
                std::string name;
                for (int i = 2; i + 1 < actual; i += 2) {
                    // The text is UTF-16, low byte first. Units outside ASCII become a question
                    // mark, so a character stored as a surrogate pair gives two.
                    name += text[i + 1] == 0 && text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
                }
                return name;
            }
        }
        for (const probe::ProbeId& id : probe::KnownProbes) {
            if (id.vendor == vendor && id.product == product) {
                return id.name;
            }
        }
        return "FX2LP";
    }

    void refreshEndpoints(int alt)
    {
        // The list depends only on the descriptors cached by open() and the setting, so an
        // unchanged setting needs no new walk.
        if (alt != alt_) {
            alt_ = alt;
            endpoints_ = endpointsOf(deviceDescriptor_, configDescriptor_, alt);
        }
    }

    // A held reply costs no virtual time; a paced probe lets the wall clock
    // pass as a real one would.
    void waitOutHeldReply(int timeoutMs)
    {
        if (bus_->paced) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        }
    }

    bool failResult(sim::UsbResult r, const QString& what)
    {
        return fail(translate(r),
                    QStringLiteral("%1 failed: %2.").arg(what, QString::fromLatin1(describe(r))));
    }

    // Keeps the bus alive for this handle even after the library is gone.
    std::shared_ptr<SimUsbLibrary::Bus> bus_;
    std::shared_ptr<SimSlot> slot_;
    std::vector<uint8_t> deviceDescriptor_;
    std::vector<uint8_t> configDescriptor_;
    int alt_ = -1;
    std::vector<EndpointInfo> endpoints_;

    // Oldest first.
    std::deque<SimRead> reads_;
};

} // namespace

SimUsbLibrary::SimUsbLibrary(bool paced, QObject* parent)
    : UsbLibrary(parent), bus_(std::make_shared<Bus>(paced))
{
    // No lock is needed: no device or other thread can have the bus yet.
    bus_->library = this;
}

SimUsbLibrary::~SimUsbLibrary()
{
    std::lock_guard lock(bus_->mutex);
    // Only the back pointer goes. Devices that still hold the bus keep working, and notify() finds
    // null and stays silent.
    bus_->library = nullptr;
}

std::unique_ptr<UsbDevice> SimUsbLibrary::createDevice()
{
    return std::make_unique<SimUsbDevice>(bus_);
}

// The probe is fully set up before it joins the list, so its mutex is not needed here. The
// returned index holds only until a probe before it is removed.
int SimUsbLibrary::plug(const SimProbeOptions& options)
{
    auto slot = std::make_shared<SimSlot>();
    // A caller's own source takes precedence over the traffic setting. The slot does not keep it,
    // so traffic() returns null for such a probe.
    if (options.source != nullptr) {
        slot->probe.setPortSource(options.source);
    } else if (options.traffic != SimTraffic::IdleBus) {
        sim::TrafficOptions traffic;
        traffic.busHz = options.busHz;
        traffic.speed = options.i2cSpeed;
        traffic.sdaBit = options.sdaBit;
        traffic.sclBit = options.sclBit;
        traffic.seed = options.seed;
        traffic.leadInCycles = options.leadInCycles;
        traffic.saturated = options.traffic == SimTraffic::Saturated;
        slot->traffic = std::make_unique<sim::TrafficSource>(traffic);
        slot->probe.setPortSource(slot->traffic.get());
    }
    slot->probe.setPacing(bus_->paced);
    slot->probe.plug(options.speed);

    int index = 0;
    {
        std::lock_guard lock(bus_->mutex);
        slot->address = bus_->nextAddress;
        // Addresses 1..127, as a host controller hands them out.
        bus_->nextAddress = static_cast<uint8_t>(bus_->nextAddress % 127 + 1);
        bus_->attached.push_back(slot);
        index = static_cast<int>(bus_->attached.size()) - 1;
    }
    // Outside the block above because notify() locks the bus mutex itself.
    bus_->notify();
    return index;
}

void SimUsbLibrary::unplug(int index)
{
    std::shared_ptr<SimSlot> slot = bus_->at(index);
    if (!slot) {
        return;
    }
    // Leaves the list first and is unplugged second, so the bus lock is never wanted while taking
    // the slot's in the forbidden order. If a capture thread has detached the slot already, there
    // is nothing left to do.
    if (bus_->detach(slot)) {
        std::lock_guard lock(slot->mutex);
        slot->probe.unplug();
    }
}

int SimUsbLibrary::probeCount() const
{
    std::lock_guard lock(bus_->mutex);
    return static_cast<int>(bus_->attached.size());
}

namespace {
// Turns a bad index into an exception for the accessors below. The reference owns nothing: the
// slot lives as long as the bus list or an open device holds it.
SimSlot& existing(const std::shared_ptr<SimSlot>& slot, int index)
{
    if (!slot) {
        throw std::out_of_range("no emulated probe number " + std::to_string(index));
    }
    return *slot;
}
} // namespace

// Returned without a lock. While another thread may be using the probe, hold probeMutex() for the
// same index around each use.
sim::Fx2Probe& SimUsbLibrary::probe(int index)
{
    return existing(bus_->at(index), index).probe;
}

sim::TrafficSource* SimUsbLibrary::traffic(int index)
{
    return existing(bus_->at(index), index).traffic.get();
}

// The mutex that device calls take, and it is not recursive: a thread holding it must not make a
// device call on this probe, nor call setControls() or controls() for it.
std::mutex& SimUsbLibrary::probeMutex(int index)
{
    return existing(bus_->at(index), index).mutex;
}

void SimUsbLibrary::setControls(int index, const SimControls& controls)
{
    SimSlot& slot = existing(bus_->at(index), index);
    std::lock_guard lock(slot.mutex);
    // Replaces the whole set. A call already running on the probe finishes under the old one.
    slot.controls = controls;
}

SimControls SimUsbLibrary::controls(int index)
{
    SimSlot& slot = existing(bus_->at(index), index);
    std::lock_guard lock(slot.mutex);
    // A copy of the current state, not of what was set: after a wait has used them up, hostBusyMs
    // reads 0 and unplugDuringRead reads false.
    return slot.controls;
}

} // namespace morvek
