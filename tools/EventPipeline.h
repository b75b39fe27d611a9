// The event formats of morvek-cli decode on a thread of their own: a raw
// stream's samples decoded on the caller's thread, their events formatted
// and written on another, a block at a time through a short queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventOutput.h"
#include "TransferEvent.h"

namespace morvek::cli {

// A raw stream's samples decoded on the caller's thread and their events
// formatted on a thread of its own, a block at a time through a short queue:
// the format costs about what the decoding costs, and the two then take the
// time of one. The text is the same, in the same pieces and order, as
// EventOutput::block() and finish() make it on one thread.
class EventPipeline
{
public:
    // `write` gets each block's text, on the pipeline's thread; false stops
    // the formatting (a write failed: the caller's write keeps the reason).
    using Write = std::function<bool(const std::string& text)>;
    EventPipeline(EventOutput& output, Write write);
    // close().
    ~EventPipeline();
    EventPipeline(const EventPipeline&) = delete;
    EventPipeline& operator=(const EventPipeline&) = delete;

    // Decodes the next samples and hands their events on, waiting while the
    // queue is full. False once a write failed.
    bool block(const uint8_t* samples, size_t length, int sdaBit, int sclBit);
    // The end of the stream: hands on the decoder's last events and waits
    // until everything is written. False when a write failed.
    bool finish();
    // Waits until the blocks taken are written, without the end of the
    // stream (the input could not be read); nothing more is taken after it.
    void close();

private:
    struct Batch
    {
        std::vector<TransferEvent> events;
        uint64_t position = 0;
        bool end = false;
    };
    // Blocks ahead of the formatting: enough to ride out the unevenness
    // of both sides, little memory.
    static constexpr size_t Depth = 4;

    // Hands on the events in decoded_, the stream's next sample after them
    // at `position`; false once a write failed.
    bool hand(uint64_t position, bool end);
    void run();

    EventOutput& output_;
    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;                       // oldest first
    std::vector<std::vector<TransferEvent>> spare_; // emptied, their room kept
    bool closed_ = false;                           // nothing more comes
    bool failed_ = false;                           // a write failed
    std::vector<TransferEvent> decoded_;            // the decoder's, reused
    std::vector<TransferEvent> events_;             // the next batch's, from spare_
    std::thread thread_;
};

} // namespace morvek::cli
