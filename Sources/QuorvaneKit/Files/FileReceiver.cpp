/*
 * Receives files piece by piece and puts each in place once it is complete. An offer passes the
 * checks and opens a partial file, data messages append to it in strict order and are
 * acknowledged, and the end message closes it and renames it to a free name. The open transfers
 * live in one map keyed by id, and removing an entry carries the duty to close its two descriptors
 * and remove or rename its partial file. Callbacks run in the middle of these steps, so state is
 * settled before they are called.
 */
#include "QuorvaneKit/Files/FileReceiver.hpp"

#include "Platform/Crypto.hpp"
#include "QuorvaneKit/Files/FileNames.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvane {

namespace {

std::string errorText(int error) {
    return std::strerror(error);
}

// A used-up quota and a file size limit are reported to the sender as lack of space, like a full
// volume.
bool fullDisk(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::uint32_t randomNumber() {
    std::uint32_t value = 0;
    const Bytes bytes = platform::Crypto::randomBytes(4);
    for (const auto b : bytes)
        value = (value << 8) | b;
    return value;
}

} // namespace

std::string FileReceiver::noSpaceOn(const std::string& place, bool atOffer) {
    std::string text = "there is not enough space on " + place;
    if (atOffer)
        text += fmt::format(": a file is taken only while {} MiB stay free there besides it",
                            FileTransfer::spaceToLeave / (1024 * 1024));
    return text;
}

std::string FileReceiver::couldNotSaveOn(const std::string& place) {
    return place + " could not save the file";
}

FileReceiver::FileReceiver(std::filesystem::path folder, FreeSpace freeSpace)
    : folder_(std::move(folder)), freeSpace_(std::move(freeSpace)) {}

FileReceiver::~FileReceiver() {
    // An owner drops the receiver after close(), discardAll() or stopAll(); anything still open is closed
    // without a word, and its partial file removed, so nothing half-written stays behind.
    for (auto& [id, file] : files_) {
        ::close(file.fd);
        ::unlinkat(file.folderFd, file.partial.c_str(), 0);
        ::close(file.folderFd);
    }
}

std::optional<std::int64_t> FileReceiver::freeSpaceAt(const std::filesystem::path& path) {
    struct statvfs info {};
    // A folder not made yet is made on the volume of the nearest one that exists.
    std::filesystem::path at = path;
    // Only a missing path climbs to its parent; any other error gives nothing. The walk ends at
    // "/" or at an empty relative path, where no parent is left to try.
    while (::statvfs(at.c_str(), &info) != 0) {
        if (errno != ENOENT || !at.has_relative_path()) return std::nullopt;
        at = at.parent_path();
    }
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    std::uint64_t bytes = 0;
    // Blocks available to ordinary users times the fragment size, for example 1,000 × 4,096 =
    // 4,096,000 bytes. A product too large for the signed result is reported as its maximum.
    if (__builtin_mul_overflow(std::uint64_t(info.f_bavail), std::uint64_t(info.f_frsize), &bytes) ||
        bytes > std::uint64_t(most))
        return most;
    return std::int64_t(bytes);
}

void FileReceiver::handle(const ControlMessage& message) {
    if (const auto* m = message.as<FileOffer>()) return offer(*m);
    if (const auto* m = message.as<FileData>()) return data(*m);
    if (const auto* m = message.as<FileEnd>()) return end(m->id);
    if (const auto* m = message.as<FileCancel>()) {
        if (!discard(m->id)) return;
        if (onFailed) onFailed(m->id, "the sender stopped");
        note("file " + std::to_string(m->id) + " cancelled by the sender");
    }
}

// Unknown free space counts as enough; a volume that is really full then shows up as a write error
// in data().
bool FileReceiver::spaceFor(std::uint64_t bytes, std::int64_t margin) const {
    if (!freeSpace_) return true;
    const auto free = freeSpace_();
    if (!free) return true;
    const std::int64_t wanted = bytes > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : std::int64_t(bytes);
    // The margin is taken from the free side because wanted may already be the largest value, and
    // adding to it would overflow. With 100 free and a margin of 30, up to 70 bytes fit.
    return *free - margin >= wanted;
}

void FileReceiver::offer(const FileOffer& offer) {
    const std::uint32_t id = offer.id;
    // fail() also discards the transfer already open under this id, so a repeated offer ends both.
    if (files_.count(id)) return fail(id, "that file was offered twice");
    // This refusal goes to the sender and the notes but, unlike refuse(), does not call onFailed.
    if (askedFor && !askedFor(id)) {
        note("file " + std::to_string(id) + " refused: " + std::string(notAskedFor));
        emit(FileResult{id, std::string(FileResult::refused), std::string(notAskedFor), std::nullopt});
        return;
    }
    if (files_.size() >= most) return refuse(id, "too many files at once");
    if (!spaceFor(offer.size, FileTransfer::spaceToLeave)) return refuse(id, noSpaceOn(place_, true));
    // At most 180 bytes, which keeps the longest partial name built from it at 211 bytes, below
    // the usual Linux limit of 255.
    const std::string name = FileNames::safe(offer.name);

    std::error_code made;
    std::filesystem::create_directories(folder_, made);
    if (made) {
        note("file " + std::to_string(id) + " could not be created: " + made.message());
        return refuse(id, couldNotSaveOn(place_));
    }
    // Creating, testing, renaming and removing all go through this descriptor, so they stay in the
    // same folder even if its path is renamed during the transfer.
    const int folderFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        note("file " + std::to_string(id) + " could not be created: " + errorText(errno));
        return refuse(id, couldNotSaveOn(place_));
    }
    // A fresh name of our own, made only if nothing (a file or a planted link) has it already.
    const std::string partial =
        "." + name + "." + std::to_string(id) + "-" + std::to_string(randomNumber()) + ".partial";
    // The user's umask decides who may read it, as for any file a program of theirs downloads.
    const int fd =
        ::openat(folderFd, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The error text is built before the folder is closed, since close may change errno.
        note("file " + std::to_string(id) + " could not be created: " + errorText(errno));
        ::close(folderFd);
        return refuse(id, couldNotSaveOn(place_));
    }
    // Incoming has no destructor: both descriptors stay open until the code that takes the entry
    // out of the map closes them.
    Incoming file;
    file.fd = fd;
    file.folderFd = folderFd;
    file.partial = partial;
    file.name = name;
    file.size = offer.size;
    file.modified = offer.modified;
    file.nextSpaceCheck = spaceCheckBytes;
    files_.emplace(id, std::move(file));
    note("receiving \"" + name + "\", " + std::to_string(offer.size) + " bytes");
}

