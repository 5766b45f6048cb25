/*
 * Checks when a saved password may be typed into a host's lock screen or password prompt, and how
 * it is typed. A Situation is captured when the user is asked and compared with a fresh one before
 * sending, which gives a Stop reason if something that matters has changed. On the typing side
 * PasswordTyper checks length and readiness, then sends one character at a time through Keys while
 * asking Watch whether the target is still there. The fakes below stand for those two interfaces,
 * so neither a keyboard nor a lock screen is involved.
 */
#include "QuorvaneKit/Desktop/PasswordTyping.hpp"

#include "QuorvaneKit/Base/FileLog.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

using namespace quorvane;
using LS = LockScreenPassword;
using PP = PasswordPrompt;

namespace {

// Just their addresses are used, as identities for two different sessions.
const int sessionA = 1, sessionB = 2;

// A baseline in which everything allows typing: saved, connected, host locked, control permitted,
// hands-off not set, and the host able to type. The tests below break one condition at a time.
LS::Situation lockSituation() {
    return {&sessionA, "Studio", true, true, true, true, false, true};
}
// Here the host is unlocked and asking for a password, as a locked host rules the prompt out.
PP::Situation promptSituation() {
    return {&sessionA, "Studio", true, true, false, true, true, false, true};
}

struct RecordingKeys : PasswordTyper::Keys {
    std::vector<std::string> typed;
    bool returned = false;
    // Runs after the character has been recorded, so typed.size() already includes it.
    std::function<void()> afterKey;
    void typeCharacter(const std::string& c) override {
        typed.push_back(c);
        if (afterKey) afterKey();
    }
    void pressReturn() override { returned = true; }
};

// The defaults suit the lock screen: locked, and no prompt with focus. Prompt tests have to change
// them.
struct FakeWatch : PasswordTyper::Watch {
    bool isLocked = true;
    bool focus = false;
    bool locked() override { return isLocked; }
    bool promptHasFocus() override { return focus; }
};

} // namespace

TEST(LockScreenPassword, FitsAndKeystrokes) {
    EXPECT_FALSE(LS::fits(""));
    EXPECT_TRUE(LS::fits(std::string(256, 'a')));
    std::string threeByte;
    for (int i = 0; i < 86; ++i)
        threeByte += "\u20AC";
    // The limit counts UTF-8 bytes, not characters: 86 euro signs are 86 * 3 = 258 bytes and too
    // long, while 64 emoji are 64 * 4 = 256 and just fit.
    EXPECT_FALSE(LS::fits(threeByte));
    std::string emoji;
    for (int i = 0; i < 64; ++i)
        emoji += "\U0001F600";
    EXPECT_TRUE(LS::fits(emoji));
    // One keystroke is one character as the user sees it. The accent stays with its e and the two
    // halves of the flag stay together, so five code points make three keystrokes.
    EXPECT_EQ(LS::keystrokes("e\u0301x\U0001F1EB\U0001F1F7"),
              (std::vector<std::string>{"e\u0301", "x", "\U0001F1EB\U0001F1F7"}));
    EXPECT_TRUE(LS::keystrokes("").empty());
}

TEST(PasswordPrompt, ProcessesAndFocus) {
    const std::string agent = *PP::promptProcessPaths.begin();
    EXPECT_EQ(PP::promptProcessNames, (std::set<std::string>{"SecurityAgent", "coreautha"}));
    // Focus needs three things at once: a known process path, the flag, and a secure text field.
    // The field's role keeps a password out of a plain text field, where it would be readable.
    EXPECT_TRUE(PP::promptHasFocus(agent, true, std::string("AXSecureTextField")));
    EXPECT_FALSE(PP::promptHasFocus(agent, true, std::string("AXTextField")));
    EXPECT_FALSE(PP::promptHasFocus(agent, false, std::string("AXSecureTextField")));
    // The full path is compared, so a program of the right name in another folder is not taken for
    // the system's prompt.
    EXPECT_FALSE(
        PP::promptHasFocus(std::string("/bin/SecurityAgent"), true, std::string("AXSecureTextField")));
    EXPECT_FALSE(PP::promptHasFocus(std::nullopt, true, std::string("AXSecureTextField")));
    EXPECT_FALSE(PP::promptHasFocus(agent, true, std::nullopt));
}

