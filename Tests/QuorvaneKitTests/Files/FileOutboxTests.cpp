#include "QuorvaneKit/Files/FileOutbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane;

namespace {

std::string nameOf(const ControlMessage& m) {
    if (const auto* piece = m.as<FileData>()) return "piece " + std::to_string(piece->offset);
    if (const auto* ack = m.as<FileAck>()) return "ack " + std::to_string(ack->received);
    if (m.is<FileEnd>()) return "end";
    return "other";
}

} // namespace

// A short message never overtakes a piece still waiting to be sealed, and is sealed by its caller as soon as
// nothing of the outbox is on the sealing queue any more.
TEST(FileOutbox, ShortMessagesGoAtOnceOnlyWithNothingAheadAndNeverOvertake) {
    auto sealing = platform::ManualQueue::make("sealing");
    FileOutbox outbox(sealing);
    std::vector<std::string> sent;
    const auto deliver = [&](ControlMessage&& m) { sent.push_back(nameOf(m)); };

    outbox.put(FileAck{1, 10}, deliver);
    EXPECT_EQ(sent, std::vector<std::string>({"ack 10"}));

    outbox.put(FileData{1, 0, HeldBytes(Bytes(8, 1))}, deliver);
    outbox.put(FileAck{1, 20}, deliver);
    outbox.put(FileEnd{1}, deliver);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(outbox.onTheirWay(), 3u);
    sealing->drain();
    EXPECT_EQ(sent, std::vector<std::string>({"ack 10", "piece 0", "ack 20", "end"}));

    outbox.put(FileAck{1, 30}, deliver);
    EXPECT_EQ(sent.back(), "ack 30");
    // A close asked for afterwards runs behind what was put before it.
    outbox.put(FileData{1, 8, HeldBytes(Bytes(8, 2))}, deliver);
    bool closed = false;
    outbox.after([&] {
        EXPECT_EQ(sent.back(), "piece 8");
        closed = true;
    });
    sealing->drain();
    EXPECT_TRUE(closed);
}

TEST(FileOutbox, WithoutASealingQueueEverythingGoesAtOnce) {
    FileOutbox outbox(nullptr);
    std::vector<std::string> sent;
    outbox.put(FileData{2, 0, HeldBytes(Bytes(4, 3))},
               [&](ControlMessage&& m) { sent.push_back(nameOf(m)); });
    bool ran = false;
    outbox.after([&] { ran = true; });
    EXPECT_EQ(sent, std::vector<std::string>({"piece 0"}));
    EXPECT_TRUE(ran);
}
