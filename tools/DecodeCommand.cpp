/*
 * Runs the decode command: raw samples in, log text or an event format out. runDecode() settles
 * the options first, because later checks need the rate and pins that takeRawInfo() fills in.
 * Input then passes through a chain of read functions, a HealthNote and, with triggers, a
 * TriggerTap on top of it, from which forEachBlock() pulls whole blocks. decodeSamples() makes log
 * text of them and decodeEvents() the other formats; with a tap, those formats arrive as a
 * by-product of reading. The block functions return a problem as a string, empty for success,
 * which runDecode() turns into a message and an exit status.
 */
#include "DecodeCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "BusDecoder.h"
#include "CommandLine.h"
#include "Commands.h"
#include "EventOutput.h"
#include "EventPipeline.h"
#include "FileRules.h"
#include "HealthNote.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"
#include "StreamRenderer.h"
#include "TriggerCommand.h"

namespace morvek::cli {

namespace {

constexpr char prefix[] = "morvek-cli decode: ";

// A second is far wider than any pulse worth filtering; the decoder refuses
// widths it cannot hold at the rate.
constexpr RealRange MinPulse{0.0, 1e9, /*lowIncluded=*/true,
                             "a width in ns from 0 (filter off) to 1000000000"};

// Sets up a decoder and reports in `taken` whether it accepted both settings. A rate of 0 means
// unknown and leaves the decoder's own; a negative width means none was given and selects the
// default. The rate is set before the width, because whether a width fits depends on the rate.
BusDecoder decoderFor(const SampleTiming& timing, bool& taken)
{
    BusDecoder decoder;
    taken = true;
    if (timing.sampleRate > 0.0) {
        taken = decoder.setSampleRate(timing.sampleRate);
    }
    taken = decoder.setMinPulse(timing.minPulseNs < 0.0 ? BusDecoder::DefaultMinPulse
                                                        : timing.minPulseNs) &&
            taken;
    return decoder;
}

// Standard output for decodeSamples(), keeping the reason of a failed write.
struct Output
{
    std::FILE* file;
    int error = 0;
};

// Counts a short write as a failure. The reason is saved at once because runDecode() looks at it
// much later, to tell a closed pipe from other errors.
bool writeToOutput(void* context, const char* text, size_t length)
{
    auto* out = static_cast<Output*>(context);
    if (std::fwrite(text, 1, length, out->file) != length) {
        out->error = errno;
        return false;
    }
    return true;
}

} // namespace

void describeDecode(CommandLine& commandLine, DecodeOptions& options)
{
    // -1 marks a pin as not given: parsing leaves it alone, and takeRawInfo() replaces it with the
    // recorded pin, or with 0 for SDA and 1 for SCL.
    options.sdaBit = -1;
    options.sclBit = -1;
    commandLine.whole("sda", "N",
                      "bit of the SDA pin in a sample, 0..7 (default 0, or the pin kept in "
                      "FILE.json)",
                      options.sdaBit, BitIndex);
    commandLine.whole("scl", "N",
                      "bit of the SCL pin in a sample, 0..7 (default 1, or the pin kept in "
                      "FILE.json)",
                      options.sclBit, BitIndex);
    commandLine.argument("[FILE|-]", "a raw capture file, - for standard input", options.input,
                         /*required=*/false);
}

// Fills in what the command line left open from the information kept for the capture, and returns
// the recorded start time, or 0 when nothing was read. Options given on the command line win. When
// events.rate holds text, events.sampleRate has to hold its number already, since it is compared
// with the recorded rate. `pins` may be null for a caller that has none to fill.
int64_t takeRawInfo(const std::string& input, EventOptions& events, DecodeOptions* pins,
                    const char* prefix)
{
    RawInfo info;
    std::string problem;
    RawInfoStatus status = RawInfoStatus::Missing;
    if (input != "-") {
        status = readRawInfo(input, info, problem);
    }
    if (status == RawInfoStatus::Invalid) {
        std::fprintf(stderr, "%swarning: %s; its rate and pins are not used\n", prefix,
                     problem.c_str());
    }
    const bool known = status == RawInfoStatus::Read;
    if (pins != nullptr) {
        if (pins->sdaBit < 0) {
            pins->sdaBit = known ? info.sdaBit : 0;
        }
        if (pins->sclBit < 0) {
            pins->sclBit = known ? info.sclBit : 1;
        }
    }
    if (!known) {
        return 0;
    }
    // A difference of up to a thousandth counts as the same rate: for a recorded 24000000, a given
    // 24020000 passes quietly (20000 is within 24000), while 24100000 gets the warning. The rate
    // given is used in both cases.
    if (events.rate.empty()) {
        events.sampleRate = info.rate;
    } else if (std::abs(events.sampleRate - info.rate) > info.rate * 1e-3) {
        // Times, the spike filter and the statistics all follow the rate
        // given; the user may know better, but is told.
        std::fprintf(stderr,
                     "%swarning: --rate %s contradicts the rate %.10g S/s that '%s' "
                     "records for these samples\n",
                     prefix, events.rate.c_str(), info.rate, rawInfoPath(input).c_str());
    }
    return info.startNs;
}

// Compares the files behind the descriptors, not their names, so it can be asked only once the
// input is open. A null `in` is looked up as descriptor -1.
bool outputIsNotInput(int out, const std::string& outName, std::FILE* in,
                      const std::string& inputName, const char* prefix)
{
    const files::FileId input = files::idOfDescriptor(in != nullptr ? fileno(in) : -1);
    if (input == files::idOfDescriptor(out)) {
        std::fprintf(stderr, "%srefusing to write %s: it is the input %s\n", prefix,
                     outName.c_str(), inputName.c_str());
        return false;
    }
    return true;
}

// Returns the count read, 0 at the end and -1 for an error. Bytes that arrived before an error are
// handed over first, since ferror() is asked only when a call brings nothing.
long readFromFile(void* file, uint8_t* buffer, size_t capacity, std::string& error)
{
    auto* f = static_cast<std::FILE*>(file);
    const size_t n = std::fread(buffer, 1, capacity, f);
    if (n == 0 && std::ferror(f)) {
        error = std::strerror(errno);
        return -1;
    }
    return static_cast<long>(n);
}

// Calls `take` with blocks that are full except perhaps the last, and stops at the first problem,
// whether from reading or from `take`. The block is overwritten by the next one, so `take` must
// not keep the pointer. A read error drops the part of a block already filled.
std::string forEachBlock(ReadFunction read, void* readContext, const std::string& inputName,
                         const std::function<std::string(const uint8_t*, int)>& take)
{
    // One block, reused for the whole input.
    constexpr int blockSize = probe::BlockSize;
    const auto block = std::make_unique<uint8_t[]>(blockSize);
    bool end = false;
    while (!end) {
        // Fill a whole block: pipes and terminals hand data over in pieces.
        int filled = 0;
        while (filled < blockSize) {
            std::string error;
            const long n = read(readContext, block.get() + filled,
                                static_cast<size_t>(blockSize - filled), error);
            if (n < 0) {
                return "cannot read " + inputName + ": " + error;
            }
            // A part-filled block still goes to `take` after this, and read() is not called again
            // once it has reported the end.
            if (n == 0) {
                end = true;
                break;
            }
            filled += static_cast<int>(n);
        }
        // An input of exactly two blocks fills nothing on the third pass, and `take` is not called
        // with a length of 0.
        if (filled == 0) {
            break;
        }
        if (std::string problem = take(block.get(), filled); !problem.empty()) {
            return problem;
        }
    }
    return {};
}

// Finds out by trying: it builds a decoder with the timing and throws it away, so the check
// follows the same rules as decodeSamples().
std::string checkSampleTiming(const SampleTiming& timing)
{
    bool taken = false;
    decoderFor(timing, taken);
    if (taken) {
        return {};
    }
    char message[160];
    std::snprintf(message, sizeof message,
                  "--min-pulse %g ns is wider than the spike filter can take at %g samples a "
                  "second (at most %d samples)",
                  timing.minPulseNs,
                  timing.sampleRate > 0.0 ? timing.sampleRate : BusDecoder::IoLoopRate,
                  BusDecoder::MaxFilterSamples);
    return message;
}

// Turns each block into the decoder's stream form and that into text, which is written before the
// next block is read. The decoder and the renderer are made once, outside the loop, because a
// transfer can run across the end of a block.
std::string decodeSamples(ReadFunction read, void* readContext, WriteFunction write,
                          void* writeContext, int sdaBit, int sclBit, const std::string& inputName,
                          const SampleTiming& timing)
{
    // The worst-case stream of one block, reused for the whole input.
    const auto stream = std::make_unique<uint8_t[]>(BusDecoder::maxStreamBytes(probe::BlockSize));
    bool taken = false;
    BusDecoder decoder = decoderFor(timing, taken);
    if (!taken) {
        return checkSampleTiming(timing);
    }
    StreamRenderer renderer;
    std::string text;
    return forEachBlock(read, readContext, inputName, [&](const uint8_t* block, int filled) {
        const int length = decoder.decodeBlock(block, filled, stream.get(), sdaBit, sclBit);
        renderer.render(stream.get(), length, text);
        // errno is read after write() returns, so a WriteFunction has to leave the failed call's
        // value intact.
        if (!text.empty() && !write(writeContext, text.data(), text.size())) {
            return std::string("cannot write the log text: ") + std::strerror(errno);
        }
        return std::string();
    });
}

// Produces an event format by one of two routes, a pipeline with its own writing thread or a plain
// loop. hardware_concurrency() may give 0 for unknown, which takes the plain loop. On both routes
// finish() is called only when the walk over the input had no problem.
std::string decodeEvents(ReadFunction read, void* readContext, WriteFunction write,
                         void* writeContext, int sdaBit, int sclBit, EventOutput& output,
                         const std::string& inputName)
{
    // The formats cost about what the decoding costs: with a second core,
    // each takes one.
    if (std::thread::hardware_concurrency() > 1) {
        // The reason of a failed write is known on the writing thread only.
        std::string writeError;
        // The callback sets writeError on the writing thread, and it is read here only after
        // finish() or close(). It is declared before the pipeline so that it outlives it.
        EventPipeline pipeline(output, [&](const std::string& text) {
            if (!write(writeContext, text.data(), text.size())) {
                writeError = std::string("cannot write the output: ") + std::strerror(errno);
                return false;
            }
            return true;
        });
        // A block not taken (a write failed) ends the walk; the reason
        // comes from the write.
        const std::string problem =
            forEachBlock(read, readContext, inputName, [&](const uint8_t* block, int filled) {
                // The dash is just a non-empty string that stops forEachBlock(); the reason in
                // writeError takes its place below.
                return pipeline.block(block, size_t(filled), sdaBit, sclBit) ? std::string()
                                                                             : std::string("-");
            });
        if (problem.empty()) {
            pipeline.finish();
        } else {
            pipeline.close();
        }
        return writeError.empty() ? problem : writeError;
    }
    std::string text;
    const auto put = [&]() {
        if (!text.empty() && !write(writeContext, text.data(), text.size())) {
            return std::string("cannot write the output: ") + std::strerror(errno);
        }
        text.clear();
        return std::string();
    };
    std::string problem =
        forEachBlock(read, readContext, inputName, [&](const uint8_t* block, int filled) {
            output.block(block, size_t(filled), sdaBit, sclBit, text);
            return put();
        });
    if (!problem.empty()) {
        return problem;
    }
    // The format may still hold text back until the input has ended, so one more write follows.
    output.finish(text);
    return put();
}

int runDecode(int argc, char** argv)
{
    DecodeOptions options;
    EventOptions events;
    CommandLine commandLine(
        "morvek-cli decode",
        "Decodes a raw capture and writes the I2C traffic as log text to standard\n"
        "output. The capture holds one byte per sample of the probe's eight pins,\n"
        "bit n for pin FDn, exactly as the probe streams them. Every byte is shown as\n"
        "two hexadecimal digits and a space, a repeated start as \", \", and every\n"
        "stop ends the line with \";\". Reads standard input when FILE is - or absent.\n"
        "--format chooses another form: annotated, csv, jsonl or pcap. --rate gives\n"
        "the rate the samples were taken at; from 12 MS/s up a spike filter then\n"
        "ignores pulses of one sample (--min-pulse sets another width). The filter\n"
        "works on the log text; the other forms see every pulse.\n");
    describeDecode(commandLine, options);
    describeFormat(commandLine, events);
    describeRate(commandLine, events);
    commandLine.real("min-pulse", "NS",
                     "the spike filter ignores pulses on SDA or SCL shorter than NS ns; 0 turns "
                     "it off (default: one sample from 12 MS/s up, off below; always off below "
                     "1 MS/s)",
                     options.minPulseNs, MinPulse);
    describeSmbus(commandLine, events);
    TriggerOptions triggers;
    describeTriggers(commandLine, triggers, /*withStop=*/false);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    if (const std::string problem = checkEventOptions(events); !problem.empty()) {
        return usageError("morvek-cli decode", problem);
    }
    if (events.smbus && !showsPec(events.outputFormat)) {
        return usageError("morvek-cli decode",
                          "--smbus shows its checks in the annotated, csv and jsonl formats; "
                          "choose one with --format");
    }
    // Has to come before the checks below: the trigger and pulse-width checks take the rate, which
    // may be known only from the capture's recorded information.
    const int64_t startNs = takeRawInfo(options.input, events, &options, prefix);
    if (const std::string problem = checkTriggerOptions(triggers, events.sampleRate);
        !problem.empty()) {
        return usageError("morvek-cli decode", problem);
    }
    const SampleTiming timing{events.sampleRate, options.minPulseNs};
    if (const std::string problem = checkSampleTiming(timing); !problem.empty()) {
        return usageError("morvek-cli decode", problem);
    }
    // A width of 0 counts as given here, since it asks for the filter to be off; a negative one is
    // the mark for not given.
    if (events.outputFormat != OutputFormat::Text && options.minPulseNs >= 0.0) {
        return usageError("morvek-cli decode", "--min-pulse works on the log text; --format " +
                                                   events.format + " sees every pulse");
    }
    if (options.minPulseNs > 0.0 && events.sampleRate < BusDecoder::MinFilteredRate) {
        std::fprintf(stderr,
                     "%swarning: the spike filter is off below 1 MS/s; --min-pulse has no "
                     "effect at this rate\n",
                     prefix);
    }
    if (events.outputFormat == OutputFormat::Pcap && ::isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "%srefusing to write pcap to a terminal; redirect standard output\n",
                     prefix);
        return 1;
    }
    if (options.sdaBit == options.sclBit) {
        std::fprintf(stderr,
                     "%swarning: SDA and SCL are the same bit (%d); nothing can be decoded\n",
                     prefix, options.sdaBit);
    }