void FileReceiver::data(const FileData& piece) {
    const auto it = files_.find(piece.id);
    // Pieces can still be on their way after a transfer failed or was cancelled, so an unknown id
    // is dropped without an answer.
    if (it == files_.end()) return;
    Incoming& file = it->second;
    if (piece.offset != file.received) return fail(piece.id, "a piece arrived out of order");
    // received never exceeds size, so the subtraction cannot wrap, whereas adding to received
    // could. With size 100 and 60 received, a piece of 41 bytes fails.
    if (piece.bytes.size() > file.size - file.received)
        return fail(piece.id, "more arrived than was announced");
    if (file.received >= file.nextSpaceCheck) {
        // Other writers share the volume: what is left of this file must still fit.
        file.nextSpaceCheck = file.received + spaceCheckBytes;
        // The margin is 0 here: a file already accepted may use the space that an offer has to
        // leave free.
        if (!spaceFor(file.size - file.received, 0)) return fail(piece.id, noSpaceOn(place_, false));
    }
    std::size_t done = 0;
    while (done < piece.bytes.size()) {
        const ssize_t wrote = ::write(file.fd, piece.bytes.data() + done, piece.bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that returns 0 sets no errno; treating it as a full disk also keeps the loop
            // from spinning.
            const int error = wrote < 0 ? errno : ENOSPC;
            note("file " + std::to_string(piece.id) + " could not be written: " + errorText(error));
            // fail() erases the map entry, so the reference held in file is dead afterwards and
            // the method must return at once.
            return fail(piece.id, fullDisk(error) ? noSpaceOn(place_, false) : couldNotSaveOn(place_));
        }
        done += std::size_t(wrote);
    }
    file.received = piece.offset + piece.bytes.size();
    // Copied out because a callback may cancel this transfer and erase the entry that file refers
    // to.
    const std::uint64_t received = file.received;
    emit(FileAck{piece.id, received});
    if (onProgress) onProgress(piece.id, received);
}

