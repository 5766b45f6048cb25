/*
 * Exercises card reordering without a window. The Board fixture owns the host list and gives
 * CardDrag a callback that rewrites it through movedHosts, so the drag tests can drive start,
 * over, exited, ended and drop, then read the order and the move count. A drop is accepted only
 * while a drag begun with start is still under way.
 */
#include "Client/Home/CardDrag.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::client::home;

namespace {

struct Board {
    std::vector<SavedHost> hosts;
    int moves = 0;
    // The callback captures this Board's address, so a Board has to stay where it was built: a
    // copy's drag would still reorder the original's hosts.
    CardDrag drag{[this](const std::string& moved, const std::string& target) {
        hosts = movedHosts(hosts, moved, target);
        ++moves;
    }};
    Board() {
        // Two hosts share a name: cards are told apart by key.
        for (std::uint8_t i = 0; i < 3; ++i)
            hosts.emplace_back(i == 2 ? "A" : std::string(1, char('A' + i)), Bytes(32, i + 1),
                               std::vector<std::string>{});
    }
    std::string id(std::size_t i) const { return hosts[i].id(); }
    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const auto& h : hosts)
            out.push_back(h.id());
        return out;
    }
};

} // namespace

TEST(CardDrag, MovedHostsTakeTheTargetsPlace) {
    Board b;
    const auto a = b.id(0), bb = b.id(1), c = b.id(2);
    EXPECT_EQ(b.ids(), (std::vector<std::string>{a, bb, c}));
    // The moved host takes the target's index in both directions: a goes from 0 to 2 here, then
    // from 2 back to 0 below, and the hosts between shift by one.
    b.hosts = movedHosts(b.hosts, a, c);
    EXPECT_EQ(b.ids(), (std::vector<std::string>{bb, c, a}));
    b.hosts = movedHosts(b.hosts, a, bb);
    EXPECT_EQ(b.ids(), (std::vector<std::string>{a, bb, c}));
    EXPECT_EQ(movedHosts(b.hosts, a, "unknown"), b.hosts);
    EXPECT_TRUE(canMove(b.hosts, a, 1));
    EXPECT_FALSE(canMove(b.hosts, a, -1));
    EXPECT_FALSE(canMove(b.hosts, c, 1));
}

TEST(CardDrag, LiveStepMovesOncePerCardAndIsStoredBeforeTheDrop) {
    Board b;
    const auto a = b.id(0), bb = b.id(1), c = b.id(2);
    b.drag.start(a);
    b.drag.over(c);
    b.drag.over(c);
    b.drag.over(c);
    EXPECT_EQ(b.moves, 1);
    EXPECT_EQ(b.ids(), (std::vector<std::string>{bb, c, a}));
    // Back over its own cell, then the neighbour again: they swap once more.
    b.drag.over(a);
    EXPECT_FALSE(b.drag.displaced());
    b.drag.over(c);
    EXPECT_EQ(b.ids(), (std::vector<std::string>{bb, a, c}));
    EXPECT_TRUE(b.drag.drop(c, cardPayload(a)));
    EXPECT_FALSE(b.drag.mac());
}

TEST(CardDrag, LeavingOnlyClearsTheLastDisplacedCard) {
    Board b;
    b.drag.start(b.id(0));
    const auto middle = b.id(1), c = b.id(2);
    b.drag.over(c);
    // Leaving a card other than the last displaced one must not clear it, since an exit may arrive
    // after the next card was entered.
    b.drag.exited(middle);
    EXPECT_EQ(b.drag.displaced(), c);
    b.drag.exited(c);
    EXPECT_FALSE(b.drag.displaced());
    EXPECT_TRUE(b.drag.mac());
}

TEST(CardDrag, DropsThisScreenDidNotStartMoveNothing) {
    Board b;
    const auto before = b.ids();
    EXPECT_FALSE(b.drag.drop(b.id(1), cardPayload(b.id(0))));
    EXPECT_FALSE(b.drag.drop(b.id(1), std::string("hello")));
    EXPECT_FALSE(b.drag.drop(b.id(1), std::nullopt));
    EXPECT_EQ(b.ids(), before);
    // A drop on itself without crossing a card is taken and changes nothing.
    b.drag.start(b.id(0));
    EXPECT_TRUE(b.drag.drop(b.id(0), cardPayload(b.id(0))));
    EXPECT_EQ(b.ids(), before);
    // A drag that ended outside the cards leaves no memo behind.
    b.drag.start(b.id(0));
    b.drag.ended();
    EXPECT_FALSE(b.drag.drop(b.id(2), cardPayload(b.id(0))));
    // The count covers the whole test. It would also catch two moves that cancel out, which
    // comparing the order alone would miss.
    EXPECT_EQ(b.moves, 0);
}

TEST(CardDrag, Payload) {
    EXPECT_EQ(cardPayload("abc"), "quorvane-mac:abc");
    EXPECT_EQ(cardPayloadID("quorvane-mac:abc"), std::string("abc"));
    // A prefix that is cut short yields no id.
    EXPECT_FALSE(cardPayloadID("quorvane-ma"));
}
