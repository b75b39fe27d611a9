/*
 * Turns trigger options into recorder settings, then carries the recorder's hits and snapshots out
 * of a running feed. checkTriggerOptions() must run before a TriggerActions is built, because the
 * recorder is constructed from the settings it fills in. Samples enter through TriggerTap::read(),
 * pass through a CaptureFeed to the recorder, and come back as calls on TriggerActions. Snapshots
 * then cross to a writer thread over a queue guarded by one mutex. At the end the tap has to
 * finish before the actions do, since the last samples may still complete a snapshot.
 */
#include "TriggerCommand.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BusDecoder.h"
#include "CommandLine.h"
#include "EventOutput.h"
#include "FileRules.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "SnapshotFiles.h"

namespace morvek::cli {

namespace {

constexpr char timeExpected[] = "a time with its unit: 0.2s, 200ms, 50us";
// What a snapshot may hold in memory: `pre` in the ring and `post` after
// the hit, a byte a sample.
constexpr double MaxSpanBytes = double(uint64_t(1) << 30);
// Snapshots waiting for the disk; a snapshot beyond them is dropped rather
// than held, and the capture goes on.
constexpr size_t MaxQueued = 2;

bool readTime(const std::string& text, const char* option, double& seconds, std::string& problem)
{
    // An option that was not given leaves `seconds` as it was, so the default in the recorder's
    // options stands.
    if (text.empty()) {
        return true;
    }
    if (!parseDuration(text, seconds)) {
        problem =
            "invalid value '" + text + "' for --" + option + " (expected " + timeExpected + ")";
        return false;
    }
    return true;
}

std::string secondsText(uint64_t sample, double rate)
{
    std::string out;
    appendSeconds(out, sample, rate, timeDecimals(rate));
    return out;
}

} // namespace

bool parseDuration(std::string_view text, double& seconds)
{
    // "s" comes last because the other units end in it too: with "s" first, "200ms" would leave
    // "200m" as its number and be refused. As it stands, "200ms" gives 200 * 1e-3 = 0.2, and "5s"
    // falls through to the last entry.
    static const struct
    {
        const char* unit;
        double scale;
    } units[] = {{"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
    for (const auto& u : units) {
        const size_t n = std::strlen(u.unit);
        if (text.size() <= n || text.substr(text.size() - n) != u.unit) {
            continue;
        }
        const std::string_view number = text.substr(0, text.size() - n);
        // Digits and one point only: no sign, no exponent, no "inf".
        size_t points = 0;
        bool digits = false;
        for (const char c : number) {
            if (c == '.') {
                ++points;
            } else if (c >= '0' && c <= '9') {
                digits = true;
            } else {
                return false;
            }
        }
        // A point needs a digit on at least one side: ".5s" and "5.s" pass, ".s" and "1.2.3s" do
        // not.
        if (!digits || points > 1) {
            return false;
        }
        seconds = std::strtod(std::string(number).c_str(), nullptr) * u.scale;
        // Digits alone can still overflow a double to infinity when there are several hundred of
        // them; `seconds` has been overwritten by then, so it is meaningful only after a true
        // return.
        return std::isfinite(seconds);
    }
    return false;
}

// Times are stored as text and parsed later by checkTriggerOptions(), which tells an option not
// given (empty) from an explicit "0s". For --max-snapshots, 0 lies outside the accepted range and
// so can mean no limit.
void describeTriggers(CommandLine& commandLine, TriggerOptions& options, bool withStop)
{
    commandLine.texts("trigger", "EXPR",
                      "fire on the condition EXPR (see docs/triggers.md: nack, addr=0x3c w, "
                      "data=0x50:w:12 ?? 56, error=stuck, stretch>200us, rate<90k, lost); may "
                      "be given more than once, any of them fires",
                      options.expressions, "a trigger condition");
    commandLine.text("pre", "T",
                     "snapshots keep the samples from T before each hit, e.g. 200ms (default 0s)",
                     options.pre, timeExpected);
    commandLine.text("post", "T",
                     withStop ? "snapshots keep the samples up to T after each hit, and --stop "
                                "stops T after the first (default 0s)"
                              : "snapshots keep the samples up to T after each hit (default 0s)",
                     options.post, timeExpected);
    commandLine.text("snapshots", "DIR",
                     "write a snapshot of each hit to the folder DIR (made if missing): its raw "
                     "samples with their rate, the log text and the annotated text",
                     options.snapshots);
    commandLine.whole("max-snapshots", "N", "write at most N snapshots (default: no limit)",
                      options.maxSnapshots, WholeRange{1, 1000000, "a number 1..1000000"});
    commandLine.text("holdoff", "T",
                     "a hit less than T after the one that began a snapshot takes none",
                     options.holdoff, timeExpected);
    if (withStop) {
        commandLine.flag("stop", "stop the capture --post after the first hit", options.stop);
    }
}

bool triggersGiven(const TriggerOptions& options)
{
    return !options.expressions.empty();
}

// Works in stages, and the first problem found is the one returned: expressions, then times, then
// combinations of options, then memory. Conditions are cleared first, so a second call does not
// list them twice.
std::string checkTriggerOptions(TriggerOptions& options, double sampleRate)
{
    FlightRecorderOptions& r = options.recorder;
    r.conditions.clear();
    for (const std::string& expression : options.expressions) {
        TriggerCondition condition;
        TriggerError error;
        if (!parseTriggerCondition(expression, condition, error)) {
            return formatTriggerError(expression, error);
        }
        r.conditions.push_back(condition);
    }
    std::string problem;
    if (!readTime(options.pre, "pre", r.preSeconds, problem) ||
        !readTime(options.post, "post", r.postSeconds, problem) ||
        !readTime(options.holdoff, "holdoff", r.holdoffSeconds, problem)) {
        return problem;
    }
    // --post counts as an action but, unlike --pre, needs no --snapshots further down, because
    // with --stop it also sets how long the capture runs on after the first hit.
    const bool actions = !options.pre.empty() || !options.post.empty() ||
                         !options.snapshots.empty() || options.maxSnapshots > 0 ||
                         !options.holdoff.empty() || options.stop;
    if (actions && options.expressions.empty()) {
        return "--pre, --post, --snapshots, --max-snapshots, --holdoff and --stop act on hits; "
               "give the condition with --trigger";
    }
    if ((options.maxSnapshots > 0 || !options.holdoff.empty()) && options.snapshots.empty()) {
        return "--max-snapshots and --holdoff bound the snapshots; give their folder with "
               "--snapshots";
    }
    if (!options.pre.empty() && options.snapshots.empty()) {
        return "--pre keeps samples for the snapshots; give their folder with --snapshots";
    }
    const double rate = sampleRate > 0 ? sampleRate : BusDecoder::IoLoopRate;
    // One byte a sample, so seconds times rate is bytes. At 8,000,000 samples/s, 200 s in total
    // make 1.6e9 bytes, shown as 1526 MiB and refused; about 134 s fit. Without a snapshot folder
    // the span is not limited.
    const double bytes = (r.preSeconds + r.postSeconds) * rate;
    if (!options.snapshots.empty() && bytes > MaxSpanBytes) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "--pre and --post together keep %.0f MiB of samples in memory at this "
                      "rate; at most %.0f MiB",
                      bytes / 1048576.0, MaxSpanBytes / 1048576.0);
        return text;
    }
    r.snapshots = !options.snapshots.empty();
    r.maxSnapshots = options.maxSnapshots;
    r.stop = options.stop;
    return std::string();
}

void takeWithHits(EventOutput& output, const FlightRecorder* recorder, const FeedBlock& block,
                  std::string& out)
{
    const std::vector<TransferEvent>& events = block.events();
    if (recorder != nullptr) {
        // The hits' events counted from this block's first, in the output's
        // count; a hit known only now for an event of an earlier block (the
        // first byte of a 10-bit address) goes out before this block's.
        const uint64_t first = output.eventsWritten();
        const uint64_t blockFirst = recorder->blockFirstEvent();
        for (const TriggerHit& hit : recorder->blockHits()) {
            // The recorder and the output may count events from different starts, so only the
            // distance within the block is carried over. With first = 40 and blockFirst = 100,
            // event 103 becomes 43, and the late event 99 becomes 39. The min() keeps the unsigned
            // count from wrapping below zero when nothing has been written yet.
            const uint64_t index = hit.event >= blockFirst ? first + (hit.event - blockFirst)
                                                           : first - std::min<uint64_t>(first, 1);
            output.trigger(index, hit.sample, recorder->conditionText(hit.condition), out);
        }
    }
    output.take(events, block.position, out);
}

TriggerActions::TriggerActions(const TriggerOptions& options, std::string prefix,
                               std::function<void()> stop, Pace pace)
    : options_(options), prefix_(std::move(prefix)), stop_(std::move(stop)),
      recorder_(options.recorder, *this), pace_(pace)
{
}

TriggerActions::~TriggerActions()
{
    // A std::thread destroyed while still joinable ends the program, so the writer is joined here
    // even if the caller returned early. Calling finish() a second time is harmless.
    finish();
}

void TriggerActions::note(const std::string& line) const
{
    // Called from the feed's thread and from the writer; a line goes out in a single fprintf() so
    // that two of them do not mix.
    std::fprintf(stderr, "%s%s\n", prefix_.c_str(), line.c_str());
}

bool TriggerActions::open()
{
    if (options_.snapshots.empty()) {
        return true;
    }
    // An existing path is accepted here whatever it is; the stat() below then tells a folder from
    // a file of that name.
    if (::mkdir(options_.snapshots.c_str(), 0777) != 0 && errno != EEXIST) {
        note("cannot make the snapshots' folder '" + options_.snapshots +
             "': " + std::strerror(errno));
        return false;
    }
    struct stat s = {};
    if (::stat(options_.snapshots.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
        note("cannot write snapshots to '" + options_.snapshots + "': it is not a folder");
        return false;
    }
    if (::access(options_.snapshots.c_str(), W_OK | X_OK) != 0) {
        note("cannot write snapshots to '" + options_.snapshots + "': " + std::strerror(errno));
        return false;
    }
    // The writer starts only after the folder has passed the checks. Until then, and when no
    // folder was given, snapshot() finds no joinable thread and discards what it gets.
    writer_ = std::thread([this] { writeLoop(); });
    return true;
}

void TriggerActions::hit(const TriggerHit& hit, const std::string& condition, int64_t hitNs)
{
    (void)hitNs;
    ++hits_;
    note("trigger at " + secondsText(hit.sample, recorder_.sampleRate()) + " s: " + condition);
    std::fflush(stderr);
}

void TriggerActions::snapshotsFull()
{
    note("snapshots: " + std::to_string(options_.maxSnapshots) +
         " taken (--max-snapshots); later hits are listed only");
}

void TriggerActions::stop()
{
    note("stopping: --post after the first hit");
    // Calling an empty std::function throws, so an owner with nothing to stop may pass none.
    if (stop_) {
        stop_();
    }
}

// Hands a snapshot from the feed's thread to the writer. The queue also counts the one being
// written, since writeLoop() removes it afterwards: with MaxQueued = 2, that is one on its way to
// disk and one behind it.
void TriggerActions::snapshot(FlightSnapshot&& snapshot)
{
    std::unique_lock lock(mutex_);
    if (!writer_.joinable()) {
        return;
    }
    if (pace_ == Pace::Wait) {
        room_.wait(lock, [this] { return queue_.size() < MaxQueued; });
    }
    // Reached with a full queue only under Pace::Drop, because the wait above returns with the
    // lock held and room in the queue. A drop marks the whole run as failed, which finish()
    // reports.
    if (queue_.size() >= MaxQueued) {
        note("snapshot of the hit at " + secondsText(snapshot.hit.sample, snapshot.sampleRate) +
             " s dropped: the disk is not keeping up");
        failed_ = true;
        return;
    }
    queue_.push_back(std::move(snapshot));
    wake_.notify_one();
}

void TriggerActions::writeLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // Closing does not cut the work short: the loop ends only once the queue is empty, so
        // snapshots queued before finish() are still written.
        wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        // The contents are moved out, but the emptied entry stays at the front as a placeholder
        // until the write is over. The lock is released meanwhile, so the feed can queue or drop
        // without waiting for the disk.
        FlightSnapshot s = std::move(queue_.front());
        lock.unlock();
        const bool ok = write(s);
        // Lets go of the samples before the entry is removed, so a snapshot() waiting for room
        // does not go on while they are still held.
        s = FlightSnapshot();
        lock.lock();
        queue_.pop_front();
        room_.notify_one();
        failed_ = failed_ || !ok;
    }
}

