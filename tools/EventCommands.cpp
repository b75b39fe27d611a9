// morvek-cli stats and convert: a raw capture's bus statistics, and its
// samples as a Value Change Dump or a sigrok session file.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

#include "CommandLine.h"
#include "Commands.h"
#include "DecodeCommand.h"
#include "EventOutput.h"
#include "FileRules.h"
#include "HealthNote.h"
#include "RawEvents.h"
#include "RawInfo.h"
#include "SessionFile.h"
#include "TriggerCommand.h"
#include "VcdWriter.h"

namespace morvek::cli {

// Walks the whole capture through the decoder for its counts alone and prints one report at the
// end. Returns 2 for a usage error, 1 when opening, reading or writing fails, and 0 otherwise,
// also when the reader of the report has gone away.
int runStats(int argc, char** argv)
{
    constexpr char prefix[] = "morvek-cli stats: ";
    DecodeOptions options;
    EventOptions events;
    CommandLine commandLine(
        "morvek-cli stats",
        "Reads a raw capture and prints its bus statistics: per address the\n"
        "transfers, bytes read and written and NACKs; the SCL rate seen (median and\n"
        "range); the longest clock stretch; bus errors; samples lost; and the share\n"
        "of the time the bus was busy. Reads standard input when FILE is - or absent.\n");
    describeDecode(commandLine, options);
    describeRate(commandLine, events);
    describeSmbus(commandLine, events);
    TriggerOptions triggers;
    describeTriggers(commandLine, triggers, /*withStop=*/false);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    // The order of the next checks matters. This one sets the sample rate from --rate or the
    // default, takeRawInfo() may then put the side file's rate in its place and fills in pins
    // still below 0, and only then can the trigger options be checked against the final rate.
    if (const std::string problem = checkEventOptions(events); !problem.empty()) {
        return usageError("morvek-cli stats", problem);
    }
    const int64_t startNs = takeRawInfo(options.input, events, &options, prefix);
    if (const std::string problem = checkTriggerOptions(triggers, events.sampleRate);
        !problem.empty()) {
        return usageError("morvek-cli stats", problem);
    }
    // Without this, writing to a closed pipe would kill the process by signal; now the write fails
    // with EPIPE, which is handled at the end.
    std::signal(SIGPIPE, SIG_IGN);
    Input in;
    if (!in.open(options.input, prefix) ||
        !outputIsNotInput(STDOUT_FILENO, "standard output", in.file, in.name, prefix)) {
        return 1;
    }
    // Made only after takeRawInfo(), because the constructor hands the sample rate to the decoder
    // and the statistics. The start time is 0, as no time stamps are printed here.
    EventOutput output(events, 0, /*keepStats=*/true, /*newStream=*/false);
    // Takes the text block() and finish() may produce; it is not printed.
    std::string unused;
    HealthNote note(prefix, in.file, events.sampleRate, /*filterSamples=*/0, options.sdaBit,
                    options.sclBit);
    // The hits and snapshots from a feed of the same samples (decode does
    // the same).
    std::unique_ptr<TriggerActions> actions;
    std::unique_ptr<TriggerTap> tap;
    // The reads form a chain: HealthNote reads the file, and with triggers given a TriggerTap
    // reads from HealthNote. forEachBlock() sees just the last link, so the same samples pass
    // through each of them once. Function and context must be changed together, since each
    // function casts or uses its own context.
    ReadFunction read = HealthNote::read;
    void* readContext = &note;
    if (triggersGiven(triggers)) {
        actions =
            std::make_unique<TriggerActions>(triggers, prefix, nullptr, TriggerActions::Pace::Wait);
        if (!actions->open()) {
            return 1;
        }
        // The time of the first sample is the side file's where it is known (above 0), otherwise
        // an estimate from the file itself.
        tap = std::make_unique<TriggerTap>(
            HealthNote::read, &note, events.sampleRate, options.sdaBit, options.sclBit,
            startNs > 0 ? startNs : firstSampleNs(in.file, events.sampleRate), actions->recorder());
        read = TriggerTap::read;
        readContext = tap.get();
    }
    // The callback returns an empty string each time, so only the end of the input or a read error
    // ends this walk.
    std::string error =
        forEachBlock(read, readContext, in.name, [&](const uint8_t* block, int length) {
            output.block(block, size_t(length), options.sdaBit, options.sclBit, unused);
            return std::string();
        });
    // Runs before the error check below, so the triggers are wound up after a failed read too.
    if (tap != nullptr) {
        finishTriggers(*tap, *actions, prefix, error);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
        return 1;
    }
    // The decoder may still hold back events at the end of the input. They reach the statistics
    // through this call, so the report must be made after it.
    output.finish(unused);
    note.finish();
    const std::string report = output.stats().report();
    // The flush belongs to the check: stdout is buffered, and a full disk or closed pipe may show
    // only when the buffer is written out. EPIPE counts as success, as with a reader such as head
    // that stops early.
    if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() ||
        std::fflush(stdout) != 0) {
        if (errno == EPIPE) {
            return 0;
        }
        std::fprintf(stderr, "%scannot write the statistics: %s\n", prefix, std::strerror(errno));
        return 1;
    }
    return 0;
}

