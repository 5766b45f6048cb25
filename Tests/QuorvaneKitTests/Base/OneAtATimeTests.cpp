#include "QuorvaneKit/Base/OneAtATime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quorvane;
using Turn = OneAtATime::Turn;

namespace {

struct OneAtATimeTest : ::testing::Test {
    std::shared_ptr<platform::ManualQueue> main = platform::ManualQueue::make("main");
    OneAtATime gate{main};
    std::vector<std::string> started;
    std::map<std::string, Turn> turns; // the jobs that hold or held a turn and are "suspended"

    // A job that starts, then waits (keeps its turn) until the test finishes it.
    OneAtATime::Job job(const std::string& name) {
        return [this, name](Turn turn) {
            started.push_back(name);
            turns[name] = std::move(turn);
        };
    }
};

} // namespace

TEST_F(OneAtATimeTest, WaitingJobsRunInTheOrderTheyAskedOnePerTurnGivenUp) {
    gate.begin(job("a"));
    EXPECT_EQ(started, std::vector<std::string>{"a"}); // a free gate does not wait
    gate.begin(job("b"));
    gate.begin(job("c"));
    gate.begin(job("d"));
    main->drain();
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(gate.waitingCount(), 3u);

    turns["a"].done();
    // The turn is b's already: a newcomer waits behind c and d.
    gate.begin(job("e"));
    EXPECT_TRUE(gate.busy());
    main->drain();
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(gate.waitingCount(), 3u);

    for (auto name : {"b", "c", "d", "e"}) {
        turns[name].done();
        main->drain();
    }
    EXPECT_EQ(started, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(gate.waitingCount(), 0u);

    gate.begin(job("f"));
    EXPECT_EQ(started.back(), "f");
}

TEST_F(OneAtATimeTest, ATurnIsGivenUpWhenDroppedAndOnlyOnce) {
    // A job that returns without a word gives its turn up as the turn goes out of scope.
    gate.begin([&](Turn) { started.push_back("forgetful"); });
    EXPECT_FALSE(gate.busy());

    gate.begin(job("a"));
    gate.begin(job("b"));
    gate.begin(job("c"));
    turns["a"].done();
    turns["a"].done();
    Turn moved = std::move(turns["a"]);
    moved = Turn();
    main->drain();
    EXPECT_EQ(started.back(), "b"); // giving up twice did not let c in beside b
    EXPECT_EQ(gate.waitingCount(), 1u);

    // A job that fails drops its turn too.
    turns.erase("b");
    main->drain();
    EXPECT_EQ(started.back(), "c");
    turns["c"] = Turn();
    EXPECT_FALSE(gate.busy());

    EXPECT_THROW(gate.begin([](Turn) { throw std::runtime_error("job failed"); }), std::runtime_error);
    EXPECT_FALSE(gate.busy());
}

TEST_F(OneAtATimeTest, ATurnMayOutliveItsGate) {
    std::optional<Turn> kept;
    {
        OneAtATime shortLived{main};
        shortLived.begin([&](Turn turn) { kept = std::move(turn); });
        shortLived.begin([&](Turn) { started.push_back("never"); });
    }
    kept.reset();
    main->drain();
    EXPECT_TRUE(started.empty());
}
