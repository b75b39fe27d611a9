/*
 * Reads free space through an open descriptor and decides whether a write would still leave the
 * required reserve.
 */
#include "SpillSpace.h"

#include <algorithm>
#include <cerrno>

#include <sys/statvfs.h>

namespace morvek {

DiskSpace fileSystemSpace(int fd)
{
    struct statvfs fs = {};
    int rc = 0;
    do {
        rc = ::fstatvfs(fd, &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Both fields keep their default of -1, which roomFor() tests for.
        return {};
    }
    const auto unit = qint64(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
    // f_bavail, not f_bfree: the blocks kept for root are not ours to fill.
    return {qint64(fs.f_bavail) * unit, qint64(fs.f_blocks) * unit};
}

qint64 SpillFloor::floorFor(qint64 total) const
{
    if (bytes >= 0) {
        return bytes;
    }
    // A total of -1 counts as 0, giving 1 GiB; the 5% share wins only above about 20 GiB.
    return std::max(DefaultFloor, std::max<qint64>(total, 0) / 100 * DefaultSharePercent);
}

bool SpillFloor::roomFor(int fd, qint64 more) const
{
    const DiskSpace space = query ? query(fd) : fileSystemSpace(fd);
    if (space.available < 0) {
        return true;
    }
    // Landing exactly on the floor still passes.
    return space.available - more >= floorFor(space.total);
}

} // namespace morvek
