#include "EventFormats.h"

#include "Smbus.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace morvek {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// One row ties a format to its command name; parseOutputFormat and outputFormatName search the
// same rows, so the two directions cannot disagree.
struct FormatName
{
    OutputFormat format;
    const char* name;
};
constexpr FormatName formatNames[] = {
    {OutputFormat::Text, "text"}, {OutputFormat::Annotated, "annotated"},
    {OutputFormat::Csv, "csv"},   {OutputFormat::Jsonl, "jsonl"},
    {OutputFormat::Pcap, "pcap"},
};

// Uses the low eight bits and ignores the rest: 0x250 comes out as "50", which is why
// appendAddress adds the third digit itself.
void appendHexByte(std::string& out, unsigned value)
{
    out += hexDigits[(value >> 4) & 0x0F];
    out += hexDigits[value & 0x0F];
}

// Writes the text of a literal (without its terminating zero) at `w`.
template <size_t N> char* put(char* w, const char (&text)[N])
{
    std::memcpy(w, text, N - 1);
    return w + N - 1;
}

char* putHexByte(char* w, unsigned value)
{
    w[0] = hexDigits[(value >> 4) & 0x0F];
    w[1] = hexDigits[value & 0x0F];
    return w + 2;
}

// The texts of a transfer, built in a buffer of their own and
// appended to `out` a buffer at a time (and at flush(), before anything
// else is appended to it): every byte stored into `out` itself costs a
// check of its room.
class ByteTexts
{
public:
    explicit ByteTexts(std::string& out) : out_(out) {}
    ByteTexts(const ByteTexts&) = delete;
    ByteTexts& operator=(const ByteTexts&) = delete;
    ~ByteTexts() { flush(); }

    // Where the next piece's text (at most Longest bytes) goes; took() its end.
    static constexpr size_t Longest = 64;
    char* room()
    {
        if (size_t(buffer_ + sizeof buffer_ - w_) < Longest) {
            flush();
        }
        return w_;
    }
    void took(char* end) { w_ = end; }
    // A text of any length.
    void append(const std::string& text)
    {
        if (size_t(buffer_ + sizeof buffer_ - w_) < text.size()) {
            flush();
            if (sizeof buffer_ < text.size()) {
                out_.append(text);
                return;
            }
        }
        std::memcpy(w_, text.data(), text.size());
        w_ += text.size();
    }
    void flush()
    {
        out_.append(buffer_, size_t(w_ - buffer_));
        w_ = buffer_;
    }

private:
    std::string& out_;
    char buffer_[2048];
    char* w_ = buffer_;
};

// "0x50", "0x250": two digits for a 7-bit address, three for a 10-bit one.
void appendAddress(std::string& out, const TransferEvent& e, bool prefix)
{
    if (prefix) {
        out += "0x";
    }
    if ((e.flags & event::TenBit) != 0) {
        // For 0x250 this gives (0x250 >> 8) & 3 = 2, and the low byte then adds "50".
        out += hexDigits[(e.address >> 8) & 3];
    }
    appendHexByte(out, e.address & 0xFF);
}

// The first event of a 10-bit write's address carries the high bits (and
// the direction); the second only its low byte.
bool isTenBitLowByte(const TransferEvent& e)
{
    return e.kind == EventKind::Address && (e.flags & event::TenBit) != 0 &&
           (e.value & 0xF8) != 0xF0;
}

constexpr uint64_t NsPerSecond = 1000000000;

// The eight decimal digits of `value` (below 10^8, leading zeros kept) as
// one word whose first byte in memory is the first digit: a few products
// that do not wait on each other, and one store.
inline uint64_t digitsWord(uint32_t value)
{
    // 10486 / 2^20 and 103 / 2^10 divide by 100 and 10 exactly below 10^4
    // and 10^2; every lane's product stays inside its lane.
    const uint64_t halves = uint64_t(value / 10000) | uint64_t(value % 10000) << 32;
    uint64_t pairs = ((halves * 10486) >> 20) & 0x0000007F0000007Full;
    pairs |= (halves - pairs * 100) << 16;
    uint64_t digits = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
    digits |= (pairs - digits * 10) << 8;
    digits += 0x3030303030303030ull;
    if constexpr (std::endian::native == std::endian::big) {
        digits = __builtin_bswap64(digits);
    }
    return digits;
}

// sampleTime(), in the writers' loops without a call: the rare case (past
// 292 years) out of line.
SampleTime distantSampleTime(uint64_t sample, double sampleRate);
inline SampleTime secondsOf(uint64_t sample, double sampleRate)
{
    const double ns = double(sample) * 1e9 / sampleRate;
    if (ns < 0x1p63) {
        // Half away from zero, as llround() but without the call: the
        // difference of a double and its whole part is exact.
        auto whole = static_cast<uint64_t>(ns);
        whole += ns - double(whole) >= 0.5 ? 1 : 0;
        return {whole / NsPerSecond, static_cast<uint32_t>(whole % NsPerSecond)};
    }
    return distantSampleTime(sample, sampleRate);
}

SampleTime distantSampleTime(uint64_t sample, double sampleRate)
{
    // Past 292 years (a very low rate): whole seconds, and the nanoseconds as
    // far as a double still tells them.
    const double seconds = std::floor(double(sample) / sampleRate);
    if (!(seconds < 0x1p64)) {
        return {UINT64_MAX, 0};
    }
    const double rest = std::round((double(sample) / sampleRate - seconds) * 1e9);
    return {static_cast<uint64_t>(seconds),
            static_cast<uint32_t>(std::clamp(rest, 0.0, double(NsPerSecond - 1)))};
}

