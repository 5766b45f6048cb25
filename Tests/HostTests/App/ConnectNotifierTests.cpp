/*
 * Checks the notifier in two steps: first the sentence chosen from an old and a new status, then
 * whether that sentence is posted. The second test passes a sink that collects posts in memory and
 * a switch the notifier asks about, so turning it off can be seen to silence a change that would
 * otherwise be announced.
 */
#include "Host/App/ConnectNotifier.hpp"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

class Collected final : public NotificationSink {
public:
    std::vector<std::pair<std::string, std::string>> posted;
    void post(const std::string& title, const std::string& body) override {
        posted.emplace_back(title, body);
    }
};

// Leaving both client and id empty stands for nobody connected.
HostStatus with(const std::optional<std::string>& client, const std::optional<std::string>& id,
                bool second = false) {
    HostStatus status;
    status.client = client;
    status.clientID = id;
    status.secondDisplay = second;
    return status;
}

TEST(ConnectNotifier, Sentences) {
    // A paired device is named as this computer shows it; any other key by the name it reported.
    const ConnectNotifier::Names names = [](const std::optional<std::string>& id,
                                            const std::string& fallback) {
        return id == "K1" ? std::string("Desk") : fallback;
    };
    // The key decides whether the device changed, not its reported name: K1 to K2 is announced
    // though both say "iPad". A direct swap gives one sentence, about the newcomer, and a change
    // of the second display flag alone gives none.
    struct Case {
        HostStatus old, now;
        std::optional<std::string> sentence;
    } cases[] = {
        {with(std::nullopt, std::nullopt), with("iPad", "K1"), "Desk connected to this computer"},
        {with(std::nullopt, std::nullopt), with("iPad", "K9", true),
         "iPad is using this computer as a second display"},
        {with("iPad", "K1"), with(std::nullopt, std::nullopt), "Desk disconnected"},
        {with("iPad", "K1"), with("iPad", "K1", true), std::nullopt},
        {with("iPad", "K1"), with("iPad", "K2"), "iPad connected to this computer"},
        {with("iPad", "K1"), with("Phone", "K3"), "Phone connected to this computer"},
        {with(std::nullopt, std::nullopt), with(std::nullopt, std::nullopt), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectNotifier::sentence(c.old, c.now, names), c.sentence);
}

TEST(ConnectNotifier, PostsUnlessTurnedOff) {
    auto sink = std::make_shared<Collected>();
    bool enabled = true;
    // The switch is captured by reference, so the assignment below reaches the notifier without
    // making a new one.
    ConnectNotifier notifier(sink, [&] { return enabled; });
    const ConnectNotifier::Names names = [](const auto&, const std::string& fallback) { return fallback; };
    notifier.statusChanged(with(std::nullopt, std::nullopt), with("iPad", "K1"), names);
    ASSERT_EQ(sink->posted.size(), 1u);
    EXPECT_EQ(sink->posted[0].first, "Quorvane Host");
    enabled = false;
    notifier.statusChanged(with("iPad", "K1"), with(std::nullopt, std::nullopt), names);
    // A disconnect has a sentence of its own, so the count staying at 1 comes from the switch.
    EXPECT_EQ(sink->posted.size(), 1u);
}

} // namespace
} // namespace quorvane::host
