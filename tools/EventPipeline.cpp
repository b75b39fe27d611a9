#include "EventPipeline.h"

#include <utility>

namespace morvek::cli {

EventPipeline::EventPipeline(EventOutput& output, Write write)
    : output_(output), write_(std::move(write)), handed_(std::chrono::steady_clock::now())
{
    thread_ = std::thread([this] { run(); });
}

EventPipeline::~EventPipeline()
{
    close();
}

void EventPipeline::close()
{
    if (!thread_.joinable()) {
        return;
    }
    // The blocks taken and not yet handed on are written too.
    if (!gathered_.pieces.empty()) {
        hand(/*end=*/false);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool EventPipeline::block(const uint8_t* samples, size_t length, int sdaBit, int sclBit)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failed_ || closed_) {
            return false;
        }
    }
    decoded_.clear();
    gather(output_.decode(samples, length, sdaBit, sclBit, decoded_));
    if (gathered_.events.size() >= BatchEvents ||
        std::chrono::steady_clock::now() - handed_ >= BatchTime) {
        return hand(/*end=*/false);
    }
    return true;
}

bool EventPipeline::finish()
{
    decoded_.clear();
    gather(output_.decodeEnd(decoded_));
    const bool handed = hand(/*end=*/true);
    close();
    const std::lock_guard<std::mutex> lock(mutex_);
    return handed && !failed_;
}

void EventPipeline::gather(uint64_t position)
{
    // The decoder stores its events where they stay in this core's cache;
    // stored straight into the memory the other thread read last, each
    // store waited for that core to give up the line, and the decoding
    // took half as long again. One copy of a block's events costs far less.
    gathered_.events.insert(gathered_.events.end(), decoded_.begin(), decoded_.end());
    gathered_.pieces.push_back({gathered_.events.size(), position});
}

bool EventPipeline::hand(bool end)
{
    Batch batch;
    std::swap(batch, gathered_);
    batch.end = end;
    handed_ = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || closed_ || queue_.size() < Depth; });
    if (failed_ || closed_) {
        return false;
    }
    queue_.push_back(std::move(batch));
    // The next batch goes into vectors emptied by the formatting, whose
    // room is already there.
    if (!spare_.empty()) {
        std::swap(gathered_, spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool EventPipeline::format(const Batch& batch, std::string& text)
{
    size_t begin = 0;
    for (size_t i = 0; i < batch.pieces.size(); ++i) {
        const Piece& piece = batch.pieces[i];
        const TransferEvent* events = batch.events.data() + begin;
        const size_t count = piece.end - begin;
        begin = piece.end;
        text.clear();
        if (batch.end && i + 1 == batch.pieces.size()) {
            output_.finish(events, count, piece.position, text);
        } else {
            output_.take(events, count, piece.position, text);
        }
        if (!text.empty() && !write_(text)) {
            return false;
        }
    }
    return true;
}

void EventPipeline::run()
{
    std::string text;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) {
            return; // closed, and everything taken written
        }
        Batch batch = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        changed_.notify_all();
        const bool written = format(batch, text);
        const bool end = batch.end;
        batch.events.clear();
        batch.pieces.clear();
        batch.end = false;
        lock.lock();
        spare_.push_back(std::move(batch));
        if (!written) {
            failed_ = true;
            queue_.clear();
            lock.unlock();
            changed_.notify_all();
            return;
        }
        if (end) {
            return;
        }
    }
}

} // namespace morvek::cli