// writeSeconds() inline, with `Decimals` decimals: the divisors and shifts
// are constants, where from a table they would cost a true division per time.
template <int Decimals> inline int putSeconds(char* out, uint64_t sample, double sampleRate)
{
    static_assert(Decimals >= 0 && Decimals <= 9);
    // Whole nanoseconds, rounded to the decimals shown, then printed as
    // integers: no floating-point formatting per line.
    const SampleTime t = secondsOf(sample, sampleRate);
    constexpr uint32_t scale = [] {
        uint32_t p = 1;
        for (int i = 0; i < Decimals; ++i) {
            p *= 10;
        }
        return p;
    }();
    constexpr uint32_t unit = 1000000000u / scale;
    uint64_t seconds = t.seconds;
    uint32_t fraction = (t.nanos + unit / 2) / unit;
    if (fraction == scale) {
        fraction = 0;
        seconds += seconds < UINT64_MAX ? 1 : 0;
    }
    char* p = out;
    if (seconds < 10) {
        // Nearly every time of a file: a digit or two before the point.
        *p++ = static_cast<char>('0' + seconds);
    } else if (seconds < 100) {
        *p++ = static_cast<char>('0' + seconds / 10);
        *p++ = static_cast<char>('0' + seconds % 10);
    } else {
        char digits[20];
        const int n = formatDecimal(digits + sizeof digits, seconds);
        std::memcpy(out, digits + sizeof digits - n, size_t(n));
        p += n;
    }
    *p++ = '.';
    // The fraction's digits, leading zeros kept: the last eight from one
    // word, a ninth before them.
    if constexpr (Decimals == 9) {
        *p++ = static_cast<char>('0' + fraction / 100000000);
        fraction %= 100000000;
    }
    constexpr int kept = Decimals < 8 ? Decimals : 8;
    if constexpr (kept > 0) {
        uint64_t word = digitsWord(fraction);
        if constexpr (std::endian::native == std::endian::big) {
            word <<= 8 * (8 - kept);
        } else {
            word >>= 8 * (8 - kept);
        }
        std::memcpy(p, &word, sizeof word);
    }
    return int(p - out) + kept;
}

// The same for `decimals` from 0 to 9.
inline int putSeconds(char* out, uint64_t sample, double sampleRate, int decimals)
{
    switch (decimals) {
    case 0:
        return putSeconds<0>(out, sample, sampleRate);
    case 1:
        return putSeconds<1>(out, sample, sampleRate);
    case 2:
        return putSeconds<2>(out, sample, sampleRate);
    case 3:
        return putSeconds<3>(out, sample, sampleRate);
    case 4:
        return putSeconds<4>(out, sample, sampleRate);
    case 5:
        return putSeconds<5>(out, sample, sampleRate);
    case 6:
        return putSeconds<6>(out, sample, sampleRate);
    case 7:
        return putSeconds<7>(out, sample, sampleRate);
    case 8:
        return putSeconds<8>(out, sample, sampleRate);
    default:
        return putSeconds<9>(out, sample, sampleRate);
    }
}

// A time of day: seconds since 1970 (UTC) and the nanoseconds into that second.
struct TimeOfDay
{
    int64_t seconds = 0;
    uint32_t nanos = 0;
};

// The time of day `samples` after `originNs`. Worked out in seconds and
// nanoseconds apart, so that no rate and no count of samples can overflow it
// (a rate of 1 reaches the limit of 64-bit nanoseconds after 9e9 samples);
// past a million years it stops counting.
TimeOfDay timeOfDay(int64_t originNs, uint64_t samples, double rate)
{
    constexpr uint64_t MaxSeconds = uint64_t(1) << 45;
    const int64_t ns = static_cast<int64_t>(NsPerSecond);
    TimeOfDay t;
    t.seconds = originNs / ns;
    int64_t nanos = originNs % ns;
    if (nanos < 0) {
        nanos += ns;
        --t.seconds;
    }
    const SampleTime offset = sampleTime(samples, rate);
    t.seconds += static_cast<int64_t>(std::min(offset.seconds, MaxSeconds));
    nanos += offset.nanos;
    if (nanos >= ns) {
        nanos -= ns;
        ++t.seconds;
    }
    t.nanos = static_cast<uint32_t>(nanos);
    return t;
}

const char* pinName(unsigned pin)
{
    static constexpr const char* names[] = {"FD0", "FD1", "FD2", "FD3", "FD4", "FD5", "FD6", "FD7"};
    return names[pin & 7];
}

// Where the times of the events come from: the rate and the time of day of
// one sample, as the options give them and then each Capture event.
class EventClock
{
public:
    explicit EventClock(const FormatOptions& options)
        : rate_(options.sampleRate), decimals_(std::clamp(timeDecimals(options.sampleRate), 0, 9)),
          originNs_(options.startNs)
    {
    }

    void capture(const TransferEvent& e)
    {
        const double rate = e.captureRate();
        if (rate > 0) {
            rate_ = rate;
            decimals_ = std::clamp(timeDecimals(rate), 0, 9);
        }
        originSample_ = e.sample;
        originNs_ = static_cast<int64_t>(e.count);
    }

    double rate() const { return rate_; }
    int decimals() const { return decimals_; }
    void appendSeconds(std::string& out, uint64_t sample) const
    {
        char text[MaxSecondsText];
        out.append(text, size_t(morvek::putSeconds(text, sample, rate_, decimals_)));
    }
    // At `w`, which has room for MaxSecondsText bytes; returns the end.
    char* putSeconds(char* w, uint64_t sample) const
    {
        return w + morvek::putSeconds(w, sample, rate_, decimals_);
    }
    TimeOfDay timeOfDay(uint64_t sample) const
    {
        return morvek::timeOfDay(originNs_, sample > originSample_ ? sample - originSample_ : 0,
                                 rate_);
    }

private:
    double rate_;
    int decimals_;
    uint64_t originSample_ = 0;
    int64_t originNs_;
};

// "2027-01-02 20:31:05.123456": the local date and time of day.
// Nanoseconds (0 to 999,999,999) cut, not rounded, to `decimals` digits: a
// time never shows a later second than its own.
void appendFraction(std::string& out, uint32_t nanos, int decimals)
{
    char digits[9];
    for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + nanos % 10);
        nanos /= 10;
    }
    out.append(digits, size_t(std::clamp(decimals, 0, 9)));
}

void appendLocalTime(std::string& out, TimeOfDay t, int decimals, bool withDate)
{
    const auto seconds = static_cast<std::time_t>(t.seconds);
    std::tm local{};
    char buffer[48];
    if (localtime_r(&seconds, &local) == nullptr) {
        out += "(no time of day)";
    } else if (withDate) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d:%02d",
                      static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
        out += buffer;
    } else {
        std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                      local.tm_sec);
        out += buffer;
    }
    out += '.';
    appendFraction(out, t.nanos, decimals);
}

