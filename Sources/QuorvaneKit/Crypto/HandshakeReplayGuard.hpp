#pragma once

#include "Platform/AtomicFile.hpp"
#include "Platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvane {

// Refuses a first handshake message that was accepted before. Anyone who captured a message 1 can send it
// again and the host would read the same request from the same device; for one-shot requests ("lock",
// "status") nothing later in the connection would give the replay away. Every fresh message carries a fresh
// ephemeral key, so the guard remembers the ephemeral keys of the messages it admitted.
//
// Use on the responder side: after HandshakeResponder::readMessage succeeds and the caller is known to be
// paired, and before acting on the request, call admit(callerKey, *responder.remoteEphemeral()); on anything
// but `admitted`, end the connection without a reply. Strangers are never recorded, and each caller has a
// memory of its own, so nobody can push a paired device's entries out.
//
// The memory survives restarts in one file. It fails closed: a first message that cannot be recorded in the
// file (no lock, a read-only folder, a failed write) is refused, with one log line when that starts and one
// when it ends. Thread-safe.
class HandshakeReplayGuard {
public:
    // Entries kept per caller.
    static constexpr std::size_t defaultCapacity = 4096;
    // The most entries one group in a file may claim; a file claiming more is damaged.
    static constexpr std::size_t largestCapacity = 1 << 20;
    // Callers remembered; the one that was admitted longest ago makes room for a new one.
    static constexpr std::size_t mostCallers = 64;
    using Key = std::array<std::uint8_t, 32>;

    enum class Verdict {
        admitted,
        // The key was admitted before (or is not a key): a replay.
        seenBefore,
        // A fresh key that could not be recorded durably: refused all the same.
        notRecorded,
    };

    // Loads what the file holds. A damaged file is kept aside; what it still held readably is kept. A file
    // written before callers were told apart is read (its entries guard every caller) and rewritten in the
    // present layout. Several guards (in this process or others) may share one file: each admission happens
    // under an advisory lock on it, over what the file holds then.
    explicit HandshakeReplayGuard(std::filesystem::path file, std::size_t capacity = defaultCapacity);
    // "handshake-replay" in the Quorvane folder of the data folder.
    static std::filesystem::path defaultFile();

    // `admitted` for a key not seen before, which is then remembered under the caller. Refuse the handshake
    // on anything else.
    Verdict admit(ByteView callerKey, ByteView ephemeralKey);

private:
    struct Group {
        // All zero: entries of a file written before callers were told apart.
        Key owner{};
        std::vector<Key> slots;
        std::size_t next = 0;
        // The generation of its last admission; the least recent group makes room.
        std::uint64_t stamp = 0;
    };
    struct Loaded {
        std::vector<Group> groups;
        std::uint64_t generation = 0;
        bool complete = true;
        bool present = true; // written in this guard's layout with its capacity
    };
    enum class Disk { current, rewrite, unusable };

    static std::optional<Loaded> parse(const Bytes& bytes, std::size_t capacity);
    // Brings memory up to the file; the caller holds the store lock. `rewrite` when the file must be written
    // whole (absent, older layout, salvaged).
    Disk loadLocked();
    // Takes the store lock into `lock` and loads.
    Disk lockAndLoad(std::optional<platform::StoreLock>& lock);
    void adopt(Loaded loaded);
    void remember(const Key& key);
    void forget(const Key& key);
    Group& groupOf(const Key& owner, bool& layoutChanged);
    bool writeAll();
    bool writeSlot(std::size_t group, std::size_t slot);
    void noteFileIdentity();
    void failing(const std::string& why);
    void recovered();

    const std::filesystem::path file_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::vector<Group> groups_;
    std::map<Key, unsigned> seen_;
    std::uint64_t generation_ = 0;
    // The file memory was last in step with (device, inode); none when it is not.
    std::optional<std::pair<dev_t, ino_t>> inStep_;
    bool failing_ = false;
};

} // namespace quorvane
