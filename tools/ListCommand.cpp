// morvek-cli list: the probes on the bus, one a line.
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <memory>

#include "CommandLine.h"
#include "Commands.h"
#include "ProbeLibrary.h"

namespace morvek::cli {

// Opens each probe in turn just to label it and see whether it can be used; one that fails to open
// still gets its line, and the exit status stays 0.
int runList(int argc, char** argv)
{
    bool simulate = false;
    CommandLine commandLine("morvek-cli list",
                            "Lists the attached probes, one a line: the number to give to\n"
                            "'morvek-cli capture --device', the probe's name and its USB address.\n"
                            "With no probe attached it lists nothing and says so on standard\n"
                            "error.\n");
    commandLine.flag("simulate", "list the emulated probe that 'capture --simulate' uses",
                     simulate);
    // A status of 0 or more ends the command here; a negative one means go on.
    if (const int status = commandLine.parse(argc, argv); status >= 0) {
        return status;
    }
    // A reader that goes away ends the list quietly.
    std::signal(SIGPIPE, SIG_IGN);
    printMessagesWithPrefix("morvek-cli list: ");
    // Qt keeps references to the argument count and array, so both locals stand before the
    // application object and outlive it. It gets the program name alone, not the command's own
    // options.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);

    const std::unique_ptr<UsbLibrary> library = makeLibrary(simulate, 0, 1);
    const std::unique_ptr<UsbDevice> device = library->createDevice();
    const int count = device->deviceCount();
    if (count == 0) {
        std::fprintf(stderr, "No probe is attached.\n");
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const bool opened = device->open(i);
        // The error is asked for before close(), while it is still the one this open() left.
        std::printf("%d: %s%s\n", i, deviceLabel(*device).c_str(),
                    opened                                    ? ""
                    : device->lastError() == UsbError::Access ? "  (no permission)"
                                                              : "  (cannot be opened)");
        device->close();
    }
    return 0;
}

} // namespace morvek::cli
