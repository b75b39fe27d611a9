// Ctrl-C, SIGTERM and SIGHUP as something an event loop can watch: a signal
// handler may do little more than write a byte, so each one writes a byte to
// a pipe whose reading end the loop watches.
#pragma once

#include <string>

namespace morvek::cli {

class StopSignals
{
public:
    StopSignals() = default;
    ~StopSignals() { close(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Makes the pipe; false, with the reason in `error`, when it cannot be had.
    bool open(std::string& error);
    // The end to watch for reading.
    int readFd() const;
    // From here on the signals write to the pipe. The first one also puts
    // back the default handling, so that a second one ends the program at once.
    void catchSignals();
    // The default handling again, for all of them.
    void restoreDefaults();
    // Closes the pipe; the handlers must be gone by then (restoreDefaults()).
    void close();
    // Whether a signal has arrived since the last call; takes what is waiting.
    bool arrived();
};

} // namespace morvek::cli
