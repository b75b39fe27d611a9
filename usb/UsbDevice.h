// The device library: everything Morvek does with a probe goes through these two
// classes. Backends (libusb for real probes, the emulated probe for tests and the
// demo) are chosen when the UsbLibrary is constructed; callers are handed one.
#pragma once

#include <QObject>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ProbeProtocol.h"

namespace morvek {

enum class UsbSpeed
{
    Unknown,
    Low,
    Full,
    High,
    Super,
};

// Why the last operation failed; translated once, at the backend.
enum class UsbError
{
    None,
    NoDevice, // no probe at that index, or it was unplugged
    Access,   // the user may not open the device (see packaging/60-morvek.rules)
    Busy,     // another program holds the interface
    Timeout,
    Stall,
    Io,
    NotOpen,
    Other,
};

struct EndpointInfo
{
    uint8_t address;      // 0x00 for the control endpoint, 0x86 for the stream
    uint8_t transferType; // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t maxPacketSize;
};

// One device object: opens at most one probe at a time. Not thread-safe; the
// capture thread owns it while a capture runs.
class UsbDevice
{
public:
    virtual ~UsbDevice() = default;

    // Number of attached probes; 0 when the bus cannot be reached at all.
    virtual int deviceCount() = 0;

    // Closes any open probe, then opens the index-th one and builds the endpoint
    // list of its current alternate setting without changing it. False on
    // failure, with lastError() telling why.
    virtual bool open(int index) = 0;
    // Releases the probe. Never fails; a closed device stays closed.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Product string, or a readable name for the known ID; empty when closed.
    // After a failed open, name and address are those of the probe that could
    // not be opened, so that a device list can still show it.
    virtual std::string name() const = 0;
    virtual uint8_t usbAddress() const = 0;
    virtual UsbSpeed speed() const = 0;

    // Current alternate setting of interface 0; 0xFF when the device does not answer.
    virtual uint8_t altSetting() = 0;
    // Does nothing when `alt` is current; otherwise selects it and rebuilds the
    // endpoint list. False on failure.
    virtual bool setAltSetting(uint8_t alt) = 0;
    // Entry 0 is the control endpoint; in alternate setting 1 entry 5 is 0x86.
    virtual std::vector<EndpointInfo> endpoints() const = 0;

    // A control transfer; `requestType` is bmRequestType. On entry `length` is
    // wLength (the bytes in `data` for OUT), on return the bytes moved. False on
    // failure (stall, time-out, gone); `length` is then 0.
    virtual bool controlTransfer(uint8_t requestType, uint8_t request, uint16_t value,
                                 uint16_t index, uint8_t* data, int& length,
                                 int timeoutMs = probe::ControlTimeoutMs) = 0;

    // A synchronous bulk IN read. `length` in: wanted, out: moved. False on failure.
    virtual bool bulkRead(uint8_t endpoint, uint8_t* data, int& length,
                          int timeoutMs = probe::ControlTimeoutMs) = 0;

    // Clears a halt (stall) of `endpoint` and resets its data toggle, as
    // CLEAR_FEATURE(ENDPOINT_HALT) does; harmless on an endpoint that is not
    // halted. A halted stream endpoint stays halted until cleared (or the
    // probe is plugged again). False on failure.
    virtual bool clearHalt(uint8_t endpoint) = 0;

    // Streaming reads: up to MaxStreamReads outstanding at once, so that the
    // endpoint is never left without a read while the caller works on data.
    // They complete in the order they were queued; wait and finish apply to
    // the oldest one. A read's bytes are in `data` once it is finished (or,
    // as far as they came, cancelled); a backend may write them there as
    // they arrive or copy them in then, so `data` must stay valid until
    // that read is finished or cancelled.
    static constexpr int MaxStreamReads = 8;

    // Queues one more read of `length` bytes behind those outstanding. False
    // on failure (not open, gone, MaxStreamReads outstanding already, refused
    // by the system); nothing is queued then.
    virtual bool beginStreamRead(uint8_t endpoint, uint8_t* data, int length) = 0;
    // True when the oldest outstanding read completed (successfully or not)
    // in time. False when it did not (lastError() Timeout; the read stays
    // queued) or when nothing is outstanding.
    virtual bool waitStreamRead(int timeoutMs) = 0;
    // After a successful wait, releases the oldest read: true when it
    // succeeded. Either way `length` gets the bytes it moved and
    // `completedNs` the instant it completed on streamClockNs()'s clock.
    // False with `length` 0 when no completed read is there to finish.
    virtual bool finishStreamRead(int& length, int64_t& completedNs) = 0;
    // Cancels every outstanding read and returns once none of their buffers
    // is written to any more, within probe::CancelWaitMs. Returns, oldest
    // first, the bytes each one had received, which its buffer then holds (a
    // stream's tail may span several): all of them for a read that had
    // completed, those moved before the cancel otherwise, 0 for a read that
    // was not given back in time. Empty when nothing was outstanding. Never
    // fails.
    virtual std::vector<int> cancelStreamRead() = 0;
    // Now, in nanoseconds, on the clock of the completion instants: a
    // monotonic clock of this process for real probes, virtual time for an
    // emulated one. Comparing a read's completion with the instant the next
    // one was queued tells how long no read was queued. Never fails; an
    // emulated device with no probe open answers 0.
    virtual int64_t streamClockNs() = 0;

    virtual UsbError lastError() const = 0;
    // One line for a person: what failed and, where there is one, the fix.
    virtual std::string lastErrorText() const = 0;
};

// The library as a whole: makes device objects and reports arrival and removal
// of USB devices. Lives in the interface thread; signals arrive there.
class UsbLibrary : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~UsbLibrary() override = default;

    virtual std::unique_ptr<UsbDevice> createDevice() = 0;

signals:
    // Any USB device arrived or left (not only probes).
    void devicesChanged();
};

} // namespace morvek
