#include "Host/Input/SpeakerSilencer.hpp"

#include "Support/TempFolder.hpp"
#include "Support/TestServers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvane;
using namespace quorvane::host;

TEST(SpeakerSilencerDisplay, MutesTheSoundServersDefaultOutputForTheSessionAndBack) {
    auto sound = quorvane::testing::SoundServer::start();
    if (!sound) GTEST_SKIP() << "no sound server here";
    ::setenv("PULSE_SERVER", sound->server().c_str(), 1);
    auto speakers = platform::connectSpeakers();
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(speakers);
    quorvane::testing::TempFolder folder;
    auto record = std::make_shared<platform::Defaults>(folder.path() / "host.json");
    auto silencer = SpeakerSilencer::make(speakers, record);
    const std::string sink = quorvane::testing::SoundServer::sinkName();
    int session = 0;
    silencer->silence(&session);
    EXPECT_EQ(speakers->muted(sink), std::optional<bool>(true));
    EXPECT_TRUE(silencer->hasLeftovers());
    silencer->release(&session);
    EXPECT_EQ(speakers->muted(sink), std::optional<bool>(false));
    EXPECT_FALSE(silencer->hasLeftovers());
}
