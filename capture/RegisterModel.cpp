/*
 * Turns a stream of bus events into the register contents of each device. add() gathers the bytes
 * of one transfer; when it ends, closeTransfer() splits them into messages, lets a write-then-read
 * settle an unknown pointer width, takes off an SMBus PEC and hands the usable messages to
 * place(). From there apply() moves the device's pointer and store() updates the registers and
 * their history. While a width is unknown the messages are queued, and replay() later runs them
 * through apply() in their old order. Events have to come in sample order, as the histories are
 * searched by it.
 */
#include "RegisterModel.h"

#include <algorithm>

namespace morvek {

std::vector<RegisterModel::Change> RegisterModel::Register::history() const
{
    if (history_ == nullptr) {
        return {};
    }
    const std::vector<Change>& ring = *history_;
    std::vector<Change> out;
    out.reserve(ring.size());
    // Until the ring is full historyNext_ stays 0: it is in order as it is.
    for (size_t i = 0; i < ring.size(); ++i) {
        // Once full, historyNext_ is the slot of the oldest change: with 4 slots and historyNext_
        // at 1 the order is 1, 2, 3, 0. An empty ring never gets here, so the modulo has no zero
        // divisor.
        out.push_back(ring[(historyNext_ + i) % ring.size()]);
    }
    return out;
}

// With a depth of 2 and changes at samples 10, 20 and 30, the ring holds 20 and 30: sample 25
// gives the value set at 20, while sample 15 is Dropped, because 3 changes were counted and 2 are
// kept. With a depth of 0 a touched register is always Dropped, even before its first access.
RegisterModel::ValueAt RegisterModel::Register::valueAt(uint64_t sample) const
{
    const size_t kept = history_ != nullptr ? history_->size() : 0;
    // Newest first: the first change at or before `sample` is the value then.
    for (size_t i = kept; i-- > 0;) {
        const Change& c = (*history_)[(historyNext_ + i) % kept];
        if (c.sample <= sample) {
            return {ValueAt::Yes, c.value};
        }
    }
    if (changes == kept) {
        return {ValueAt::NotYet, 0};
    }
    return {ValueAt::Dropped, 0};
}

const RegisterModel::Register* RegisterModel::Device::find(uint32_t reg) const
{
    const size_t page = reg / PageSize;
    if (page >= pages_.size() || pages_[page] == nullptr) {
        return nullptr;
    }
    const Register& r = (*pages_[page])[reg % PageSize];
    // A page brings 256 registers into being at once, so a register that exists may still never
    // have been accessed.
    return r.touched() ? &r : nullptr;
}

// Derives the wrap masks from the width and layout_, which therefore has to be stored first. Sizes
// must be powers of two for the masks to work: 16 bits with a size of 4096 and a page of 32 give
// mask_ 0xFFF, pageMask_ 0x1F and 16 empty page slots. A size larger than the width can count is
// cut to the width's span.
void RegisterModel::Device::setBits(int bits, WidthFrom from)
{
    bits_ = bits;
    from_ = from;
    if (bits <= 0) {
        mask_ = 0;
        pages_.clear();
        return;
    }
    const uint32_t span = uint32_t(1) << bits;
    const uint32_t size = layout_.size > 0 && layout_.size < span ? layout_.size : span;
    mask_ = size - 1;
    pageMask_ = layout_.page > 0 && layout_.page < size ? layout_.page - 1 : 0;
    pages_.resize((size + PageSize - 1) / PageSize);
}

// `reg` must be below the device's size, as there is no bounds check; apply() ensures it by
// masking the pointer.
RegisterModel::Register& RegisterModel::Device::at(uint32_t reg)
{
    std::unique_ptr<Page>& page = pages_[reg / PageSize];
    if (page == nullptr) {
        page = std::make_unique<Page>();
    }
    return (*page)[reg % PageSize];
}

RegisterModel::RegisterModel(size_t historyDepth) : historyDepth_(historyDepth) {}

RegisterModel::~RegisterModel() = default;
// The devices stay where they are: the table of 7-bit ones still points at them.
RegisterModel::RegisterModel(RegisterModel&&) noexcept = default;
RegisterModel& RegisterModel::operator=(RegisterModel&&) noexcept = default;

// Creates the device on first mention. sevenBit_ is a shortcut past the map for 7-bit addresses;
// it can hold plain pointers because each device is allocated on its own and never erased. A new
// device stays out of devices() and find() until a message sets seen_.
RegisterModel::Device& RegisterModel::device(DeviceKey key)
{
    if (!isTenBit(key) && key < 128 && sevenBit_[key] != nullptr) {
        return *sevenBit_[key];
    }
    std::unique_ptr<Device>& d = devices_[key];
    if (d == nullptr) {
        d = std::make_unique<Device>();
        if (!isTenBit(key) && key < 128) {
            sevenBit_[key] = d.get();
        }
    }
    return *d;
}

void RegisterModel::setLayout(DeviceKey key, const Layout& layout)
{
    Device& d = device(key);
    d.layout_ = layout;
    // Without a width only the layout is kept; its size and page come into play when a guess calls
    // setBits(). With one, whatever was already waiting is placed at once.
    if (layout.pointerBits != WidthUnknown) {
        d.setBits(layout.pointerBits, WidthFrom::Set);
        replay(d);
    }
}

// Runs the open transfer's state across calls, so a transfer may be spread over several batches.
// damaged_ only decides whether the PEC can be checked: the bytes of a damaged transfer still go
// to the registers.
void RegisterModel::add(const TransferEvent* events, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const TransferEvent& e = events[i];
        switch (e.kind) {
        case EventKind::Start:
        case EventKind::PartialStart:
            if (open_) {
                closeTransfer(/*whole=*/false);
            }
            // begin() clears damaged_, so the flag has to be set after it, here and in the cases
            // below.
            begin();
            // Its first message's address went by before the capture.
            damaged_ = e.kind == EventKind::PartialStart;
            break;
        case EventKind::RepeatedStart:
            if (!open_) {
                begin();
                damaged_ = true;
            } else {
                // The new message starts at the next byte to arrive. Both vectors grow together,
                // so that messageCuts_[m] belongs to messageStarts_[m].
                messageStarts_.push_back(uint32_t(bytes_.size()));
                messageCuts_.push_back(0);
            }
            break;
        case EventKind::Address:
        case EventKind::Data:
            if (!open_) {
                // Bytes after a transfer closed as never ended.
                begin();
                damaged_ = true;
            }
            if (e.unaddressed()) {
                damaged_ = true;
                break;
            }
            bytes_.push_back(
                {e.sample, deviceKey(e), e.value, e.flags, e.kind == EventKind::Address});
            break;
        case EventKind::Stop:
            if (open_) {
                closeTransfer(/*whole=*/!damaged_);
            }
            break;
        case EventKind::Error:
            if (!open_) {
                break;
            }
            damaged_ = true;
            if (e.error == BusError::ByteCutByStart || e.error == BusError::ByteCutByStop) {
                // Marks the message open now, the latest one; begin() put in the first entry, so
                // back() exists whenever a transfer is open.
                messageCuts_.back() = 1;
            } else if (e.error == BusError::NoStop) {
                closeTransfer(/*whole=*/false);
            }
            break;
        case EventKind::PartialEnd:
            if (open_) {
                closeTransfer(/*whole=*/false);
            }
            break;
        case EventKind::Lost:
        case EventKind::Capture:
            // Whatever went by unseen may have moved any pointer.
            if (open_) {
                closeTransfer(/*whole=*/false);
            }
            // Only after the close above: the bytes already seen belong to the old pointers and
            // are placed by them first.
            forgetPointers();
            break;
        }
    }
}