// What a capture's marker says: "2027-01-02 20:31:05.123456, 923077 samples/s,
// SDA FD0, SCL FD1" (`separator` between the parts).
void appendCapture(std::string& out, const TransferEvent& e, const EventClock& clock,
                   const char* separator)
{
    appendLocalTime(out, clock.timeOfDay(e.sample), 6, /*withDate=*/true);
    out += separator;
    appendFixed(out, clock.rate(), 0);
    out += " samples/s";
    out += separator;
    out += "SDA ";
    out += pinName(e.address);
    out += separator;
    out += "SCL ";
    out += pinName(e.value);
}

const char* partialText(const TransferEvent& e)
{
    return e.kind == EventKind::PartialStart ? "capture began inside a transfer"
                                             : "capture ended inside a transfer";
}

// The text of a transfer's clock figures (its clock rate and longest
// stretch), made once for each period, stretch and sample rate met: on a busy
// bus the same few recur transfer after transfer, and the floating-point
// work behind them cost more than the rest of the line.
class FigureTexts
{
public:
    template <typename Make>
    const std::string& text(const TransferEvent& closing, double rate, Make make)
    {
        uint32_t period = 0;
        std::memcpy(&period, &closing.clockPeriod, sizeof period);
        Entry& entry = entries_[((period ^ closing.stretch * 0x9E3779B1u) * 0x85EBCA6Bu) >> 26];
        if (!entry.filled || entry.period != period || entry.stretch != closing.stretch ||
            !(entry.rate == rate)) {
            entry.text.clear();
            make(entry.text);
            entry.filled = true;
            entry.period = period;
            entry.stretch = closing.stretch;
            entry.rate = rate;
        }
        return entry.text;
    }

private:
    struct Entry
    {
        bool filled = false;
        uint32_t period = 0; // the float's bits
        uint32_t stretch = 0;
        double rate = 0;
        std::string text;
    };
    Entry entries_[64];
};

// A transfer's events, where they lie: in the events handed to write(), or
// (a transfer that began in an earlier call, or that errors interrupt) in a
// copy of its own.
struct Events
{
    const TransferEvent* first = nullptr;
    size_t count = 0;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const TransferEvent& front() const { return first[0]; }
    const TransferEvent& operator[](size_t i) const { return first[i]; }
    const TransferEvent* begin() const { return first; }
    const TransferEvent* end() const { return first + count; }
};

// The common part of the writers that work a transfer at a time: events are
// held from the start until the stop (or until whatever else ends the
// transfer: an idle bus, lost samples, a new capture, the end), then rendered
// together; errors inside a transfer follow it.
class TransferFormatter : public EventFormatter
{
public:
    explicit TransferFormatter(const FormatOptions& options) : options_(options), clock_(options) {}

    void write(const TransferEvent* events, size_t count, std::string& out) override
    {
        batch_ = events;
        for (size_t i = 0; i < count; ++i) {
            take(events[i], i, out);
        }
        // A transfer still open keeps its events past this call.
        copy();
        batch_ = nullptr;
    }

    // The transfer still held has no closing event, so it is rendered as cut off. A second call
    // adds nothing, since flush leaves the formatter closed.
    void finish(std::string& out) override
    {
        if (open_) {
            flush(nullptr, out);
        }
    }

    void trigger(uint64_t sample, std::string_view condition, std::string& out) override
    {
        if (!open_) {
            hit(sample, condition, out);
            return;
        }
        held_.push_back({errors_.size(), sample, std::string(condition)});
    }

protected:
    // A transfer's events from its start (if seen) to the byte before its end
    // (never empty together with `closing`); `closing` is its Stop, NoStop or
    // PartialEnd event, or null when it was cut off.
    virtual void transfer(const Events& events, const TransferEvent* closing, std::string& out) = 0;
    // An error, a loss, a capture's beginning or a transfer cut by one end of
    // the capture: outside a transfer, after the one it fell in, or (a
    // PartialStart) before the transfer it opens.
    virtual void single(const TransferEvent& e, std::string& out) = 0;
    // A trigger's hit, outside a transfer or after the one it fell in.
    virtual void hit(uint64_t sample, std::string_view condition, std::string& out) = 0;

    const FormatOptions options_;
    EventClock clock_; // of the events being rendered
    // The PEC of the transfer being rendered (Unchecked without smbus).
    smbus::Pec pec_ = smbus::Pec::Unchecked;

private:
    // The transfer's next event, events[at] of write()'s: left where it is
    // while the transfer's events follow each other there.
    void add(const TransferEvent& e, size_t at)
    {
        if (copied_) {
            events_.push_back(e);
        } else if (from_ == to_) {
            from_ = at;
            to_ = at + 1;
        } else if (to_ == at) {
            ++to_;
        } else {
            copy();
            events_.push_back(e);
        }
    }
    // The transfer's events so far into a copy of its own.
    void copy()
    {
        if (!copied_ && from_ != to_) {
            events_.assign(batch_ + from_, batch_ + to_);
            copied_ = true;
        }
        from_ = to_ = 0;
    }
    Events transferEvents() const
    {
        return copied_ ? Events{events_.data(), events_.size()}
                       : Events{batch_ + from_, to_ - from_};
    }

    void take(const TransferEvent& e, size_t at, std::string& out)
    {
        switch (e.kind) {
        case EventKind::Start:
            if (open_) {
                flush(nullptr, out);
            }
            open_ = true;
            add(e, at);
            return;
        case EventKind::PartialStart:
            if (open_) {
                flush(nullptr, out);
            }
            single(e, out);
            open_ = true;
            add(e, at);
            return;
        case EventKind::RepeatedStart:
        case EventKind::Address:
        case EventKind::Data:
            // Bytes without a start come after a transfer was closed as
            // never ended while the bus carried on.
            open_ = true;
            add(e, at);
            return;
        case EventKind::Stop:
            if (open_) {
                flush(&e, out);
            }
            return;
        case EventKind::Error:
            if (!open_) {
                single(e, out);
            } else if (e.error == BusError::NoStop) {
                flush(&e, out);
                single(e, out);
            } else {
                // The transfer's events after it are no longer next to
                // those before.
                errors_.push_back(e);
            }
            return;
        case EventKind::PartialEnd:
            if (open_) {
                flush(&e, out);
            }
            single(e, out);
            return;
        case EventKind::Lost:
            if (open_) {
                flush(nullptr, out);
            }
            single(e, out);
            return;
        case EventKind::Capture:
            if (open_) {
                flush(nullptr, out);
            }
            clock_.capture(e);
            single(e, out);
            return;
        }
    }

