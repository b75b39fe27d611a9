// libFuzzer target: arbitrary samples, pin choices, block splits and spike
// filter settings through both decoder paths, through morvek-cli's block
// reader (inputs may grow past two probe blocks, so its block boundaries are
// crossed) and through its argument reader. Aborts at the first difference, or (under
// AddressSanitizer) at any read or write outside the block and its
// worst-case stream buffer, which are allocated to size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BusDecoder.h"
#include "CommandLine.h"
#include "DecodeCommand.h"
#include "DecodedStream.h"
#include "EventDecoder.h"
#include "EventFormats.h"
#include "ProbeProtocol.h"
#include "StreamRenderer.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_decoder: %s\n", what);
    std::abort();
}

// Every entry of a decoded stream is b (01..FF), 00 00, 00 13 or 00 14.
void checkEntries(const uint8_t* stream, int length)
{
    for (int i = 0; i < length; ++i) {
        if (stream[i] != 0) {
            continue;
        }
        if (i + 1 >= length) {
            fail("lone 00 at the end of a stream");
        }
        const uint8_t c = stream[++i];
        using namespace morvek::stream;
        if (c != DataZero && c != StartMarker && c != StopMarker) {
            fail("entry without meaning in a stream");
        }
    }
}

bool sameEvents(const std::vector<morvek::TransferEvent>& a,
                const std::vector<morvek::TransferEvent>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const morvek::TransferEvent& x = a[i];
        const morvek::TransferEvent& y = b[i];
        if (x.sample != y.sample || x.count != y.count ||
            std::memcmp(&x.clockPeriod, &y.clockPeriod, sizeof x.clockPeriod) != 0 ||
            x.stretch != y.stretch || x.address != y.address || x.kind != y.kind ||
            x.value != y.value || x.flags != y.flags || x.error != y.error) {
            return false;
        }
    }
    return true;
}

struct ChunkedInput
{
    const std::vector<uint8_t>* samples;
    const std::vector<size_t>* chunks;
    size_t at = 0;
    size_t chunk = 0;
};

long readChunk(void* context, uint8_t* buffer, size_t capacity, std::string&)
{
    auto* in = static_cast<ChunkedInput*>(context);
    // A read of 0 bytes means the end of the input, so pieces hold at least one.
    size_t want =
        in->chunks->empty() ? capacity : (*in->chunks)[in->chunk++ % in->chunks->size()] + 1;
    want = std::min({want, capacity, in->samples->size() - in->at});
    if (want > 0) {
        std::memcpy(buffer, in->samples->data() + in->at, want);
    }
    in->at += want;
    return static_cast<long>(want);
}

bool appendText(void* context, const char* text, size_t length)
{
    static_cast<std::string*>(context)->append(text, length);
    return true;
}

// The longest input: past two probe blocks plus the leading choices, so that
// morvek-cli's reader fills a block, crosses into a second one and ends in a
// third, and the bundled across-blocks input is a seed as it is.
constexpr size_t maxInputLength = 2 * morvek::probe::BlockSize + 16384;

} // namespace

