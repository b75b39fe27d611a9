/*
 * Puts an emulated USB probe behind a socket that speaks the usbredir protocol, so that a remote
 * client sees it as a real device. Bytes read by readInput() go through the parser, whose
 * callbacks turn client requests into calls on the probe; replies are queued in the parser and
 * leave through flushOutput(). Control requests are answered inside their callback, while bulk
 * reads wait in pending_ until step() has filled them. step() also paces the chip, letting its
 * virtual time follow the wall clock at rate_. The device is announced once connect() has been
 * called, the client has said hello and no disconnect acknowledgement is outstanding; whichever
 * comes last triggers sendConnect().
 */
#include "RedirProbe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <usbredirfilter.h>
#include <usbredirparser.h>

#include "Fx2Chip.h"
#include "Gpif.h"
#include "UsbStandard.h"

namespace morvek::usbredir {
namespace {

// The parser is a C library whose callbacks carry no object, only the priv pointer. The
// constructor stores this there, so the object must stay at the same address while the parser
// lives.
RedirProbe& self(void* priv)
{
    return *static_cast<RedirProbe*>(priv);
}

// Limit for control transfers, in milliseconds of the chip's virtual time rather than wall time.
constexpr double FirmwareAnswerMs = 1000.0;

// The switch has no default, so a compiler can warn when an enumerator is added; the return after
// it covers values outside the enumeration.
uint8_t redirStatus(sim::UsbResult result)
{
    switch (result) {
    case sim::UsbResult::Ok:
        return usb_redir_success;
    case sim::UsbResult::Stall:
        return usb_redir_stall;
    case sim::UsbResult::Timeout:
        return usb_redir_timeout;
    case sim::UsbResult::Disconnected:
        return usb_redir_ioerror;
    }
    return usb_redir_ioerror;
}

const char* resultName(sim::UsbResult result)
{
    switch (result) {
    case sim::UsbResult::Ok:
        return "ok";
    case sim::UsbResult::Stall:
        return "stall";
    case sim::UsbResult::Timeout:
        return "timeout";
    case sim::UsbResult::Disconnected:
        return "disconnected";
    }
    return "?";
}

// The arguments go through C varargs, so strings must be passed as char pointers. Output beyond
// 255 characters is cut off, not overrun.
std::string format(const char* fmt, auto... args)
{
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

} // namespace

RedirProbe::RedirProbe(sim::Fx2Probe& probe, int socket, LogFunction log)
    : probe_(probe), socket_(socket), log_(std::move(log))
{
    parser_ = usbredirparser_create();
    parser_->priv = this;
    // Lower levels are more severe in usbredir, so this keeps errors and warnings and drops info
    // and debug output.
    parser_->log_func = [](void* priv, int level, const char* msg) {
        if (level <= usbredirparser_warning)
            self(priv).log(std::string("usbredir: ") + msg);
    };
    // The I/O callbacks follow the library's convention: a positive byte count, 0 for "try again
    // later", -1 for a lost connection.
    parser_->read_func = [](void* priv, uint8_t* data, int count) {
        return self(priv).readSocket(data, count);
    };
    parser_->write_func = [](void* priv, uint8_t* data, int count) {
        return self(priv).writeSocket(data, count);
    };
    parser_->hello_func = [](void* priv, usb_redir_hello_header*) { self(priv).onHello(); };
    parser_->reset_func = [](void* priv) { self(priv).onReset(); };
    parser_->set_configuration_func = [](void* priv, uint64_t id,
                                         usb_redir_set_configuration_header* h) {
        self(priv).onSetConfiguration(id, h->configuration);
    };
    parser_->get_configuration_func = [](void* priv, uint64_t id) {
        self(priv).onGetConfiguration(id);
    };
    parser_->set_alt_setting_func = [](void* priv, uint64_t id,
                                       usb_redir_set_alt_setting_header* h) {
        self(priv).onSetAltSetting(id, h->interface, h->alt);
    };
    parser_->get_alt_setting_func = [](void* priv, uint64_t id,
                                       usb_redir_get_alt_setting_header* h) {
        self(priv).onGetAltSetting(id, h->interface);
    };
    parser_->cancel_data_packet_func = [](void* priv, uint64_t id) { self(priv).onCancel(id); };
    parser_->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h,
                                      uint8_t* data,
                                      int length) { self(priv).onControl(id, *h, data, length); };
    parser_->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                                   uint8_t* data,
                                   int length) { self(priv).onBulk(id, *h, data, length); };
    // The callback owns the rule array it is given, so it must be freed even though the rules are
    // not applied here.
    parser_->filter_filter_func = [](void*, usbredirfilter_rule* rules, int) {
        usbredirfilter_free(rules);
    };
    parser_->filter_reject_func = [](void* priv) {
        self(priv).log("the usbredir client rejected the device");
    };
    parser_->device_disconnect_ack_func = [](void* priv) { self(priv).onDisconnectAck(); };