TEST(PasswordRules, HostReports) {
    EXPECT_TRUE(LS::hostTypes(DeviceVerdict::allowed, true, true));
    EXPECT_FALSE(LS::hostTypes(DeviceVerdict::allowed, true, false));
    EXPECT_FALSE(LS::hostTypes(DeviceVerdict::locked, true, true));
    EXPECT_TRUE(PP::locked(false, true));
    EXPECT_TRUE(PP::hostTypes(DeviceVerdict::allowed, false, true, true));
    EXPECT_FALSE(PP::hostTypes(DeviceVerdict::allowed, false, true, false));
    EXPECT_EQ(PP::hostSays(DeviceVerdict::allowed, false, true), true);
    // No value means the host says nothing about prompts, which is not the same as saying that
    // none is open.
    EXPECT_EQ(PP::hostSays(DeviceVerdict::allowed, true, true), std::nullopt);
    EXPECT_EQ(PP::hostSays(DeviceVerdict::notAllowed, false, true), std::nullopt);
}

TEST(LockScreenPassword, StillSendsAndNotices) {
    const auto asked = lockSituation();
    struct Case {
        std::function<void(LS::Situation&)> change;
        std::optional<LS::Stop> expected;
    };
    const Case cases[] = {
        {[](auto&) {}, std::nullopt},
        {[](auto& s) { s.saved = false; }, std::nullopt},
        {[](auto& s) { s.session = &sessionB; }, LS::Stop::otherSession},
        {[](auto& s) { s.mac = "Desk"; }, LS::Stop::otherSession},
        {[](auto& s) { s.connected = false; }, LS::Stop::otherSession},
        {[](auto& s) { s.hostLocked = false; }, LS::Stop::unlocked},
        {[](auto& s) { s.mayControl = false; }, LS::Stop::mayNotControl},
        {[](auto& s) { s.handsOff = true; }, LS::Stop::handsOff},
        {[](auto& s) { s.hostTypesIt = false; }, LS::Stop::cannot},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each row starts from a fresh copy, so changes do not add up.
        auto now = asked;
        cases[i].change(now);
        EXPECT_EQ(LS::stillSends(asked, now), cases[i].expected) << i;
    }
    EXPECT_EQ(LS::notice(LS::Stop::unlocked, "Studio"), "Studio is no longer locked. Nothing was typed.");
    EXPECT_EQ(LS::notice(LS::Stop::cannot, "Studio"),
              "Studio cannot type a saved password. Nothing was typed.");
    EXPECT_TRUE(LS::stillLockedAfterTyping(asked, asked));
    auto other = asked;
    other.session = &sessionB;
    EXPECT_FALSE(LS::stillLockedAfterTyping(asked, other));
}

TEST(LockScreenPassword, OfferingAndOpening) {
    auto s = lockSituation();
    EXPECT_TRUE(LS::offered(s));
    LS::Opening o{true, true, true, false, false};
    EXPECT_EQ(LS::openingStep(s, o), LS::OpeningStep::ask);
    EXPECT_TRUE(LS::keyboardWaits(s, o, false));
    // The steps are taken in turn on one Opening: an inactive app can still become active, so it
    // waits, but unusable biometry ends the matter even while the app is inactive.
    o.appActive = false;
    EXPECT_EQ(LS::openingStep(s, o), LS::OpeningStep::wait);
    o.biometryUsable = false;
    EXPECT_EQ(LS::openingStep(s, o), LS::OpeningStep::never);
    EXPECT_FALSE(LS::keyboardWaits(s, o, false));
    auto unknown = s;
    // The lock is looked at before biometry: with the host not reported locked it is too early to
    // give up, so the answer is wait although biometry is unusable.
    unknown.hostLocked = false;
    EXPECT_EQ(LS::openingStep(unknown, o), LS::OpeningStep::wait);
    o.done = true;
    EXPECT_EQ(LS::openingStep(s, o), LS::OpeningStep::never);
    // Once the opening is done, the last argument alone decides whether the keyboard goes on
    // waiting.
    EXPECT_TRUE(LS::keyboardWaits(s, o, true));
    EXPECT_FALSE(LS::keyboardWaits(s, o, false));
}

