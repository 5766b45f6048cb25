/*
 * Checks which running entries count as part of the chosen apps, and the log line that names those
 * apps.
 */
#include "QuorvaneKit/Desktop/AppSound.hpp"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// A helper is an entry whose id continues the app's id after a dot: com.example.App brings
// com.example.App.Helper but not com.example.AppTwo. An empty id must not act as a prefix, or
// choosing 15 could bring in others.
TEST(AppSound, ChosenAppsBringTheirHelpersAndNothingElse) {
    const std::vector<AppSound::Running> running{
        {10, "com.example.App"},    {11, "com.example.App.Helper"}, {12, "com.example.App.Helper.Renderer"},
        {13, "com.example.AppTwo"}, {14, "com.example.Other"},      {15, ""},
        {16, "com.example"},
    };
    struct Case {
        const char* what;
        std::set<std::int32_t> apps;
        std::set<std::int32_t> want;
    };
    const Case cases[] = {
        {"nothing chosen", {}, {}},
        {"an app with its helpers, not its namesakes", {10}, {10, 11, 12}},
        {"a helper alone brings only what extends it", {11}, {11, 12}},
        {"a chosen app without an id adds only itself", {15}, {15}},
        {"chosen ids that do not run give nothing, helpers or not", {99, 98}, {}},
        {"one running among missing ones", {99, 13}, {13}},
        {"a shorter id brings everything under it", {16}, {10, 11, 12, 13, 14, 16}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppSound::included(c.apps, running), c.want) << c.what;
}

// Names are sorted by character code, so "C" comes before "a", and a name that occurs twice is
// kept twice. No names means no restriction.
TEST(AppSound, TheLogLineNamesTheAppsInOrder) {
    EXPECT_EQ(AppSound::logLine({}), "audio: the whole computer's sound again");
    EXPECT_EQ(AppSound::logLine({"Safari"}), "audio: only Safari's sound");
    EXPECT_EQ(AppSound::logLine({"Safari", "Mail"}), "audio: only Mail's and Safari's sound");
    EXPECT_EQ(AppSound::logLine({"b", "C", "a"}), "audio: only C's, a's and b's sound");
    EXPECT_EQ(AppSound::logLine({"Mail", "Mail"}), "audio: only Mail's and Mail's sound");
}

} // namespace
} // namespace quorvane
