/*
 * Checks when the viewer may quit at once and when it must first wait for a session to go. The
 * answer has two ways out of shouldQuit: true means quit now and the callback stays unused, false
 * means the callback gives the go-ahead later. The tests move the fixture's time by hand, so the
 * rule's repeated check and its two-second limit are reached at exact points.
 */
#include "Client/App/QuitRule.hpp"
#include "ClientTests/Model/ModelFixture.hpp"

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

struct QuitRuleTest : ModelFixture {
    std::vector<std::string> quitLines;
    int replies = 0;
    std::unique_ptr<QuitRule> rule;
    void SetUp() override {
        ModelFixture::SetUp();
        rule = std::make_unique<QuitRule>(main, [this](std::string_view l) { quitLines.emplace_back(l); });
    }
    // The session made here stays until a test reports its end, which lets the tests choose
    // between one that goes and one that hangs.
    std::shared_ptr<ClientModel> withSession() {
        runSessions = false;
        auto model = start();
        model->savedHosts()->setPaired({host("Studio", 1)});
        model->connection()->connect("Studio");
        rule->setConnection(model->connection());
        return model;
    }
};

TEST_F(QuitRuleTest, WithoutAModelOrASessionItQuitsAtOnce) {
    EXPECT_TRUE(rule->shouldQuit([this] { ++replies; }));
    auto model = start();
    rule->setConnection(model->connection());
    EXPECT_TRUE(rule->shouldQuit([this] { ++replies; }));
    EXPECT_TRUE(quitLines.empty());
    EXPECT_EQ(replies, 0);
}

TEST_F(QuitRuleTest, DuringASessionItDisconnectsFirstAndRepliesOnceTheSessionIsGone) {
    auto model = withSession();
    ASSERT_TRUE(model->connection()->session());
    EXPECT_FALSE(rule->shouldQuit([this] { ++replies; }));
    EXPECT_EQ(quitLines, std::vector<std::string>{"quitting during a session: disconnecting first"});
    // Asking again while the rule waits adds no second log line and, as the counts below show, no
    // second reply.
    EXPECT_FALSE(rule->shouldQuit([this] { ++replies; }));
    EXPECT_EQ(quitLines.size(), 1u);
    // The session ends as it does after its goodbye; the next check replies.
    report(*model, ClientSession::Phase::ended("client-quit"));
    run();
    ASSERT_FALSE(model->connection()->session());
    EXPECT_EQ(replies, 0);
    // The session's end does not reply by itself; the rule notices it at its next check, within
    // 0.05 s.
    advance(0.05);
    EXPECT_EQ(replies, 1);
    // This passes the two-second limit, which must not reply a second time.
    advance(3);
    EXPECT_EQ(replies, 1);
}

TEST_F(QuitRuleTest, ASessionThatNeverGoesQuitsAfterTwoSeconds) {
    auto model = withSession();
    EXPECT_FALSE(rule->shouldQuit([this] { ++replies; }));
    // The session never answers: the rule gives up waiting after two seconds.
    advance(1.95);
    EXPECT_EQ(replies, 0);
    // Now 2.05 s have passed, just over the limit.
    advance(0.1);
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(model->connection()->session());
}

TEST_F(QuitRuleTest, ARuleGoneWhileItWaitsNeverReplies) {
    // The window's assembly, and the rule with it, may go before the session does.
    auto model = withSession();
    EXPECT_FALSE(rule->shouldQuit([this] { ++replies; }));
    // The callback must not run after this, although both the next check and the limit fall within
    // the three seconds.
    rule.reset();
    advance(3);
    EXPECT_EQ(replies, 0);
}
