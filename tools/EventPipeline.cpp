#include "EventPipeline.h"

#include <utility>

namespace morvek::cli {

EventPipeline::EventPipeline(EventOutput& output, Write write)
    : output_(output), write_(std::move(write))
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
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool EventPipeline::block(const uint8_t* samples, size_t length, int sdaBit, int sclBit)
{
    decoded_.clear();
    const uint64_t position = output_.decode(samples, length, sdaBit, sclBit, decoded_);
    return hand(position, /*end=*/false);
}

bool EventPipeline::finish()
{
    decoded_.clear();
    const uint64_t position = output_.decodeEnd(decoded_);
    const bool handed = hand(position, /*end=*/true);
    close();
    const std::lock_guard<std::mutex> lock(mutex_);
    return handed && !failed_;
}

bool EventPipeline::hand(uint64_t position, bool end)
{
    // The decoder stores its events where they stay in this core's cache;
    // stored straight into the memory the other thread read last, each
    // store waited for that core to give up the line, and the decoding
    // took half as long again. One copy of a block's events costs far less.
    Batch batch;
    batch.events.swap(events_);
    batch.events.assign(decoded_.begin(), decoded_.end());
    batch.position = position;
    batch.end = end;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || closed_ || queue_.size() < Depth; });
    if (failed_ || closed_) {
        return false;
    }
    queue_.push_back(std::move(batch));
    // The next block's copy goes into a vector emptied by the formatting,
    // whose room is already there.
    if (!spare_.empty()) {
        events_.swap(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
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
        text.clear();
        if (batch.end) {
            output_.finish(batch.events, batch.position, text);
        } else {
            output_.take(batch.events, batch.position, text);
        }
        const bool written = text.empty() || write_(text);
        batch.events.clear();
        lock.lock();
        spare_.push_back(std::move(batch.events));
        if (!written) {
            failed_ = true;
            queue_.clear();
            lock.unlock();
            changed_.notify_all();
            return;
        }
        if (batch.end) {
            return;
        }
    }
}

} // namespace morvek::cli
