#pragma once

#include "Platform/Bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvane::platform {

// Every file this project replaces goes through these: a private temporary file beside the target, made
// exclusively under an unpredictable name (never through a link someone planted), written whole and synced,
// then moved into place. Readers see the old file or the new one, never a part.
namespace AtomicFile {

// A temporary file beside `file` holding `bytes` with `mode`, synced; the caller links or renames it into
// place and unlinks it in any case. None (with errno set) when it could not be made whole.
std::optional<std::filesystem::path> stage(const std::filesystem::path& file, ByteView bytes,
                                           unsigned mode = 0600);

// Replaces `file` with `bytes` (stage, rename, sync the folder). The folder is made when missing. False
// with errno set when anything failed; the old file is then unchanged.
bool write(const std::filesystem::path& file, ByteView bytes, unsigned mode = 0600);

// Writes all of `bytes` at offset `at` of an open file, through short writes and signals. False with errno
// set otherwise.
bool writeAt(int fd, ByteView bytes, std::int64_t at);

// Syncs a folder's entries (after a rename or a link into it).
void syncFolder(const std::filesystem::path& folder);

// Moves a file that could not be read out of the way, never over an earlier copy: the first goes to
// "<file>.unreadable", later ones to "<file>.unreadable.2", ".3", ... Gives the name it now has.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& file);

// Reads a regular file of at most `largest` bytes, through a link only when `followLinks`. None (errno set)
// otherwise: ENOENT for a missing file, EFBIG for a larger one, EINVAL for one that is not a regular file.
std::optional<Bytes> read(const std::filesystem::path& file, std::size_t largest, bool followLinks = false);

} // namespace AtomicFile

// An advisory lock that serialises the processes (and the objects within one process) writing one store:
// an exclusive flock on "<store>.lock" beside it, held for the object's life.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& store);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // False when the lock file could not be opened or locked (errno set then).
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

} // namespace quorvane::platform
