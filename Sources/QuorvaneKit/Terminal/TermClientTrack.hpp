#pragma once

#include "QuorvaneKit/Protocol/TerminalMessages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quorvane {

// The client's memory of one terminal's kept shell: what to ask for on the next connection, how far the
// output got, and when to acknowledge.
struct TermClientTrack {
    std::optional<std::string> id = {};
    std::int64_t seconds = 0;
    std::uint64_t offset = 0;
    bool keptHere = false;
    bool everKept = false;
    std::optional<std::string> asked = {};
    std::uint64_t taken = 0;
    std::uint64_t reported = 0;

    TermClientTrack() = default;
    explicit TermClientTrack(std::optional<std::string> keptID) : id(std::move(keptID)) {}

    struct Resumed {
        std::uint64_t lost = 0;
        bool operator==(const Resumed&) const = default;
    };
    struct New {
        bool operator==(const New&) const = default;
    };
    using Kept = std::variant<Resumed, New>;

    struct KeptOn {
        std::string reason;
        std::int64_t seconds = 0;
        bool operator==(const KeptOn&) const = default;
    };
    struct Gone {
        bool operator==(const Gone&) const = default;
    };
    struct Over {
        bool operator==(const Over&) const = default;
    };
    using Ending = std::variant<KeptOn, Gone, Over>;

    TermOpen opening(std::int64_t columns, std::int64_t rows);
    Kept kept(const TermKept& message);
    // The acknowledgement due after one output payload of `count` bytes, if any: arrived and consumed at
    // once.
    std::optional<TermAck> received(std::uint64_t count);
    // The two halves of received, for an owner that shows output later than it reads it: the offset follows
    // what arrived (a resume asks for what comes next), the acknowledgements what was consumed.
    void arrived(std::uint64_t count) { offset += count; }
    std::optional<TermAck> consumed(std::uint64_t count);
    Ending ended(const TermEnd& message);
    void forget();
    bool resumable() const { return everKept && id.has_value(); }

    bool operator==(const TermClientTrack&) const = default;
};

namespace TermReconnect {
inline constexpr std::array<double, 5> delays{0, 1, 2, 4, 8};
inline constexpr double distrustAfter = 5;
// The wait before try `n` (from 0); nothing means stop trying.
std::optional<double> delay(int n);
} // namespace TermReconnect

} // namespace quorvane