    // A capability takes effect when both sides announce it. The 32-bit bulk length is what gives
    // length_high a meaning in onBulk() and completeBulk().
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter,
                    usb_redir_cap_device_disconnect_ack, usb_redir_cap_ep_info_max_packet_size,
                    usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
        usbredirparser_caps_set_cap(caps, cap);
    // Initialising queues our hello packet, so priv, the callbacks and the capabilities have to be
    // in place first. The flag says that this end is the one holding the device.
    usbredirparser_init(parser_, "morvek emulated probe", caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
}

RedirProbe::~RedirProbe()
{
    usbredirparser_destroy(parser_);
}

int RedirProbe::readSocket(uint8_t* data, int count)
{
    ssize_t n = ::read(socket_, data, count);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0; // a blocking read here would deadlock against the client
    // Reached on end of file (read returned 0) as well as on a real error; both end the session,
    // which readInput() and flushOutput() report through peerClosed_.
    peerClosed_ = true;
    return -1;
}

int RedirProbe::writeSocket(uint8_t* data, int count)
{
    ssize_t n = ::write(socket_, data, count);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EINTR)
        return 0;
    peerClosed_ = true;
    return -1;
}

// Runs the callbacks for the packets that have arrived, so requests are handled before this
// returns. A parse error does not end the session; false means that the peer is gone.
bool RedirProbe::readInput()
{
    int r = usbredirparser_do_read(parser_);
    if (r == usbredirparser_read_parse_error)
        log("usbredir: a packet could not be parsed; skipped");
    return !peerClosed_;
}

bool RedirProbe::wantsWrite() const
{
    return usbredirparser_has_data_to_write(parser_) > 0;
}

// Writes until the parser's queue is empty or the socket takes no more. True does not mean that
// everything went out: wantsWrite() tells whether some is left.
bool RedirProbe::flushOutput()
{
    while (usbredirparser_has_data_to_write(parser_) > 0) {
        // If a write leaves the buffered size unchanged, going round again would only spin on a
        // full socket.
        auto before = usbredirparser_get_bufferered_output_size(parser_);
        if (usbredirparser_do_write(parser_) != 0)
            return false;
        if (usbredirparser_get_bufferered_output_size(parser_) == before)
            break; // the socket is full; poll for POLLOUT
    }
    return !peerClosed_;
}

// May be called before the client has said hello or while it still owes a disconnect
// acknowledgement. The probe is plugged in at once, but the announcement is then left to onHello()
// or onDisconnectAck().
void RedirProbe::connect(sim::BusSpeed speed)
{
    // Replugging goes through a full disconnect, so the client is told that the old device went
    // away and the old counters are logged before they are cleared.
    if (wantConnected_)
        disconnect();
    speed_ = speed;
    wantConnected_ = true;
    bytesDelivered_ = 0;
    probe_.plug(speed);
    setRate(rate_); // the chip's time starts again at 0
    log(format("probe plugged in at %s speed", speed == sim::BusSpeed::High ? "high" : "full"));
    if (peerHello_ && !awaitingDisconnectAck_)
        sendConnect();
}

