// The event formats of morvek-cli decode on a thread of their own: a raw
// stream's samples decoded on the caller's thread, their events formatted
// and written on another, a few blocks at a time through a short queue.
#pragma once

#include <chrono>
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
// formatted on a thread of its own, a few blocks at a time through a short
// queue: the format costs about what the decoding costs, and the two then
// take the time of one. The text is the same, in the same pieces (one per
// block) and order, as EventOutput::block() and finish() make it on one
// thread.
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

    // Batches ahead of the formatting: enough to ride out the unevenness
    // of both sides, little memory.
    static constexpr size_t Depth = 4;
    // A batch goes when it holds this many events (half a megabyte, which
    // stays in a core's cache) or after this long: each batch that finds
    // the formatting asleep wakes it, and a wake-up per block cost a fifth
    // of the formatting's own time; the time bound keeps a stream read live
    // from a pipe shown as it comes.
    static constexpr size_t BatchEvents = 16384;
    static constexpr std::chrono::milliseconds BatchTime{50};

private:
    // The events of one block or more, each block's formatted and written
    // as a piece of its own.
    struct Piece
    {
        size_t end = 0;        // its events: batch.events up to here
        uint64_t position = 0; // the stream's next sample after them
    };
    struct Batch
    {
        std::vector<TransferEvent> events;
        std::vector<Piece> pieces;
        bool end = false; // its last piece is the stream's end
    };

    // The events in decoded_ into the batch being gathered, as the piece of
    // a block whose next sample is at `position`.
    void gather(uint64_t position);
    // Hands on the batch gathered (its last piece the stream's end with
    // `end`); false once a write failed.
    bool hand(bool end);
    // Formats and writes a batch's pieces; false when a write failed.
    bool format(const Batch& batch, std::string& text);
    void run();

    EventOutput& output_;
    Write write_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;                      // oldest first
    std::vector<Batch> spare_;                     // emptied, their room kept
    bool closed_ = false;                          // nothing more comes
    bool failed_ = false;                          // a write failed
    std::vector<TransferEvent> decoded_;           // the decoder's, reused
    Batch gathered_;                               // the next batch, its vectors from spare_
    std::chrono::steady_clock::time_point handed_; // when the last batch went
    std::thread thread_;
};

} // namespace morvek::cli
