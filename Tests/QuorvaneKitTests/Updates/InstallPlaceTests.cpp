#include "QuorvaneKit/Updates/InstallPlace.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using Place = InstallPlace::Place;
using Action = InstallPlace::Action;

TEST(InstallPlace, WhereTheProgramRuns) {
    const struct {
        const char* program;
        Place place;
    } cases[] = {
        {"/usr/bin/quorvane", Place::installed},
        {"/usr/local/bin/quorvane-host", Place::installed},
        {"/opt/quorvane/bin/quorvane", Place::installed},
        {"/home/ann/.local/bin/quorvane", Place::installed},
        {"~/.local/bin/quorvane", Place::installed},
        // Standardised before the tests: a way out of the build folder into .local counts as installed.
        {"/home/ann/src/quorvane/build/../../../.local//bin/quorvane", Place::installed},
        {"/home/ann/src/quorvane/build/Apps/Client/quorvane", Place::elsewhere},
        {"/home/ann/Downloads/quorvane-host", Place::elsewhere},
        // Another user's .local, and a folder merely named like it, are not this user's install.
        {"/home/bob/.local/bin/quorvane", Place::elsewhere},
        {"/home/ann/.localstuff/bin/quorvane", Place::elsewhere},
        {"/usrx/bin/quorvane", Place::elsewhere},
        // The checked developers' builds come first, wherever they lie.
        {"/home/ann/src/quorvane/build-asan/Apps/Host/quorvane-host", Place::developmentBuild},
        {"/usr/src/quorvane/build-tsan/Apps/Host/quorvane-host", Place::developmentBuild},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallPlace::classify(c.program, "/home/ann"), c.place) << c.program;
    // A home of "/" makes nothing installed by its .local alone.
    EXPECT_EQ(InstallPlace::classify("/.local/bin/quorvane", "/"), Place::elsewhere);
}

TEST(InstallPlace, OfferedOnlyFromElsewhereByAReleasedBuildWithoutReasonsAgainst) {
    for (const auto place : {Place::installed, Place::developmentBuild, Place::translocated, Place::diskImage,
                             Place::elsewhere}) {
        const bool offeredPlace = place != Place::installed && place != Place::developmentBuild;
        EXPECT_EQ(InstallPlace::shouldOffer(place, true, false, false, false), offeredPlace)
            << toString(place);
        EXPECT_FALSE(InstallPlace::shouldOffer(place, false, false, false, false));
        EXPECT_FALSE(InstallPlace::shouldOffer(place, true, true, false, false));
        EXPECT_FALSE(InstallPlace::shouldOffer(place, true, false, true, false));
        EXPECT_FALSE(InstallPlace::shouldOffer(place, true, false, false, true));
    }
}

TEST(InstallPlace, WhatInstallingWouldDo) {
    const struct {
        const char* ours;
        std::optional<std::string> theirs;
        bool running;
        Action action;
    } cases[] = {
        {"12", std::nullopt, false, Action::copy},
        {"12", std::nullopt, true, Action::copy},
        {"42", " 41\t", false, Action::replace},
        {"42", " 41 ", true, Action::quitRunningThenReplace},
        {"41", "42", false, Action::offerOpenExisting},
        {"41", "42", true, Action::nothing},
        {"12", "12", false, Action::replace},
        {"12", "12", true, Action::nothing},
        {"+12", "-3", false, Action::replace},
        // Not whole numbers, or too large for 64 bits: never a replace of what may be newer.
        {"12", "?", false, Action::nothing},
        {"12", "1.2", false, Action::nothing},
        {"12", "", false, Action::nothing},
        {"12", "+-3", false, Action::nothing},
        {"12", "99999999999999999999", false, Action::nothing},
        {"1.2", "11", true, Action::nothing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallPlace::action(c.ours, c.theirs, c.running), c.action)
            << c.ours << " against " << c.theirs.value_or("none") << (c.running ? " running" : "");
}

} // namespace
} // namespace quorvane
