// The device end of one usbredir connection: presents one emulated probe to a
// usbredir client (QEMU's usb-redir device) as if it were plugged into the
// host's USB port. Every packet is answered by the same sim::Fx2Probe the
// in-process backend uses; this class only translates between the two.
//
// Single-threaded: the owner calls readInput/flushOutput when the socket is
// ready and step() often (it runs the chip for a slice of virtual time).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Fx2Probe.h"

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;

namespace morvek::usbredir {

class RedirProbe
{
public:
    using LogFunction = std::function<void(const std::string&)>;

    // `socket` is the connected, non-blocking usbredir stream; not owned.
    RedirProbe(sim::Fx2Probe& probe, int socket, LogFunction log);
    ~RedirProbe();
    RedirProbe(const RedirProbe&) = delete;
    RedirProbe& operator=(const RedirProbe&) = delete;

    // Parses what has arrived. False once the peer has closed the connection.
    bool readInput();
    bool wantsWrite() const;
    // False on a write error (the peer is gone).
    bool flushOutput();

    // Plugs the probe in and tells the peer; deferred until the peer's hello
    // and the acknowledgement of an earlier disconnect have arrived.
    void connect(sim::BusSpeed speed);
    // Unplugs the probe; pending transfers die with it, as on a real bus.
    void disconnect();
    // True from connect() until disconnect(), even while the connect waits.
    bool connected() const { return wantConnected_; }

    // While held, bulk IN requests are left unanswered (the device NAKs), but
    // the chip keeps running, so the firmware's buffers fill up. With
    // `untilCancel` the hold ends when the host gives up on a read: a stall
    // that lasts just as long as the host waits.
    void setHeld(bool held, bool untilCancel = false)
    {
        held_ = held;
        holdUntilCancel_ = held && untilCancel;
    }
    bool held() const { return held_; }

    // The chip's clock against the wall clock: 1 is real time, as on a real
    // board. A guest under software emulation turns a read around several
    // times slower than a real host; a lower rate gives it the same margin
    // against the probe's buffers that a real host has.
    void setRate(double rate);
    double rate() const { return rate_; }

    // Runs the chip for at most `bulkSliceMs` of virtual time serving the
    // oldest pending bulk IN request, or for `idleSliceMs` when there is none,
    // never beyond the time the wall clock allows. False when there was
    // nothing to run: the chip is up to date, or unplugged.
    bool step(double bulkSliceMs, double idleSliceMs);

    // Sample bytes delivered to the host since the probe was last plugged in.
    uint64_t bytesDelivered() const { return bytesDelivered_; }
    int cancelCount() const { return cancels_; }
    // Since the probe was last plugged in: packets the firmware could not keep
    // while the host was streaming, and the host's longest turnaround.
    uint64_t lostWhileStreaming() const { return overrunsWhileStreaming_; }
    double longestTurnaroundMs() const { return longestTurnaroundMs_; }
    // Since the probe was last plugged in: the samples the waveform engine's
    // image did not take while its buffers were full (the sample slots its
    // grid passed with no transfer), over all its streams that a capture
    // read. A stream started with no bulk read queued is the host's timing
    // check before a capture, which holds on purpose and reports nothing.
    uint64_t samplesDropped() const
    {
        return droppedBefore_ + (streamCounted_ ? droppedInStream_ : 0);
    }
    // Since the probe was last plugged in: the most bulk reads the host had
    // queued at once.
    size_t mostPending() const { return mostPending_; }

    // Callbacks from the parser (public only for the C trampolines).
    void onHello();
    void onReset();
    void onSetConfiguration(uint64_t id, uint8_t configuration);
    void onGetConfiguration(uint64_t id);
    void onSetAltSetting(uint64_t id, uint8_t interface, uint8_t alt);
    void onGetAltSetting(uint64_t id, uint8_t interface);
    void onCancel(uint64_t id);
    void onControl(uint64_t id, const usb_redir_control_packet_header& header, uint8_t* data,
                   int dataLength);
    void onBulk(uint64_t id, const usb_redir_bulk_packet_header& header, uint8_t* data,
                int dataLength);
    void onDisconnectAck();
    int readSocket(uint8_t* data, int count);
    int writeSocket(uint8_t* data, int count);
    void log(const std::string& line) { log_(line); }

private:
    struct PendingBulk
    {
        uint64_t id;
        uint8_t endpoint;
        int length;
        std::vector<uint8_t> data; // grows as packets arrive
    };

    void completeBulk(const PendingBulk& bulk, uint8_t status);
    double allowedMs() const;
    void keepClockNear();
    void sendConnect();
    void sendEndpointInfo();

    sim::Fx2Probe& probe_;
    int socket_;
    LogFunction log_;
    usbredirparser* parser_ = nullptr;
    bool peerHello_ = false;
    bool awaitingDisconnectAck_ = false;
    bool wantConnected_ = false;
    bool announced_ = false; // device_connect sent for the current plug
    sim::BusSpeed speed_ = sim::BusSpeed::High;
    bool held_ = false;
    bool holdUntilCancel_ = false;
    bool peerClosed_ = false;
    double rate_ = 1.0;
    std::chrono::steady_clock::time_point clockWall_{};
    double clockVirtualMs_ = 0;
    std::deque<PendingBulk> pending_;
    uint64_t bytesDelivered_ = 0;
    int cancels_ = 0;

    // The host's turnaround between one bulk reply and its next request: the
    // probe's buffers (2048 samples, 2.2 ms) must cover it, or samples are lost.
    std::chrono::steady_clock::time_point lastCompletion_{};
    double longestTurnaroundMs_ = 0;
    double totalTurnaroundMs_ = 0;
    int turnarounds_ = 0;
    uint64_t overrunsAtCompletion_ = 0;
    uint64_t overrunsWhileStreaming_ = 0;
    size_t mostPending_ = 0;
    // The waveform engine's stream: IFCLK periods per sample of the last
    // start request (0: none), and what its streams dropped.
    void noteDropped();
    uint16_t gpifPeriods_ = 0;
    uint64_t droppedBefore_ = 0;
    uint64_t droppedInStream_ = 0;
    bool streamCounted_ = true;
};

} // namespace morvek::usbredir