TEST(PasswordPrompt, OfferStillSendsAndNotices) {
    const auto asked = promptSituation();
    EXPECT_TRUE(PP::offered(asked));
    auto now = asked;
    // Both reasons apply at once, and the lock is reported first. Clearing it brings out the
    // second reason.
    now.hostLocked = true;
    now.hostAsks = false;
    EXPECT_EQ(PP::stillSends(asked, now), PP::Stop::locked);
    EXPECT_FALSE(PP::offered(now));
    now.hostLocked = false;
    EXPECT_EQ(PP::stillSends(asked, now), PP::Stop::noLongerAsks);
    EXPECT_EQ(PP::stillSends(asked, asked), std::nullopt);
    EXPECT_EQ(PP::notice(PP::Stop::noLongerAsks, "Studio"),
              "Studio is no longer asking for a password. Nothing was typed.");
    EXPECT_EQ(PP::notice(PP::Stop::cannot, "Studio"),
              "Studio cannot type a saved password into its password prompts. Nothing was typed.");
    EXPECT_TRUE(PP::stillAskingAfterTyping(asked, asked));
    EXPECT_FALSE(PP::stillAskingAfterTyping(asked, now));
}

TEST(PasswordTyper, TypesEveryKeyThenReturn) {
    RecordingKeys keys;
    FakeWatch watch;
    EXPECT_EQ(PasswordTyper::type(PasswordTyper::Target::lockScreen, "p\u00E4ss", keys, watch),
              PasswordTyper::Outcome::typed);
    EXPECT_EQ(keys.typed, (std::vector<std::string>{"p", "\u00E4", "s", "s"}));
    EXPECT_TRUE(keys.returned);
}

// The target is checked again before each key. In each row the third letter of "secret" would go
// somewhere else, so typing ends after two keys and Return is not pressed, which would otherwise
// submit half a password.
TEST(PasswordTyper, StopsWhenLockOrFocusChangesBetweenKeys) {
    struct Case {
        const char* name;
        PasswordTyper::Target target;
        bool locked, focus;
        std::function<void(FakeWatch&)> changeAfterSecondKey;
    };
    const Case cases[] = {
        {"unlocked under the lock screen", PasswordTyper::Target::lockScreen, true, false,
         [](FakeWatch& w) { w.isLocked = false; }},
        {"prompt lost focus", PasswordTyper::Target::passwordPrompt, false, true,
         [](FakeWatch& w) { w.focus = false; }},
        {"locked under the prompt", PasswordTyper::Target::passwordPrompt, false, true,
         [](FakeWatch& w) { w.isLocked = true; }},
    };
    for (const auto& c : cases) {
        RecordingKeys keys;
        FakeWatch watch;
        watch.isLocked = c.locked;
        watch.focus = c.focus;
        keys.afterKey = [&] {
            if (keys.typed.size() == 2) c.changeAfterSecondKey(watch);
        };
        EXPECT_EQ(PasswordTyper::type(c.target, "secret", keys, watch), PasswordTyper::Outcome::stopped)
            << c.name;
        EXPECT_EQ(keys.typed.size(), 2u) << c.name;
        EXPECT_FALSE(keys.returned) << c.name;
    }
}

TEST(PasswordTyper, RefusesAndNeverLogsThePassword) {
    quorvane::testing::TempFolder folder;
    const auto logFile = folder / "host.log";
    // The log is pointed at a temporary file first, so that the attempts below write where the
    // test can read.
    FileLog::shared().open(logFile);
    RecordingKeys keys;
    FakeWatch watch;
    watch.isLocked = false;
    EXPECT_EQ(PasswordTyper::type(PasswordTyper::Target::lockScreen, "hunter2-lock", keys, watch),
              PasswordTyper::Outcome::notReady);
    // The prompt has no focus either, yet the answer is doesNotFit, so the length is checked
    // before readiness.
    EXPECT_EQ(PasswordTyper::type(PasswordTyper::Target::passwordPrompt, std::string(257, 'z'), keys, watch),
              PasswordTyper::Outcome::doesNotFit);
    watch.focus = true;
    EXPECT_EQ(PasswordTyper::type(PasswordTyper::Target::passwordPrompt, "hunter2-prompt", keys, watch),
              PasswordTyper::Outcome::typed);
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    // Finding this line shows that the log was written at all; without it the two checks below
    // would pass on an empty file.
    EXPECT_NE(text.str().find("password prompt: typed a saved password"), std::string::npos);
    // Both typed passwords contain this piece, so one search covers the refused attempt and the
    // successful one.
    EXPECT_EQ(text.str().find("hunter2"), std::string::npos);
    EXPECT_EQ(text.str().find("zzz"), std::string::npos);
}
