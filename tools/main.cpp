// morvek-cli: Morvek's command-line front end. Dispatches to one subcommand.
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "Output.h"

namespace {

// A subcommand's `run` gets its own name as argv[0], with its options after it, and its return
// value becomes the exit status.
struct Command
{
    const char* name;
    const char* summary;
    int (*run)(int argc, char** argv);
};

// Both the usage text and find() read this table, so a new entry is listed and can be run without
// other changes here; the order is the order shown.
const Command commands[] = {
    {"decode", "decode a raw capture file into log text", morvek::cli::runDecode},
    {"list", "list the attached probes", morvek::cli::runList},
    {"capture", "capture live traffic from a probe", morvek::cli::runCapture},
    {"stats", "bus statistics of a raw capture file", morvek::cli::runStats},
    {"convert", "convert a raw capture file to VCD", morvek::cli::runConvert},
    {"devices", "the devices a raw capture file shows", morvek::cli::runDevices},
    {"regs", "the register map of each device in a raw capture file", morvek::cli::runRegs},
};

void printUsage(std::FILE* to)
{
    std::fprintf(to, "usage: morvek-cli COMMAND [OPTIONS...]\n"
                     "       morvek-cli help COMMAND\n"
                     "       morvek-cli --version\n\n"
                     "Listens to an I2C bus through an FX2LP probe, or decodes a raw capture.\n\n"
                     "commands:\n");
    for (const Command& c : commands) {
        std::fprintf(to, "  %-10s %s\n", c.name, c.summary);
    }
    std::fprintf(to, "\nRun 'morvek-cli COMMAND --help' for a command's options.\n");
}

// Matches the whole name, case included; an abbreviation such as "dec" gives null.
const Command* find(const char* name)
{
    for (const Command& c : commands) {
        if (std::strcmp(c.name, name) == 0) {
            return &c;
        }
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    // Log text must not go into a file that took a closed descriptor's
    // number; output closed on purpose is refused, not thrown away.
    if ((morvek::cli::reopenClosedStandardDescriptors() & 2) != 0) {
        std::fprintf(stderr,
                     "morvek-cli: standard output is closed; give it a file or /dev/null\n");
        return 2;
    }
    // Usage that was asked for goes to standard output with status 0; usage shown because of a
    // mistake goes to standard error with status 2.
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    const char* name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        printUsage(stdout);
        return 0;
    }
    if (std::strcmp(name, "--version") == 0) {
        std::printf("morvek-cli %s\n", MORVEK_VERSION);
        return 0;
    }
    if (std::strcmp(name, "help") == 0) {
        if (argc < 3) {
            printUsage(stdout);
            return 0;
        }
        const Command* c = find(argv[2]);
        if (c == nullptr) {
            std::fprintf(stderr, "morvek-cli: unknown command '%s'\n", argv[2]);
            return 2;
        }
        // A writable array, since argv holds char* and a string literal is const. "help decode"
        // thus runs as "decode --help", with the closing null a real argv has; anything after the
        // command's name is ignored.
        char help[] = "--help";
        char* helpArgv[] = {argv[2], help, nullptr};
        return c->run(2, helpArgv);
    }
    const Command* c = find(name);
    if (c == nullptr && name[0] == '-') {
        std::fprintf(stderr, "morvek-cli: unknown option '%s'\n", name);
        printUsage(stderr);
        return 2;
    }
    if (c == nullptr) {
        std::fprintf(stderr, "morvek-cli: unknown command '%s'\n", name);
        printUsage(stderr);
        return 2;
    }
    // Drops the program's name: "morvek-cli decode x.raw" has argc 3 and reaches runDecode() as
    // argc 2 with "decode" and "x.raw".
    return c->run(argc - 1, argv + 1);
}