    void flush(const TransferEvent* closing, std::string& out)
    {
        const Events events = transferEvents();
        if (options_.smbus) {
            pec_ = smbus::transferPec(events.first, events.count, closing, !errors_.empty());
        }
        if (!events.empty() || closing != nullptr) {
            transfer(events, closing, out);
        }
        if (held_.empty()) {
            for (const TransferEvent& e : errors_) {
                single(e, out);
            }
        } else {
            flushHits(out);
        }
        events_.clear();
        copied_ = false;
        from_ = to_ = 0;
        errors_.clear();
        open_ = false;
    }

    // The errors and the hits that fell in the transfer, in their order.
    void flushHits(std::string& out)
    {
        size_t next = 0;
        for (size_t i = 0; i <= errors_.size(); ++i) {
            for (; next < held_.size() && held_[next].afterErrors == i; ++next) {
                hit(held_[next].sample, held_[next].condition, out);
            }
            if (i < errors_.size()) {
                single(errors_[i], out);
            }
        }
        held_.clear();
    }

    bool open_ = false;
    const TransferEvent* batch_ = nullptr; // write()'s events, during the call
    size_t from_ = 0;                      // the transfer's events in batch_
    size_t to_ = 0;
    bool copied_ = false; // the transfer's events are in events_ instead
    std::vector<TransferEvent> events_;
    std::vector<TransferEvent> errors_;
    struct HeldHit
    {
        size_t afterErrors = 0;
        uint64_t sample = 0;
        std::string condition;
    };
    std::vector<HeldHit> held_;
};

// The log text, from events: what StreamRenderer makes of the decoded stream.
class TextFormatter : public EventFormatter
{
public:
    void write(const TransferEvent* events, size_t count, std::string& out) override
    {
        for (size_t i = 0; i < count; ++i) {
            const TransferEvent& e = events[i];
            switch (e.kind) {
            case EventKind::Start:
            case EventKind::PartialStart:
            case EventKind::RepeatedStart:
                if (inTransfer_) {
                    out += ", ";
                }
                inTransfer_ = true;
                break;
            case EventKind::Stop:
                out += ";\n";
                inTransfer_ = false;
                break;
            case EventKind::Address:
            case EventKind::Data:
                appendHexByte(out, e.value);
                out += ' ';
                break;
            case EventKind::Error:
            case EventKind::PartialEnd:
            case EventKind::Capture:
                break;
            case EventKind::Lost:
                // The byte decoder starts afresh after a gap; the renderer
                // carries on with the transfer it was in.
                break;
            }
        }
    }
    void finish(std::string&) override {}

private:
    // Tells a first start from a later one. Only a stop clears it, so a start that follows a gap
    // inside a transfer still gets its comma.
    bool inTransfer_ = false;
};

class AnnotatedFormatter : public TransferFormatter
{
public:
    using TransferFormatter::TransferFormatter;

protected:
    void transfer(const Events& events, const TransferEvent* closing, std::string& out) override
    {
        ByteTexts texts(out);
        texts.took(putTime(texts.room(), events.empty() ? closing->sample : events.front().sample));
        for (const TransferEvent& e : events) {
            char* w = texts.room();
            switch (e.kind) {
            case EventKind::Start:
                w = put(w, " S");
                break;
            case EventKind::RepeatedStart:
                w = put(w, " Sr");
                break;
            case EventKind::Address:
                if (!isTenBitLowByte(e)) {
                    *w++ = ' ';
                    if ((e.flags & event::TenBit) != 0) {
                        *w++ = hexDigits[(e.address >> 8) & 3];
                    }
                    w = putHexByte(w, e.address & 0xFF);
                    w = e.read() ? put(w, " R") : put(w, " W");
                    if ((e.flags & event::GeneralCall) != 0) {
                        w = put(w, " (general call)");
                    }
                }
                w = e.nack() ? put(w, " NACK") : put(w, " ACK");
                break;
            case EventKind::Data:
                *w++ = ' ';
                w = putHexByte(w, e.value);
                w = e.nack() ? put(w, " NACK") : put(w, " ACK");
                break;
            default:
                // A PartialStart has its own line before this one.
                break;
            }
            texts.took(w);
        }
        char* w = texts.room();
        if (closing != nullptr && closing->kind == EventKind::Stop) {
            w = put(w, " P");
        }
        if (pec_ == smbus::Pec::Ok) {
            w = put(w, "  PEC ok");
        } else if (pec_ == smbus::Pec::Bad) {
            w = put(w, "  PEC bad");
        }
        texts.took(w);
        if (closing != nullptr && closing->clockPeriod > 0) {
            texts.append(figures_.text(*closing, clock_.rate(), [&](std::string& text) {
                text += "  [";
                appendFixed(text, clock_.rate() / closing->clockPeriod / 1e3, 1);
                text += " kHz";
                if (closing->stretch > 0) {
                    text += ", stretch ";
                    appendFixed(text, closing->stretch * 1e6 / clock_.rate(), 1);
                    text += " \xC2\xB5s";
                }
                text += ']';
            }));
        }
        w = texts.room();
        *w++ = '\n';
        texts.took(w);
    }

    void single(const TransferEvent& e, std::string& out) override
    {
        appendTime(out, e.sample);
        if (e.kind == EventKind::Lost) {
            if ((e.flags & event::Exact) != 0) {
                out += " lost: ";
                appendDecimal(out, e.count);
                out += e.count == 1 ? " sample" : " samples";
            } else {
                out += " lost: samples may have been lost (host delay ";
                appendFixed(out, double(e.count) * 1e3 / clock_.rate(), 3);
                out += " ms)";
            }
        } else if (e.kind == EventKind::PartialStart || e.kind == EventKind::PartialEnd) {
            out += " partial: ";
            out += partialText(e);
        } else if (e.kind == EventKind::Capture) {
            out += " capture: ";
            appendCapture(out, e, clock_, ", ");
        } else {
            out += " error: ";
            out += busErrorName(e.error);
            if (e.error == BusError::ByteCutByStart || e.error == BusError::ByteCutByStop) {
                out += " after ";
                appendDecimal(out, e.count);
                out += e.count == 1 ? " bit" : " bits";
            }
        }
        out += '\n';
    }