bool TriggerActions::write(const FlightSnapshot& s)
{
    // The number advances before anything is written, so a failed write leaves a gap in the
    // numbering; a dropped snapshot never gets here and uses up no number.
    const std::string stem = snapshotStem(options_.snapshots, ++number_, s);
    const std::string rawPath = stem + ".raw";
    std::string error;
    if (!writeSnapshotRaw(stem, s, MORVEK_VERSION, error)) {
        note("snapshot: " + error);
        return false;
    }
    if (!writeSnapshotTexts(stem, s, error)) {
        note("snapshot: " + error);
        return false;
    }
    // Where it sits in the capture, in the stream's samples (lost ones
    // counted), for finding it in a raw recording of the whole.
    std::string line = "snapshot '" + rawPath + "': samples " + std::to_string(s.streamBegin) +
                       " to " + std::to_string(s.streamBegin + s.samples.size()) +
                       ", the hit at sample " + std::to_string(s.hit.sample) + " (" +
                       secondsText(s.hit.sample, s.sampleRate) + " s)";
    if (s.hits > 1) {
        line += ", " + std::to_string(s.hits) + " hits";
    }
    if (s.shortBefore) {
        line += ", less than --pre before the hit";
    }
    if (s.shortAfter) {
        line += ", the capture ended within --post";
    }
    note(line);
    ++written_;
    return true;
}

