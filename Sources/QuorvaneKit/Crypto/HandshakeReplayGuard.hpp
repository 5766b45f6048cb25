#pragma once

#include "Platform/AtomicFile.hpp"
#include "Platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace quorvane {

// Refuses a first handshake message that was accepted before. Anyone who captured a message 1 can send it
// again and the host would read the same request from the same device; for one-shot requests ("lock",
// "status") nothing later in the connection would give the replay away. Every fresh message carries a fresh
// ephemeral key, so the guard remembers the ephemeral keys of the messages it admitted.
//
// Use on the responder side: after HandshakeResponder::readMessage succeeds and the caller is known to be
// paired (so strangers cannot push real entries out of the bounded memory), and before acting on the request,
// call admit(*responder.remoteEphemeral()); on false, end the connection without a reply.
//
// The memory holds the last `capacity` keys and survives restarts in one file. Thread-safe.
class HandshakeReplayGuard {
public:
    static constexpr std::size_t defaultCapacity = 8192;
    // The most a file may claim (32 MiB of keys); a file claiming more is damaged.
    static constexpr std::size_t largestCapacity = 1 << 20;
    using Key = std::array<std::uint8_t, 32>;

    // Loads what the file holds. A file that cannot be read (damaged, or claiming more than it may) is kept
    // aside and the guard starts empty; when the file cannot be used at all the guard works in memory.
    // Several guards (in this process or others) may share one file: each admission happens under an
    // advisory lock on it, over what the file holds then.
    explicit HandshakeReplayGuard(std::filesystem::path file, std::size_t capacity = defaultCapacity);
    // "handshake-replay" in the Quorvane folder of the data folder.
    static std::filesystem::path defaultFile();

    // True for a key not seen before, which is then remembered; false for a repeat or a key that is not 32
    // bytes. Refuse the handshake on false.
    bool admit(ByteView ephemeralKey);
    // Whether the key was admitted (by this guard or another on the same file); remembers nothing.
    bool hasSeen(ByteView ephemeralKey);

private:
    enum class Disk { absent, matching, other, unusable };

    // Brings memory up to the file (the caller holds the store lock); says what the file is.
    Disk loadLocked();
    // Takes the store lock into `lock` and loads; unusable when the guard works in memory.
    Disk lockAndLoad(std::optional<platform::StoreLock>& lock);
    void adopt(const Bytes& bytes);
    void writeAll();
    void writeSlot(std::size_t slot);
    void memoryOnly(const std::string& why);

    std::filesystem::path file_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::vector<Key> ring_;
    std::set<Key> seen_;
    std::size_t next_ = 0;
    bool persistent_ = true;
};

} // namespace quorvane
