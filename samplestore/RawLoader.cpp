/*
 * Copies a sample file into the store piece by piece and reports how that went. The file is opened
 * and checked first, then the side file and the options settle rate, pins and start time, and only
 * then is a capture begun and filled. A failure before that point leaves the store as it was; a
 * later one leaves the capture with the samples read so far.
 */
#include "RawLoader.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileRules.h"
#include "ProbeProtocol.h"
#include "RawInfo.h"

namespace morvek {

namespace {
// A megabyte a read: about a second of the probe's own rate, so progress
// moves often enough on a file of gigabytes.
constexpr size_t PieceBytes = size_t(1) << 20;
} // namespace

RawLoadResult loadRawSamples(const std::string& path, SampleStore& store,
                             const RawLoadOptions& options)
{
    RawLoadResult result;
    // Never waiting on a FIFO or a device that has nothing to give.
    files::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        result.error = "cannot open '" + path + "': " + std::strerror(errno);
        return result;
    }
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        result.error = "cannot read '" + path + "': " + std::strerror(errno);
        return result;
    }
    // Checked on the open descriptor, so it is the same file that is read below.
    if (!S_ISREG(status.st_mode)) {
        result.error = "'" + path + "' is not a regular file";
        return result;
    }

    RawInfo info;
    std::string why;
    const RawInfoStatus side = readRawInfo(path, info, why);
    if (side == RawInfoStatus::Invalid) {
        result.note = why + "; its rate and pins are not used";
    }
    const bool known = side == RawInfoStatus::Read;
    if (options.rate > 0) {
        result.rate = options.rate;
        // Up to a thousandth apart counts as the same rate: against a recorded 923000, a given
        // 922500 passes and 920000 gets the note.
        if (known && std::abs(options.rate - info.rate) > info.rate * 1e-3) {
            char text[64];
            std::snprintf(text, sizeof text, "%.10g", info.rate);
            result.note = "the rate given contradicts the rate " + std::string(text) +
                          " S/s that '" + rawInfoPath(path) + "' records for these samples";
        }
    } else {
        result.rate = known ? info.rate : probe::SampleRateHz;
        result.rateFromSideFile = known;
    }
    if (known) {
        result.sdaBit = info.sdaBit;
        result.sclBit = info.sclBit;
        result.startNs = info.startNs;
    }
    // Must come before the first append, or the samples would join the store's last capture. An
    // empty file still leaves a capture here, without samples.
    store.beginCapture(result.rate, result.startNs, result.sdaBit, result.sclBit);

    const uint64_t total = uint64_t(status.st_size);
    std::vector<uint8_t> piece(PieceBytes);
    for (;;) {
        const ssize_t n = ::read(file.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.error = "cannot read '" + path + "': " + std::strerror(errno);
            return result;
        }
        if (n == 0) {
            break;
        }
        store.append(piece.data(), size_t(n));
        result.samples += uint64_t(n);
        // Asked once the piece is stored and counted, so a cancelled load keeps it.
        if (options.progress && !options.progress(result.samples, total)) {
            result.cancelled = true;
            result.error = "cancelled";
            return result;
        }
    }
    result.ok = true;
    return result;
}

} // namespace morvek
