/*
 * Tests service announcements twice: against an in-memory registry, where each step can be
 * predicted, and against the system's announcer, where only the form of the outcome is known.
 * Handlers run on the queue given with them. With a `ManualQueue` nothing is reported until
 * `drain()`, while the `SerialQueue` reports from its own thread and the test has to wait.
 */
#include "Platform/Discovery/Discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace quorvane::platform::discovery {
namespace {

TEST(DiscoveryRegistry, AnnouncedServicesAreFoundUpdatedAndWithdrawn) {
    auto registry = Registry::make("Studio");
    auto queue = ManualQueue::make("test");
    int changes = 0;
    registry->setOnChange(queue, [&] { ++changes; });
    std::vector<Registration> seen;
    auto first = registry->announce({"", "_quorvane._tcp", "", 47800, {{"pair", "0"}}}, queue,
                                    [&](const Registration& r) { seen.push_back(r); });
    // The result is kept because an announcement lives only as long as its object.
    auto second =
        registry->announce({"", "_quorvane._tcp", "", 47801, {}}, queue, [](const Registration&) {});
    queue->drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].state, RegistrationState::added);
    // The announcement had an empty name and domain, so the registry's own name and "local" fill
    // them in.
    EXPECT_EQ(seen[0].endpoint, "Studio._quorvane._tcp.local");
    auto found = registry->services("_quorvane._tcp");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].name, "Studio #2") << "names are made unique as a daemon would";

    first->update({{"pair", "1"}});
    EXPECT_EQ(registry->services("_quorvane._tcp")[0].txt.at("pair"), "1");
    first.reset();
    EXPECT_EQ(registry->services("_quorvane._tcp").size(), 1u) << "a released announcement is withdrawn";
    queue->drain();
    // Two announcements, one update and one withdrawal make four.
    EXPECT_EQ(changes, 4);

    // While the registry is unavailable, `announce` still returns and the refusal arrives through
    // the handler.
    registry->setAvailable(false);
    std::vector<Registration> refused;
    auto third = registry->announce({"", "_x._tcp", "", 1, {}}, queue,
                                    [&](const Registration& r) { refused.push_back(r); });
    queue->drain();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].state, RegistrationState::failed);
}

// The system's announcer reports what became of the registration, also when no daemon runs; it never throws.
TEST(DiscoverySystem, AnnouncingReportsAnOutcome) {
    auto queue = SerialQueue::make("test.discovery");
    // The promise and the flag are shared with the handler, which may run again after the wait. A
    // second `set_value` would throw, so only the first report counts.
    auto outcome = std::make_shared<std::promise<RegistrationState>>();
    auto once = std::make_shared<std::once_flag>();
    auto announcement =
        systemAnnouncer()->announce({"Quorvane test", "_quorvane-test._tcp", "", 47999, {{"v", "2"}}}, queue,
                                    [outcome, once](const Registration& r) {
                                        std::call_once(*once, [&] { outcome->set_value(r.state); });
                                    });
    auto future = outcome->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto state = future.get();
    // Whether a daemon runs depends on the machine, so both outcomes pass.
    EXPECT_TRUE(state == RegistrationState::added || state == RegistrationState::failed);
    announcement->update({{"v", "3"}});
    announcement->cancel();
    // The empty task waits for the work queued before it, so handlers already on the queue finish
    // inside the test.
    queue->sync([] {});
}

} // namespace
} // namespace quorvane::platform::discovery
