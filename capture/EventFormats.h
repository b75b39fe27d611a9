// Writers that turn transfer events (TransferEvent.h) into the formats other
// tools read. Output of this stage, one example per format:
//
//   text       A0 00 , A1 55 ;               the log text, nothing added
//   annotated  0.000104 S 50 W ACK 00 ACK Sr 50 R ACK 55 NACK P  [99.6 kHz]
//              one line per transfer; errors and lost samples on lines of
//              their own, after the transfer they fall in; a capture's
//              beginning ("capture: 2027-01-02 20:31:05.123456, 923077
//              samples/s, SDA FD0, SCL FD1") and a transfer cut by either end
//              of the capture ("partial: capture began inside a transfer",
//              before it; "... ended ...", after it) too
//   csv        time,kind,address,rw,data,ack  then one row per event:
//              0.000110,address,0x50,W,0xA0,ACK
//              (kinds start, restart, stop, address, data, error, lost,
//              partial, capture; a byte whose address was never seen has
//              empty address and rw columns)
//   jsonl      {"type":"transfer","time":0.000104,...}  one object per line
//   pcap       nanosecond pcap, link type I2C_LINUX (209), one packet per
//              message (a start or repeated start up to the next one or the
//              stop), read messages flagged as such; a capture's beginning is
//              an event packet. A message whose address the capture missed
//              is left out.
//
// A trigger's hit (EventFormatter::trigger) comes right after the event
// that fired it, at its time; where that event lies inside a transfer, after
// the transfer's line or object (and the errors before the hit):
//   annotated  0.012345 trigger: nack addr=0x50
//   csv        0.012345,trigger,,,nack addr=0x50,   (quoted where it holds a comma)
//   jsonl      {"type":"trigger","time":0.012345,"sample":11396,"condition":"nack addr=0x50"}
//   pcap       an event packet of no known event (flags 0), "trigger: nack
//              addr=0x50" as its data, after the packets of the transfer
//              (so a later message of that transfer may precede it in time)
//   text       nothing: the log text stays as it is
//
// With smbus set, the last byte of every transfer seen whole (from its start
// to its stop, no byte cut short) of three bytes or more is checked as its
// SMBus PEC (Smbus.h); a transfer too short or not seen whole shows nothing:
//   annotated  ... 5A NACK P  PEC ok  [99.6 kHz]   ("PEC bad" when it is not)
//   csv        0.000912,pec,0x0B,R,ok,   after the stop's row, at its time;
//              address and rw those of the PEC byte, ok or bad in data
//   jsonl      ...,"stop":true,"pec":"ok",...   ("bad"), on the transfer object
//   pcap, text nothing: the PEC is one of the message's bytes there
//
// Times are sample index / sample rate: seconds since the (first) capture
// began, or (with wall time) the time of day of the capture's first sample
// plus that. A Capture event sets the rate and the time of day for the
// events after it. Plain C++, no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "TransferEvent.h"

namespace morvek {

enum class OutputFormat
{
    Text,
    Annotated,
    Csv,
    Jsonl,
    Pcap,
};

// "text", "annotated", "csv", "jsonl", "pcap"; false for anything else.
bool parseOutputFormat(std::string_view name, OutputFormat& format);
const char* outputFormatName(OutputFormat format);
// The names, comma separated, for help and error texts.
const char* outputFormatNames();

struct FormatOptions
{
    double sampleRate = 0;
    // The capture's first sample in nanoseconds since 1970 (UTC): the pcap's
    // time base, and the time of day that wall times count from.
    int64_t startNs = 0;
    // Annotated, csv and jsonl: the local time of day instead of seconds
    // since the capture began.
    bool wallTime = false;
    // Check each transfer's last byte as its SMBus PEC (see above).
    bool smbus = false;
};

class EventFormatter
{
public:
    virtual ~EventFormatter() = default;
    // Appends to `out` what these events produce (a header before the first
    // ones). A transfer whose stop has not come yet is held back.
    virtual void write(const TransferEvent* events, size_t count, std::string& out) = 0;
    // Appends what is still held back: a transfer cut off by the end.
    virtual void finish(std::string& out) = 0;
    // A trigger's hit at `sample`, fired by the last event written; its
    // condition as the user spelt it.
    virtual void trigger(uint64_t sample, std::string_view condition, std::string& out)
    {
        (void)sample;
        (void)condition;
        (void)out;
    }
};

// The writer of one format. The text format rendered from events is the log
// text byte for byte (StreamRenderer's, when both decoders saw the same
// samples).
std::unique_ptr<EventFormatter> makeFormatter(OutputFormat format, const FormatOptions& options);

// Seconds since the capture began, with as many decimals as the rate needs
// to tell two samples apart (6 up to 1 MS/s, then one more per tenfold).
int timeDecimals(double sampleRate);
// Appends without formatting through printf: the writers call these per
// event and must keep up with the fastest sample rates.
void appendDecimal(std::string& out, uint64_t value);
// Writes the digits of `value` so that they end just before `end` (room for
// 20 is always enough); returns how many.
int formatDecimal(char* end, uint64_t value);
void appendSeconds(std::string& out, uint64_t sample, double sampleRate, int decimals);
// What printf("%.*f", decimals, value) writes, found without printf where
// that is certain (0 to 3 decimals, a value from 0 not near a half).
void appendFixed(std::string& out, double value, int decimals);
// The same text as appendSeconds() written at `out`, which must have room for MaxSecondsText
// bytes (of which only the returned length counts).
constexpr int MaxSecondsText = 20 + 1 + 1 + 8;
int writeSeconds(char* out, uint64_t sample, double sampleRate, int decimals);

// sample / sampleRate in whole seconds and nanoseconds (rounded), for every
// rate and sample index without overflow.
struct SampleTime
{
    uint64_t seconds = 0;
    uint32_t nanos = 0;
};
SampleTime sampleTime(uint64_t sample, double sampleRate);

} // namespace morvek
