/*
 * Turns stop signals into bytes on one pipe shared by the whole process. open() must come before
 * catchSignals(), because the handler writes to that pipe; arrived() empties it.
 */
#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace morvek::cli {

namespace {

// One pipe for the process: the handler can reach nothing but a global.
int signalPipe[2] = {-1, -1};
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onStopSignal(int)
{
    // write() may change errno under the code the signal interrupted, so it is put back at the
    // end.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    // A second one ends the program at once.
    for (const int s : stopSignals) {
        std::signal(s, SIG_DFL);
    }
    errno = saved;
}

} // namespace

void StopSignals::close()
{
    for (int& fd : signalPipe) {
        if (fd >= 0) {
            ::close(fd);
            // Marks it closed, so the destructor can call close() again.
            fd = -1;
        }
    }
}

bool StopSignals::open(std::string& error)
{
    // O_NONBLOCK lets arrived() read until nothing is left without waiting, and keeps the handler
    // from blocking on a full pipe.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

int StopSignals::readFd() const
{
    return signalPipe[0];
}

void StopSignals::catchSignals()
{
    for (const int s : stopSignals) {
        std::signal(s, onStopSignal);
    }
}

void StopSignals::restoreDefaults()
{
    for (const int s : stopSignals) {
        std::signal(s, SIG_DFL);
    }
}

bool StopSignals::arrived()
{
    char byte = 0;
    bool any = false;
    while (::read(signalPipe[0], &byte, 1) > 0) {
        any = true;
    }
    return any;
}

} // namespace morvek::cli
