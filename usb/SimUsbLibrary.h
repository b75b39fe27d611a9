// The emulated-probe backend: any number of FX2LP probes, each an Fx2Probe
// running whatever firmware the host loads into it (a freshly plugged probe
// has none: 04B4:8613 in alternate setting 0, CPU held in reset, as a real
// board without EEPROM), with generated I2C traffic on two of its pins.
//
// Tests plug and unplug probes, reach inside them and hold their replies or
// pull them out during a read; the demo (`--simulate`) uses one paced probe. Each probe has its own
// mutex: the listing device and the capture device may use one probe from two threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "Fx2Probe.h"
#include "TrafficSource.h"
#include "UsbDevice.h"

namespace morvek {

enum class SimTraffic
{
    IdleBus,   // both lines high all the time
    Generated, // realistic transfers with pauses between them
    Saturated, // transfers back to back at busHz, the heaviest load
};

struct SimProbeOptions
{
    int sdaBit = 0; // pins of the generated traffic
    int sclBit = 1;
    uint32_t seed = 1;
    double busHz = 100000.0;
    // The bus mode: Standard is the traffic on the 12 MHz grid at busHz (as
    // it always was); Fast and FastPlus are traffic in time at 400 kHz and
    // 1 MHz with fast-mode edges, for sampling at up to 24 MS/s.
    sim::I2cSpeed i2cSpeed = sim::I2cSpeed::Standard;
    // Idle bus before the first transfer, in 12 MHz cycles of virtual time.
    uint64_t leadInCycles = 12000;
    SimTraffic traffic = SimTraffic::Generated;
    sim::BusSpeed speed = sim::BusSpeed::High;
    // When set, drives the pins instead of generated traffic; not owned, must
    // outlive the probe.
    sim::PortSource* source = nullptr;
};

// What the emulated probe itself can be made to do, beyond running its
// firmware: things that happen on the wire, not in the device library. Faults
// of the device library (stalls, refused opens, short reads) are the test
// decorator's in tests/usb/FaultyDevice.h.
struct SimControls
{
    bool holdBulkReplies = false;  // bulk IN gets no data: reads time out
    bool unplugDuringRead = false; // the next stream read loses the probe half-way
    // A host that turns away from the stream: before the next stream wait,
    // this much virtual time passes as if the host were busy elsewhere. The
    // reads it queued go on filling in order, none is added, and once they
    // are full the probe's own buffers overflow. Taken once, then 0.
    double hostBusyMs = 0;
};

class SimUsbLibrary : public UsbLibrary
{
    Q_OBJECT
public:
    // Paced probes keep their virtual time behind the wall clock (demos);
    // unpaced ones run as fast as the emulator can (tests, benchmarks).
    explicit SimUsbLibrary(bool paced = false, QObject* parent = nullptr);
    ~SimUsbLibrary() override;

    std::unique_ptr<UsbDevice> createDevice() override;

    // Plugs in a new probe at the end of the device list; returns its index.
    // Emits devicesChanged().
    int plug(const SimProbeOptions& options = {});
    // Unplugs the index-th attached probe; later ones move up. Device objects
    // that have it open see it gone. Emits devicesChanged(). Safe from any thread.
    void unplug(int index);
    int probeCount() const;

    // Inside the index-th attached probe, for tests; the references stay
    // valid while the probe is attached. Hold probeMutex(index) while a
    // capture may run on it. An index that names no probe throws.
    sim::Fx2Probe& probe(int index);
    // The generated traffic, or null for IdleBus or a caller's source.
    sim::TrafficSource* traffic(int index);
    std::mutex& probeMutex(int index);
    void setControls(int index, const SimControls& controls);
    SimControls controls(int index);

    struct Bus;

private:
    std::shared_ptr<Bus> bus_;
};

} // namespace morvek
