/*
 * Puts a PasswordPromptWatcher on a manual queue with a scripted focus reader and checks what
 * listeners and the log are told. While somebody listens, each step of 500 ms lets the watcher
 * look again, and it examines prompts just when the reader reports secure input. Listeners hear
 * changes between shown and not shown, and the log gets the reason in words.
 */
#include "HostLogCapture.hpp"

#include "Host/Input/PasswordPromptWatcher.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::host;

namespace {

class ScriptedReader final : public platform::FocusReader {
public:
    bool secure = false;
    std::vector<Prompt> seen;
    // Counts examinations of the prompts, which tells a watcher that is idle from one that looks
    // and finds nothing.
    int looks = 0;
    bool secureInput() override { return secure; }
    std::vector<Prompt> prompts() override {
        ++looks;
        return seen;
    }
};

struct PromptFixture : ::testing::Test {
    quorvane::testing::HostLogCapture log;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::ManualQueue> queue =
        platform::ManualQueue::make("quorvane.passwordprompt", clock);
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
    std::shared_ptr<PasswordPromptWatcher> watcher = PasswordPromptWatcher::make(queue, reader);
    std::vector<bool> heard;
    void step() { queue->advance(std::chrono::milliseconds(500)); }
};

} // namespace

TEST_F(PromptFixture, ListenersHearEachChangeOnceAndTheLogSaysEachTextOnce) {
    watcher->listen(this, [this](bool on) { heard.push_back(on); });
    queue->drain();
    EXPECT_EQ(reader->looks, 0); // without a secure grab nothing is examined
    reader->secure = true;
    // A prompt in front whose password field lacks focus does not count as showing, so listeners
    // hear nothing and the log alone explains it.
    reader->seen = {{"polkit-agent", false, "text field"}};
    step();
    step();
    reader->seen = {{"polkit-agent", true, "password text"}};
    step();
    step();
    reader->seen.clear();
    step();
    // Seven looks in all, but two changes: true when the field gets focus, false when the prompt
    // is gone.
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    const auto text = log.text();
    const std::string third =
        "password prompt: polkit-agent is in front, but its password field does not have focus "
        "(focus: text field)";
    // Equal first and last positions mean one occurrence, but also hold when the text is absent,
    // hence the check that follows.
    EXPECT_EQ(text.find(third), text.rfind(third));
    EXPECT_NE(text.find(third), std::string::npos);
    EXPECT_NE(text.find("password prompt: no password prompt has focus"), std::string::npos);
}

TEST_F(PromptFixture, PollingRunsOnlyWhileSomebodyListens) {
    reader->secure = true;
    reader->seen = {{"polkit-agent", true, "password text"}};
    step();
    EXPECT_EQ(reader->looks, 0);
    watcher->listen(this, [](bool) {});
    queue->drain();
    EXPECT_TRUE(watcher->showing());
    // The listener is keyed by the address given to listen(), so the same one has to be passed
    // here.
    watcher->forget(this);
    queue->drain();
    EXPECT_FALSE(watcher->showing());
    const int looks = reader->looks;
    step();
    step();
    EXPECT_EQ(reader->looks, looks);
    // A direct reading works with nobody listening and finds the prompt that showing() no longer
    // reports.
    EXPECT_TRUE(watcher->readNow());
}