    void hit(uint64_t sample, std::string_view condition, std::string& out) override
    {
        appendTime(out, sample);
        out += " trigger: ";
        out += condition;
        out += '\n';
    }

private:
    void appendTime(std::string& out, uint64_t sample)
    {
        char text[ByteTexts::Longest];
        out.append(text, size_t(putTime(text, sample) - text));
    }
    // The time at `w`, which has room for ByteTexts::Longest bytes; returns its end.
    char* putTime(char* w, uint64_t sample)
    {
        if (!options_.wallTime) {
            return clock_.putSeconds(w, sample);
        }
        const TimeOfDay t = clock_.timeOfDay(sample);
        if (t.seconds != cachedSecond_) {
            cachedText_.clear();
            appendLocalTime(cachedText_, TimeOfDay{t.seconds, 0}, 0, /*withDate=*/false);
            cachedText_.pop_back(); // the point
            cachedSecond_ = t.seconds;
        }
        std::memcpy(w, cachedText_.data(), cachedText_.size());
        w += cachedText_.size();
        *w++ = '.';
        // Nanoseconds cut, not rounded, as appendFraction() does.
        const int decimals = clock_.decimals();
        char digits[9];
        uint32_t nanos = t.nanos;
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + nanos % 10);
            nanos /= 10;
        }
        std::memcpy(w, digits, size_t(decimals));
        return w + decimals;
    }

    int64_t cachedSecond_ = INT64_MIN;
    std::string cachedText_; // "20:31:05" of cachedSecond_
    FigureTexts figures_;
};

class CsvFormatter : public EventFormatter
{
public:
    explicit CsvFormatter(const FormatOptions& options) : clock_(options)
    {
        if (options.smbus) {
            pecWatch_ = std::make_unique<smbus::PecWatch>();
        }
    }

    void write(const TransferEvent* events, size_t count, std::string& out) override
    {
        if (pecWatch_ == nullptr) {
            writeRows(events, count, out);
            return;
        }
        // The rows up to each transfer's stop, then its PEC's row.
        size_t done = 0;
        for (size_t i = 0; i < count; ++i) {
            smbus::Pec pec = smbus::Pec::Unchecked;
            TransferEvent last;
            if (!pecWatch_->take(events[i], pec, last) ||
                (pec != smbus::Pec::Ok && pec != smbus::Pec::Bad)) {
                continue;
            }
            writeRows(events + done, i + 1 - done, out);
            done = i + 1;
            clock_.appendSeconds(out, events[i].sample);
            out += ",pec,";
            appendAddress(out, last, /*prefix=*/true);
            out += last.read() ? ",R," : ",W,";
            out += pec == smbus::Pec::Ok ? "ok,\n" : "bad,\n";
        }
        writeRows(events + done, count - done, out);
    }

    void trigger(uint64_t sample, std::string_view condition, std::string& out) override
    {
        finish(out); // the header, if no row came before
        clock_.appendSeconds(out, sample);
        out += ",trigger,,,";
        if (condition.find_first_of(",\"") == std::string_view::npos) {
            out += condition;
        } else {
            out += '"';
            for (const char c : condition) {
                out += c;
                if (c == '"') {
                    out += '"';
                }
            }
            out += '"';
        }
        out += ",\n";
    }

private:
    void writeRows(const TransferEvent* events, size_t count, std::string& out)
    {
        if (!headerDone_) {
            out += "time,kind,address,rw,data,ack\n";
            headerDone_ = true;
        }
        // The rows of starts, stops and bytes, nearly all of them, written
        // for the decimals of the time in force; the rare rows between them
        // straight into `out` (a capture's may change the decimals).
        size_t i = 0;
        while (i < count) {
            switch (clock_.decimals()) {
            case 6:
                i = commonRows<6>(events, i, count, out);
                break;
            case 7:
                i = commonRows<7>(events, i, count, out);
                break;
            case 8:
                i = commonRows<8>(events, i, count, out);
                break;
            case 9:
                i = commonRows<9>(events, i, count, out);
                break;
            default:
                i = commonRows<-1>(events, i, count, out);
                break;
            }
            if (i < count) {
                rareRow(events[i], out);
                ++i;
            }
        }
    }