// Reads the capture in 64 KiB pieces and passes them to one of two writers, picked by --to. Errors
// are collected in one string, so that the output is flushed and closed on each path out of the
// loop before the exit code is chosen.
int runConvert(int argc, char** argv)
{
    constexpr char prefix[] = "morvek-cli convert: ";
    std::string input;
    std::string to;
    std::string outputName = "-";
    EventOptions events;
    CommandLine commandLine(
        "morvek-cli convert",
        "Converts a raw capture into another format. --to vcd writes a Value Change\n"
        "Dump of the eight pins FD0..FD7, which PulseView, GTKWave and sigrok-cli\n"
        "open, timed in the coarsest unit not longer than the sample period (1 us at\n"
        "923k; a note says where times are rounded to it). Writes standard output\n"
        "unless -o names a file. --to sr writes a sigrok session file (a zip of\n"
        "the samples, their rate and the pin names FD0..FD7), which sigrok-cli\n"
        "and PulseView open at the capture's rate.\n");
    commandLine.text("to", "FORMAT", "the format to write: vcd or sr", to, "vcd");
    describeRate(commandLine, events);
    commandLine.text("o", "OUT", "write to OUT instead of standard output", outputName);
    commandLine.argument("FILE", "a raw capture file, - for standard input", input,
                         /*required=*/true);
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    // --to has no default, so an empty value is reported as missing, apart from a wrong one.
    if (to.empty()) {
        return usageError("morvek-cli convert", "--to is needed (expected vcd or sr)");
    }
    if (to != "vcd" && to != "sr") {
        return usageError("morvek-cli convert",
                          "invalid value '" + to + "' for --to (expected vcd or sr)");
    }
    // Needed for more than its checks: it also sets events.sampleRate, from which both writers are
    // made.
    if (const std::string problem = checkEventOptions(events); !problem.empty()) {
        return usageError("morvek-cli convert", problem);
    }
    // A zip archive on a terminal is only noise, and may upset it.
    if (to == "sr" && outputName == "-" && ::isatty(STDOUT_FILENO) == 1) {
        return usageError("morvek-cli convert",
                          "refusing to write a session file to a terminal (name one with -o)");
    }
    (void)takeRawInfo(input, events, nullptr, prefix);
    std::signal(SIGPIPE, SIG_IGN);
    Input in;
    if (!in.open(input, prefix)) {
        return 1;
    }
    // The input is open before the output is: a name that is the input is
    // refused, not emptied.
    std::FILE* out = stdout;
    if (outputName == "-") {
        if (!outputIsNotInput(STDOUT_FILENO, "standard output", in.file, in.name, prefix)) {
            return 1;
        }
    } else {
        files::Rules rules;
        rules.streams = true;
        // The input is identified by its open descriptor, not by its name, so another path to the
        // same file is recognised too.
        rules.inputs.push_back(files::idOfDescriptor(fileno(in.file)));
        files::Problem problem;
        const int fd = files::openForRecording(outputName, rules, problem);
        // Two failures end up as a null `out`: the open was refused or failed (fd below 0, reason
        // in `problem`), or fdopen() failed (fd valid, reason in errno). The message below picks
        // its reason by fd.
        out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (out == nullptr) {
            if (problem.refusal == files::Refusal::OwnInput) {
                std::fprintf(stderr, "%srefusing to write '%s': it is the input %s\n", prefix,
                             outputName.c_str(), in.name.c_str());
            } else {
                std::fprintf(stderr, "%scannot create '%s': %s\n", prefix, outputName.c_str(),
                             fd >= 0 ? std::strerror(errno) : files::describe(problem).c_str());
            }
            // A failed fdopen() does not take over the descriptor, so it is still ours to close.
            if (fd >= 0) {
                ::close(fd);
            }
            return 1;
        }
    }
    const bool session = to == "sr";
    VcdWriter vcd(events.sampleRate);
    SessionFileWriter sr(events.sampleRate);
    if (!session && vcd.rounds()) {
        std::fprintf(stderr, "%snote: %s\n", prefix, vcd.roundingNote().c_str());
    }
    // Reads that stay in the cache, and the text written at one buffer's
    // end and handed on a mebibyte or more at a time: a change takes a few
    // nanoseconds, so a copy of the text or a call per block would be a
    // good part of the time. The closing time stamp fits in what roomFor()
    // leaves over after a piece.
    constexpr size_t ReadSize = size_t(1) << 16;
    constexpr size_t Piece = 16384;
    constexpr size_t FlushAt = size_t(1) << 20;
    // Not cleared first: only what is read or written is used.
    const std::unique_ptr<uint8_t[]> samples(new uint8_t[ReadSize]);
    // Room for one whole piece beyond the flush mark. Before each piece the text is shorter than
    // FlushAt, since a longer one was handed on, so vcd.write() has roomFor(Piece) bytes left.
    const std::unique_ptr<char[]> text(new char[FlushAt + VcdWriter::roomFor(Piece)]);
    char* end = text.get();
    // Stays 0 until a write fails. It is kept apart from `error` so that the end can tell a closed
    // pipe from other failures, a failed read among them.
    int writeErrno = 0;
    // Returns an empty string on success. errno is saved before the message is built, as later
    // calls may change it.
    const auto write = [&](const char* bytes, size_t size) {
        if (size > 0 && std::fwrite(bytes, 1, size, out) != size) {
            writeErrno = errno;
            return std::string("cannot write the output: ") + std::strerror(writeErrno);
        }
        return std::string();
    };
    // Hands on the text gathered so far and moves `end` back to the start, whether or not the
    // write succeeds.
    const auto put = [&] {
        const size_t size = size_t(end - text.get());
        end = text.get();
        return write(text.get(), size);
    };
    // The session file's members come whole from its writer.
    std::string members;
    const auto putMembers = [&] {
        std::string error = write(members.data(), members.size());
        members.clear();
        return error;
    };
    std::string error;
    for (;;) {
        // A short read is not the end: whatever came is converted, and the next read returns 0 at
        // the end or on an error. ferror() tells the two apart.
        const size_t n = std::fread(samples.get(), 1, ReadSize, in.file);
        if (n == 0) {
            if (std::ferror(in.file)) {
                error = "cannot read " + in.name + ": " + std::strerror(errno);
            }
            break;
        }
        // The writer leaves finished bytes in `members`, which go out and are emptied each round,
        // so they do not pile up over a long capture.
        if (session) {
            error = sr.write(samples.get(), n, members) ? putMembers() : sr.error();
        }
        // Cuts the read into pieces the text buffer has room for: 40000 bytes become 16384, 16384
        // and 7232. The loop is skipped for a session file and stops at the first failed write.
        for (size_t at = 0; !session && at < n && error.empty(); at += Piece) {
            end = vcd.write(samples.get() + at, std::min(Piece, n - at), end);
            if (size_t(end - text.get()) >= FlushAt) {
                error = put();
            }
        }
        if (!error.empty()) {
            break;
        }
    }
    // The ending is written only after a clean walk. For a VCD it is added behind the text still
    // waiting in the buffer, and both go out in one write.
    if (error.empty() && session) {
        error = sr.finish(members) ? putMembers() : sr.error();
    } else if (error.empty()) {
        std::string last;
        vcd.finish(last);
        std::memcpy(end, last.data(), last.size());
        end += last.size();
        error = put();
    }
    if (error.empty() && std::fflush(out) != 0) {
        writeErrno = errno;
        error = std::string("cannot write the output: ") + std::strerror(writeErrno);
    }
    // fclose() comes before the test of `error` so that the file is closed after a failure too;
    // its own failure is reported only when no earlier one is.
    if (out != stdout && std::fclose(out) != 0 && error.empty()) {
        writeErrno = errno;
        error = std::string("cannot write the output: ") + std::strerror(writeErrno);
    }
    // Must come before the error message: a reader that closed the pipe is no failure, and `error`
    // is set in that case as well.
    if (writeErrno == EPIPE) {
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
        return 1;
    }
    return 0;
}

} // namespace morvek::cli
