/*
 * Cuts each block of samples at its gaps, runs the pieces through a text decoder and an event
 * decoder, and hands the result to the consumers as a FeedBlock whose parts are pointers, mostly
 * into buffers the feed reuses for the next block. A consumer that needs the parts after the call
 * takes a FeedCopy. A run is newStream(), then block() for each block, then finish(). One mutex
 * guards the consumer list and stays held while consumers are called.
 */
#include "CaptureFeed.h"

#include <algorithm>
#include <chrono>

namespace morvek {

// A static empty vector outlives every block, so gaps() on a FeedBlock whose parts were never set
// still refers to a real object. noText() and noEvents() do the same for their parts.
const std::vector<StreamGap>& FeedBlock::noGaps()
{
    static const std::vector<StreamGap> none;
    return none;
}

const std::string& FeedBlock::noText()
{
    static const std::string none;
    return none;
}

const std::vector<TransferEvent>& FeedBlock::noEvents()
{
    static const std::vector<TransferEvent> none;
    return none;
}

// head_ still carries the source block's pointers, which are valid only during the call, so view()
// must replace all four of them.
FeedCopy::FeedCopy(const FeedBlock& block, unsigned parts)
    : head_(block), hasSamples_((parts & Samples) != 0 && block.samples != nullptr),
      gaps_(block.gaps())
{
    if (hasSamples_) {
        samples_.assign(block.samples, block.samples + std::max(block.length, 0));
    }
    if ((parts & Text) != 0) {
        text_ = block.text();
    }
    if ((parts & Events) != 0) {
        events_ = block.events();
    }
}

FeedBlock FeedCopy::view() const
{
    FeedBlock block = head_;
    block.samples = hasSamples_ ? samples_.data() : nullptr;
    block.gaps_ = &gaps_;
    block.text_ = &text_;
    block.events_ = &events_;
    return block;
}

CaptureFeed::CaptureFeed()
    : clock_([] {
          return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
      })
{
}

void CaptureFeed::addConsumer(FeedConsumer* consumer)
{
    const std::lock_guard lock(consumersMutex_);
    if (consumer != nullptr &&
        std::find(consumers_.begin(), consumers_.end(), consumer) == consumers_.end()) {
        consumers_.push_back(consumer);
    }
    updateWantsEvents();
}

void CaptureFeed::removeConsumer(FeedConsumer* consumer)
{
    // block() and finish() hold this mutex while they call consumers, so once this returns no call
    // into the removed consumer is running.
    const std::lock_guard lock(consumersMutex_);
    consumers_.erase(std::remove(consumers_.begin(), consumers_.end(), consumer), consumers_.end());
    updateWantsEvents();
}

void CaptureFeed::setLastConsumer(FeedConsumer* consumer)
{
    const std::lock_guard lock(consumersMutex_);
    last_ = consumer;
    updateWantsEvents();
}

void CaptureFeed::updateWantsEvents()
{
    // The answer is kept so that block() need not ask each consumer. A consumer that changes its
    // mind is noticed only at the next add, remove or set.
    wantsEvents_ = (last_ != nullptr && last_->wantsEvents()) ||
                   std::any_of(consumers_.begin(), consumers_.end(),
                               [](const FeedConsumer* c) { return c->wantsEvents(); });
}

void CaptureFeed::newStream(int blockSize, FirstSample first)
{
    text_.newStream(blockSize);
    eventDecoder_ = EventDecoder(text_.busDecoder().sampleRate());
    first_ = first;
    if (first == FirstSample::GivesLevels) {
        eventDecoder_.reset();
    }
    decodingEvents_ = false;
    streamBegun_ = true;
    hadSamples_ = false;
    firstBlock_ = true;
    startNs_ = 0;
    position_ = 0;
}

void CaptureFeed::block(const uint8_t* samples, int length, const std::vector<StreamGap>& gaps,
                        int sdaBit, int sclBit, double load)
{
    length = std::max(length, 0);
    const double rate = text_.busDecoder().sampleRate();
    FeedBlock block;
    block.samples = samples;
    block.length = length;
    block.sdaBit = sdaBit;
    block.sclBit = sclBit;
    block.sampleRate = rate;
    block.load = load;
    block.begin = position_;
    // The block has just arrived: its first sample is its length of bus
    // time ago.
    block.firstNs = clock_() - static_cast<int64_t>(double(length) * 1e9 / rate);
    // The first block sets the start time even when it is empty, while newStream waits for the
    // first block that has samples.
    if (firstBlock_) {
        firstBlock_ = false;
        startNs_ = block.firstNs;
    }
    block.startNs = startNs_;
    block.newStream = !hadSamples_ && length > 0;
    hadSamples_ = hadSamples_ || length > 0;

    const std::lock_guard lock(consumersMutex_);
    if (wantsEvents_ && !decodingEvents_) {
        // Wanted from here on: the framing starts afresh at this block, and
        // the indexes count from the capture's start all the same.
        decodingEvents_ = true;
        // At position 0 with AfterIdle the decoder is still as newStream() constructed it, and a
        // reset would make it take its levels from the first sample.
        if (first_ == FirstSample::GivesLevels || position_ > 0) {
            eventDecoder_.reset();
            eventDecoder_.skip(position_, blockEvents_);
        }
    }
    blockText_.clear();
    // This comes after skip() above, so nothing that call may have added reaches the consumers.
    blockEvents_.clear();
    const bool events = decodingEvents_;
    forEachPiece(
        length, gaps,
        [&](int from, int to) {
            text_.piece(samples, from, to, sdaBit, sclBit, blockText_);
            if (events && to > from) {
                eventDecoder_.decode(samples + from, size_t(to - from), sdaBit, sclBit,
                                     blockEvents_);
            }
        },
        [&](const StreamGap& gap, int held) {
            text_.gapAt(gap, blockText_);
            if (events) {
                eventDecoder_.gap(gap, held, rate, blockEvents_);
            }
            // Only an exact loss that does not go on moves the position: from 0, a block of 1000
            // samples with 50 lost this way ends at 1050.
            if (!gap.goesOn && gap.exact) {
                position_ += gap.samples;
            }
        });
    position_ += uint64_t(length);
    block.position = position_;
    block.losses = text_.losses();
    block.gaps_ = &gaps;
    block.text_ = &blockText_;
    block.events_ = &blockEvents_;
    for (FeedConsumer* consumer : consumers_) {
        consumer->block(block);
    }
    if (last_ != nullptr) {
        last_->block(block);
    }
}

void CaptureFeed::finish()
{
    // The last block's events were already delivered and would otherwise be handed out again.
    blockEvents_.clear();
    if (streamBegun_ && decodingEvents_) {
        eventDecoder_.finish(blockEvents_);
    }
    FeedBlock last;
    last.sampleRate = text_.busDecoder().sampleRate();
    last.startNs = startNs_;
    last.firstNs = clock_();
    last.begin = position_;
    last.position = position_;
    // Without a newStream() since the last finish(), text_ may still hold an earlier run's losses,
    // so an empty count goes out instead.
    last.losses = streamBegun_ ? text_.losses() : LossCount{};
    last.events_ = &blockEvents_;
    streamBegun_ = false;
    decodingEvents_ = false;
    const std::lock_guard lock(consumersMutex_);
    for (FeedConsumer* consumer : consumers_) {
        consumer->finish(last);
    }
    if (last_ != nullptr) {
        last_->finish(last);
    }
    blockEvents_.clear();
}

} // namespace morvek
