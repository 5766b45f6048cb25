#pragma once

// The rules behind the strip of spelling suggestions a touch client shows above its keyboard while the
// user types into a text field on the host: when the strip is shown, which spelling language is used,
// which words are offered for the word before the caret, a short hold after keys that may move the focus
// on the host, and the word being typed on the drawn notebook keyboard. The spelling service itself is
// the client's, behind SpellingChecker.

#include "QuorvaneKit/Protocol/InputEvent.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// A spelling service for one language.
class SpellingChecker {
public:
    virtual ~SpellingChecker() = default;
    // True when the word is not a correct word of the language.
    virtual bool isMisspelled(const std::string& word) = 0;
    // Corrections for a misspelled word, best first.
    virtual std::vector<std::string> guesses(const std::string& word) = 0;
    // Words that begin with the given partial word, best first.
    virtual std::vector<std::string> completions(const std::string& word) = 0;
};

namespace TypingSuggestions {

// The most words ever offered.
inline constexpr std::size_t maximum = 3;

// Whether the strip is shown: the user's setting is on, a text element has focus, the host tells whether
// it is a password field (and it is not), and the host is neither locked nor showing a password prompt.
bool shows(bool setting, bool textFocused, bool locked, bool passwordPrompt, bool hostTellsSecure,
           bool secureText);
// Up to `maximum` words for the word before the caret: corrections when it is misspelled, else longer
// completions; capitalised like the word; never the word itself, never the same word twice in any case.
std::vector<std::string> offers(const std::string& word, SpellingChecker& checker);
// The available spelling language ("en_GB") that best fits the user's preferred languages ("en-GB"), in
// order; "en_US" when none fits.
std::string language(const std::vector<std::string>& preferred, const std::vector<std::string>& available);

} // namespace TypingSuggestions

// Keeps the strip hidden for a moment after a key that may move the focus on the host, until the host
// reports its focus again. Times are seconds on the client's clock.
struct SuggestionHold {
    static constexpr double seconds = 0.6;

    std::optional<double> until;

    void focusMayMove(double at) { until = at + seconds; }
    void reportArrived() { until.reset(); }
    bool holds(double at) const { return until && at < *until; }
    // Shortcuts, and keys that move between or out of fields (tab, return, escape, arrows, page keys).
    static bool movesFocus(std::uint16_t code, InputEvent::KeyModifiers modifiers);

    bool operator==(const SuggestionHold&) const = default;
};

// The letters typed so far of the word under way on the drawn notebook keyboard.
struct LaptopWord {
    std::string text;

    // Virtual key codes of the letters a to z.
    static const std::map<std::uint16_t, std::string>& letters();

    // Follows one key pressed on the drawn keyboard.
    void key(std::uint16_t code, InputEvent::KeyModifiers modifiers, bool capsLock);
    void forget() { text.clear(); }

    bool operator==(const LaptopWord&) const = default;
};

} // namespace quorvane
