/*
 * Supplies the key tables of an on-screen keyboard and decides what a pressed key sends. Taps move
 * a modifier between `latched` and `locked`, and `sent` combines a key's character with the
 * modifiers held. A latch lasts until `used()` is called, so the order for each key is `held()`,
 * `sent`, then `used()`.
 */
#include "QuorvaneKit/Input/Touch/OwnKeyboard.hpp"

#include "Platform/Text.hpp"

namespace quorvane {

namespace OwnKeyboard {

namespace {
using M = InputEvent::KeyModifiers;
} // namespace

std::optional<Page> page(int rawValue) {
    // Checked before the cast, which relies on the pages being numbered from 0 without gaps: 2
    // gives `symbols`, 3 and -1 give none.
    if (rawValue < 0 || rawValue >= static_cast<int>(allPages.size())) return std::nullopt;
    return static_cast<Page>(rawValue);
}

const std::vector<std::vector<std::string>>& rows(Page page) {
    // The tables are static, so the returned reference stays valid after the call.
    static const std::vector<std::vector<std::string>> letters = {
        {"q", "w", "e", "r", "t", "y", "u", "i", "o", "p"},
        {"a", "s", "d", "f", "g", "h", "j", "k", "l"},
        {"z", "x", "c", "v", "b", "n", "m"},
    };
    static const std::vector<std::vector<std::string>> numbers = {
        {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"},
        {"-", "/", ":", ";", "(", ")", "$", "&", "@", "\""},
        {".", ",", "?", "!", "'"},
    };
    static const std::vector<std::vector<std::string>> symbols = {
        {"[", "]", "{", "}", "#", "%", "^", "*", "+", "="},
        {"_", "\\", "|", "~", "<", ">", "`", "\u20AC", "\u00A3", "\u2022"},
        {".", ",", "?", "!", "'"},
    };
    switch (page) {
    case Page::numbers: return numbers;
    case Page::symbols: return symbols;
    case Page::letters: break;
    }
    return letters;
}

void Modifiers::tap(M modifiers) {
    if (!locked.contains(modifiers)) {
        if (!latched.contains(modifiers)) {
            latched.insert(modifiers);
        } else {
            latched.remove(modifiers);
            locked.insert(modifiers);
        }
        return;
    }
    locked.remove(modifiers);
    latched.remove(modifiers);
}

Sent sent(const std::string& text, M held) {
    const M chord = M::command | M::option | M::control;
    // Shift travels as a modifier here and the text keeps its case: "c" with command and shift is
    // sent as "c" plus both. Shift alone gives the text "C".
    if (!held.isDisjoint(chord)) return Sent::shortcut(text, held & (chord | M::shift));
    if (held.contains(M::shift)) return Sent::text(platform::Text::uppercased(text));
    return Sent::text(text);
}

} // namespace OwnKeyboard

} // namespace quorvane