    // The rows of events[i] onwards up to the first rare one (or `count`),
    // whose index it returns. They are built in a buffer of this call's own
    // and appended a buffer at a time: every byte stored into `out` itself
    // costs a check of its room. Decimals -1: those of the clock, whatever
    // they are (timeDecimals() gives 6 to 9).
    template <int Decimals>
    size_t commonRows(const TransferEvent* events, size_t i, size_t count, std::string& out)
    {
        constexpr size_t BufferSize = 16384;
        constexpr size_t LongestRow = MaxSecondsText + 40;
        char buffer[BufferSize];
        char* w = buffer;
        const double rate = clock_.rate();
        const int decimals = clock_.decimals();
        const auto time = [&](uint64_t sample) {
            if constexpr (Decimals < 0) {
                w += putSeconds(w, sample, rate, decimals);
            } else {
                w += putSeconds<Decimals>(w, sample, rate);
            }
        };
        for (; i < count; ++i) {
            const TransferEvent& e = events[i];
            if (size_t(buffer + BufferSize - w) < LongestRow) {
                out.append(buffer, size_t(w - buffer));
                w = buffer;
            }
            switch (e.kind) {
            case EventKind::Start:
                time(e.sample);
                w = put(w, ",start,,,,\n");
                continue;
            case EventKind::RepeatedStart:
                time(e.sample);
                w = put(w, ",restart,,,,\n");
                continue;
            case EventKind::Stop:
                time(e.sample);
                w = put(w, ",stop,,,,\n");
                continue;
            case EventKind::Address:
            case EventKind::Data:
                time(e.sample);
                w = e.kind == EventKind::Address ? put(w, ",address,") : put(w, ",data,");
                if (e.unaddressed()) {
                    // Neither the address nor the direction was seen.
                    w = put(w, ",,0x");
                } else {
                    w = put(w, "0x");
                    if ((e.flags & event::TenBit) != 0) {
                        *w++ = hexDigits[(e.address >> 8) & 3];
                    }
                    w = putHexByte(w, e.address & 0xFF);
                    w = e.read() ? put(w, ",R,0x") : put(w, ",W,0x");
                }
                w = putHexByte(w, e.value);
                w = e.nack() ? put(w, ",NACK\n") : put(w, ",ACK\n");
                continue;
            default:
                break;
            }
            break;
        }
        out.append(buffer, size_t(w - buffer));
        return i;
    }

public:
    // A capture without events still yields a table with its column names.
    void finish(std::string& out) override
    {
        if (!headerDone_) {
            out += "time,kind,address,rw,data,ack\n";
            headerDone_ = true;
        }
    }

private:
    void rareRow(const TransferEvent& e, std::string& out)
    {
        if (e.kind == EventKind::Capture) {
            clock_.capture(e);
        }
        clock_.appendSeconds(out, e.sample);
        switch (e.kind) {
        case EventKind::Error:
            // The description in the data column; no commas in it.
            out += ",error,,,";
            out += busErrorName(e.error);
            out += ",\n";
            break;
        case EventKind::Lost:
            // The count in the data column, "~" in front of an estimate.
            out += ",lost,,,";
            if ((e.flags & event::Exact) == 0) {
                out += '~';
            }
            appendDecimal(out, e.count);
            out += ",\n";
            break;
        case EventKind::PartialStart:
        case EventKind::PartialEnd:
            out += ",partial,,,";
            out += partialText(e);
            out += ",\n";
            break;
        case EventKind::Capture:
            out += ",capture,,,";
            appendCapture(out, e, clock_, " ");
            out += ",\n";
            break;
        default:
            break;
        }
    }

    EventClock clock_;
    bool headerDone_ = false;
    std::unique_ptr<smbus::PecWatch> pecWatch_;
};

class JsonlFormatter : public TransferFormatter
{
public:
    using TransferFormatter::TransferFormatter;

protected:
    void transfer(const Events& events, const TransferEvent* closing, std::string& out) override
    {
        const uint64_t first = events.empty() ? closing->sample : events.front().sample;
        // The whole object built in a buffer of its own.
        ByteTexts texts(out);
        char* w = texts.room();
        w = put(w, R"({"type":"transfer","time":)");
        w = clock_.putSeconds(w, first);
        texts.took(w);
        w = texts.room();
        w = put(w, R"(,"sample":)");
        char digits[20];
        const int n = formatDecimal(digits + sizeof digits, first);
        std::memcpy(w, digits + sizeof digits - n, size_t(n));
        texts.took(w + n);
        w = texts.room();
        w = put(w, R"(,"messages":[)");
        texts.took(w);
        size_t i = 0;
        bool firstMessage = true;
        while (i < events.size()) {
            // One message: its start (or, after a transfer closed as never
            // ended, its first byte), then its address and data bytes.
            if (!events[i].isByte()) {
                ++i;
            }
            size_t end = i;
            while (end < events.size() && events[end].isByte()) {
                ++end;
            }
            w = texts.room();
            w = firstMessage ? put(w, "{") : put(w, ",{");
            texts.took(w);
            firstMessage = false;
            message(events, i, end, texts);
            w = texts.room();
            *w++ = '}';
            texts.took(w);
            i = end;
        }
        w = texts.room();
        w = put(w, R"(],"stop":)");
        w = closing != nullptr && closing->kind == EventKind::Stop ? put(w, "true")
                                                                   : put(w, "false");
        if (pec_ == smbus::Pec::Ok || pec_ == smbus::Pec::Bad) {
            w = pec_ == smbus::Pec::Ok ? put(w, R"(,"pec":"ok")") : put(w, R"(,"pec":"bad")");
        }
        texts.took(w);
        if (closing != nullptr && closing->clockPeriod > 0) {
            texts.append(figures_.text(*closing, clock_.rate(), [&](std::string& text) {
                text += R"(,"scl_hz":)";
                appendFixed(text, clock_.rate() / closing->clockPeriod, 1);
                text += R"(,"stretch_s":)";
                clock_.appendSeconds(text, closing->stretch);
            }));
        }
        w = texts.room();
        w = put(w, "}\n");
        texts.took(w);
    }

    void single(const TransferEvent& e, std::string& out) override
    {
        switch (e.kind) {
        case EventKind::Lost:
            out += R"({"type":"lost","time":)";
            break;
        case EventKind::PartialStart:
        case EventKind::PartialEnd:
            out += R"({"type":"partial","time":)";
            break;
        case EventKind::Capture:
            out += R"({"type":"capture","time":)";
            break;
        default:
            out += R"({"type":"error","time":)";
            break;
        }
        clock_.appendSeconds(out, e.sample);
        out += R"(,"sample":)";
        appendDecimal(out, e.sample);
        if (e.kind == EventKind::Lost) {
            out += R"(,"samples":)";
            appendDecimal(out, e.count);
            out += (e.flags & event::Exact) != 0 ? R"(,"exact":true})" : R"(,"exact":false})";
        } else if (e.kind == EventKind::PartialStart || e.kind == EventKind::PartialEnd) {
            out += R"(,"partial":")";
            out += partialText(e);
            out += R"("})";
        } else if (e.kind == EventKind::Capture) {
            out += R"(,"start":")";
            appendLocalTime(out, clock_.timeOfDay(e.sample), 6, /*withDate=*/true);
            out += R"(","start_ns":)";
            out += std::to_string(static_cast<int64_t>(e.count));
            out += R"(,"rate":)";
            appendFixed(out, clock_.rate(), 3);
            out += R"(,"sda":")";
            out += pinName(e.address);
            out += R"(","scl":")";
            out += pinName(e.value);
            out += R"("})";
        } else {
            out += R"(,"error":")";
            out += busErrorName(e.error);
            out += '"';
            if (e.error == BusError::ByteCutByStart || e.error == BusError::ByteCutByStop) {
                out += R"(,"bits":)";
                appendDecimal(out, e.count);
            }
            out += '}';
        }
        out += '\n';
    }

    void hit(uint64_t sample, std::string_view condition, std::string& out) override
    {
        out += R"({"type":"trigger","time":)";
        clock_.appendSeconds(out, sample);
        out += R"(,"sample":)";
        appendDecimal(out, sample);
        out += R"(,"condition":")";
        // The grammar's words have no quote or backslash; escaped all the same.
        for (const char c : condition) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += "\"}\n";
    }

