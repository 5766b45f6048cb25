/*
 * Checks three input helpers against tables of cases: which words are offered for a typed word and
 * in which language, how long offers are held back after a key that may move the focus, and how
 * the current word is rebuilt from key codes. The offer tests run against a fake checker that
 * answers from maps filled by the test and logs each question, so both the answers and the order
 * of questions can be compared. The hold and the word tracker are plain values, compared with a
 * freshly made one to show that they have been cleared.
 */
#include "QuorvaneKit/Input/Touch/TypingSuggestions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quorvane {
namespace {

using SuggestM = InputEvent::KeyModifiers;
using Words = std::vector<std::string>;

// A spelling service with canned answers that notes what it was asked.
class FakeSpellingChecker : public SpellingChecker {
public:
    std::set<std::string> misspelled;
    std::map<std::string, Words> guessed, completed;
    // Each entry is the kind of question followed by the word, in call order, so one comparison
    // shows both what was asked and what was not.
    Words asked;

    bool isMisspelled(const std::string& word) override {
        asked.push_back("spell " + word);
        return misspelled.contains(word);
    }
    Words guesses(const std::string& word) override {
        asked.push_back("guess " + word);
        // operator[] adds an empty list for a word the test never set up, so such a word has no
        // guesses instead of failing.
        return guessed[word];
    }
    Words completions(const std::string& word) override {
        asked.push_back("complete " + word);
        return completed[word];
    }
};

TEST(TypingSuggestions, Shows) {
    EXPECT_TRUE(TypingSuggestions::shows(true, true, false, false, true, false));
    // Each condition on its own hides the strip.
    for (int off = 0; off < 6; ++off) {
        // Rebuilt on each pass, so exactly one flag differs from the accepted combination above.
        // The printed index tells which one failed to hide the strip.
        std::array<bool, 6> a{true, true, false, false, true, false};
        a[static_cast<std::size_t>(off)] = !a[static_cast<std::size_t>(off)];
        EXPECT_FALSE(TypingSuggestions::shows(a[0], a[1], a[2], a[3], a[4], a[5])) << off;
    }
}

TEST(TypingSuggestions, Offers) {
    FakeSpellingChecker checker;
    // The set matches case exactly, so "teh" and "Teh" are separate entries.
    checker.misspelled = {"teh", "Teh", "recieve"};
    checker.guessed["teh"] = {"the", "The", "ten", "tea", "tech"};
    // For "Teh" the guess "the" becomes "The", "teh" becomes the typed word itself and falls out,
    // the empty guess is skipped, and "eh" becomes "Eh".
    checker.guessed["Teh"] = {"the", "teh", "", "eh"};
    checker.guessed["recieve"] = {"receive", "RECEIVE", "relieve"};
    // "he" and "hel" are not longer than the word, "HELP" repeats "help", and "helm" fills the
    // third place, so "helmet" is never reached.
    checker.completed["hel"] = {"he", "hel", "help", "hello", "HELP", "helm", "helmet"};
    checker.completed["Hel"] = {"help", "hello"};
    checker.completed["ok"] = {};
    struct Case {
        std::string word;
        Words want;
    };
    const std::vector<Case> cases = {
        // Two guesses differing only in case: one is offered; three at most.
        {"teh", {"the", "ten", "tea"}},
        // Capitalised like the word; the word itself and empty guesses never.
        {"Teh", {"The", "Eh"}},
        {"recieve", {"receive", "relieve"}},
        // Completions no longer than the word are left out.
        {"hel", {"help", "hello", "helm"}},
        {"Hel", {"Help", "Hello"}},
        {"ok", {}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TypingSuggestions::offers(c.word, checker), c.want) << c.word;
    // A correct word is completed, a misspelled one corrected; nothing is asked for an empty word.
    checker.asked.clear();
    // The returned offers are ignored here, because only the log matters.
    TypingSuggestions::offers("hel", checker);
    TypingSuggestions::offers("teh", checker);
    TypingSuggestions::offers("", checker);
    EXPECT_EQ(checker.asked, (Words{"spell hel", "complete hel", "spell teh", "guess teh"}));

    // Length counts characters: a completion with one more accented letter is longer.
    checker.completed["cafe\u0301"] = {"cafe\u0301s", "caf\u00e9"};
    // The typed word ends in e plus a combining accent. The completion with the single accented
    // letter has the same four characters, so it is not longer and is left out.
    EXPECT_EQ(TypingSuggestions::offers("cafe\u0301", checker), Words{"cafe\u0301s"});
    // Upper-casing the first character may lengthen it.
    checker.misspelled.insert("Strase");
    // The word starts with a capital, so the guess is capitalised too, and a sharp s becomes "SS".
    checker.guessed["Strase"] = {"\u00dfe"};
    EXPECT_EQ(TypingSuggestions::offers("Strase", checker), Words{"SSe"});
}

TEST(TypingSuggestions, Language) {
    struct Case {
        Words preferred, available;
        std::string want;
    };
    // An exact match wins, with hyphen and underscore equal and case ignored. Otherwise the first
    // available entry of the same language is taken, so the order of the available list decides
    // for "en-AU". Whole language parts are compared, so "sv" does not match "svx". Results are
    // written with underscores, and "en_US" is the answer when nothing matches, even if it is not
    // available.
    const std::vector<Case> cases = {
        {{"en-GB"}, {"en", "en_GB"}, "en_GB"},
        {{"en-AU"}, {"en", "en_GB"}, "en"},
        {{"en-AU"}, {"en_GB", "en"}, "en_GB"},
        {{"de"}, {"fr"}, "en_US"},
        {{}, {"fr"}, "en_US"},
        {{"pt-br"}, {"pt-PT", "pt_BR"}, "pt_BR"},
        {{"de-CH"}, {"de_DE-frami", "de"}, "de_DE_frami"},
        {{"sv"}, {"svx", "sv_FI"}, "sv_FI"},
        {{"-fr-CA"}, {"fr"}, "fr"},
        {{"_"}, {"en_GB"}, "en_US"},
        {{"xx", "fr-CA"}, {"de", "fr_FR"}, "fr_FR"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TypingSuggestions::language(c.preferred, c.available), c.want)
            << (c.preferred.empty() ? "" : c.preferred[0]);
}

TEST(SuggestionHold, HoldsUntilTheReportOrTheTime) {
    SuggestionHold hold;
    EXPECT_FALSE(hold.holds(0));
    hold.focusMayMove(10);
    EXPECT_TRUE(hold.holds(10));
    EXPECT_TRUE(hold.holds(10.599));
    // The end is exclusive: at exactly the full duration the hold is over.
    EXPECT_FALSE(hold.holds(10 + SuggestionHold::seconds));
    hold.reportArrived();
    EXPECT_EQ(hold, SuggestionHold{});
    // Time 10.1 lies inside the hold that began at 10, so only the report can have ended it.
    EXPECT_FALSE(hold.holds(10.1));

    for (std::uint16_t code : {48, 36, 76, 53, 123, 124, 125, 126, 115, 119, 116, 121})
        EXPECT_TRUE(SuggestionHold::movesFocus(code, {})) << code;
    // Shift and option together do not turn these keys into focus movers.
    for (std::uint16_t code : {0, 49, 51, 117, 39})
        EXPECT_FALSE(SuggestionHold::movesFocus(code, SuggestM::shift | SuggestM::option)) << code;
    // Code 0 was refused just above, so here the modifier alone decides.
    EXPECT_TRUE(SuggestionHold::movesFocus(0, SuggestM::command));
    EXPECT_TRUE(SuggestionHold::movesFocus(0, SuggestM::control));
}

TEST(LaptopWord, FollowsTheKeys) {
    EXPECT_EQ(LaptopWord::letters().size(), 26u);
    EXPECT_EQ(LaptopWord::letters().at(0), "a");
    EXPECT_EQ(LaptopWord::letters().at(11), "b");
    // Looked up by key code, not by position: 34 is a valid key although there are only 26
    // entries.
    EXPECT_EQ(LaptopWord::letters().at(34), "i");
    EXPECT_EQ(LaptopWord::letters().at(6), "z");

    // One key: code, modifiers, caps lock.
    struct Press {
        std::uint16_t code;
        SuggestM modifiers;
        bool caps = false;
    };
    struct Case {
        std::string name, before;
        Press press;
        std::string after;
    };
    const SuggestM none{};
    const std::vector<Case> cases = {
        {"letter", "d", {31, none}, "do"},
        {"shift gives a capital", "", {1, SuggestM::shift}, "S"},
        {"caps lock clears", "do", {31, none, true}, ""},
        {"quote after a letter is kept", "don", {39, none}, "don'"},
        {"quote on an empty word", "", {39, none}, ""},
        {"quote after a quote", "don'", {39, none}, ""},
        {"shifted quote", "don", {39, SuggestM::shift}, ""},
        {"delete", "don'", {51, none}, "don"},
        {"delete on an empty word", "", {51, none}, ""},
        {"shortcut", "do", {0, SuggestM::command}, ""},
        {"option letter", "do", {0, SuggestM::option}, ""},
        {"space", "do", {49, none}, ""},
        {"digit", "do", {18, none}, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from its own text, so no key press carries over to the next.
        LaptopWord w{c.before};
        w.key(c.press.code, c.press.modifiers, c.press.caps);
        EXPECT_EQ(w.text, c.after) << c.name;
    }
    LaptopWord w;
    // The codes type d, o, n, quote and t, so the quote is kept between letters.
    for (std::uint16_t code : {2, 31, 45, 39, 17})
        w.key(code, {}, false);
    EXPECT_EQ(w.text, "don't");
    w.forget();
    EXPECT_EQ(w, LaptopWord{});
}

} // namespace
} // namespace quorvane