void RedirProbe::disconnect()
{
    if (!wantConnected_)
        return;
    wantConnected_ = false;
    // The totals are logged before the counters are reset, pending_ is emptied and the probe is
    // unplugged.
    log(format("probe unplugged (%llu sample bytes delivered, %zu requests pending, %llu "
               "overruns)",
               static_cast<unsigned long long>(bytesDelivered_), pending_.size(),
               static_cast<unsigned long long>(probe_.overruns())));
    log(format("host turnaround between bulk reads: %d seen, mean %.2f ms, longest %.2f ms; "
               "%llu packets lost while streaming",
               turnarounds_, turnarounds_ ? totalTurnaroundMs_ / turnarounds_ : 0.0,
               longestTurnaroundMs_, static_cast<unsigned long long>(overrunsWhileStreaming_)));
    turnarounds_ = 0;
    longestTurnaroundMs_ = 0;
    totalTurnaroundMs_ = 0;
    overrunsWhileStreaming_ = 0;
    mostPending_ = 0;
    gpifPeriods_ = 0;
    droppedBefore_ = 0;
    droppedInStream_ = 0;
    streamCounted_ = true;
    // The zero time point means "no read completed yet"; onBulk() tests for it, so the first read
    // after a replug is not taken for a turnaround.
    lastCompletion_ = {};
    probe_.unplug();
    // The client fails every packet it still has in flight on its own.
    pending_.clear();
    // A device the client never heard of needs no disconnect packet. If the client can
    // acknowledge, the next device_connect has to wait for that, or it could cross with the old
    // device's teardown.
    if (announced_) {
        announced_ = false;
        usbredirparser_send_device_disconnect(parser_);
        awaitingDisconnectAck_ =
            usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack);
    }
}

void RedirProbe::sendConnect()
{
    std::vector<uint8_t> device = probe_.deviceDescriptor();
    // A standard device descriptor is 18 bytes long, and the fields up to byte 13 are read below.
    // On this exit announced_ stays false, so a later hello or acknowledgement tries again.
    if (device.size() < 18) {
        log("the probe returned no device descriptor; not connecting");
        return;
    }
    // The protocol wants the interface and endpoint tables to reach the client before
    // device_connect.
    sendEndpointInfo();
    usb_redir_device_connect_header header{};
    header.speed = speed_ == sim::BusSpeed::High ? usb_redir_speed_high : usb_redir_speed_full;
    header.device_class = device[4];
    header.device_subclass = device[5];
    header.device_protocol = device[6];
    // Descriptor words are little-endian: bytes 34 12 give 0x1234.
    header.vendor_id = static_cast<uint16_t>(device[8] | device[9] << 8);
    header.product_id = static_cast<uint16_t>(device[10] | device[11] << 8);
    header.device_version_bcd = static_cast<uint16_t>(device[12] | device[13] << 8);
    usbredirparser_send_device_connect(parser_, &header);
    announced_ = true;
    log(format("device_connect sent: %04x:%04x", header.vendor_id, header.product_id));
}