private:
    // "address":"0x50","rw":"W","ack":"ACK","data":[{"byte":"0x00","ack":"ACK"}]
    void message(const Events& events, size_t begin, size_t end, ByteTexts& texts)
    {
        size_t i = begin;
        char* w = texts.room();
        if (i < end && events[i].kind == EventKind::Address) {
            const TransferEvent& a = events[i];
            bool nack = false;
            // A 10-bit write's address is two bytes, each acknowledged.
            for (; i < end && events[i].kind == EventKind::Address; ++i) {
                nack = nack || events[i].nack();
            }
            const TransferEvent& full = events[i - 1];
            w = put(w, R"("address":"0x)");
            if ((full.flags & event::TenBit) != 0) {
                *w++ = hexDigits[(full.address >> 8) & 3];
            }
            w = putHexByte(w, full.address & 0xFF);
            w = a.read() ? put(w, R"(","rw":"R")") : put(w, R"(","rw":"W")");
            texts.took(w);
            w = texts.room();
            if ((a.flags & event::TenBit) != 0) {
                w = put(w, R"(,"ten_bit":true)");
            }
            if ((a.flags & event::GeneralCall) != 0) {
                w = put(w, R"(,"general_call":true)");
            }
            texts.took(w);
            w = texts.room();
            w = nack ? put(w, R"(,"ack":"NACK")") : put(w, R"(,"ack":"ACK")");
        } else {
            w = put(w, R"("address":null)");
        }
        w = put(w, R"(,"data":[)");
        texts.took(w);
        // The bytes, most of the text.
        for (bool first = true; i < end; ++i, first = false) {
            w = texts.room();
            w = first ? put(w, R"({"byte":"0x)") : put(w, R"(,{"byte":"0x)");
            w = putHexByte(w, events[i].value);
            w = events[i].nack() ? put(w, R"(","ack":"NACK"})") : put(w, R"(","ack":"ACK"})");
            texts.took(w);
        }
        w = texts.room();
        *w++ = ']';
        texts.took(w);
    }

private:
    FigureTexts figures_;
};

// pcap with nanosecond time stamps (magic a1b23c4d), written in the host's
// byte order as the format allows. Each record starts with the I2C_LINUX
// pseudo-header: one byte (bit 7: an event rather than a message; bits 0-6:
// the bus number), then four bytes of flags, big endian. A message's flags
// are the Linux i2c_msg flags, of which bit 0 (I2C_M_RD) marks a read; its
// data are the bytes on the wire, address byte first, from which readers take
// the address. An event's flags say which event it is.
class PcapFormatter : public TransferFormatter
{
public:
    using TransferFormatter::TransferFormatter;

    void write(const TransferEvent* events, size_t count, std::string& out) override
    {
        header(out);
        TransferFormatter::write(events, count, out);
    }
    void finish(std::string& out) override
    {
        header(out);
        TransferFormatter::finish(out);
    }
    void trigger(uint64_t sample, std::string_view condition, std::string& out) override
    {
        header(out);
        TransferFormatter::trigger(sample, condition, out);
    }

protected:
    void transfer(const Events& events, const TransferEvent*, std::string& out) override
    {
        size_t i = 0;
        while (i < events.size()) {
            // One message: its start (or the first byte), then its bytes.
            const uint64_t at = events[i].sample;
            message_.clear();
            if (!events[i].isByte()) {
                ++i;
            }
            // A message the capture began inside has no address to give; a
            // reader would take its first data byte for one. It stays out.
            const bool unaddressed = i < events.size() && events[i].unaddressed();
            const bool read = i < events.size() && events[i].read();
            for (; i < events.size() && events[i].isByte(); ++i) {
                message_ += static_cast<char>(events[i].value);
            }
            if (!message_.empty() && !unaddressed) {
                record(at, MessageRecord, read ? I2cMessageRead : 0, out);
            }
        }
    }

    void single(const TransferEvent& e, std::string& out) override
    {
        if (e.kind == EventKind::Capture) {
            // A capture begins: the probe starts listening to every message
            // on the bus, which is the format's "promiscuous mode enabled".
            // The rate and the pins go in as text.
            message_.clear();
            appendCapture(message_, e, clock_, ", ");
            record(e.sample, EventRecord, I2cEventPromiscuousOn, out);
        }
    }

    void hit(uint64_t sample, std::string_view condition, std::string& out) override
    {
        // The format knows no trigger: an event of none of its kinds, which
        // readers show as such, the condition as its data.
        message_ = "trigger: ";
        message_ += condition;
        record(sample, EventRecord, I2cEventNone, out);
    }

private:
    static constexpr uint8_t MessageRecord = 0x00; // bus 0
    static constexpr uint8_t EventRecord = 0x80;   // bus 0
    static constexpr uint32_t I2cMessageRead = 0x00000001;
    static constexpr uint32_t I2cEventPromiscuousOn = 0x00000001;
    static constexpr uint32_t I2cEventNone = 0x00000000;

    // Callers name the type explicitly, since it fixes the width of the field: put<uint16_t>(out,
    // 2) writes two bytes, where a deduced int would write four.
    template <typename T> static void put(std::string& out, T value)
    {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.append(bytes, sizeof(T));
    }

    void header(std::string& out)
    {
        if (headerDone_) {
            return;
        }
        headerDone_ = true;
        put<uint32_t>(out, 0xA1B23C4Du); // nanosecond time stamps
        // Format version 2.4, major number first.
        put<uint16_t>(out, 2);
        put<uint16_t>(out, 4);
        put<int32_t>(out, 0);      // time zone: UTC
        put<uint32_t>(out, 0);     // accuracy
        put<uint32_t>(out, 65535); // snapshot length
        put<uint32_t>(out, 209);   // LINKTYPE_I2C_LINUX
    }