void FileReceiver::end(std::uint32_t id) {
    const auto it = files_.find(id);
    if (it == files_.end()) return;
    // An empty file passes without a single piece, as both counts are 0.
    if (it->second.received != it->second.size) return fail(id, "the file arrived incomplete");
    // Taken out of the map first, so a callback that closes or cancels cannot touch it. From here
    // this method must close both descriptors on every way out.
    Incoming file = std::move(it->second);
    files_.erase(it);

    // A time no file can have leaves the file's own.
    if (const auto modified = file.modified ? FileTransfer::fileTime(*file.modified) : std::nullopt) {
        // The first slot is the access time, left unchanged by UTIME_OMIT; the second is the
        // modification time. A failure to set it does not fail the file.
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = *modified;
        ::futimens(file.fd, times);
    }
    // close can report a write error that came late, so the file gets its final name only if it
    // succeeds.
    int error = ::close(file.fd) == 0 ? 0 : errno;
    std::string finalName;
    if (error == 0) {
        // The final name is taken only if nothing has it, so a name that appears meanwhile is never
        // overwritten: the next free variant is tried instead.
        const auto taken = [&](const std::string& candidate) {
            // The link itself is examined, so even a dangling link counts as a taken name.
            struct stat info {};
            return ::fstatat(file.folderFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        };
        // If "a.txt" appears between the test and the rename, EEXIST leads to another round, which
        // picks "a 2.txt". Any other error stops at once, and 100 rounds bound the loop.
        for (int attempt = 0; attempt < 100 && finalName.empty(); ++attempt) {
            const std::string candidate = FileNames::unique(file.name, taken);
            if (::renameat2(file.folderFd, file.partial.c_str(), file.folderFd, candidate.c_str(),
                            RENAME_NOREPLACE) == 0)
                finalName = candidate;
            else if ((error = errno) != EEXIST)
                break;
        }
        if (finalName.empty() && error == 0) error = EEXIST;
    }
    // The name decides, not error, which may still hold EEXIST from an earlier round that was
    // followed by a success.
    if (finalName.empty()) {
        ::unlinkat(file.folderFd, file.partial.c_str(), 0);
        ::close(file.folderFd);
        if (onFailed) onFailed(id, couldNotSaveOn(place_));
        note("file " + std::to_string(id) + " failed: could not put it in place (" + errorText(error) + ")");
        emit(FileResult{id, std::string(FileResult::failed), couldNotSaveOn(place_), std::nullopt});
        return;
    }
    ::close(file.folderFd);
    const auto location = folder_ / finalName;
    note("saved \"" + finalName + "\", " + std::to_string(file.size) + " bytes");
    // The owner's callbacks run before the sender is told, so they see the file in place under its
    // final name first.
    if (onSaved) onSaved(location, file.size);
    if (savedByID) savedByID(id, location);
    emit(FileResult{id, std::string(FileResult::saved), std::nullopt, finalName});
}

// Removes a transfer and its partial file without telling anyone; callers choose whom to inform.
// False means that nothing was open under this id.
bool FileReceiver::discard(std::uint32_t id) {
    const auto it = files_.find(id);
    if (it == files_.end()) return false;
    Incoming file = std::move(it->second);
    files_.erase(it);
    ::close(file.fd);
    ::unlinkat(file.folderFd, file.partial.c_str(), 0);
    ::close(file.folderFd);
    return true;
}

// The entry goes first, so onFailed already finds the transfer gone. An id that is not open is
// still reported as failed.
void FileReceiver::fail(std::uint32_t id, const std::string& reason) {
    discard(id);
    if (onFailed) onFailed(id, reason);
    note("file " + std::to_string(id) + " failed: " + reason);
    emit(FileResult{id, std::string(FileResult::failed), reason, std::nullopt});
}

// For offers turned down before an entry exists, so there is nothing to discard.
void FileReceiver::refuse(std::uint32_t id, const std::string& reason) {
    if (onFailed) onFailed(id, reason);
    note("file " + std::to_string(id) + " refused: " + reason);
    emit(FileResult{id, std::string(FileResult::refused), reason, std::nullopt});
}

void FileReceiver::cancel(std::uint32_t id) {
    // The sender hears of it only if something was open; onFailed is not called for a cancellation
    // from this side.
    if (discard(id)) emit(FileCancel{id});
}

void FileReceiver::close() {
    // The first entry is looked up anew each round, because onFailed may change the map and
    // invalidate an iterator. No result is sent, since the connection is gone.
    while (!files_.empty()) {
        const std::uint32_t id = files_.begin()->first;
        discard(id);
        if (onFailed) onFailed(id, "the connection closed");
        note("file " + std::to_string(id) + " was not finished: the connection closed");
    }
}

// Neither the sender nor onFailed is told; only a note is left for each file.
void FileReceiver::discardAll() {
    while (!files_.empty()) {
        const std::uint32_t id = files_.begin()->first;
        discard(id);
        note("file " + std::to_string(id) + " was not finished: no longer wanted");
    }
}

void FileReceiver::stopAll(const std::string& reason) {
    // Unlike close() and discardAll(), this sends each sender a failed result with the reason.
    // fail() erases the entry it is given, which moves the loop on.
    while (!files_.empty())
        fail(files_.begin()->first, reason);
}

} // namespace quorvane