bool TriggerActions::finish()
{
    {
        // closing_ is set under the mutex so that the writer cannot miss it between testing its
        // condition and going to sleep.
        const std::lock_guard lock(mutex_);
        closing_ = true;
        wake_.notify_one();
    }
    if (writer_.joinable()) {
        // The join must come before failed_ is read, because the last write may still set it.
        writer_.join();
    }
    return !failed_;
}

TriggerTap::TriggerTap(ReadFunction inner, void* context, double sampleRate, int sdaBit, int sclBit,
                       int64_t startNs, FlightRecorder& recorder, EventOutput* output,
                       std::string* text)
    : inner_(inner), context_(context), sdaBit_(sdaBit), sclBit_(sclBit),
      rate_(sampleRate > 0 ? sampleRate : BusDecoder::IoLoopRate), startNs_(startNs),
      recorder_(recorder)
{
    feed_.busDecoder().setSampleRate(rate_);
    // A raw file's times: its first sample's, and the samples' count on.
    feed_.setClock([this] {
        // Time follows the samples fed, not the wall clock: at 8,000,000 samples/s, 4,000,000
        // samples put the clock 500,000,000 ns after startNs_.
        return startNs_ + static_cast<int64_t>(std::llround(double(fed_) * 1e9 / rate_));
    });
    // The recorder is added ahead of the output, whose takeWithHits() asks it for the hits of the
    // same block.
    feed_.addConsumer(&recorder_);
    if (output != nullptr && text != nullptr) {
        output_ = std::make_unique<OutputConsumer>(recorder_, *output, *text);
        feed_.addConsumer(output_.get());
    }
    feed_.newStream(probe::BlockSize, CaptureFeed::FirstSample::AfterIdle);
}