// The client keeps its own table of interfaces and endpoints; it must follow
// the probe's current alternate setting, so this is re-sent after every change.
void RedirProbe::sendEndpointInfo()
{
    std::vector<uint8_t> device = probe_.deviceDescriptor();
    std::vector<uint8_t> config = probe_.configurationDescriptor();

    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header endpoints{};
    // Zero is the control type in usbredir, so a merely cleared table would claim 32 control
    // endpoints. The entries are single bytes, which is why memset can fill them.
    std::memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
    // Byte 7 of the device descriptor is the packet size of endpoint 0; 64 stands in when the
    // descriptor is too short to hold it.
    const uint16_t ep0Size = device.size() > 7 ? device[7] : 64;
    for (uint8_t ep0 : {uint8_t{0x00}, uint8_t{0x80}}) {
        endpoints.type[sim::usb::endpointSlot(ep0)] = usb_redir_type_control;
        endpoints.max_packet_size[sim::usb::endpointSlot(ep0)] = ep0Size;
    }

    const int currentAlt = probe_.altSetting();
    bool inCurrent = false;
    int interfaceNumber = 0;
    // Walks the descriptors by their own length byte. A length below 2 ends the walk, since a zero
    // would otherwise loop for ever.
    for (size_t pos = 0; pos + 2 <= config.size() && config[pos] >= 2; pos += config[pos]) {
        const uint8_t* d = &config[pos];
        // A descriptor that claims to reach past the end of the block is not read.
        if (pos + d[0] > config.size())
            break;
        if (d[1] == sim::usb::DescriptorInterface && d[0] >= 9) {
            interfaceNumber = d[2];
            // Only interface 0 has alternate settings on this chip.
            const int alt = interfaceNumber == 0 ? currentAlt : 0;
            // Endpoint descriptors follow their interface descriptor, so this flag carries over to
            // them. With alternate setting 1 current, the endpoints listed under setting 0 are
            // skipped and those under setting 1 are taken.
            inCurrent = d[3] == alt;
            // The interface arrays in the usbredir header have 32 entries.
            if (inCurrent && interfaces.interface_count < 32) {
                const uint32_t n = interfaces.interface_count++;
                interfaces.interface[n] = d[2];
                interfaces.interface_class[n] = d[5];
                interfaces.interface_subclass[n] = d[6];
                interfaces.interface_protocol[n] = d[7];
            }
        } else if (d[1] == sim::usb::DescriptorEndpoint && d[0] >= 7 && inCurrent) {
            const int slot = sim::usb::endpointSlot(d[2]);
            // The low two attribute bits use the same numbering as the usbredir types: 0 control,
            // 1 isochronous, 2 bulk, 3 interrupt.
            endpoints.type[slot] = d[3] & 0x03;
            endpoints.interval[slot] = (d[3] & 0x03) == usb_redir_type_bulk ? 0 : d[6];
            endpoints.interface[slot] = static_cast<uint8_t>(interfaceNumber);
            // Bytes 00 02 give 0x0200, a 512-byte packet. The mask drops the bits above the size,
            // which count extra transactions per microframe.
            endpoints.max_packet_size[slot] = static_cast<uint16_t>((d[4] | d[5] << 8) & 0x7ff);
        }
    }
    usbredirparser_send_interface_info(parser_, &interfaces);
    usbredirparser_send_ep_info(parser_, &endpoints);
}

void RedirProbe::onHello()
{
    peerHello_ = true;
    log("usbredir client said hello");
    if (wantConnected_ && !announced_ && !awaitingDisconnectAck_)
        sendConnect();
}

// Finishes a replug that happened while the client was still tearing down the previous device.
void RedirProbe::onDisconnectAck()
{
    awaitingDisconnectAck_ = false;
    if (wantConnected_ && !announced_)
        sendConnect();
}

void RedirProbe::onReset()
{
    log("bus reset");
    if (probe_.plugged())
        probe_.busReset();
    keepClockNear();
}

void RedirProbe::onSetConfiguration(uint64_t id, uint8_t configuration)
{
    usb_redir_configuration_status_header status{};
    status.configuration = configuration;
    // Request type 0x00 is a standard request from host to device with no data stage, hence the
    // null buffer.
    sim::SetupPacket setup{0x00, sim::usb::SetConfiguration, configuration, 0, 0};
    int actual = 0;
    sim::UsbResult result = probe_.plugged()
                                ? probe_.control(setup, nullptr, actual, FirmwareAnswerMs)
                                : sim::UsbResult::Disconnected;
    keepClockNear();
    status.status = redirStatus(result);
    log(format("set_configuration %d: %s", configuration, resultName(result)));
    // The new tables are queued ahead of the status packet, so the client's view is already up to
    // date when it learns of the success.
    if (result == sim::UsbResult::Ok)
        sendEndpointInfo();
    usbredirparser_send_configuration_status(parser_, id, &status);
}

void RedirProbe::onGetConfiguration(uint64_t id)
{
    usb_redir_configuration_status_header status{};
    sim::SetupPacket setup{0x80, sim::usb::GetConfiguration, 0, 0, 1};
    // Stays 0, the unconfigured value, if the probe is unplugged or the request fails before
    // storing a byte.
    uint8_t value = 0;
    int actual = 0;
    sim::UsbResult result = probe_.plugged()
                                ? probe_.control(setup, &value, actual, FirmwareAnswerMs)
                                : sim::UsbResult::Disconnected;
    keepClockNear();
    status.status = redirStatus(result);
    status.configuration = value;
    usbredirparser_send_configuration_status(parser_, id, &status);
}

