// Register maps of the devices on the bus, from transfer events, by the
// convention most I2C devices follow: a write's first byte or two set the
// device's register pointer, the bytes after them are stored from the
// pointer on and advance it, and a read returns bytes from the pointer on
// and advances it. One model with a per-device pointer width covers serial
// EEPROMs (16 bits), sensors, RTCs and PMICs (8 bits); a width of 0 is a
// device without registers (a plain byte stream, counted and never placed).
//
// A transfer is taken whole once it ends, so that a pointer width can be
// read from it (a write of one or two bytes, a repeated start, a read from
// the same device: the pointer is what was written) and, as SMBus with
// packet error checking has it, its last byte be checked as a PEC and kept
// out of the registers. Where the traffic does not fit the model nothing is
// guessed: the bytes are counted apart (see Misfits) and the pointer is
// taken as unknown until a write sets it again.
//
// Times are sample indexes of the event stream. Plain C++; memory grows
// with the registers touched (pages of 256 allocated on first use), each
// register's history is bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "DeviceTable.h"
#include "Smbus.h"
#include "TransferEvent.h"

namespace morvek {

class RegisterModel
{
public:
    static constexpr uint64_t Never = UINT64_MAX;
    static constexpr int WidthUnknown = -1;

    // What is known of a device before its traffic: its pointer width (the
    // traffic's guess when WidthUnknown), how many registers it has (the
    // pointer wraps there; 0: as many as the width counts) and its write
    // page (bytes written wrap inside it, as a serial EEPROM's page buffer
    // does; 0: no page). Sizes are powers of two.
    struct Layout
    {
        int pointerBits = WidthUnknown; // 0, 8 or 16
        uint32_t size = 0;
        uint32_t page = 0;
    };

    enum class WidthFrom : uint8_t
    {
        Unknown, // no write-then-read seen yet: its traffic waits (see Device::waiting)
        Guessed, // from the first write-then-read
        Set,     // by setLayout()
    };

    struct Change
    {
        uint64_t sample;
        uint8_t value;
        bool write; // a write brought it, else a read showed it
    };

    // What a register held at a past moment, as far as its history tells.
    struct ValueAt
    {
        enum Known : uint8_t
        {
            Yes,     // `value` is what it held
            NotYet,  // the bus had not shown it yet
            Dropped, // it changed since, and the history no longer reaches back
        } known;
        uint8_t value;
    };

    struct Register
    {
        uint8_t value = 0;
        uint64_t writes = 0;
        uint64_t reads = 0;
        uint64_t lastWrite = Never;
        uint64_t lastRead = Never;
        uint64_t changes = 0; // the value became known or changed
        // The latest changes, oldest first, at most historyDepth().
        std::vector<Change> history() const;
        bool touched() const { return writes + reads > 0; }
        // The value after every access up to `sample` (inclusive). With a
        // history at all the newest change is kept, so a moment after it is
        // known; one before the oldest change kept is NotYet only while no
        // change was dropped.
        ValueAt valueAt(uint64_t sample) const;

    private:
        friend class RegisterModel;
        std::unique_ptr<std::vector<Change>> history_; // a ring once full
        uint32_t historyNext_ = 0;
    };

    // Bytes that did not fit the model, kept apart.
    struct Misfits
    {
        uint64_t readWithoutPointer = 0; // bytes read while the pointer was unknown
        // A byte written and refused, and any the message still carried
        // after it (the pointer is then unknown).
        uint64_t refusedBytes = 0;
        // Writes that ended inside the pointer bytes (one byte to a 16-bit
        // device): the pointer is unknown. Counted in writes, not bytes.
        uint64_t shortPointer = 0;
        // Bytes read after the read's closing NACK.
        uint64_t afterReadEnd = 0;
        // Bytes of messages never placed because the pointer width was
        // never known (counted by finish(), or as the waiting room fills).
        uint64_t widthUnknown = 0;
        uint64_t total() const
        {
            return readWithoutPointer + refusedBytes + shortPointer + afterReadEnd + widthUnknown;
        }
    };

    struct Pec
    {
        uint64_t ok = 0;
        uint64_t bad = 0;
    };

    class Device
    {
    public:
        int pointerBits() const { return bits_; }
        WidthFrom widthFrom() const { return from_; }
        // Write-then-read transfers that pointed at a width: one byte (8
        // bits), two bytes (16 bits).
        uint64_t votes8() const { return votes8_; }
        uint64_t votes16() const { return votes16_; }
        const Layout& layout() const { return layout_; }
        const Misfits& misfits() const { return misfits_; }
        // Transfers whose first message addressed it, checked as SMBus.
        const Pec& pec() const { return pec_; }
        // Bytes waiting for the width to be known.
        size_t waiting() const { return waitingBytes_.size(); }
        // The pointer now, or -1 when unknown.
        int64_t pointer() const { return pointer_; }