void RegisterModel::begin()
{
    open_ = true;
    damaged_ = false;
    bytes_.clear();
    messageStarts_.assign(1, 0);
    messageCuts_.assign(1, 0);
}

// The transfer's messages, each from a (repeated) start: its device from
// the address byte (two for a 10-bit write), its data bytes after them.
void RegisterModel::splitMessages()
{
    messages_.clear();
    const auto count = uint32_t(bytes_.size());
    // For bytes A d d A d with starts 0 and 3, the data ranges become 1..3 and 4..5, the end being
    // exclusive. A start with no bytes after it yields no message.
    for (size_t m = 0; m < messageStarts_.size(); ++m) {
        const uint32_t first = messageStarts_[m];
        const uint32_t end = m + 1 < messageStarts_.size() ? messageStarts_[m + 1] : count;
        if (first == end) {
            continue;
        }
        const WireByte& a = bytes_[first];
        // A message that does not begin with an address byte is skipped, since its direction and
        // pointer bytes cannot be told.
        Message message{a.key,      (a.flags & event::Read) != 0, false,
                        !a.address, messageCuts_[m] != 0,         first,
                        first};
        uint32_t at = first;
        while (at < end && bytes_[at].address) {
            // One refused address byte is enough; closeTransfer() then places none of the
            // message's data.
            message.refused = message.refused || (bytes_[at].flags & event::Nack) != 0;
            ++at;
        }
        message.first = at;
        message.end = end;
        if ((a.flags & event::GeneralCall) != 0) {
            message.skip = true;
        }
        if (!message.skip && message.read && isTenBit(message.key)) {
            // A 10-bit read names its device only through the write before
            // it in the same transfer.
            const bool named =
                std::any_of(messages_.begin(), messages_.end(),
                            [&](const Message& w) { return !w.read && w.key == message.key; });
            if (!named) {
                message.skip = true;
                unknownDevice_ += end - at;
            }
        }
        messages_.push_back(message);
    }
}

