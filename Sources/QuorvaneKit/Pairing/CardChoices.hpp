#pragma once

// The session preferences the client keeps per paired Mac, and their store in the user defaults.

#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Protocol/SessionChoices.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quorvane {

struct CardChoices {
    enum class Screen { mac, dark, lit };
    enum class OnEnd { mac, lock, logOut, sleepDisplay, nothing };
    static constexpr std::array<Screen, 3> allScreens{Screen::mac, Screen::dark, Screen::lit};
    static constexpr std::array<OnEnd, 5> allOnEnds{OnEnd::mac, OnEnd::lock, OnEnd::logOut,
                                                    OnEnd::sleepDisplay, OnEnd::nothing};

    bool privacy = false;
    Screen screen = Screen::mac;
    OnEnd onEnd = OnEnd::mac;
    // Fields a newer version stored that this one does not know, and values of known fields it cannot read
    // (a screen choice added later), written back as they were.
    json::Value unknown = json::Value::object();

    // Every known choice left to the Mac.
    bool isDefault() const { return !privacy && screen == Screen::mac && onEnd == OnEnd::mac; }
    // What to ask the Mac for in the hello; none when everything is left to the Mac.
    std::optional<SessionChoices> sessionChoices() const;

    bool operator==(const CardChoices&) const = default;
    json::Value toJson() const;
    // Field by field: what cannot be read falls back to its default. Only a non-object is an error.
    static CardChoices fromJson(const json::Value& value);
};

std::string_view toString(CardChoices::Screen screen);
bool parse(std::string_view text, CardChoices::Screen& out);
std::string_view toString(CardChoices::OnEnd onEnd);
bool parse(std::string_view text, CardChoices::OnEnd& out);

// Every Mac's choices by name; only non-default choices (or ones with unknown fields) are held.
struct CardChoicesBook {
    std::map<std::string, CardChoices> macs;
    // Entries that could not be read at all, kept as they were so that saving the book does not lose them.
    std::map<std::string, json::Value> unreadable;
    // Top-level fields beside "macs" that this version does not know.
    json::Value unknown = json::Value::object();

    CardChoices choices(const std::string& mac) const;
    void set(const CardChoices& choices, const std::string& mac);
    void forget(const std::string& mac);

    bool operator==(const CardChoicesBook&) const = default;
    json::Value toJson() const;
    static CardChoicesBook fromJson(const json::Value& value);
};

// The book in the client's user defaults. Used on the main thread only.
class CardChoicesStore {
public:
    static constexpr const char* key = "cardChoices";

    explicit CardChoicesStore(std::shared_ptr<platform::Defaults> defaults);

    const std::shared_ptr<platform::Defaults>& defaults() const { return defaults_; }
    const CardChoicesBook& book() const { return book_; }

    CardChoices choices(const std::string& mac) const { return book_.choices(mac); }
    void set(const CardChoices& choices, const std::string& mac);
    void forget(const std::string& mac);

private:
    void change(const CardChoicesBook& next);
    void save();

    std::shared_ptr<platform::Defaults> defaults_;
    CardChoicesBook book_;
    // The book in memory differs from what is stored (a save failed); the next change retries.
    bool unsaved_ = false;
    // A stored value that could not be read, until it has been kept aside ("cardChoicesUnreadable").
    std::optional<json::Value> unreadableStored_;
};

} // namespace quorvane