// Gives libFuzzer that length unless the command line names another one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> args(*argv, *argv + *argc);
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0) {
            return 0;
        }
    }
    static std::string maxLen = "-max_len=" + std::to_string(maxInputLength);
    args.insert(args.begin() + 1, maxLen.data());
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider fdp(data, size);
    const int fixedSda = fdp.ConsumeIntegralInRange(0, 7);
    const int fixedScl = fdp.ConsumeIntegralInRange(0, 7);
    const bool pinsChange = fdp.ConsumeBool();
    // The spike filter: off (the probe's 923 kS/s), a rate's default, or a
    // width of its own at one of the waveform engine's rates.
    const int filterChoice = fdp.ConsumeIntegralInRange(0, 2);
    const double rate =
        filterChoice == 0 ? morvek::probe::SampleRateHz : 48e6 / fdp.ConsumeIntegralInRange(2, 48);
    const double minPulse = filterChoice == 2 ? fdp.ConsumeIntegralInRange(0, 4000)
                                              : morvek::BusDecoder::DefaultMinPulse;
    std::vector<size_t> splits;
    for (int n = fdp.ConsumeIntegralInRange(0, 8); n > 0; --n) {
        splits.push_back(fdp.ConsumeIntegralInRange<size_t>(0, 300));
    }
    std::vector<std::string> args;
    for (int n = fdp.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        args.push_back(fdp.ConsumeRandomLengthString(12));
    }
    const std::vector<uint8_t> samples = fdp.ConsumeRemainingBytes<uint8_t>();

    // Both decoder paths, block by block, with blocks and stream buffers of
    // exactly their size.
    morvek::BusDecoder fast;
    morvek::BusDecoder reference;
    for (morvek::BusDecoder* d : {&fast, &reference}) {
        if (!d->setSampleRate(rate) || !d->setMinPulse(minPulse)) {
            fail("decoder refused a filter within its bounds");
        }
    }
    morvek::StreamRenderer fastText;
    morvek::StreamRenderer referenceText;
    std::string a;
    std::string b;
    size_t at = 0;
    size_t split = 0;
    while (at < samples.size() || (at == 0 && split == 0)) {
        size_t length = splits.empty() ? samples.size() : splits[split % splits.size()];
        length = std::min(length, samples.size() - at);
        int sda = fixedSda;
        int scl = fixedScl;
        if (pinsChange) {
            sda = int(split * 3 + fixedSda) & 7;
            scl = int(split * 5 + fixedScl) & 7;
        }
        ++split;
        const auto block = std::make_unique<uint8_t[]>(length);
        if (length > 0) {
            std::memcpy(block.get(), samples.data() + at, length);
        }
        const size_t capacity = morvek::BusDecoder::maxStreamBytes(int(length));
        const auto s1 = std::make_unique<uint8_t[]>(capacity);
        const auto s2 = std::make_unique<uint8_t[]>(capacity);
        const int n1 = fast.decodeBlock(block.get(), int(length), s1.get(), sda, scl);
        const int n2 = reference.decodeBlockReference(block.get(), int(length), s2.get(), sda, scl);
        if (n1 != n2 || std::memcmp(s1.get(), s2.get(), size_t(n1)) != 0) {
            fail("fast and reference streams differ");
        }
        if (!(fast == reference)) {
            fail("fast and reference states differ");
        }
        if (n1 < 0 || size_t(n1) > capacity) {
            fail("stream longer than its bound");
        }
        checkEntries(s1.get(), n1);
        fastText.render(s1.get(), n1, a);
        referenceText.render(s2.get(), n2, b);
        if (a != b || fastText.inTransfer() != referenceText.inTransfer()) {
            fail("rendered texts differ");
        }
        at += length;
        if (length == 0 && splits.size() == 1) {
            break; // a split list of only empty blocks never advances
        }
        if (split > samples.size() + 64) {
            break;
        }
    }

    // The event decoder over the same blocks and pins: its bytes, starts and
    // stops are those of the log text, whatever the input, and every event
    // lies inside the input. It has no spike filter, so it is compared with
    // the unfiltered text only.
    if (filterChoice == 0) {
        morvek::EventDecoder events(1e6);
        events.setStuckSamples(64);
        // The same through the plain walk: the same events, field for field.
        morvek::EventDecoder plain(1e6);
        plain.setStuckSamples(64);
        std::vector<morvek::TransferEvent> plainFound;
        morvek::BusDecoder bytes;
        morvek::StreamRenderer renderer;
        auto text = morvek::makeFormatter(morvek::OutputFormat::Text, {1e6});
        std::vector<morvek::TransferEvent> found;
        std::string fromEvents;
        std::string fromBytes;
        std::string piece;
        size_t at2 = 0;
        size_t split2 = 0;
        while (at2 < samples.size()) {
            size_t length = splits.empty() ? samples.size() : splits[split2 % splits.size()] + 1;
            length = std::min(length, samples.size() - at2);
            int sda = fixedSda;
            int scl = fixedScl;
            if (pinsChange) {
                sda = int(split2 * 3 + fixedSda) & 7;
                scl = int(split2 * 5 + fixedScl) & 7;
            }
            ++split2;
            events.decode(samples.data() + at2, length, sda, scl, found);
            plain.decodeReference(samples.data() + at2, length, sda, scl, plainFound);
            std::vector<uint8_t> stream(morvek::BusDecoder::maxStreamBytes(int(length)));
            renderer.render(
                stream.data(),
                bytes.decodeBlock(samples.data() + at2, int(length), stream.data(), sda, scl),
                piece);
            fromBytes += piece;
            at2 += length;
        }
        events.finish(found);
        plain.finish(plainFound);
        if (!sameEvents(found, plainFound)) {
            fail("the event decoder's fast walk differs from its plain walk");
        }
        for (const morvek::TransferEvent& e : found) {
            if (e.sample >= samples.size() && !(samples.empty() && e.sample == 0)) {
                fail("event outside the input");
            }
        }
        text->write(found.data(), found.size(), fromEvents);
        if (fromEvents != fromBytes) {
            fail("event decoder's bytes differ from the log text");
        }
        // Every writer takes every event sequence.
        for (auto format : {morvek::OutputFormat::Annotated, morvek::OutputFormat::Csv,
                            morvek::OutputFormat::Jsonl, morvek::OutputFormat::Pcap}) {
            std::string out;
            auto writer = morvek::makeFormatter(format, {1e6});
            writer->write(found.data(), found.size(), out);
            writer->finish(out);
        }
    }

    // The command-line reader: pieces of any size give the same text as one
    // walk over the whole input.
    std::string whole;
    {
        morvek::BusDecoder d;
        d.setSampleRate(rate);
        d.setMinPulse(minPulse);
        morvek::StreamRenderer r;
        std::vector<uint8_t> stream(morvek::BusDecoder::maxStreamBytes(int(samples.size())) + 1);
        const int n = d.decodeBlockReference(samples.data(), int(samples.size()), stream.data(),
                                             fixedSda, fixedScl);
        r.render(stream.data(), n, whole);
    }
    ChunkedInput in{&samples, &splits};
    std::string cli;
    const std::string error = morvek::cli::decodeSamples(readChunk, &in, appendText, &cli, fixedSda,
                                                         fixedScl, "the input", {rate, minPulse});
    if (!error.empty() || cli != whole) {
        fail("command-line reader's text differs from one walk");
    }

    // The argument reader takes anything without crashing, and what it
    // accepts is within range (-1: the pin was not given, and comes from the
    // raw file's side file or the default); a refusal always says why.
    std::vector<char*> argv{const_cast<char*>("decode")};
    for (std::string& s : args) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    morvek::cli::DecodeOptions options;
    morvek::cli::CommandLine commandLine("morvek-cli decode", "");
    morvek::cli::describeDecode(commandLine, options);
    const auto outcome = commandLine.read(int(argv.size() - 1), argv.data());
    if (outcome == morvek::cli::CommandLine::Outcome::Run &&
        (options.sdaBit < -1 || options.sdaBit > 7 || options.sclBit < -1 || options.sclBit > 7)) {
        fail("parser accepted a bit index outside 0..7");
    }
    if (outcome == morvek::cli::CommandLine::Outcome::Error && commandLine.message().empty()) {
        fail("parser refused without a message");
    }
    return 0;
}