// The order of the steps matters: the width is guessed first so that this transfer can be placed
// directly, after the older waiting ones, and the PEC is taken off before any byte reaches a
// register.
void RegisterModel::closeTransfer(bool whole)
{
    open_ = false;
    splitMessages();

    // A write of one or two bytes, a repeated start and a read of the same
    // device: the write set the pointer, and its length is the pointer's.
    for (size_t i = 0; i + 1 < messages_.size(); ++i) {
        const Message& w = messages_[i];
        const Message& r = messages_[i + 1];
        const uint32_t n = w.end - w.first;
        if (w.skip || r.skip || w.read || !r.read || w.key != r.key || w.refused || r.refused ||
            n < 1 || n > 2) {
            continue;
        }
        bool acked = true;
        for (uint32_t b = w.first; b < w.end; ++b) {
            acked = acked && (bytes_[b].flags & event::Nack) == 0;
        }
        if (!acked) {
            continue;
        }
        Device& d = device(w.key);
        // Votes are counted even when the width is known, but only the first one sets an unknown
        // width; later ones that disagree change nothing else.
        ++(n == 1 ? d.votes8_ : d.votes16_);
        if (d.from_ == WidthFrom::Unknown) {
            d.setBits(int(n) * 8, WidthFrom::Guessed);
            replay(d);
        }
    }

    if (smbus_) {
        smbus::Pec result = smbus::Pec::Unchecked;
        if (whole) {
            wire_.clear();
            for (const WireByte& b : bytes_) {
                // The PEC covers the address bytes too, so the whole transfer is passed on, not
                // just its data.
                wire_.push_back(b.value);
            }
            result = smbus::checkPec(wire_.data(), wire_.size());
        }
        pec_.add(result);
        if (result == smbus::Pec::Ok || result == smbus::Pec::Bad) {
            const bool ok = result == smbus::Pec::Ok;
            const auto first = std::find_if(messages_.begin(), messages_.end(),
                                            [](const Message& m) { return !m.skip; });
            // Charged to the first message that is not skipped, while the byte itself comes off
            // the last message. It comes off whether the PEC was right or wrong.
            if (first != messages_.end()) {
                Pec& p = device(first->key).pec_;
                ++(ok ? p.ok : p.bad);
            }
            // The PEC is no register's byte.
            if (!messages_.empty() && messages_.back().end == bytes_.size() &&
                messages_.back().end > messages_.back().first) {
                --messages_.back().end;
            }
        }
    }

    for (const Message& m : messages_) {
        if (m.skip) {
            continue;
        }
        Device& d = device(m.key);
        // A refused address still makes the device known, but its pointer stays where it was.
        d.seen_ = true;
        if (!m.refused) {
            place(d, m);
        }
    }
}

// Applies a message now or queues it until the width is known. It is queued whole or not at all:
// one that would pass MaxWaitingBytes is counted as a misfit instead.
void RegisterModel::place(Device& d, const Message& m)
{
    const Device::Waiting::Kind kind = m.read ? Device::Waiting::Read : Device::Waiting::Write;
    const WireByte* bytes = bytes_.data() + m.first;
    const size_t n = m.end - m.first;
    if (d.from_ == WidthFrom::Unknown) {
        if (d.waitingBytes_.size() + n > MaxWaitingBytes) {
            d.misfits_.widthUnknown += n;
        } else {
            const auto first = uint32_t(d.waitingBytes_.size());
            d.waitingBytes_.insert(d.waitingBytes_.end(), bytes, bytes + n);
            d.waiting_.push_back({kind, first, uint32_t(d.waitingBytes_.size())});
        }
        if (m.cut) {
            // The marker goes in behind the message, so that replay() loses the pointer at the
            // same place in the traffic as a direct apply() would.
            d.waiting_.push_back({Device::Waiting::Forget, 0, 0});
        }
        return;
    }
    apply(d, kind, bytes, n);
    if (m.cut) {
        d.pointer_ = -1;
    }
}