        // Null when never touched.
        const Register* find(uint32_t reg) const;
        // Every register touched, in order.
        template <typename Visit> void forEach(Visit visit) const
        {
            for (size_t p = 0; p < pages_.size(); ++p) {
                if (pages_[p] == nullptr) {
                    continue;
                }
                for (size_t r = 0; r < PageSize; ++r) {
                    const Register& reg = (*pages_[p])[r];
                    if (reg.touched()) {
                        visit(uint32_t(p * PageSize + r), reg);
                    }
                }
            }
        }

    private:
        friend class RegisterModel;
        static constexpr size_t PageSize = 256;
        using Page = std::array<Register, PageSize>;
        struct Waiting
        {
            enum Kind : uint8_t
            {
                Write,
                Read,
                Forget, // the pointer became unknown here
            } kind;
            uint32_t first;
            uint32_t end;
        };
        // A byte on the wire, as the open transfer keeps it.
        struct Byte
        {
            uint64_t sample;
            DeviceKey key;
            uint8_t value;
            uint8_t flags;
            bool address;
            bool nack() const { return (flags & event::Nack) != 0; }
        };

        void setBits(int bits, WidthFrom from);
        Register& at(uint32_t reg);

        Layout layout_;
        bool seen_ = false;
        int bits_ = WidthUnknown;
        WidthFrom from_ = WidthFrom::Unknown;
        uint32_t mask_ = 0;     // size - 1
        uint32_t pageMask_ = 0; // page - 1, 0 without pages
        int64_t pointer_ = -1;
        uint64_t votes8_ = 0;
        uint64_t votes16_ = 0;
        Misfits misfits_;
        Pec pec_;
        std::vector<std::unique_ptr<Page>> pages_;
        std::vector<Waiting> waiting_;
        std::vector<Byte> waitingBytes_;
    };

    // `historyDepth`: changes kept per register (0: none).
    explicit RegisterModel(size_t historyDepth = 16);
    ~RegisterModel();
    RegisterModel(RegisterModel&&) noexcept;
    RegisterModel& operator=(RegisterModel&&) noexcept;

    // Before the device's traffic: what is known of it. A width given here
    // is never replaced by a guess.
    void setLayout(DeviceKey key, const Layout& layout);
    // Check each transfer's last byte as an SMBus PEC (and keep it out of
    // the registers).
    void setSmbus(bool on) { smbus_ = on; }
    bool smbus() const { return smbus_; }
    size_t historyDepth() const { return historyDepth_; }
    // The most bytes a device may hold back while its width is unknown;
    // past it they are counted as Misfits::widthUnknown.
    static constexpr size_t MaxWaitingBytes = 1 << 16;

    void add(const TransferEvent* events, size_t count);
    // The end of the stream: what still waits for a width is counted as
    // never placed.
    void finish();

    // Every device with traffic for the model (a general call has none), in
    // address order.
    std::vector<std::pair<DeviceKey, const Device*>> devices() const;
    const Device* find(DeviceKey key) const;

    // Transfers checked as SMBus: their PEC right or wrong; too short to
    // hold one; not checked because they were cut (by a bus error, lost
    // samples, the capture's start or end).
    const smbus::PecCounts& pec() const { return pec_; }
    uint64_t pecTooShort() const { return pec_.tooShort; }
    uint64_t pecUnchecked() const { return pec_.unchecked; }
    // Bytes read from a 10-bit device whose low address byte the transfer
    // never showed: no device to give them to.
    uint64_t unknownDeviceBytes() const { return unknownDevice_; }

private:
    using WireByte = Device::Byte;
    struct Message
    {
        DeviceKey key;
        bool read;
        bool refused;
        bool skip;      // a general call, or a device the transfer never named
        bool cut;       // a bus error cut a byte of it
        uint32_t first; // its data bytes in bytes_
        uint32_t end;
    };

    Device& device(DeviceKey key);
    void begin();
    void closeTransfer(bool whole);
    void splitMessages();
    void forgetPointers();
    void apply(Device& d, Device::Waiting::Kind kind, const Device::Byte* bytes, size_t n);
    void place(Device& d, const Message& m);
    void store(Device& d, uint32_t reg, const Device::Byte& b, bool write);
    void replay(Device& d);

    size_t historyDepth_;
    bool smbus_ = false;
    std::map<DeviceKey, std::unique_ptr<Device>> devices_;
    Device* sevenBit_[128] = {};

    // The open transfer.
    bool open_ = false;
    bool damaged_ = false;
    std::vector<WireByte> bytes_;
    std::vector<uint32_t> messageStarts_; // index in bytes_ of each message
    std::vector<uint8_t> messageCuts_;
    std::vector<Message> messages_;
    std::vector<uint8_t> wire_;

    smbus::PecCounts pec_;
    uint64_t unknownDevice_ = 0;
};

} // namespace morvek