void RedirProbe::onSetAltSetting(uint64_t id, uint8_t interface, uint8_t alt)
{
    usb_redir_alt_setting_status_header status{};
    status.interface = interface;
    // Stall is the default answer; it stands for requests to an interface other than 0, which are
    // not passed to the probe.
    sim::UsbResult result = sim::UsbResult::Stall;
    if (!probe_.plugged())
        result = sim::UsbResult::Disconnected;
    else if (interface == 0)
        result = probe_.setAltSetting(alt);
    keepClockNear();
    status.status = redirStatus(result);
    // Read back from the probe instead of echoing the request, so after a refused change the
    // client is not told the setting it asked for.
    status.alt = static_cast<uint8_t>(probe_.plugged() ? probe_.altSetting() : 0);
    log(format("set_alt_setting %d %d: %s", interface, alt, resultName(result)));
    if (result == sim::UsbResult::Ok)
        sendEndpointInfo();
    usbredirparser_send_alt_setting_status(parser_, id, &status);
}

// Answered from the probe's state without a control transfer, so the chip's time does not move.
void RedirProbe::onGetAltSetting(uint64_t id, uint8_t interface)
{
    usb_redir_alt_setting_status_header status{};
    status.interface = interface;
    status.status = probe_.plugged() ? usb_redir_success : usb_redir_ioerror;
    status.alt = static_cast<uint8_t>(interface == 0 && probe_.plugged() ? probe_.altSetting() : 0);
    usbredirparser_send_alt_setting_status(parser_, id, &status);
}

void RedirProbe::onControl(uint64_t id, const usb_redir_control_packet_header& header,
                           uint8_t* data, int dataLength)
{
    usb_redir_control_packet_header reply = header;
    const bool in = header.endpoint & 0x80;
    // Sized by the 16-bit length in the request. For OUT transfers it gets the client's payload,
    // and bytes the client did not send stay zero; for IN transfers the probe fills it.
    std::vector<uint8_t> buffer(header.length);
    if (!in && data)
        std::memcpy(buffer.data(), data, std::min<size_t>(buffer.size(), dataLength));
    // The callback owns the packet data. It can go now because the transfer works on the copy in
    // buffer.
    if (data)
        usbredirparser_free_packet_data(parser_, data);

    sim::SetupPacket setup{header.requesttype, header.request, header.value, header.index,
                           header.length};
    int actual = 0;
    // The host controller goes on serving the bulk reads it has queued while
    // the control transfer runs (unless they are held).
    int streamRoom = 0;
    if (!held_) {
        // Adds up what the queued reads still lack. Two reads of 65536 bytes, the first already
        // holding 512, give 65024 + 65536 = 130560.
        for (const PendingBulk& bulk : pending_) {
            streamRoom += bulk.length - static_cast<int>(bulk.data.size());
        }
    }
    // Takes the drop count before the request runs, because the request may stop the engine or
    // start a new stream, and the old figure could then no longer be read.
    noteDropped();
    // usbredir does not carry the host's time-out. A firmware that has not
    // answered within a second of its own time will not answer at all (its CPU
    // is held, or it is busy elsewhere), so the request ends there.
    sim::UsbResult result = probe_.plugged() ? probe_.control(setup, buffer.data(), actual,
                                                              FirmwareAnswerMs, streamRoom)
                                             : sim::UsbResult::Disconnected;
    keepClockNear();
    if (result == sim::UsbResult::Ok && header.requesttype == 0x40 && header.request == 0xD1 &&
        header.value != 0) {
        // A stream of the waveform engine's image begins (the 923 kS/s image
        // takes no value).
        droppedBefore_ += streamCounted_ ? droppedInStream_ : 0;
        droppedInStream_ = 0;
        // A stream that starts with no read queued is left out of droppedBefore_ when the next one
        // begins.
        streamCounted_ = !pending_.empty();
        // noteDropped() passes this to slotsMissed(); while it is 0, nothing is counted.
        gpifPeriods_ = header.value;
    }
    if (result != sim::UsbResult::Ok)
        actual = 0;
    reply.status = redirStatus(result);
    reply.length = static_cast<uint16_t>(actual);
    // Bits 5 and 6 hold the request class: 0x40 passes the test, while a standard request such as
    // 0x80 gives 0 and is not logged.
    if ((header.requesttype & 0x60) != 0) // vendor and class requests: the interesting ones
        log(format("control %02x %02x %04x %04x len %d%s: %s, %d bytes", header.requesttype,
                   header.request, header.value, header.index, header.length,
                   !in && header.length == 1 ? format(" [%02x]", buffer[0]).c_str() : "",
                   resultName(result), actual));
    // An OUT reply carries no payload; its length field alone tells the client how many bytes were
    // taken.
    usbredirparser_send_control_packet(parser_, id, &reply, in ? buffer.data() : nullptr,
                                       in ? actual : 0);
}

