#pragma once

#include "QuorvaneKit/Base/JsonValue.hpp"
#include "QuorvaneKit/Protocol/InputEvent.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"
#include "QuorvaneKit/Protocol/SystemActions.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane {

// A saved key combination or text sent to the host with one click. Ready-made ones have ids that start
// "common." ("common.pc." for PC hosts, which are Linux desktops here); the user's own are kept per host.
struct QuickAction {
    enum class Kind { shortcut, text };

    std::string id;
    std::string name;
    Kind kind = Kind::shortcut;
    // The wire's key-modifier bits.
    std::uint8_t modifiers = 0;
    // A shortcut's key as the character it types, or as a Mac key code (which wins when both are there).
    std::optional<std::string> character;
    std::optional<std::uint16_t> keyCode;
    std::optional<std::string> text;

    static QuickAction withCharacter(std::string id, std::string name, InputEvent::KeyModifiers modifiers,
                                     std::string character);
    static QuickAction withKey(std::string id, std::string name, InputEvent::KeyModifiers modifiers,
                               std::uint16_t key);
    static QuickAction typing(std::string id, std::string name, std::string text);

    bool isCommon() const;
    bool isCommonForPC() const;
    // A name that is not blank, and a key (or one character), or a text that is not empty.
    bool isUsable() const;
    // The host's own way of doing it, where there is one.
    std::optional<SystemAction> systemAction() const;
    // The input events that perform it.
    std::vector<InputEvent> events() const;
    // Mac glyphs ("⌃⌥⇧⌘↑") for a Mac host; for a PC host (a Linux desktop here) or a PC action the same
    // as linuxKeysLabel.
    std::string keysLabel(const KindText& hostKind = std::nullopt) const;
    // Words as a Linux desktop names the keys ("Ctrl+Alt+T", "Super+L"): the Command bit is Super.
    std::string linuxKeysLabel() const;

    bool operator==(const QuickAction&) const = default;
    json::Value toJson() const;
    static QuickAction fromJson(const json::Value& value);
};

std::string_view toString(QuickAction::Kind kind);
bool parse(std::string_view text, QuickAction::Kind& kind);

struct QuickKeys {
    struct Named {
        std::string name;
        std::string symbol;
        std::uint16_t code = 0;
    };
    static const std::vector<Named>& named();
    static std::string linuxName(std::uint16_t code);
};

struct CommonShortcuts {
    static constexpr std::string_view pcPrefix = "common.pc.";
    static const std::vector<QuickAction>& all();
    static const std::vector<QuickAction>& pc();
    static const std::vector<std::string>& pinnedAtFirst();
    static const std::vector<std::string>& pinnedAtFirstForPC();
    static const std::vector<QuickAction>& all(const KindText& hostKind);
    static const std::vector<std::string>& pinnedAtFirst(const KindText& hostKind);
    static std::optional<QuickAction> common(const std::string& id, const KindText& hostKind);
};

struct QuickPins {
    // The bar after a drag among the shown rows: `offsets` and `destination` count shown ids only, and ids
    // not shown keep their places.
    static std::vector<std::string> moving(const std::vector<std::string>& ids,
                                           const std::function<bool(const std::string&)>& shown,
                                           const std::set<std::size_t>& offsets, std::size_t destination);
};

} // namespace quorvane
