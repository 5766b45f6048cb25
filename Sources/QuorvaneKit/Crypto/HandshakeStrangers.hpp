#pragma once

#include "Platform/Bytes.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quorvane {

// The replay guard's memory of first messages from callers that are not paired (yet): one ring of fixed size,
// in a file of its own beside the guard's, so that a message captured before a device was paired is still
// refused once it is. Each caller holds at most `perCaller` entries (a busy stranger pushes out only its
// own), and nothing here ever pushes out a paired device's entries. Not thread-safe: the guard calls it under
// its own lock and its store lock.
class HandshakeStrangers {
public:
    using Key = std::array<std::uint8_t, 32>;

    HandshakeStrangers(std::filesystem::path file, std::size_t entries, std::size_t perCaller);

    // Brings memory in step with the file, writing it whole when it is missing, of another size or damaged.
    // False, with what went wrong in `why`, when it can be neither read nor written.
    bool load(std::string& why);
    bool contains(const Key& key) const { return seen_.contains(key); }
    // Remembers `key` under `caller` and writes it; false (with `why`) when it could not be written.
    bool record(const Key& caller, const Key& key, std::string& why);
    // The entries of `caller`, oldest first.
    std::vector<Key> of(const Key& caller) const;

    const std::filesystem::path& file() const { return file_; }
    std::size_t size() const { return slots_.size(); }

private:
    using Tag = std::array<std::uint8_t, 8>;
    struct Slot {
        Tag tag{};
        Key key{};
    };
    static Tag tagOf(const Key& caller);
    void adopt(const Bytes& bytes, bool& damaged);
    void take(std::size_t slot, const Slot& entry);
    bool writeAll(std::string& why);
    bool writeSlot(std::size_t slot, std::string& why);

    const std::filesystem::path file_;
    const std::size_t perCaller_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;
    std::uint64_t generation_ = 0;
    // Each caller's slots, oldest first.
    std::map<Tag, std::deque<std::size_t>> byCaller_;
    std::multiset<Key> seen_;
    // The file memory was last in step with (device, inode); none when it is not.
    std::optional<std::pair<dev_t, ino_t>> inStep_;
};

} // namespace quorvane
