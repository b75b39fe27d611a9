// How the log's stores decide that their temporary file may grow: the free
// space of its file system must stay above a floor, so that a capture left
// running overnight never takes the last of the user's disk. Below the floor
// a store keeps what it would have written in memory, up to a budget of its
// own, and writes again once the space is back.
// Plain C++ over QtCore.
#pragma once

#include <QtGlobal>

#include <functional>

namespace morvek {

struct DiskSpace
{
    // Bytes this user may still write, and the file system's size; -1 when
    // the file system would not say.
    qint64 available = -1;
    qint64 total = -1;
};

// The space of the file system that holds the open file `fd` (fstatvfs).
DiskSpace fileSystemSpace(int fd);

struct SpillFloor
{
    // The free space kept on the temporary file's file system; -1 for the
    // larger of DefaultFloor and DefaultShare of the file system.
    qint64 bytes = -1;
    // Where the space is asked; empty for fileSystemSpace(). Tests give
    // figures of their own.
    std::function<DiskSpace(int fd)> query;

    static constexpr qint64 DefaultFloor = qint64(1) << 30;
    static constexpr int DefaultSharePercent = 5;

    // The floor on a file system of `total` bytes.
    qint64 floorFor(qint64 total) const;
    // Whether `bytes` more may go to the file behind `fd` and leave the
    // floor free. A file system that does not tell its space is let be
    // written: a failed write is still caught, and nothing is lost then.
    bool roomFor(int fd, qint64 bytes) const;
};

} // namespace morvek
