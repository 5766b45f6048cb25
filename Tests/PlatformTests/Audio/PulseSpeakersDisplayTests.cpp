#include "Platform/Audio/PulseLink.hpp"
#include "Platform/Audio/Speakers.hpp"

#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvane;

TEST(PulseSpeakersDisplay, MutesAndRestoresTheDefaultSinkOnlyWhenConfirmed) {
    auto sound = quorvane::testing::SoundServer::start();
    if (!sound) GTEST_SKIP() << "PulseAudio is not installed here";
    ::setenv("PULSE_SERVER", sound->server().c_str(), 1);
    auto speakers = platform::connectSpeakers(platform::SerialQueue::make("quorvane.speakers"));
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(speakers);
    const auto output = speakers->defaultOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->id, quorvane::testing::SoundServer::sinkName());
    EXPECT_EQ(speakers->muted(output->id), std::optional<bool>(false));
    EXPECT_TRUE(speakers->setMuted(output->id, true));
    EXPECT_EQ(speakers->muted(output->id), std::optional<bool>(true));
    EXPECT_TRUE(speakers->setMuted(output->id, false));
    EXPECT_TRUE(speakers->setVolume(output->id, 0.5));
    EXPECT_NEAR(*speakers->volume(output->id), 0.5, 0.01);
    EXPECT_EQ(speakers->presence(output->id), platform::Speakers::Presence::present);
    EXPECT_EQ(speakers->presence("no_such_sink"), platform::Speakers::Presence::gone);
    EXPECT_FALSE(speakers->setMuted("no_such_sink", true));
}

// A host that quits while its sound server is gone still puts its speakers back: the link, closed when the
// server went and no new one answered, says no to every request instead of the sound library aborting the
// program (seen as a core at the host's end under load).
TEST(PulseSpeakersDisplay, ALinkWithoutItsServerAnswersNoInsteadOfAborting) {
    const auto ask = [](platform::PulseLink& link) {
        int success = -1;
        return link.run([](pa_context* c, void* d) { return pa_context_drain(c, nullptr, d); }, &success);
    };
    platform::PulseLink never;
    EXPECT_FALSE(ask(never));
    never.subscribe(PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr);

    auto sound = quorvane::testing::SoundServer::start();
    if (!sound) GTEST_SKIP() << "PulseAudio is not installed here";
    ::setenv("PULSE_SERVER", sound->server().c_str(), 1);
    platform::PulseLink link;
    ASSERT_TRUE(link.connect("Quorvane test"));
    ::unsetenv("PULSE_SERVER");
    link.close();
    EXPECT_FALSE(ask(link));
    link.subscribe(PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr);
}
