#pragma once

#include "Platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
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
    using Key = std::array<std::uint8_t, 32>;

    // Loads what the file holds; a file that cannot be read is left alone and the guard works in memory.
    explicit HandshakeReplayGuard(std::filesystem::path file, std::size_t capacity = defaultCapacity);
    // "handshake-replay" in the Quorvane folder of the data folder.
    static std::filesystem::path defaultFile();

    // True for a key not seen before, which is then remembered; false for a repeat or a key that is not 32
    // bytes. Refuse the handshake on false.
    bool admit(ByteView ephemeralKey);
    bool hasSeen(ByteView ephemeralKey) const;

private:
    void load();
    void store(std::size_t slot);

    std::filesystem::path file_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Key> ring_;
    std::set<Key> seen_;
    std::size_t next_ = 0;
    bool writable_ = true;
    std::fstream stream_;
};

} // namespace quorvane