    // A reader that goes away (`| head`) ends the decode quietly, as it ends
    // any other filter, but through our own exit rather than SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::FILE* in = stdin;
    const bool fromStdin = options.input == "-";
    if (!fromStdin) {
        in = std::fopen(options.input.c_str(), "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "%scannot open '%s': %s\n", prefix, options.input.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    const std::string inputName = fromStdin ? "standard input" : "'" + options.input + "'";
    if (!outputIsNotInput(STDOUT_FILENO, "standard output", in, inputName, prefix)) {
        if (!fromStdin) {
            std::fclose(in);
        }
        return 1;
    }
    Output out{stdout};
    std::string error;
    // The event formats see every pulse; the log text what the filter leaves.
    const bool text = events.outputFormat == OutputFormat::Text;
    // An unknown rate of 0 is replaced by IoLoopRate for the health note and the trigger tap;
    // `timing` keeps the 0, which decoderFor() handles itself.
    const double rate = events.sampleRate > 0 ? events.sampleRate : BusDecoder::IoLoopRate;
    HealthNote note(prefix, in, rate,
                    text ? BusDecoder::filterSamplesFor(rate, options.minPulseNs) : 0,
                    options.sdaBit, options.sclBit);
    const int64_t firstNs = startNs > 0 ? startNs : firstSampleNs(in, events.sampleRate);
    // The hits and snapshots come from a feed of the same samples beside the
    // output, which stays as it is without --trigger; with it, the feed's
    // events go to the format, the hits among them.
    std::unique_ptr<TriggerActions> actions;
    std::unique_ptr<TriggerTap> tap;
    // These two are a pair and have to change together: readContext must be the object that the
    // chosen read function expects.
    ReadFunction read = HealthNote::read;
    void* readContext = &note;
    EventOutput output(events, firstNs, /*keepStats=*/false, /*newStream=*/false);
    std::string formatted;
    if (triggersGiven(triggers)) {
        actions =
            std::make_unique<TriggerActions>(triggers, prefix, nullptr, TriggerActions::Pace::Wait);
        if (!actions->open()) {
            if (!fromStdin) {
                std::fclose(in);
            }
            return 1;
        }
        // The tap reads through the note, so the samples still pass the note on their way. For log
        // text it gets no output, since decodeSamples() writes that; otherwise its events end up
        // in `formatted`.
        tap = std::make_unique<TriggerTap>(HealthNote::read, &note, rate, options.sdaBit,
                                           options.sclBit, firstNs, actions->recorder(),
                                           text ? nullptr : &output, &formatted);
        read = TriggerTap::read;
        readContext = tap.get();
    }
    if (text) {
        error = decodeSamples(read, readContext, writeToOutput, &out, options.sdaBit,
                              options.sclBit, inputName, timing);
    } else if (tap == nullptr) {
        error = decodeEvents(read, readContext, writeToOutput, &out, options.sdaBit, options.sclBit,
                             output, inputName);
    } else {
        const auto put = [&]() {
            if (!formatted.empty() && !writeToOutput(&out, formatted.data(), formatted.size())) {
                return std::string("cannot write the output: ") + std::strerror(errno);
            }
            formatted.clear();
            return std::string();
        };
        // The block itself is ignored: reading it through the tap has already put its events into
        // `formatted`, and put() only writes them out.
        error =
            forEachBlock(read, readContext, inputName, [&](const uint8_t*, int) { return put(); });
        if (error.empty()) {
            tap->finish();
            error = put();
        }
    }
    if (error.empty()) {
        note.finish();
    }
    // Runs after a failure too, unlike note.finish(), and is handed the error. It comes before the
    // input is closed.
    if (tap != nullptr) {
        finishTriggers(*tap, *actions, prefix, error);
    }
    if (!fromStdin) {
        std::fclose(in);
    }
    // Standard output is buffered, so the last of the text may fail only now, on a full disk for
    // instance. The reason goes into out.error as well, so that a closed pipe found here is
    // treated like one found earlier.
    if (error.empty() && std::fflush(stdout) != 0) {
        out.error = errno;
        error = std::string("cannot write the log text: ") + std::strerror(errno);
    }
    // Checked before `error`, which is set in this case too: with `| head` the command ends with 0
    // and without a message.
    if (out.error == EPIPE) {
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
        return 1;
    }
    return 0;
}

} // namespace morvek::cli