    void record(uint64_t sample, uint8_t kind, uint32_t flags, std::string& out)
    {
        // The format's seconds are 32 bits unsigned: 1970 to 2106.
        const TimeOfDay t = clock_.timeOfDay(sample);
        const auto seconds = static_cast<uint32_t>(std::clamp<int64_t>(t.seconds, 0, UINT32_MAX));
        const auto length = static_cast<uint32_t>(5 + message_.size());
        const uint32_t nanos = t.seconds < 0 ? 0 : t.nanos;
        // The record's header and the pseudo-header in one piece.
        char head[21];
        std::memcpy(head, &seconds, 4);
        std::memcpy(head + 4, &nanos, 4);
        std::memcpy(head + 8, &length, 4);
        std::memcpy(head + 12, &length, 4);
        head[16] = static_cast<char>(kind);
        head[17] = char(flags >> 24);
        head[18] = char(flags >> 16);
        head[19] = char(flags >> 8);
        head[20] = char(flags);
        out.append(head, sizeof head);
        out += message_;
    }

    bool headerDone_ = false;
    std::string message_;
};

} // namespace

// The match is exact, including case. On failure `format` keeps the value it had.
bool parseOutputFormat(std::string_view name, OutputFormat& format)
{
    for (const FormatName& f : formatNames) {
        if (name == f.name) {
            format = f.format;
            return true;
        }
    }
    return false;
}

const char* outputFormatName(OutputFormat format)
{
    for (const FormatName& f : formatNames) {
        if (f.format == format) {
            return f.name;
        }
    }
    return "text";
}

// Spelled out apart from formatNames, so a new format has to be added in both places and in
// makeFormatter.
const char* outputFormatNames()
{
    return "text, annotated, csv, jsonl, pcap";
}

std::unique_ptr<EventFormatter> makeFormatter(OutputFormat format, const FormatOptions& options)
{
    switch (format) {
    case OutputFormat::Text:
        return std::make_unique<TextFormatter>();
    case OutputFormat::Annotated:
        return std::make_unique<AnnotatedFormatter>(options);
    case OutputFormat::Csv:
        return std::make_unique<CsvFormatter>(options);
    case OutputFormat::Jsonl:
        return std::make_unique<JsonlFormatter>(options);
    case OutputFormat::Pcap:
        return std::make_unique<PcapFormatter>(options);
    }
    // Reached only by a value outside the enumerators; it falls back to text, as outputFormatName
    // does.
    return std::make_unique<TextFormatter>();
}

// Adds decimals until one unit of the last is no longer than a sample, so neighbouring samples get
// different stamps: 1 MHz needs 6, 24 MHz needs 8. The limit of 9 is the nanosecond resolution of
// sampleNs and the size of the digit buffers.
int timeDecimals(double sampleRate)
{
    int decimals = 6;
    for (double r = 1e6; r < sampleRate && decimals < 9; r *= 10) {
        ++decimals;
    }
    return decimals;
}

// Writes backwards from `end` and returns the number of digits, with no terminator. The caller
// provides room in front of `end`, up to 20 characters. 1234567 is stored as 67, 45, 23 and then a
// single 1, giving 7.
int formatDecimal(char* end, uint64_t value)
{
    // Two digits per division: the chain of dependent divisions is what
    // costs, and it is halved.
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324"
                                    "25262728293031323334353637383940414243444546474849"
                                    "50515253545556575859606162636465666768697071727374"
                                    "75767778798081828384858687888990919293949596979899";
    char* p = end;
    while (value >= 100) {
        const auto pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--p = pairs[pair + 1];
        *--p = pairs[pair];
    }
    // One or two digits remain. A lone digit must not go through the table, which would add a
    // leading zero; a value of 0 also ends here and prints "0".
    if (value >= 10) {
        const auto pair = static_cast<unsigned>(value) * 2;
        *--p = pairs[pair + 1];
        *--p = pairs[pair];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    return static_cast<int>(end - p);
}

void appendDecimal(std::string& out, uint64_t value)
{
    // Enough for the largest 64-bit value, which has 20 digits.
    char digits[20];
    const int n = formatDecimal(digits + sizeof digits, value);
    out.append(digits + sizeof digits - n, size_t(n));
}

SampleTime sampleTime(uint64_t sample, double sampleRate)
{
    return secondsOf(sample, sampleRate);
}

int writeSeconds(char* out, uint64_t sample, double sampleRate, int decimals)
{
    return putSeconds(out, sample, sampleRate, std::clamp(decimals, 0, 9));
}

void appendFixed(std::string& out, double value, int decimals)
{
    // What printf("%.*f") writes, without it where that is certain: the
    // value times 10^decimals rounded to a whole number is its text, unless
    // the product lies so near a half that its own rounding could have
    // moved it across (or is too large for the test). printf rounds the
    // exact value; the product is within a quarter of a unit in 2^-12 of it.
    static constexpr double scales[] = {1, 10, 100, 1000};
    if (decimals >= 0 && decimals <= 3 && value >= 0 && !std::signbit(value)) {
        const double scaled = value * scales[decimals];
        if (scaled < 0x1p40) {
            const double whole = std::floor(scaled);
            const double part = scaled - whole;
            if (std::abs(part - 0.5) > 1e-3) {
                const auto units = static_cast<uint64_t>(whole) + (part > 0.5 ? 1 : 0);
                const auto scale = static_cast<uint64_t>(scales[decimals]);
                appendDecimal(out, units / scale);
                if (decimals > 0) {
                    out += '.';
                    char digits[3];
                    uint64_t rest = units % scale;
                    for (int i = decimals - 1; i >= 0; --i) {
                        digits[i] = static_cast<char>('0' + rest % 10);
                        rest /= 10;
                    }
                    out.append(digits, size_t(decimals));
                }
                return;
            }
        }
    }
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (n < int(sizeof buffer)) {
        out.append(buffer, n > 0 ? size_t(n) : 0);
        return;
    }
    // A text longer than the buffer (a huge value) was cut short there.
    const size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    std::snprintf(out.data() + at, size_t(n) + 1, "%.*f", decimals, value);
    out.resize(at + size_t(n));
}

void appendSeconds(std::string& out, uint64_t sample, double sampleRate, int decimals)
{
    char text[MaxSecondsText];
    out.append(text, size_t(writeSeconds(text, sample, sampleRate, decimals)));
}

} // namespace morvek