// Reads are only queued here. The data comes later from step(), which serves the queue in order of
// arrival.
void RedirProbe::onBulk(uint64_t id, const usb_redir_bulk_packet_header& header, uint8_t* data, int)
{
    if (data)
        usbredirparser_free_packet_data(parser_, data);
    // The length is split into two 16-bit halves: length 0 with length_high 2 means 131072 bytes.
    const int length = header.length | header.length_high << 16;
    if (!(header.endpoint & 0x80) || !probe_.plugged()) {
        // The probe has no bulk OUT endpoint that the firmware reads.
        usb_redir_bulk_packet_header reply = header;
        reply.status = probe_.plugged() ? usb_redir_stall : usb_redir_ioerror;
        reply.length = 0;
        reply.length_high = 0;
        usbredirparser_send_bulk_packet(parser_, id, &reply, nullptr, 0);
        return;
    }
    // An empty queue means the client had no read outstanding since the last completion, so the
    // time since then is its turnaround. A new read 3 ms after the last one counts; one after 80
    // ms does not.
    if (pending_.empty() && lastCompletion_ != std::chrono::steady_clock::time_point{}) {
        const double gap = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - lastCompletion_)
                               .count();
        // Longer pauses are the host stopping, not turning around.
        if (gap < 50.0) {
            ++turnarounds_;
            totalTurnaroundMs_ += gap;
            longestTurnaroundMs_ = std::max(longestTurnaroundMs_, gap);
            // Adds the overruns that fell into the gap; those during a read are added in step().
            overrunsWhileStreaming_ += probe_.overruns() - overrunsAtCompletion_;
        }
    }
    pending_.push_back(PendingBulk{id, header.endpoint, length, {}});
    pending_.back().data.reserve(length);
    mostPending_ = std::max(mostPending_, pending_.size());
}

void RedirProbe::onCancel(uint64_t id)
{
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->id == id) {
            ++cancels_;
            log(format("bulk request cancelled by the host after %zu of %d bytes", it->data.size(),
                       it->length));
            // Must come before the erase, which destroys the request. Bytes already collected are
            // discarded, since completeBulk() sends data with a success status only.
            completeBulk(*it, usb_redir_cancelled);
            pending_.erase(it);
            // What the host controller took for its reads meanwhile goes with them.
            if (pending_.empty() && probe_.plugged())
                probe_.dropTakenPackets();
            if (holdUntilCancel_) {
                setHeld(false);
                log("hold over: the host gave up on the read");
            }
            return;
        }
    }
    // Already answered: the client drops the late reply itself.
}

// Queues the reply but leaves the request in pending_; the caller removes it afterwards. The
// parser copies the payload into its own output buffer.
void RedirProbe::completeBulk(const PendingBulk& bulk, uint8_t status)
{
    usb_redir_bulk_packet_header reply{};
    reply.endpoint = bulk.endpoint;
    reply.status = status;
    const int length = status == usb_redir_success ? static_cast<int>(bulk.data.size()) : 0;
    // For example, 70000 bytes are sent as length 4464 and length_high 1.
    reply.length = static_cast<uint16_t>(length & 0xffff);
    reply.length_high = static_cast<uint16_t>(length >> 16);
    usbredirparser_send_bulk_packet(parser_, bulk.id, &reply,
                                    const_cast<uint8_t*>(bulk.data.data()), length);
}