void RegisterModel::apply(Device& d, Device::Waiting::Kind kind, const Device::Byte* bytes,
                          size_t n)
{
    // No data, as in a bare address probe, leaves the pointer alone.
    if (d.bits_ <= 0 || n == 0) {
        return;
    }
    if (kind == Device::Waiting::Read) {
        for (size_t i = 0; i < n; ++i) {
            if (d.pointer_ < 0) {
                d.misfits_.readWithoutPointer += n - i;
                return;
            }
            const auto reg = uint32_t(d.pointer_);
            store(d, reg, bytes[i], /*write=*/false);
            // A read runs on across pages: only the device's size wraps it.
            d.pointer_ = (reg + 1) & d.mask_;
            // A NACK on the last byte is how a read normally ends, and the pointer stays advanced.
            // On an earlier byte the rest is counted apart: a NACK on the first of 3 bytes leaves
            // 2 in afterReadEnd.
            if (bytes[i].nack() && i + 1 < n) {
                d.misfits_.afterReadEnd += n - i - 1;
                d.pointer_ = -1;
                return;
            }
        }
        return;
    }
    const size_t pointerBytes = size_t(d.bits_) / 8;
    uint32_t pointer = 0;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i].nack()) {
            d.misfits_.refusedBytes += n - i;
            d.pointer_ = -1;
            return;
        }
        if (i < pointerBytes) {
            // The high byte first, as serial EEPROMs take their address.
            pointer = pointer << 8 | bytes[i].value;
            if (i + 1 == pointerBytes) {
                // Set only once complete: with 16 bits, 0x12 then 0x34 give 0x1234, cut to the
                // device's size.
                d.pointer_ = pointer & d.mask_;
            }
            continue;
        }
        // Cannot be -1 here: the pointer bytes of this same write have just set it.
        const auto reg = uint32_t(d.pointer_);
        store(d, reg, bytes[i], /*write=*/true);
        // The bits above the page stay and only those inside it count on: with a page of 32, 0x3F
        // is followed by 0x20. Without a page an 8-bit device of full size goes from 0xFF to 0x00.
        d.pointer_ = d.pageMask_ != 0 ? (reg & ~d.pageMask_) | ((reg + 1) & d.pageMask_)
                                      : (reg + 1) & d.mask_;
    }
    if (n < pointerBytes) {
        ++d.misfits_.shortPointer;
        d.pointer_ = -1;
    }
}

void RegisterModel::store(Device& d, uint32_t reg, const Device::Byte& b, bool write)
{
    Register& r = d.at(reg);
    // Worked out before the counters move, because touched() is derived from them. A first access
    // counts as a change even when it shows 0, the value a fresh register already has.
    const bool changed = !r.touched() || r.value != b.value;
    if (write) {
        ++r.writes;
        r.lastWrite = b.sample;
    } else {
        ++r.reads;
        r.lastRead = b.sample;
    }
    if (!changed) {
        return;
    }
    r.value = b.value;
    ++r.changes;
    if (historyDepth_ == 0) {
        return;
    }
    if (r.history_ == nullptr) {
        r.history_ = std::make_unique<std::vector<Change>>();
        r.history_->reserve(historyDepth_);
    }
    std::vector<Change>& ring = *r.history_;
    const Change c{b.sample, b.value, write};
    if (ring.size() < historyDepth_) {
        ring.push_back(c);
    } else {
        // The ring is full: the oldest change gives way and the next slot becomes the oldest.
        ring[r.historyNext_] = c;
        r.historyNext_ = uint32_t((r.historyNext_ + 1) % historyDepth_);
    }
}

// setBits() has to come first; with the width still unknown apply() would return at once and the
// queue would be cleared unplaced.
void RegisterModel::replay(Device& d)
{
    for (const Device::Waiting& w : d.waiting_) {
        if (w.kind == Device::Waiting::Forget) {
            d.pointer_ = -1;
        } else {
            apply(d, w.kind, d.waitingBytes_.data() + w.first, w.end - w.first);
        }
    }
    d.waiting_.clear();
    d.waitingBytes_.clear();
}

void RegisterModel::forgetPointers()
{
    for (auto& [key, d] : devices_) {
        if (d->from_ == WidthFrom::Unknown) {
            // With nothing queued no marker is needed, as the pointer of such a device is still
            // the -1 it began with.
            if (!d->waiting_.empty()) {
                d->waiting_.push_back({Device::Waiting::Forget, 0, 0});
            }
        } else {
            d->pointer_ = -1;
        }
    }
}

// Clearing the queues keeps a second call from counting the same bytes again.
void RegisterModel::finish()
{
    for (auto& [key, d] : devices_) {
        d->misfits_.widthUnknown += d->waitingBytes_.size();
        d->waiting_.clear();
        d->waitingBytes_.clear();
    }
}

// The pointers lead into the model and stay good through later add() calls, as devices are never
// removed; they end with the model.
std::vector<std::pair<DeviceKey, const RegisterModel::Device*>> RegisterModel::devices() const
{
    std::vector<std::pair<DeviceKey, const Device*>> out;
    for (const auto& [key, d] : devices_) {
        if (d->seen_) {
            out.emplace_back(key, d.get());
        }
    }
    return out;
}

const RegisterModel::Device* RegisterModel::find(DeviceKey key) const
{
    const auto it = devices_.find(key);
    // A device known only from setLayout() gives null, the same as an unknown key.
    return it != devices_.end() && it->second->seen_ ? it->second.get() : nullptr;
}

} // namespace morvek
