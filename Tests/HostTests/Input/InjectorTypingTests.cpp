/*
 * Checks how the injector types a password at a lock screen or into a password prompt: step by
 * step on its queue, then Return, with the lock asked again on the way. The fixture holds the
 * switches behind its checks and a manual clock, so a test can change a condition between two
 * keystrokes. Results are read from the fake poster's lines and from the log.
 */
#include "FakeInput.hpp"
#include "HostLogCapture.hpp"

#include "Host/Input/InputInjector.hpp"
#include "Host/Server/HostServices.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

class CountingLock final : public LockWatcher {
public:
    // The answer of locked(); false is enough to refuse a password before its first key.
    bool isLocked = true;
    // The answer of read(), kept apart from isLocked so that a test can end the lock between
    // keystrokes while locked() still says true.
    bool reads = true;
    bool locked() const override { return isLocked; }
    bool atTheMac() const override { return false; }
    bool read() override { return reads; }
    void lockForDevice() override {}
    void listen(std::function<void(bool)>) override {}
};

struct TypingFixture : ::testing::Test {
    quorvane::testing::HostLogCapture log;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::make("input", clock);
    std::shared_ptr<quorvane::testing::FakePoster> poster = std::make_shared<quorvane::testing::FakePoster>();
    std::shared_ptr<quorvane::testing::FakeKeyboard> keyboard =
        std::make_shared<quorvane::testing::FakeKeyboard>();
    std::shared_ptr<CountingLock> lock = std::make_shared<CountingLock>();
    bool remoteUnlock = true;
    bool allowed = true;
    bool prompt = false;
    // Declared last: make() uses the members above, which are initialised in order of declaration.
    std::shared_ptr<InputInjector> injector = make({});

    std::shared_ptr<InputInjector> make(InputInjector::Settings settings) {
        auto made = InputInjector::make(poster, keyboard, settings, queue, clock);
        // The checks capture the fixture and read its flags when called, so flipping a flag later
        // affects an injector already made.
        made->setStillAllowed([this] { return allowed; });
        made->setTypingChecks({lock, [this] { return remoteUnlock; }, [this] { return prompt; }});
        return made;
    }
    // Key presses posted so far (downs only).
    int downs() {
        // Modifiers count too: "A" adds two, Shift's press and the letter's.
        int n = 0;
        for (const auto& line : poster->posted)
            if (line.find("down") != std::string::npos && line.rfind("key", 0) == 0) ++n;
        return n;
    }
};

} // namespace

TEST_F(TypingFixture, TypesOneKeystrokePerStepOnTheInjectorsQueueThenReturn) {
    injector->handle(InputEvent(InputEvent::LockScreenText{"aA1"}));
    EXPECT_EQ(downs(), 0);
    queue->drain();
    const int afterFirst = downs();
    EXPECT_GE(afterFirst, 1);
    queue->advance(InputInjector::keystrokeGap);
    EXPECT_GT(downs(), afterFirst);
    // At one keystroke a gap, "aA1" and Return fall at 0, 1, 2 and 3 gaps; this brings the total
    // to 4.
    queue->advance(InputInjector::keystrokeGap * 3);
    EXPECT_EQ(poster->posted.back(), "key 36 up");
    EXPECT_TRUE(log.has("lock screen password: typed at the lock screen, and Return pressed"));
    EXPECT_FALSE(log.has("aA1"));
}

TEST_F(TypingFixture, StopsPartWayWhenTheMachineUnlocks) {
    injector->typeAtLockScreen("aaaa");
    queue->drain();
    lock->reads = false;
    queue->advance(InputInjector::keystrokeGap * 10);
    EXPECT_TRUE(log.has("lock screen password: stopped part-way: this computer is no longer locked"));
    // Return would submit the part of the password typed so far.
    for (const auto& line : poster->posted)
        EXPECT_NE(line, "key 36 down");
}

TEST_F(TypingFixture, RefusalsTypeNothing) {
    struct Case {
        std::string password;
        bool unlockSetting, locked, stillAllowed;
        const char* line;
    };
    // Each row spoils one condition. Losing permission is logged with the same line as an unlocked
    // computer.
    const std::vector<Case> cases{
        {"", true, true, true, "lock screen password: not typed: empty, or longer than a password may be"},
        {std::string(257, 'a'), true, true, true, "lock screen password: not typed: empty, or longer"},
        {"abc", false, true, true,
         "lock screen password: not typed: this computer does not let a client unlock it"},
        {"abc", true, false, true, "lock screen password: not typed: this computer is not locked"},
        {"abc", true, true, false, "lock screen password: not typed: this computer is not locked"},
    };
    for (const auto& c : cases) {
        remoteUnlock = c.unlockSetting;
        lock->isLocked = c.locked;
        allowed = c.stillAllowed;
        injector->typeAtLockScreen(c.password);
        // More gaps than "abc" and Return need, so a key typed late would show up too.
        queue->advance(InputInjector::keystrokeGap * 10);
        EXPECT_TRUE(poster->posted.empty()) << c.line;
        EXPECT_TRUE(log.has(c.line)) << c.line;
    }
}

TEST_F(TypingFixture, APromptIsTypedOnlyWhileItHasFocusAndNothingWithLogKeys) {
    // Typing into a prompt must not depend on the lock, so both of its answers are off.
    lock->isLocked = lock->reads = false;
    injector->typeAtPasswordPrompt("ab");
    queue->drain();
    EXPECT_TRUE(log.has("password prompt: not typed: no password prompt has its password field in focus"));
    prompt = true;
    injector->typeAtPasswordPrompt("ab");
    queue->advance(InputInjector::keystrokeGap * 5);
    EXPECT_TRUE(log.has("password prompt: typed into the prompt, and Return pressed"));

    poster->posted.clear();
    // The prompt still has focus and the checks are the same, so only logKeys can hold the keys
    // back.
    auto logging = make({.logKeys = true});
    logging->typeAtPasswordPrompt("ab");
    queue->advance(InputInjector::keystrokeGap * 5);
    EXPECT_TRUE(poster->posted.empty());
    EXPECT_TRUE(log.has("password prompt: not typed (--log-keys)"));
}

TEST_F(TypingFixture, ReleasingTheInjectorEndsTypingUnderWay) {
    injector->typeAtLockScreen("aaaa");
    queue->drain();
    injector->releaseAll(true);
    // Counted after the release, so key-ups it posts are not taken for further typing.
    const auto before = poster->posted.size();
    queue->advance(InputInjector::keystrokeGap * 10);
    EXPECT_EQ(poster->posted.size(), before);
}