// Sets a new anchor, pairing the present wall time with the present chip time. Without it, a
// changed rate would also apply to the time already passed and make the allowed time jump.
void RedirProbe::setRate(double rate)
{
    // From now on, at the new rate.
    clockWall_ = std::chrono::steady_clock::now();
    clockVirtualMs_ = probe_.plugged() ? probe_.nowMs() : 0.0;
    rate_ = rate;
}

// How far the chip may have run by now. Anchored at 200 ms with a rate of 0.5, it gives 250 ms
// after 100 ms of wall time.
double RedirProbe::allowedMs() const
{
    return clockVirtualMs_ + rate_ * std::chrono::duration<double, std::milli>(
                                         std::chrono::steady_clock::now() - clockWall_)
                                         .count();
}

// A control request runs the chip without pacing until it is answered; one
// that waited long in virtual time must not stop the clock until the wall
// clock has caught up, so the clock goes on from where the chip is.
void RedirProbe::keepClockNear()
{
    // With the chip at 300 ms and 120 ms allowed, the anchor moves to 300; otherwise step() would
    // refuse to run until the missing 180 ms had passed. Leads of up to 5 ms are left for step()
    // to wait out.
    if (probe_.plugged() && probe_.nowMs() > allowedMs() + 5.0)
        setRate(rate_);
}

// Replaces the stored figure instead of adding to it, so the last value seen stays available after
// the engine has stopped.
void RedirProbe::noteDropped()
{
    // Counted only while the engine runs: after the stop request it keeps
    // no grid.
    if (probe_.plugged() && gpifPeriods_ != 0 && probe_.chip().gpif().running())
        droppedInStream_ = probe_.chip().gpif().slotsMissed(gpifPeriods_);
}

// Runs the chip for one slice at most and returns true if it did. False means that there is no
// probe or that the chip is level with the wall clock, so the caller can wait.
bool RedirProbe::step(double bulkSliceMs, double idleSliceMs)
{
    if (!probe_.plugged())
        return false;
    noteDropped();
    const double budget = allowedMs() - probe_.nowMs();
    // Less than one sample period is not worth a call.
    if (budget < 0.005)
        return false;
    // While held, reads stay queued unanswered, but the chip's time goes on.
    if (pending_.empty() || held_) {
        probe_.advance(std::min(budget, idleSliceMs));
        return true;
    }
    PendingBulk& bulk = pending_.front();
    const uint64_t overrunsBefore = probe_.overruns();
    const size_t had = bulk.data.size();
    const int wanted = bulk.length - static_cast<int>(had);
    // Grown to full size so that the probe can write straight behind the bytes already there, then
    // cut back to what arrived. With 4096 of 16384 bytes present and 512 more delivered, the size
    // ends at 4608.
    bulk.data.resize(bulk.length);
    int actual = 0;
    sim::UsbResult result = probe_.bulkIn(bulk.endpoint, bulk.data.data() + had, wanted, actual,
                                          std::min(budget, bulkSliceMs));
    bulk.data.resize(had + actual);
    bytesDelivered_ += actual;
    // Buffers overflowing while a read is being filled: the chip or this
    // server cannot keep up.
    overrunsWhileStreaming_ += probe_.overruns() - overrunsBefore;
    // Timeout here only means that the slice ran out. The request stays at the front with its
    // partial data, and the next call goes on filling it.
    if (result == sim::UsbResult::Timeout)
        return true; // not complete yet; the host's own time-out decides
    completeBulk(bulk, redirStatus(result));
    // Small reads are the drains around a download; blocks are too many to log.
    if (bulk.length <= 4096)
        log(format("bulk IN %02x: %zu of %d bytes, %s", bulk.endpoint, bulk.data.size(),
                   bulk.length, resultName(result)));
    // Ends the life of the object that bulk refers to, so the reply and the log line come first.
    pending_.pop_front();
    // Stored together with the overrun count as the starting point from which onBulk() measures
    // the next gap.
    lastCompletion_ = std::chrono::steady_clock::now();
    overrunsAtCompletion_ = probe_.overruns();
    return true;
}

} // namespace morvek::usbredir
