#pragma once

#include "Platform/Bytes.hpp"
#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Starts a shell, or takes back a kept one (`resume` with the stream offset still needed in `from`).
struct TermOpen {
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::optional<bool> keep = {};
    std::optional<std::string> resume = {};
    std::optional<std::uint64_t> from = {};

    json::Value toJson() const;
    static TermOpen fromJson(const json::Value& v);
    bool operator==(const TermOpen&) const = default;
};

// A run of terminal bytes: the whole payload, no header.
struct TermBytes {
    Bytes bytes;

    Bytes encoded() const { return bytes; }
    static TermBytes decode(ByteView payload) { return {Bytes(payload.begin(), payload.end())}; }
    bool operator==(const TermBytes&) const = default;
};

struct TermSize {
    std::int64_t columns = 0;
    std::int64_t rows = 0;

    json::Value toJson() const;
    static TermSize fromJson(const json::Value& v);
    bool operator==(const TermSize&) const = default;
};

// Output bytes the client has consumed on this connection.
struct TermAck {
    std::uint64_t taken = 0;

    json::Value toJson() const;
    static TermAck fromJson(const json::Value& v);
    bool operator==(const TermAck&) const = default;
};

// The host ends or refuses the terminal; `keptFor` tells that the shell lives on and can be resumed.
struct TermEnd {
    std::string reason;
    std::optional<std::int32_t> status = {};
    std::optional<std::string> detail = {};
    std::optional<std::int64_t> keptFor = {};

    static constexpr std::string_view exited = "exited";
    static constexpr std::string_view locked = "locked";
    static constexpr std::string_view busy = "busy";
    static constexpr std::string_view failed = "failed";
    static constexpr std::string_view notAllowed = "not-allowed";
    static constexpr std::string_view gone = "gone";
    static constexpr std::string_view takenOver = "taken-over";
    static constexpr std::string_view notAllowedDetail = "it no longer lets this device have a terminal";

    // The sentence the client shows, naming the host; an unknown reason reads as "failed".
    std::string sentence(std::string_view host) const;

    json::Value toJson() const;
    static TermEnd fromJson(const json::Value& v);
    bool operator==(const TermEnd&) const = default;
};

// The host keeps the shell `seconds` after the connection drops; its output continues at offset `from`.
struct TermKept {
    std::string id;
    std::int64_t seconds = 0;
    std::uint64_t from = 0;

    json::Value toJson() const;
    static TermKept fromJson(const json::Value& v);
    bool operator==(const TermKept&) const = default;
};

} // namespace quorvane
