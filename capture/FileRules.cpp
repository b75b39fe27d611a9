/*
 * Finds the file a path leads to by walking it one name at a time, and opens it for writing unless
 * it is one of the caller's inputs or in use elsewhere in the process. openForRecording() has
 * resolveTarget() find the folder and last name, opens that, then repeats the checks on the opened
 * file before emptying it. Both rely on checkTarget(), which compares device and inode with the
 * inputs and with a process-wide list kept under a mutex. Hold objects enter files in that list
 * and take them out, so an entry counts only while its Hold stands.
 */
#include "FileRules.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace morvek::files {

// The source is left at -1 and the descriptor held before is closed, so one object at a time owns
// a descriptor.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

// Gives the descriptor up without closing it: closing becomes the caller's job.
int Descriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Only a regular file gets a known id; checkTarget() lets any other through.
FileId idOf(const struct stat& status)
{
    // Two writes into one pipe or into /dev/null harm nothing.
    return FileId{status.st_dev, status.st_ino, S_ISREG(status.st_mode)};
}

FileId idOfDescriptor(int fd)
{
    struct stat status = {};
    return fd >= 0 && ::fstat(fd, &status) == 0 ? idOf(status) : FileId{};
}

// stat() follows links, so the id is that of the file at the end of them, whatever name led there.
FileId idOfPath(const std::string& path)
{
    struct stat status = {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 ? idOf(status) : FileId{};
}

namespace {

// The files this process's recordings write and its readers read: few, and
// looked at only when a file is opened for writing.
struct HeldFile
{
    FileId id;
    Hold::Kind kind;
};
// Guards heldFiles. Not recursive: a function that holds it must not call another that locks it.
std::mutex heldMutex;
std::vector<HeldFile> heldFiles;

// Path resolution gives up after as many links as the kernel follows.
constexpr int MaxLinks = 40;

// Empty names are dropped: "/a//b" gives "a" and "b". A leading or trailing slash leaves no trace,
// so callers look for those themselves.
std::vector<std::string> namesOf(const std::string& path)
{
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            names.push_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return names;
}

// With O_NOFOLLOW and O_DIRECTORY a link put in the folder's place after it was looked at makes
// the open fail instead of leading elsewhere.
Descriptor openFolder(int at, const char* name)
{
    return Descriptor(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The kernel's protected-symlinks rule (fs.protected_symlinks = 1): a link in
// a sticky, world-writable folder is followed only by its owner, or when the
// folder's owner made it.
bool mayFollow(const struct stat& folder, const struct stat& link)
{
    // Both bits must be set: mode 01777 counts as shared, while 0777 (not sticky) and 01755 (not
    // writable by others) do not, and links there are followed whoever owns them.
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

bool isStream(mode_t mode)
{
    return S_ISFIFO(mode) || S_ISCHR(mode);
}

// Returns false so that a caller can record the refusal and leave in one statement.
bool fail(Problem& problem, Refusal refusal, int error = 0)
{
    problem.refusal = refusal;
    problem.error = error;
    return false;
}

} // namespace

std::string describe(const Problem& problem)
{
    switch (problem.refusal) {
    case Refusal::None:
        return {};
    case Refusal::System:
        return std::strerror(problem.error);
    case Refusal::PlantedLink:
        return "refused to follow a symbolic link that another user owns in a shared folder";
    case Refusal::NotRegular:
        return "not a regular file";
    case Refusal::NoReader:
        return "a pipe that nobody reads";
    case Refusal::OwnInput:
        return "it is the input; choose another file";
    case Refusal::Recording:
        return "a recording is writing it; choose another file";
    case Refusal::Reading:
        return "it is being read; choose another file";
    case Refusal::Shown:
        return "a log shown is read from it; choose another file";
    }
    return {};
}

// True leaves `problem` as it was. An input is reported ahead of any hold, and a file being
// recorded or read is refused even when rules.replaces is set; that flag only lifts the refusal of
// a shown one.
bool checkTarget(const FileId& id, const Rules& rules, Problem& problem)
{
    if (!id.known) {
        return true;
    }
    if (std::find(rules.inputs.begin(), rules.inputs.end(), id) != rules.inputs.end()) {
        return fail(problem, Refusal::OwnInput);
    }
    const std::lock_guard lock(heldMutex);
    // A log being opened is shown too: said as being opened while it is.
    bool shown = false;
    for (const HeldFile& held : heldFiles) {
        if (held.id != id) {
            continue;
        }
        switch (held.kind) {
        case Hold::Kind::Recording:
            return fail(problem, Refusal::Recording);
        case Hold::Kind::Reading:
            return fail(problem, Refusal::Reading);
        case Hold::Kind::Shown:
            // Only noted, not returned, because a later entry for the same file may be Recording
            // or Reading, which takes precedence.
            shown = shown || !rules.replaces;
            break;
        }
    }
    return !shown || fail(problem, Refusal::Shown);
}

// Follows links itself instead of leaving them to the kernel, so that each can be judged first.
// `target` is written only on success, and its status only where the file exists.
bool resolveTarget(const std::string& path, const Rules& rules, Target& target, Problem& problem)
{
    problem = {};
    if (path.empty()) {
        return fail(problem, Refusal::System, ENOENT);
    }
    if (path.back() == '/') {
        // Only a folder has a name that ends in a slash.
        return fail(problem, Refusal::System, EISDIR);
    }
    Descriptor folder = openFolder(AT_FDCWD, path.front() == '/' ? "/" : ".");
    std::vector<std::string> pending = namesOf(path);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.erase(pending.begin());
        const bool last = pending.empty();
        // The errno is that of the openFolder() before the loop or on an earlier turn, so nothing
        // that may change it belongs in between.
        if (!folder.valid()) {
            return fail(problem, Refusal::System, errno);
        }
        if (name == "." || name == "..") {
            if (last) {
                return fail(problem, Refusal::System, EISDIR);
            }
            // The parent of the folder really reached, not the path shortened as text: with l
            // linking to /x/y, "l/../f" is /x/f.
            if (name == "..") {
                folder = openFolder(folder.get(), "..");
            }
            continue;
        }
        struct stat status = {};
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only the last name may be missing, as the file to create. A link to a missing file
            // ends here too, with the folder and name the link gave.
            if (errno == ENOENT && last) {
                target.folder = std::move(folder);
                target.name = name;
                target.exists = false;
                target.throughKernel = false;
                return true;
            }
            return fail(problem, Refusal::System, errno);
        }
        if (S_ISLNK(status.st_mode)) {
            struct stat folderStatus = {};
            if (::fstat(folder.get(), &folderStatus) != 0) {
                return fail(problem, Refusal::System, errno);
            }
            if (!mayFollow(folderStatus, status)) {
                return fail(problem, Refusal::PlantedLink);
            }
            struct statfs system = {};
            // For /proc/self/fd/1, "self" is not last and is expanded as text below; only "1" is
            // taken here.
            if (last && rules.streams && ::fstatfs(folder.get(), &system) == 0 &&
                system.f_type == PROC_SUPER_MAGIC) {
                // /proc/self/fd/1 names a descriptor, not a path: only the
                // kernel can follow it.
                struct stat through = {};
                // Flags 0 follow the link, so `through` describes the open file rather than the
                // link.
                if (::fstatat(folder.get(), name.c_str(), &through, 0) != 0) {
                    return fail(problem, Refusal::System, errno);
                }
                if (!S_ISREG(through.st_mode) && !isStream(through.st_mode)) {
                    return fail(problem, Refusal::NotRegular);
                }
                if (!checkTarget(idOf(through), rules, problem)) {
                    return false;
                }
                target.folder = std::move(folder);
                target.name = name;
                target.exists = true;
                target.throughKernel = true;
                target.status = through;
                return true;
            }
            // Counted over the whole walk, so links that lead to each other end at the 41st.
            if (++links > MaxLinks) {
                return fail(problem, Refusal::System, ELOOP);
            }
            std::string link(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(folder.get(), name.c_str(), link.data(), link.size());
            if (length < 0) {
                return fail(problem, Refusal::System, errno);
            }
            // readlinkat() cuts a long target without an error, so a full buffer may be missing
            // its end and is refused.
            if (length >= ssize_t(link.size())) {
                return fail(problem, Refusal::System, ENAMETOOLONG);
            }
            link.resize(size_t(length));
            if (link.empty()) {
                return fail(problem, Refusal::System, ENOENT);
            }
            // namesOf() would lose this slash, and a link to "x/" would pass for one to the file
            // x.
            if (link.back() == '/' && last) {
                return fail(problem, Refusal::System, EISDIR);
            }
            std::vector<std::string> expanded = namesOf(link);
            // The link's names go ahead of those still to come: "x/y" before a pending "c" gives
            // x, y, c. A relative link goes on from the folder it lies in, an absolute one from
            // the root.
            pending.insert(pending.begin(), expanded.begin(), expanded.end());
            if (link.front() == '/') {
                folder = openFolder(AT_FDCWD, "/");
            }
            continue;
        }
        if (last) {
            if (S_ISDIR(status.st_mode)) {
                return fail(problem, Refusal::System, EISDIR);
            }
            if (!S_ISREG(status.st_mode) && !(rules.streams && isStream(status.st_mode))) {
                return fail(problem, Refusal::NotRegular);
            }
            if (!checkTarget(idOf(status), rules, problem)) {
                return false;
            }
            target.folder = std::move(folder);
            target.name = name;
            target.exists = true;
            target.throughKernel = false;
            target.status = status;
            return true;
        }
        if (!S_ISDIR(status.st_mode)) {
            return fail(problem, Refusal::System, ENOTDIR);
        }
        folder = openFolder(folder.get(), name.c_str());
    }
    // "/" or "." alone.
    return fail(problem, Refusal::System, EISDIR);
}

// Returns a descriptor the caller must close, or -1 with `problem` set.
int openForRecording(const std::string& path, const Rules& rules, Problem& problem)
{
    Target target;
    if (!resolveTarget(path, rules, target, problem)) {
        return -1;
    }
    // Not emptied before it is known to be allowed: a device or a pipe put
    // in its place since the look is refused untouched, and opening never
    // waits (a pipe without a reader fails at once instead).
    const int follow = target.throughKernel ? 0 : O_NOFOLLOW;
    // A link that took the name's place since the look fails under O_NOFOLLOW; only a
    // throughKernel name, itself a link, is followed. O_NOCTTY keeps a terminal opened here from
    // becoming the controlling one.
    Descriptor file(::openat(target.folder.get(), target.name.c_str(),
                             O_WRONLY | O_CREAT | follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             0666));
    if (!file.valid()) {
        fail(problem, errno == ENXIO ? Refusal::NoReader : Refusal::System, errno);
        return -1;
    }
    // Asks the opened file, not its name, so a rename meanwhile cannot change what the checks
    // below judge.
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        fail(problem, Refusal::System, errno);
        return -1;
    }
    if (!S_ISREG(status.st_mode) && !(rules.streams && isStream(status.st_mode))) {
        fail(problem, Refusal::NotRegular);
        return -1;
    }
    if (!checkTarget(idOf(status), rules, problem)) {
        return -1;
    }
    // Pipes and character devices have no length to cut, and ftruncate() would fail on them.
    if (S_ISREG(status.st_mode) && ::ftruncate(file.get(), 0) != 0) {
        fail(problem, Refusal::System, errno);
        return -1;
    }
    // Writers after this wait for a slow reader as they always did.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail(problem, Refusal::System, errno);
        return -1;
    }
    return file.release();
}

Hold::Hold(int fd, Kind kind)
{
    hold(fd, kind);
}

// Lets go of the earlier file first. A descriptor without a known id, such as a pipe's, is not
// listed.
void Hold::hold(int fd, Kind kind)
{
    reset();
    id_ = idOfDescriptor(fd);
    kind_ = kind;
    if (!id_.known) {
        return;
    }
    // Locked only after reset(), which takes the same mutex and would deadlock otherwise.
    const std::lock_guard lock(heldMutex);
    heldFiles.push_back(HeldFile{id_, kind_});
}

void Hold::reset()
{
    if (!id_.known) {
        return;
    }
    const std::lock_guard lock(heldMutex);
    // Erases one entry, not every match: two Holds of one file and kind have an entry each, and
    // the other must stay.
    const auto it = std::find_if(heldFiles.begin(), heldFiles.end(), [this](const HeldFile& held) {
        return held.id == id_ && held.kind == kind_;
    });
    if (it != heldFiles.end()) {
        heldFiles.erase(it);
    }
    id_ = {};
}

// A negative offset writes at the descriptor's own position, any other at that place in the file.
// Short writes are continued: if 4 of 10 bytes at offset 100 are taken, the next call writes 6 at
// 104. On false errno tells why, and part of the data may already be written.
bool writeAll(int fd, const void* data, size_t size, off_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the caller to report;
            // trying again could loop forever.
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        p += n;
        size -= size_t(n);
        if (offset >= 0) {
            offset += n;
        }
    }
    return true;
}

} // namespace morvek::files
