#include "DecodeCommand.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BusDecoder.h"
#include "Commands.h"
#include "ProbeProtocol.h"
#include "StreamRenderer.h"

namespace morvek::cli {

const char decodeHelp[] =
    "usage: morvek-cli decode [--sda N] [--scl N] [FILE|-]\n"
    "\n"
    "Decodes a raw capture and writes the I2C traffic as log text to standard\n"
    "output. The capture holds one byte per sample of the probe's eight pins,\n"
    "bit n for pin FDn, exactly as the probe streams them. Every byte is shown as\n"
    "two hexadecimal digits and a space, a repeated start as \", \", and every\n"
    "stop ends the line with \";\". Reads standard input when FILE is - or absent.\n"
    "\n"
    "options:\n"
    "  --sda N     bit of the SDA pin in a sample, 0..7 (default 0)\n"
    "  --scl N     bit of the SCL pin in a sample, 0..7 (default 1)\n"
    "  -h, --help  show this help\n";

namespace {

constexpr char prefix[] = "morvek-cli decode: ";

bool parseBit(const char* text, int& bit)
{
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 0 || value > 7 || text[0] == '-' || text[0] == '+' ||
        text[0] == ' ') {
        return false;
    }
    bit = static_cast<int>(value);
    return true;
}

} // namespace

std::string parseDecodeArguments(int argc, char** argv, DecodeOptions& options)
{
    bool haveInput = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (!optionsEnded && (arg == "-h" || arg == "--help")) {
            options.help = true;
            return {};
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            std::string name = arg;
            const char* value = nullptr;
            std::string inlineValue;
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                value = inlineValue.c_str();
            }
            int* target = nullptr;
            if (name == "--sda") {
                target = &options.sdaBit;
            } else if (name == "--scl") {
                target = &options.sclBit;
            } else {
                return "unknown option '" + arg + "'";
            }
            if (value == nullptr) {
                if (i + 1 >= argc) {
                    return "option '" + name + "' needs a bit index 0..7";
                }
                value = argv[++i];
            }
            if (!parseBit(value, *target)) {
                return "invalid bit index '" + std::string(value) + "' for " + name +
                       " (expected 0..7)";
            }
            continue;
        }
        if (haveInput) {
            return "more than one input file ('" + options.input + "' and '" + arg + "')";
        }
        options.input = arg;
        haveInput = true;
    }
    return {};
}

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

bool writeToFile(void* file, const char* text, size_t length)
{
    return std::fwrite(text, 1, length, static_cast<std::FILE*>(file)) == length;
}

std::string decodeSamples(ReadFunction read, void* readContext, WriteFunction write,
                          void* writeContext, int sdaBit, int sclBit, const std::string& inputName)
{
    // One block and its worst-case stream, reused for the whole input.
    constexpr int blockSize = probe::BlockSize;
    const auto block = std::make_unique<uint8_t[]>(blockSize);
    const auto stream = std::make_unique<uint8_t[]>(BusDecoder::maxStreamBytes(blockSize));
    BusDecoder decoder;
    StreamRenderer renderer;
    std::string text;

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
            if (n == 0) {
                end = true;
                break;
            }
            filled += static_cast<int>(n);
        }
        if (filled == 0) {
            break;
        }
        const int length = decoder.decodeBlock(block.get(), filled, stream.get(), sdaBit, sclBit);
        renderer.render(stream.get(), length, text);
        if (!text.empty() && !write(writeContext, text.data(), text.size())) {
            return std::string("cannot write the log text: ") + std::strerror(errno);
        }
    }
    return {};
}

int runDecode(int argc, char** argv)
{
    DecodeOptions options;
    const std::string problem = parseDecodeArguments(argc, argv, options);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s%s\nRun 'morvek-cli decode --help' for usage.\n", prefix,
                     problem.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(decodeHelp, stdout);
        return 0;
    }
    if (options.sdaBit == options.sclBit) {
        std::fprintf(stderr,
                     "%swarning: SDA and SCL are the same bit (%d); nothing can be decoded\n",
                     prefix, options.sdaBit);
    }

    // A reader that goes away (`| head`) ends the decode with a message
    // instead of a silent death.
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
    std::string error =
        decodeSamples(readFromFile, in, writeToFile, stdout, options.sdaBit, options.sclBit,
                      fromStdin ? "standard input" : "'" + options.input + "'");
    if (!fromStdin) {
        std::fclose(in);
    }
    if (error.empty() && std::fflush(stdout) != 0) {
        error = std::string("cannot write the log text: ") + std::strerror(errno);
    }
    if (!error.empty()) {
        std::fprintf(stderr, "%s%s\n", prefix, error.c_str());
        return 1;
    }
    return 0;
}

} // namespace morvek::cli
