/*
 * Replaces files whole by writing a synced temporary beside the target and renaming it over, reads
 * them back under a size cap, sets unreadable ones aside, and serialises writers with a lock file.
 * Failures travel through errno, so the cleanup paths save the code before they call close or
 * unlink and put it back afterwards. Writing does not take the lock itself: a sequence of read,
 * change and write is serialised only while the caller holds a StoreLock around it.
 */
#include "Platform/AtomicFile.hpp"

#include "Platform/Paths.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::platform {

namespace fs = std::filesystem;

namespace {

// Writes every byte, from the file's position or at offset `at`, through interruptions and short writes.
bool writeEvery(int fd, ByteView bytes, std::optional<std::int64_t> at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            at ? ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(*at) + off_t(done))
               : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so the caller would otherwise report a
            // stale code.
            if (n == 0) errno = EIO;
            return false;
        }
        // With 10 bytes and a first write of 4, the next call gets the remaining 6 and, for
        // pwrite, the offset `at` + 4.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Moves without ever replacing what is at `to`.
bool moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two mean that the flag or the call is not supported. Any other error is the real
    // answer, and keepAside relies on seeing EEXIST here to try its next name.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: link() refuses an existing name as well.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

std::optional<fs::path> AtomicFile::stage(const fs::path& file, ByteView bytes, unsigned mode) {
    // A bare file name has an empty parent path. The temporary must share the target's folder,
    // since rename and link do not cross file systems.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    // Hidden and random: mkostemp creates exclusively, so a name planted in advance is never opened.
    std::string pattern = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    // The X's are filled in within `pattern`, which holds the real name from here on.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The sync must come before the caller's rename: otherwise a crash could leave the final name
    // on a file whose bytes never reached the disk.
    bool ok = ::fchmod(fd, mode) == 0 && writeEvery(fd, bytes, std::nullopt) && ::fsync(fd) == 0;
    int error = errno;
    // close can still report a failed write. An earlier error is kept, as it is the cause.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(pattern.c_str());
        errno = error;
        return std::nullopt;
    }
    return fs::path(pattern);
}

bool AtomicFile::write(const fs::path& file, ByteView bytes, unsigned mode) {
    if (file.has_parent_path() && !Paths::ensureFolder(file.parent_path())) return false;
    const auto temp = stage(file, bytes, mode);
    if (!temp) return false;
    if (::rename(temp->c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp->c_str());
        errno = error;
        return false;
    }
    // The rename is a change to the folder, so the folder is synced as well for the new name to
    // survive a power loss.
    syncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
    return true;
}

bool AtomicFile::writeAt(int fd, ByteView bytes, std::int64_t at) {
    return writeEvery(fd, bytes, at);
}

void AtomicFile::syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<fs::path> AtomicFile::keepAside(const fs::path& file) {
    fs::path aside = file;
    aside += ".unreadable";
    // Each pass tries the name made by the pass before: the first tries ".unreadable", then n = 2
    // makes ".unreadable.2" for the second.
    for (int n = 2; n < 10000; ++n) {
        if (moveNoReplace(file, aside)) return aside;
        if (errno != EEXIST) return std::nullopt;
        aside = file;
        aside += ".unreadable." + std::to_string(n);
    }
    errno = EEXIST;
    return std::nullopt;
}

std::optional<Bytes> AtomicFile::read(const fs::path& file, std::size_t largest, bool followLinks) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::nullopt;
    // The checks look at the open descriptor, so they hold for the very file that is read, even if
    // the name is moved meanwhile.
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    else if (static_cast<std::size_t>(info.st_size) > largest)
        error = EFBIG;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    // Read to the end rather than trusting the size: a writer may still be appending.
    Bytes bytes;
    // The spare byte lets an unchanged file end without growing the buffer: for 100 bytes, the
    // first read can take 100 of 101 and the next returns 0.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > largest) {
                ::close(fd);
                errno = EFBIG;
                return std::nullopt;
            }
            // One byte past the limit is enough to prove a file too large. With a limit of 1000
            // and a reported size of 600, the buffer goes from 601 to 1001, and filling that gives
            // EFBIG.
            bytes.resize(std::min(largest + 1, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done > largest) {
        errno = EFBIG;
        return std::nullopt;
    }
    bytes.resize(done);
    return bytes;
}

StoreLock::StoreLock(const fs::path& store) {
    if (store.has_parent_path() && !Paths::ensureFolder(store.parent_path())) return;
    // The lock sits on a file of its own because write replaces the store by rename: a lock on the
    // old store file would not cover the new one.
    fs::path name = store;
    name += ".lock";
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Each open is its own lock owner, so two objects on one store in one process exclude each other too.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        errno = error;
        return;
    }
    fd_ = fd;
}

StoreLock::~StoreLock() {
    // Closing releases the flock. The lock file stays, since removing it would let one process
    // lock a new file while another still waits on the old one.
    if (fd_ >= 0) ::close(fd_);
}

} // namespace quorvane::platform
