// The rules every file Morvek writes goes through, in the window and on the
// command line alike: Save as, Record to file, Record raw samples, the side
// file of a raw recording, and the command line's -o, --raw and --text.
//
// - The path is walked one name at a time; a symbolic link is followed only
//   where the kernel's protected-symlinks rule would follow it (the link is
//   the user's, or the folder's owner made it, or the folder is not sticky
//   and world-writable), whatever the system's setting: a root process that
//   relied on the setting truncated whatever another user's link named.
// - A target that is not a regular file is refused, except that the command
//   line may be told to write into a pipe or a character device (`-o
//   /dev/null`, a FIFO another program reads); it is never opened so that
//   the open could wait.
// - A target that is one of the command's own inputs, or a file that a
//   recording of this process is writing (or a log being read), is refused,
//   compared by device and inode, not by name.
//
// Plain POSIX C++: the window and the command-line programs share it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace morvek::files {

// A file descriptor closed on every way out.
class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Which regular file a name or a descriptor is, by device and inode; other
// kinds of file are never the same as another.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    bool operator==(const FileId& other) const
    {
        return known && other.known && device == other.device && inode == other.inode;
    }
};
FileId idOf(const struct stat& status);
// Unknown when `fd` is not open.
FileId idOfDescriptor(int fd);
// The file `path` names, links followed; unknown when there is none.
FileId idOfPath(const std::string& path);

// Why a target was refused.
enum class Refusal
{
    None,
    System,      // `error` holds the errno
    PlantedLink, // a link another user owns in a sticky, world-writable folder
    NotRegular,  // a device, a pipe or a socket
    NoReader,    // a pipe that nobody reads (opening it would wait)
    OwnInput,    // one of the command's own inputs
    Recording,   // a file a recording of this process writes
    Reading,     // a log this process is reading in
    Shown,       // a log this process shows, read from the file in place
};
struct Problem
{
    Refusal refusal = Refusal::None;
    int error = 0;
};
// The problem in English, for the command line ("the output is the input").
std::string describe(const Problem& problem);

struct Rules
{
    // Pipes and character devices are written as they are (the command
    // line, told so by its user); otherwise only regular files.
    bool streams = false;
    // The command's inputs: never its output.
    std::vector<FileId> inputs;
    // The write replaces the file's content whole, and only once all of it
    // is written (Save as): a file a log is shown from may take it, where a
    // recording, which empties the file first, would pull the text from
    // under the log.
    bool replaces = false;
};

// Where a write of a path goes: the folder holding the final name, held open
// so that nothing swapped in on the way after the look is used, and that
// name. `status` is the file's when `exists`. `throughKernel`: the name is a
// link the kernel resolves itself (/dev/stdout and the like, under /proc),
// to be opened with links followed.
struct Target
{
    Descriptor folder;
    std::string name;
    bool exists = false;
    bool throughKernel = false;
    struct stat status = {};
};

// Finds where `path` is written under `rules`; false with the problem.
bool resolveTarget(const std::string& path, const Rules& rules, Target& target, Problem& problem);

// Checks an existing target's identity against the rules and the files held
// by this process; false with the problem.
bool checkTarget(const FileId& id, const Rules& rules, Problem& problem);

// Opens `path` for writing from its start under `rules`: created, or emptied
// once it is known to be allowed. The descriptor (blocking, close-on-exec;
// the caller closes it), or -1 with the problem.
int openForRecording(const std::string& path, const Rules& rules, Problem& problem);

// All `size` bytes of `data` at `offset`, or at the file's position when it
// is -1, through interruptions and short writes. False with errno set
// (ENOSPC where the system wrote nothing).
bool writeAll(int fd, const void* data, size_t size, off_t offset = -1);

// While it lives, the file of `fd` is held by a recording (or a reading):
// the rules refuse it as a target of any other write of this process.
class Hold
{
public:
    enum class Kind
    {
        Recording,
        Reading,
        // A log's text read from the file in place.
        Shown,
    };
    Hold() = default;
    Hold(int fd, Kind kind);
    ~Hold() { reset(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    // Holds `fd`'s file in place of whatever was held.
    void hold(int fd, Kind kind);
    void reset();
    const FileId& id() const { return id_; }

private:
    FileId id_;
    Kind kind_ = Kind::Recording;
};

} // namespace morvek::files
