#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Base/Wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvane {

namespace fs = std::filesystem;
namespace AtomicFile = platform::AtomicFile;

namespace {

// File: "QVRG", capacity (u32), next slot (u32), then `capacity` slots of 32 bytes (all zero when empty).
constexpr std::array<std::uint8_t, 4> magic = {'Q', 'V', 'R', 'G'};
constexpr std::size_t headerSize = 12;

bool isEmpty(const HandshakeReplayGuard::Key& key) {
    return std::all_of(key.begin(), key.end(), [](auto b) { return b == 0; });
}

// The capacity of a well-formed file, none for anything else.
std::optional<std::size_t> storedCapacity(const Bytes& bytes) {
    if (bytes.size() < headerSize || !std::equal(magic.begin(), magic.end(), bytes.begin()))
        return std::nullopt;
    ByteReader header(ByteView(bytes).subspan(4, 8));
    const std::size_t capacity = header.u32();
    const std::size_t next = header.u32();
    if (capacity == 0 || capacity > HandshakeReplayGuard::largestCapacity || next >= capacity ||
        bytes.size() != headerSize + capacity * 32)
        return std::nullopt;
    return capacity;
}

bool pwriteAll(int fd, const std::uint8_t* data, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

} // namespace

HandshakeReplayGuard::HandshakeReplayGuard(fs::path file, std::size_t capacity)
    : file_(std::move(file)), capacity_(std::clamp<std::size_t>(capacity, 1, largestCapacity)),
      ring_(capacity_) {
    std::lock_guard lock(mutex_);
    platform::StoreLock storeLock(file_);
    if (!storeLock.held()) {
        memoryOnly("cannot lock it");
        return;
    }
    // Leave the file in this guard's own layout.
    const Disk disk = loadLocked();
    if (disk == Disk::absent || disk == Disk::other) writeAll();
}

fs::path HandshakeReplayGuard::defaultFile() {
    return platform::Paths::applicationSupport() / "Quorvane" / "handshake-replay";
}

void HandshakeReplayGuard::memoryOnly(const std::string& why) {
    if (!persistent_) return;
    persistent_ = false;
    qlog("handshake replay guard: " + file_.string() + ": " + why + "; remembering in memory only");
}

HandshakeReplayGuard::Disk HandshakeReplayGuard::loadLocked() {
    if (!persistent_) return Disk::unusable;
    const auto bytes = AtomicFile::read(file_, headerSize + largestCapacity * 32);
    if (!bytes) {
        if (errno == ENOENT) return Disk::absent;
        // A folder or a link in its place is not ours to move.
        if (errno == EINVAL || errno == ELOOP) {
            memoryOnly("not a plain file");
            return Disk::unusable;
        }
    }
    const auto stored = bytes ? storedCapacity(*bytes) : std::nullopt;
    if (!stored) {
        // Never written over and never trusted: kept for a look by hand, and this guard starts over.
        const auto aside = AtomicFile::keepAside(file_);
        qlog("handshake replay guard: " + file_.string() + " could not be read; " +
             (aside ? "kept as " + aside->filename().string() + ", starting empty"
                    : std::string("it could not be moved aside: ") + std::strerror(errno)));
        if (!aside) {
            memoryOnly("the unreadable file stays");
            return Disk::unusable;
        }
        return Disk::absent;
    }
    adopt(*bytes);
    return *stored == capacity_ ? Disk::matching : Disk::other;
}

void HandshakeReplayGuard::adopt(const Bytes& bytes) {
    ByteReader header(ByteView(bytes).subspan(4, 8));
    const std::size_t storedCapacity = header.u32();
    const std::size_t storedNext = header.u32();
    std::fill(ring_.begin(), ring_.end(), Key{});
    seen_.clear();
    if (storedCapacity == capacity_) {
        // Slot for slot, so that later writes in place land where the file expects them.
        for (std::size_t slot = 0; slot < capacity_; ++slot) {
            std::memcpy(ring_[slot].data(), bytes.data() + headerSize + slot * 32, 32);
            if (!isEmpty(ring_[slot])) seen_.insert(ring_[slot]);
        }
        next_ = storedNext;
        return;
    }
    // Walk the stored ring from its oldest slot; keep the newest entries when the capacity differs.
    std::vector<Key> stored;
    for (std::size_t i = 0; i < storedCapacity; ++i) {
        const std::size_t slot = (storedNext + i) % storedCapacity;
        Key key;
        std::memcpy(key.data(), bytes.data() + headerSize + slot * 32, 32);
        if (!isEmpty(key)) stored.push_back(key);
    }
    next_ = 0;
    const std::size_t skip = stored.size() > capacity_ ? stored.size() - capacity_ : 0;
    for (std::size_t i = skip; i < stored.size(); ++i) {
        ring_[next_] = stored[i];
        seen_.insert(stored[i]);
        next_ = (next_ + 1) % capacity_;
    }
}

void HandshakeReplayGuard::writeAll() {
    if (!persistent_) return;
    ByteWriter out(headerSize + capacity_ * 32);
    out.bytes(magic);
    out.u32(static_cast<std::uint32_t>(capacity_));
    out.u32(static_cast<std::uint32_t>(next_));
    for (const auto& key : ring_)
        out.bytes(key);
    if (!AtomicFile::write(file_, out.data()))
        memoryOnly(std::string("cannot write it: ") + std::strerror(errno));
}

void HandshakeReplayGuard::writeSlot(std::size_t slot) {
    if (!persistent_) return;
    const int fd = ::open(file_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ByteWriter header(4);
    header.u32(static_cast<std::uint32_t>(next_));
    const bool ok = fd >= 0 &&
                    pwriteAll(fd, ring_[slot].data(), 32, static_cast<off_t>(headerSize + slot * 32)) &&
                    pwriteAll(fd, header.data().data(), 4, 8) && ::fdatasync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) memoryOnly(std::string("cannot write it: ") + std::strerror(error));
}

bool HandshakeReplayGuard::admit(ByteView ephemeralKey) {
    if (ephemeralKey.size() != 32) return false;
    Key key;
    std::copy(ephemeralKey.begin(), ephemeralKey.end(), key.begin());
    std::lock_guard lock(mutex_);
    std::optional<platform::StoreLock> storeLock;
    const Disk disk = lockAndLoad(storeLock);
    if (seen_.contains(key)) return false;
    const std::size_t slot = next_;
    if (!isEmpty(ring_[slot])) seen_.erase(ring_[slot]);
    ring_[slot] = key;
    seen_.insert(key);
    next_ = (next_ + 1) % capacity_;
    if (disk == Disk::matching)
        writeSlot(slot);
    else if (disk != Disk::unusable)
        writeAll();
    return true;
}

bool HandshakeReplayGuard::hasSeen(ByteView ephemeralKey) {
    if (ephemeralKey.size() != 32) return false;
    Key key;
    std::copy(ephemeralKey.begin(), ephemeralKey.end(), key.begin());
    std::lock_guard lock(mutex_);
    std::optional<platform::StoreLock> storeLock;
    lockAndLoad(storeLock);
    return seen_.contains(key);
}

HandshakeReplayGuard::Disk HandshakeReplayGuard::lockAndLoad(std::optional<platform::StoreLock>& lock) {
    if (!persistent_) return Disk::unusable;
    lock.emplace(file_);
    if (lock->held()) return loadLocked();
    memoryOnly("cannot lock it");
    return Disk::unusable;
}

} // namespace quorvane
