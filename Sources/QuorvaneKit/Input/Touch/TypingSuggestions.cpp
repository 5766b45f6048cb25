/*
 * Decides when spelling suggestions may show, which words and language to use, and how keys affect
 * the focus and the word being typed. `offers` takes candidates from the checker, matches their
 * capital to the word and then filters them. `LaptopWord` builds its word key by key and drops it
 * when it can no longer follow the typing. The suggestion functions keep no state between calls.
 */
#include "QuorvaneKit/Input/Touch/TypingSuggestions.hpp"

#include "Platform/Text.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quorvane {

namespace Text = platform::Text;
using M = InputEvent::KeyModifiers;

namespace TypingSuggestions {

namespace {

// The text with its first user-perceived character upper-cased.
std::string capitalised(const std::string& text) {
    const auto characters = Text::characters(text);
    if (characters.empty()) return text;
    // The rest is cut by the original character's byte length, as its upper-case form may take a
    // different number of bytes.
    return Text::uppercased(characters.front()) + text.substr(characters.front().size());
}

std::string normalisedLanguage(std::string id) {
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

} // namespace

bool shows(bool setting, bool textFocused, bool locked, bool passwordPrompt, bool hostTellsSecure,
           bool secureText) {
    // `hostTellsSecure` is required because a false `secureText` means nothing from a host that
    // does not report it.
    return setting && textFocused && hostTellsSecure && !locked && !passwordPrompt && !secureText;
}

std::vector<std::string> offers(const std::string& word, SpellingChecker& checker) {
    if (word.empty()) return {};
    std::vector<std::string> candidates;
    if (checker.isMisspelled(word)) {
        candidates = checker.guesses(word);
    } else {
        const std::size_t length = Text::characterCount(word);
        for (auto& c : checker.completions(word))
            if (Text::characterCount(c) > length) candidates.push_back(std::move(c));
    }
    const auto first = Text::scalars(word);
    // Capitals come before the duplicate check: for "Teh", the guesses "the", "The" and "ten"
    // become "The", "The" and "Ten", and two are offered.
    if (!first.empty() && Text::isUppercaseLetter(first.front()))
        for (auto& c : candidates)
            c = capitalised(c);
    // Starting with the word itself keeps it from being offered in any case.
    std::set<std::string> seen{Text::lowercased(word)};
    std::vector<std::string> out;
    for (const auto& c : candidates) {
        if (out.size() >= maximum) break;
        if (c.empty()) continue;
        if (seen.insert(Text::lowercased(c)).second) out.push_back(c);
    }
    return out;
}

std::string language(const std::vector<std::string>& preferred, const std::vector<std::string>& available) {
    std::vector<std::string> offered, offeredLower;
    for (const auto& a : available) {
        offered.push_back(normalisedLanguage(a));
        offeredLower.push_back(Text::lowercased(offered.back()));
    }
    // Each preference is tried in full, then by base language, before the next one. "fr-CA" with
    // "en_US" and "fr_FR" available gives "fr_FR", even if "en-US" comes second.
    for (const auto& p : preferred) {
        const std::string wanted = Text::lowercased(normalisedLanguage(p));
        for (std::size_t i = 0; i < offered.size(); ++i)
            if (offeredLower[i] == wanted) return offered[i];
        // The language without its region: the first part that is not empty.
        std::string base;
        for (std::size_t from = 0; from <= wanted.size() && base.empty();) {
            const std::size_t to = std::min(wanted.find('_', from), wanted.size());
            base = wanted.substr(from, to - from);
            from = to + 1;
        }
        if (base.empty()) continue;
        // The underscore keeps a base such as "es" from matching a longer code that merely starts
        // with those letters.
        for (std::size_t i = 0; i < offered.size(); ++i)
            if (offeredLower[i] == base || offeredLower[i].starts_with(base + "_")) return offered[i];
    }
    return "en_US";
}

} // namespace TypingSuggestions

bool SuggestionHold::movesFocus(std::uint16_t code, M modifiers) {
    // Command or control makes any key count, whatever its code; shift and option alone do not.
    if (modifiers.contains(M::command) || modifiers.contains(M::control)) return true;
    static constexpr std::array<std::uint16_t, 12> keys{48, 36, 76, 53, 123, 124, 125, 126, 115, 119, 116, 121};
    return std::find(keys.begin(), keys.end(), code) != keys.end();
}

const std::map<std::uint16_t, std::string>& LaptopWord::letters() {
    static const std::map<std::uint16_t, std::string> map = [] {
        static constexpr std::array<std::uint16_t, 26> codes{0,  11, 8,  2,  14, 3,  5,  4, 34, 38, 40, 37, 46,
                                                             45, 31, 35, 12, 15, 1,  17, 32, 9, 13, 7,  16, 6};
        std::map<std::uint16_t, std::string> m;
        // The position in `codes` is the letter's place in the alphabet, so the order matters: the
        // second entry, 11, maps to "b".
        for (std::size_t i = 0; i < codes.size(); ++i)
            m[codes[i]] = std::string(1, static_cast<char>('a' + i));
        return m;
    }();
    return map;
}

void LaptopWord::key(std::uint16_t code, M modifiers, bool capsLock) {
    // A shortcut is no typing; the word under way is over.
    if (!modifiers.isDisjoint(M::command | M::option | M::control)) {
        text.clear();
        return;
    }
    if (const auto letter = letters().find(code); letter != letters().end()) {
        // A letter typed with caps lock on ends the word instead of extending it.
        if (capsLock)
            text.clear();
        else
            text += modifiers.contains(M::shift) ? Text::uppercased(letter->second) : letter->second;
        return;
    }
    constexpr std::uint16_t deleteKey = 51, quoteKey = 39;
    if (code == deleteKey) {
        const auto characters = Text::characters(text);
        // Removes all bytes of the last user-perceived character; an empty word stays empty.
        if (!characters.empty()) text.resize(text.size() - characters.back().size());
        return;
    }
    if (code == quoteKey && !modifiers.contains(M::shift)) {
        const auto scalars = Text::scalars(text);
        // An apostrophe continues a word only right after a letter or mark: "don" becomes "don'",
        // but a leading or second one clears the text.
        if (!scalars.empty() && Text::isLetterOrMark(scalars.back()))
            text += "'";
        else
            text.clear();
        return;
    }
    // Any other key, including the quote key with shift, ends the word.
    text.clear();
}

} // namespace quorvane
