#include "Ep6Fifo.h"

#include <algorithm>
#include <cstring>

#include "Fx2Chip.h"

namespace morvek::sim {

using namespace fx2;

namespace {

// EP6FIFOCFG.AUTOIN.
constexpr uint8_t AutoIn = 0x08;

} // namespace

Ep6Fifo::Ep6Fifo(Fx2Chip& chip) : chip_(chip), mem_(chip.cpu().memory()) {}

void Ep6Fifo::powerOn()
{
    for (auto& buffer : data_) {
        buffer.fill(0);
    }
    length_.fill(0);
    highCount_.fill(0);
    head_ = count_ = taken_ = 0;
    bch_ = 0;
    stall_ = false;
    overruns_ = commits_ = cpuCommitsIgnored_ = 0;
}

uint8_t Ep6Fifo::readCs() const
{
    uint8_t value = static_cast<uint8_t>(count_ << 4);
    if (count_ >= buffers()) {
        value |= 0x08;
    }
    if (count_ == 0) {
        value |= 0x04;
    }
    if (stall_) {
        value |= 0x01;
    }
    return value;
}

uint8_t Ep6Fifo::readByteCountHigh() const
{
    if (chip_.options().ep6HighCountShared) {
        return bch_;
    }
    return highCount_[windowBuffer()];
}

void Ep6Fifo::writeByteCountHigh(uint8_t value)
{
    mem_[EP6BCH] = value & 0x07;
    if (chip_.options().ep6HighCountShared) {
        bch_ = value & 0x07;
    } else {
        highCount_[windowBuffer()] = value & 0x07;
    }
}

void Ep6Fifo::writeByteCountLow(uint8_t value)
{
    mem_[EP6BCL] = value;
    // With AUTOIN the FIFO logic commits at EP6AUTOINLEN, and the CPU's
    // count is not a commit (see the comment at the top).
    if (mem_[gpifreg::EP6FIFOCFG] & AutoIn) {
        ++cpuCommitsIgnored_;
        return;
    }
    commit(value);
}

void Ep6Fifo::writeConfig(uint8_t value)
{
    const int oldBuffers = buffers();
    const int oldSize = bufferSize();
    mem_[EP6CFG] = value;
    if (oldBuffers != buffers() || oldSize != bufferSize()) {
        chip_.gpif().resetFifo();
    }
}

void Ep6Fifo::reset()
{
    head_ = count_ = taken_ = 0;
    length_.fill(0);
    std::memcpy(&mem_[EP6FIFOBUF], data_[0].data(), static_cast<size_t>(bufferSize()));
}

// A commit hands the window's buffer to the USB side and shows the next one. If
// every buffer still waits for the host the commit is dropped and counted as an
// overrun: the packets already waiting stay intact, and the window keeps what
// the CPU wrote, which becomes the content of the next buffer that comes free.
void Ep6Fifo::commit(uint8_t low)
{
    const int ring = buffers();
    const int size = bufferSize();
    if (count_ >= ring) {
        ++overruns_;
        return;
    }
    const int window = (head_ + count_) % ring;
    const int high = chip_.options().ep6HighCountShared ? bch_ : highCount_[window];
    std::memcpy(data_[window].data(), &mem_[EP6FIFOBUF], static_cast<size_t>(size));
    length_[window] = static_cast<uint16_t>(std::min(high << 8 | low, size));
    ++count_;
    ++commits_;
    if (count_ < ring) {
        const int next = (head_ + count_) % ring;
        std::memcpy(&mem_[EP6FIFOBUF], data_[next].data(), static_cast<size_t>(size));
    }
    chip_.cpu().stopRun();
}

void Ep6Fifo::commitPacket(const uint8_t* data, int length)
{
    const int ring = buffers();
    if (count_ >= ring) {
        ++overruns_;
        return;
    }
    const int slot = (head_ + count_) % ring;
    length = std::clamp(length, 0, bufferSize());
    std::memcpy(data_[slot].data(), data, static_cast<size_t>(length));
    length_[slot] = static_cast<uint16_t>(length);
    ++count_;
    ++commits_;
    chip_.cpu().stopRun();
}

int Ep6Fifo::take(uint8_t* dst, int capacity)
{
    Gpif& gpif = chip_.gpif();
    gpif.advance(); // the engine sees the buffer come free at this tick
    if (count_ == 0 || gpif.nakAll()) {
        return 0;
    }
    const int length = length_[head_];
    const int n = std::max(0, std::min(capacity, length - taken_));
    std::memcpy(dst, data_[head_].data() + taken_, static_cast<size_t>(n));
    taken_ += n;
    if (taken_ >= length) {
        // The freed buffer becomes the CPU's; if the window had none, it keeps
        // its content and is that buffer from now on.
        head_ = (head_ + 1) % buffers();
        --count_;
        taken_ = 0;
        gpif.packetTaken();
        chip_.raiseEpIrq(EP6);
    }
    return n;
}

} // namespace morvek::sim
