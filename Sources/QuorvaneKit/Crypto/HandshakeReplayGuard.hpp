#pragma once

#include "Platform/AtomicFile.hpp"
#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Crypto/HandshakeStrangers.hpp"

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
// Use on the responder side: after HandshakeResponder::readMessage succeeds, and before acting on the
// request, call admit(callerKey, *responder.remoteEphemeral()) for a paired caller and admitStranger() for
// any other; on anything but `admitted`, end the connection without a reply. When the answer pairs the
// caller, call becamePaired(): a message the device sent before it was paired must not count after it. Each
// paired caller has a memory of its own, and strangers share one of their own where each holds a bounded
// share, so nobody can push a paired device's entries out, nor one stranger another's.
//
// The memory survives restarts in two files (the strangers' beside the paired devices'). It fails closed: a
// first message that cannot be recorded in the file (no lock, a read-only folder, a failed write) is refused,
// with one log line when that starts and one when it ends. A damaged file is kept aside and every entry it
// still holds whole is kept. Thread-safe.
class HandshakeReplayGuard {
public:
    // Entries kept per caller.
    static constexpr std::size_t defaultCapacity = 4096;
    // The most entries one group in a file may claim; a file claiming more is damaged.
    static constexpr std::size_t largestCapacity = 1 << 20;
    // Callers remembered; the one that was admitted longest ago makes room for a new one.
    static constexpr std::size_t mostCallers = 64;
    // First messages of strangers remembered; one stranger holds at most an eighth of them.
    static constexpr std::size_t defaultStrangerEntries = 8192;
    static constexpr std::size_t strangerShare = 8;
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
    explicit HandshakeReplayGuard(std::filesystem::path file, std::size_t capacity = defaultCapacity,
                                  std::size_t strangerEntries = defaultStrangerEntries);
    // "handshake-replay" in the Quorvane folder of the data folder.
    static std::filesystem::path defaultFile();

    // `admitted` for a key not seen before, which is then remembered under the caller. Refuse the handshake
    // on anything else.
    Verdict admit(ByteView callerKey, ByteView ephemeralKey);
    // The same for a caller that is not paired, remembered among the strangers.
    Verdict admitStranger(ByteView callerKey, ByteView ephemeralKey);
    // The caller was paired just now: what it sent as a stranger is kept as its own from now on.
    void becamePaired(ByteView callerKey);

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
    // Every 32 bytes of a damaged file where an entry may stand, as entries that guard every caller.
    static Loaded salvage(const Bytes& bytes);
    // Brings memory up to the file; the caller holds the store lock. `rewrite` when the file must be written
    // whole (absent, older layout, salvaged).
    Disk loadLocked();
    // Takes the store lock into `lock` and loads.
    Disk lockAndLoad(std::optional<platform::StoreLock>& lock);
    // The strangers' memory brought in step, under the store lock; false when it is unusable.
    bool strangersLoaded();
    bool seen(const Key& key) const { return seen_.contains(key) || strangers_.contains(key); }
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
    HandshakeStrangers strangers_;
    std::vector<Group> groups_;
    std::map<Key, unsigned> seen_;
    std::uint64_t generation_ = 0;
    // The file memory was last in step with (device, inode); none when it is not.
    std::optional<std::pair<dev_t, ino_t>> inStep_;
    bool failing_ = false;
};

} // namespace quorvane
