#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane {

// A rectangle as fractions of the shown display, from its top left corner (y grows downwards).
struct FractionRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // Cut to the display: none when a value is not finite or less than 0.001 of width or height stays on it.
    std::optional<FractionRect> onDisplay() const;
    // Each of the four values within `tolerance` of the other's (inclusive).
    bool isClose(const FractionRect& other, double tolerance) const;

    json::Value toJson() const;
    static FractionRect fromJson(const json::Value& v);
    bool operator==(const FractionRect&) const = default;
};

// A question about the windows on the shown display; answered at most once, with the same seq.
struct WindowAsk {
    std::uint32_t seq = 0;
    std::string which;
    std::optional<std::string> app = {};

    static constexpr std::string_view underPointer = "pointer";
    static constexpr std::string_view frontOfApp = "app";
    static constexpr std::string_view fillApp = "fill";
    static constexpr std::string_view putBack = "putBack";
    static constexpr std::string_view fillPointer = "fillPointer";

    // The only makers of well-formed asks.
    static WindowAsk forPointer(std::uint32_t seq) { return {seq, std::string(underPointer)}; }
    static WindowAsk forApp(std::string app, std::uint32_t seq) {
        return {seq, std::string(frontOfApp), std::move(app)};
    }
    static WindowAsk forFill(std::string app, std::uint32_t seq) {
        return {seq, std::string(fillApp), std::move(app)};
    }
    static WindowAsk forPutBack(std::uint32_t seq) { return {seq, std::string(putBack)}; }
    static WindowAsk forFillPointer(std::uint32_t seq) { return {seq, std::string(fillPointer)}; }

    struct FrontOfApp {
        std::string app;
        bool operator==(const FrontOfApp&) const = default;
    };
    struct Fill {
        std::string app;
        bool operator==(const Fill&) const = default;
    };
    struct UnderPointer {
        bool operator==(const UnderPointer&) const = default;
    };
    struct PutBack {
        bool operator==(const PutBack&) const = default;
    };
    struct FillUnderPointer {
        bool operator==(const FillUnderPointer&) const = default;
    };
    using Target = std::variant<FrontOfApp, Fill, UnderPointer, PutBack, FillUnderPointer>;

    // The ask read as a target; none for an unknown kind or an app ask without an app.
    std::optional<Target> target() const;
    // Whether answering may move windows; an ask that cannot be read counts as one that may.
    bool movesWindows() const;

    json::Value toJson() const;
    static WindowAsk fromJson(const json::Value& v);
    bool operator==(const WindowAsk&) const = default;
};

struct WindowAnswer {
    std::uint32_t seq = 0;
    bool found = false;
    std::optional<FractionRect> frame = {};
    std::optional<std::string> state = {};

    static constexpr std::string_view fullScreen = "fullScreen";
    static constexpr std::string_view resized = "resized";
    static constexpr std::string_view putBack = "putBack";
    static constexpr std::string_view left = "left";

    WindowAnswer() = default;
    // Keeps the frame and state only when found.
    WindowAnswer(std::uint32_t seq, bool found, std::optional<FractionRect> frame = {},
                 std::optional<std::string> state = {});
    static WindowAnswer notFound(std::uint32_t seq) { return WindowAnswer(seq, false); }

    json::Value toJson() const;
    // Takes the keys as they come, without the found rule.
    static WindowAnswer fromJson(const json::Value& v);
    bool operator==(const WindowAnswer&) const = default;
};

// Only the newest ask is answered: an asker numbers each ask with arrived() and checks isLatest() before
// each step. Shared between the queue asks arrive on and the one they are worked on.
class LatestAsk {
public:
    std::int64_t arrived();
    bool isLatest(std::int64_t number) const;
    void end();
    bool hasEnded() const;

private:
    mutable std::mutex lock_;
    std::int64_t count_ = 0;
    bool ended_ = false;
};

// Reports a frame only on the second of two looks that agree within 0.001.
struct WindowSettle {
    std::optional<FractionRect> last = {};

    static constexpr double interval = 0.2; // seconds between looks
    static constexpr double limit = 6;      // seconds a waiter keeps looking

    std::optional<FractionRect> look(const std::optional<FractionRect>& frame);
};

} // namespace quorvane
