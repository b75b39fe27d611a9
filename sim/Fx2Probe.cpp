/*
 * Plays the USB host against the simulated chip: control and bulk transfers, bus reset, suspend
 * and resume become steps on Fx2Chip and UsbCore, and chip time moves on only while one of these
 * calls runs it. Control and bulk transfers first pass through present(), which may re-enumerate
 * or resume the bus. Endpoint 6 packets taken while a control transfer runs wait in taken_, with
 * takenFrom_ as the offset into the front one. bulkIn hands these out before it reads the chip, so
 * the stream stays in order.
 */
#include "Fx2Probe.h"

#include <algorithm>
#include <cmath>

#include "Fx2Chip.h"
#include "UsbCore.h"
#include "UsbStandard.h"

namespace morvek::sim {

namespace {

uint64_t msToTicks(double ms)
{
    // Written as a negation so that NaN also gives 0; `ms <= 0.0` would let it through to llround.
    // With ticks of 1/12 µs, 0.5 ms gives 6000.
    if (!(ms > 0.0)) {
        return 0;
    }
    return static_cast<uint64_t>(std::llround(ms * static_cast<double>(fx2::TicksPerMs)));
}

} // namespace

// core_ is built on *chip_, so chip_ has to be declared before it: members are initialised in
// declaration order.
Fx2Probe::Fx2Probe() : chip_(std::make_unique<Fx2Chip>()), core_(std::make_unique<UsbCore>(*chip_))
{
}

Fx2Probe::~Fx2Probe() = default;

void Fx2Probe::setPortSource(PortSource* source)
{
    chip_->setPortSource(source);
}

// powerOn() sets chip time back to 0, so tick values kept from an earlier plug mean nothing
// afterwards. The speed has to be set before enumerate(), which reads it to decide on HSGRANT.
void Fx2Probe::plug(BusSpeed speed)
{
    speed_ = speed;
    chip_->powerOn();
    taken_.clear();
    takenFrom_ = 0;
    chip_->setHighSpeed(speed == BusSpeed::High);
    plugged_ = true;
    wasDisconnected_ = false;
    enumerate();
}

void Fx2Probe::unplug()
{
    // The chip keeps its state and its time; cycles() and nowMs() still answer until the next
    // plug() resets them.
    plugged_ = false;
}

bool Fx2Probe::plugged() const
{
    return plugged_;
}

BusSpeed Fx2Probe::speed() const
{
    return speed_;
}

void Fx2Probe::enumerate()
{
    // Packets taken before the reset belong to the old session and must not reach a later bulkIn.
    taken_.clear();
    takenFrom_ = 0;
    core_->busReset();
    chip_->raiseUsbIrq(fx2::URES);
    if (chip_->highSpeed()) {
        chip_->raiseUsbIrq(fx2::HSGRANT); // after the chirp handshake
    }
    core_->enumerate();
}

// The firmware may disconnect (USBCS.DISCON); while it does the probe is gone
// for the host, and reconnecting brings a new enumeration.
bool Fx2Probe::present()
{
    if (!plugged_) {
        return false;
    }
    if (chip_->disconnected()) {
        wasDisconnected_ = true;
        return false;
    }
    // The first call that finds the chip connected again does the enumeration, and clearing the
    // flag first keeps it to one.
    if (wasDisconnected_) {
        wasDisconnected_ = false;
        enumerate();
    }
    if (chip_->busSuspended()) {
        resume();
    }
    return true;
}

void Fx2Probe::advanceTicks(uint64_t ticks)
{
    chip_->runUntil(chip_->ticks() + ticks);
}

// Runs the chip until `done` or the deadline while taking endpoint 6 packets, as queued bulk reads
// would. `room` is the space left in those reads and is counted down in the caller's variable, so
// successive stages of one control transfer share it. Only whole packets are taken: with room 600
// and 512-byte packets, the first leaves 88 and the second stays in the chip.
void Fx2Probe::runServingStream(uint64_t deadline, const std::function<bool()>& done, int& room)
{
    const auto finished = [&] { return (done && done()) || chip_->ticks() >= deadline; };
    while (room > 0 && !finished()) {
        chip_->runUntil(deadline, [&] { return (done && done()) || chip_->ep6Waiting() > 0; });
        while (chip_->ep6Waiting() > 0 && chip_->ep6NextLength() <= room) {
            std::vector<uint8_t> packet(static_cast<size_t>(chip_->ep6NextLength()));
            const int n = chip_->takeEp6(packet.data(), static_cast<int>(packet.size()));
            packet.resize(static_cast<size_t>(n));
            room -= n;
            taken_.push_back(std::move(packet));
        }
        if (chip_->ep6Waiting() > 0) {
            break; // the queued reads are full
        }
    }
    // With no room left, time must still pass for the control transfer; packets now stay in
    // endpoint 6.
    if (!finished()) {
        chip_->runUntil(deadline, done);
    }
}

UsbResult Fx2Probe::control(const SetupPacket& setup, uint8_t* data, int& actual, double timeoutMs,
                            int streamRoom)
{
    actual = 0;
    if (!present()) {
        return UsbResult::Disconnected;
    }
    const uint64_t deadline = chip_->ticks() + msToTicks(timeoutMs);
    // The chip sees the SETUP even when the core answers the request itself, so this comes before
    // the choice below.
    chip_->setupToken(setup.bytes().data());

    // The transfer's bus time: one microframe at high speed, one frame at full.
    // A host never sends the next SETUP in the same instant as the last
    // handshake, and a firmware still finishing its answer (the second write
    // of a stall) must not see the next request arrive in between.
    const auto busTime = [this, &streamRoom] {
        runServingStream(chip_->ticks() +
                             (chip_->highSpeed() ? fx2::TicksPerMs / 8 : fx2::TicksPerMs),
                         {}, streamRoom);
    };

    if (core_->handles(setup)) {
        const UsbResult result = core_->handle(setup, data, actual);
        if (result != UsbResult::Ok) {
            actual = 0;
            busTime();
            return result;
        }
        // The firmware runs on while the host gets round to the status stage,
        // and a stall it sets meanwhile is what the host sees.
        chip_->openCoreStatusStage();
        // A negative delay means none was set, and the normal bus time applies; 0 closes the
        // status stage with no time passing.
        if (statusDelayMs_ >= 0.0) {
            runServingStream(chip_->ticks() + msToTicks(statusDelayMs_), {}, streamRoom);
        } else {
            busTime();
        }
        if (chip_->closeCoreStatusStage()) {
            actual = 0;
            return UsbResult::Stall;
        }
        return UsbResult::Ok;
    }

    const bool in = (setup.requestType & usb::DirectionIn) != 0;
    chip_->beginFirmwareTransfer(in, data, setup.length);
    // The timeout bounds only this path, where the firmware has to answer; requests served by the
    // core above don't use the deadline.
    runServingStream(
        deadline, [this] { return chip_->ep0Outcome() != Ep0Outcome::Pending; }, streamRoom);
    switch (chip_->ep0Outcome()) {
    case Ep0Outcome::Ok:
        actual = chip_->ep0Moved();
        busTime();
        return UsbResult::Ok;
    case Ep0Outcome::Stall:
        busTime();
        return UsbResult::Stall;
    case Ep0Outcome::Pending:
        break;
    }
    // The chip was given the caller's buffer, so a transfer still pending is dropped before
    // control returns.
    chip_->abandonFirmwareTransfer();
    return UsbResult::Timeout;
}

void Fx2Probe::dropTakenPackets()
{
    taken_.clear();
    takenFrom_ = 0;
}

int Fx2Probe::takeTakenPackets(uint8_t* data, int length)
{
    bool ended = false;
    return takeTaken(data, length, core_->maxPacketSize(0x86), ended);
}

// Joins taken packets into `data` until it is full, the queue is empty or a short packet ends the
// transfer. With 512-byte packets and length 700, the call copies 512 + 188 and leaves takenFrom_
// at 188; the next call goes on with the remaining 324.
int Fx2Probe::takeTaken(uint8_t* data, int length, int maxPacket, bool& ended)
{
    int actual = 0;
    ended = false;
    while (!taken_.empty() && actual < length) {
        const std::vector<uint8_t>& packet = taken_.front();
        const int left = static_cast<int>(packet.size() - takenFrom_);
        const int n = std::min(left, length - actual);
        std::copy_n(packet.data() + takenFrom_, n, data + actual);
        actual += n;
        if (n < left) {
            takenFrom_ += static_cast<size_t>(n);
            return actual; // the caller's buffer is full
        }
        // Read before pop_front(), which leaves `packet` dangling. The whole packet's size decides
        // whether it is short, not the part copied in this call.
        const size_t size = packet.size();
        taken_.pop_front();
        takenFrom_ = 0;
        if (size == 0 || size % static_cast<size_t>(maxPacket) != 0) {
            ended = true; // a short packet ends the transfer
            return actual;
        }
    }
    return actual;
}

UsbResult Fx2Probe::setAltSetting(int alt)
{
    // The setting travels in the 16-bit value field; a number outside it is refused here rather
    // than cut down to another setting.
    if (alt < 0 || alt > 0xFFFF) {
        return UsbResult::Stall;
    }
    int actual = 0;
    return control({0x01, usb::SetInterface, static_cast<uint16_t>(alt), 0, 0}, nullptr, actual);
}

int Fx2Probe::altSetting() const
{
    return core_->altSetting();
}

// Returns Ok when the buffer is full or a short packet arrives. On Timeout, `actual` still counts
// the bytes already copied, so the caller must not discard them.
UsbResult Fx2Probe::bulkIn(uint8_t endpoint, uint8_t* data, int length, int& actual,
                           double timeoutMs)
{
    actual = 0;
    if (!present()) {
        return UsbResult::Disconnected;
    }
    // Only endpoint 6 carries data in this chip model.
    if (endpoint != 0x86 || !core_->endpointExists(endpoint) || chip_->ep6Stalled()) {
        return UsbResult::Stall;
    }
    const uint64_t deadline = chip_->ticks() + msToTicks(timeoutMs);
    const int maxPacket = core_->maxPacketSize(endpoint);
    // First what the host controller took while a control transfer ran.
    bool ended = false;
    actual = takeTaken(data, length, maxPacket, ended);
    if (ended || actual >= length) {
        return UsbResult::Ok;
    }
    for (;;) {
        while (chip_->ep6Waiting() > 0 && actual < length) {
            // Both lengths are read before the take changes them: `packet` is used to recognise a
            // short packet, `left` to see whether the buffer ran out first.
            const int packet = chip_->ep6PacketLength();
            const int left = chip_->ep6NextLength();
            const int n = chip_->takeEp6(data + actual, length - actual);
            actual += n;
            if (n < left) {
                return UsbResult::Ok; // the caller's buffer is full
            }
            if (packet == 0 || packet % maxPacket != 0) {
                return UsbResult::Ok; // a short packet ends the transfer
            }
        }
        if (actual >= length) {
            return UsbResult::Ok;
        }
        // Checked only after the waiting packets are drained, so a timeout of 0 still delivers
        // what is ready.
        if (chip_->ticks() >= deadline) {
            return UsbResult::Timeout;
        }
        chip_->runUntil(deadline, [this] { return chip_->ep6Waiting() > 0; });
        if (chip_->ep6Waiting() == 0) {
            return UsbResult::Timeout;
        }
    }
}

void Fx2Probe::busReset()
{
    if (!plugged_) {
        return;
    }
    // The bus must leave suspend first, since enumerate() does not resume it.
    if (chip_->busSuspended()) {
        resume();
    }
    enumerate();
}

void Fx2Probe::suspend()
{
    if (!plugged_ || chip_->busSuspended()) {
        return;
    }
    // The chip keeps running through the 3 ms of idle bus that precede a suspend, so firmware can
    // still commit packets here.
    advanceTicks(3 * fx2::TicksPerMs);
    chip_->busSuspend();
}

void Fx2Probe::resume()
{
    if (!plugged_) {
        return;
    }
    chip_->busResume();
}

void Fx2Probe::advance(double ms)
{
    if (!plugged_) {
        return;
    }
    // No packets are taken for the host during this time; they stay in endpoint 6.
    advanceTicks(msToTicks(ms));
}

uint64_t Fx2Probe::cycles() const
{
    // These are ticks, not instruction cycles: at 24 MHz one instruction cycle counts as 2.
    return chip_->ticks();
}

double Fx2Probe::nowMs() const
{
    return static_cast<double>(chip_->ticks()) / static_cast<double>(fx2::TicksPerMs);
}

void Fx2Probe::setStatusStageDelay(double ms)
{
    statusDelayMs_ = ms;
}

void Fx2Probe::setPacing(bool paced)
{
    chip_->setPacing(paced);
}

uint64_t Fx2Probe::overruns() const
{
    return chip_->overruns();
}

std::vector<uint8_t> Fx2Probe::deviceDescriptor() const
{
    return fx2DeviceDescriptor();
}

std::vector<uint8_t> Fx2Probe::configurationDescriptor() const
{
    return fx2ConfigurationDescriptor(speed_ == BusSpeed::High);
}

Fx2Chip& Fx2Probe::chip()
{
    return *chip_;
}

Cpu8051& Fx2Probe::cpu()
{
    return chip_->cpu();
}

} // namespace morvek::sim