TriggerTap::~TriggerTap()
{
    // Finishing comes first, while both consumers are still attached, so that they receive the
    // last block. They are then removed because output_ is destroyed before feed_.
    finish();
    feed_.removeConsumer(&recorder_);
    if (output_ != nullptr) {
        feed_.removeConsumer(output_.get());
    }
}

void TriggerTap::OutputConsumer::block(const FeedBlock& block)
{
    takeWithHits(output_, &recorder_, block, text_);
}

void TriggerTap::OutputConsumer::finish(const FeedBlock& last)
{
    takeWithHits(output_, &recorder_, last, text_);
    // The last events have already gone out through takeWithHits(), so the output is closed with
    // an empty list; passing them again would write them twice.
    output_.finish(FeedBlock::noEvents(), last.position, text_);
}

long TriggerTap::read(void* context, uint8_t* buffer, size_t capacity, std::string& error)
{
    TriggerTap& tap = *static_cast<TriggerTap*>(context);
    const long n = tap.inner_(tap.context_, buffer, capacity, error);
    // Splits a read into pieces of at most BlockSize: two blocks and 10 bytes more arrive as three
    // calls. A result of zero or below skips the loop and is returned unchanged, so the caller
    // sees the end or the error as `inner_` gave it.
    for (long at = 0; at < n;) {
        const int length = int(std::min<long>(n - at, probe::BlockSize));
        tap.fed_ += uint64_t(length);
        tap.feed_.block(buffer + at, length, {}, tap.sdaBit_, tap.sclBit_, 0);
        at += length;
    }
    return n;
}

void TriggerTap::finish()
{
    // Both finishTriggers() and the destructor come through here; the flag keeps the feed from
    // being finished twice.
    if (!finished_) {
        finished_ = true;
        feed_.finish();
    }
}

void finishTriggers(TriggerTap& tap, TriggerActions& actions, const char* prefix,
                    std::string& error)
{
    tap.finish();
    // actions.finish() stands first in the condition so that it runs, and waits for the writer,
    // even when an error is already set. Were it called before tap.finish(), a snapshot completed
    // by the last samples would find the writer gone.
    if (!actions.finish() && error.empty()) {
        error = "not every snapshot was written";
    }
    std::fprintf(stderr, "%s%llu trigger %s\n", prefix, (unsigned long long)actions.hits(),
                 actions.hits() == 1 ? "hit" : "hits");
}

} // namespace morvek::cli
