#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Desktop/AppPins.hpp"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

InstalledApp app(std::string id, std::string name, std::string bundle, std::string path) {
    return InstalledApp{std::move(id), std::move(name), std::move(bundle), std::move(path), "key"};
}

} // namespace

TEST(PinnedApp, FindsItsAppByBundleThenPathThenAUniqueName) {
    const std::vector<InstalledApp> list{
        app("1", "Editor", "org.example.Editor", "/usr/share/applications/editor.desktop"),
        app("2", "Editor", "org.example.Editor", "/home/ann/.local/share/applications/editor.desktop"),
        app("3", "Terminal", "", "/usr/share/applications/xterm.desktop"),
        app("4", "Files", "", "/usr/share/applications/files.desktop"),
        app("5", "Files", "", "/opt/files.desktop"),
        app("6", "Moved", "org.example.Moved", "/opt/moved.desktop"),
    };
    const struct {
        PinnedApp pin;
        const char* found; // "" for none
    } cases[] = {
        // One app of the bundle: found wherever it went and whatever it is called.
        {{"Old Name", "org.example.Moved", "/usr/moved.desktop", "k"}, "6"},
        // Several of the bundle: the path decides, then the name, then the first.
        {{"Editor", "org.example.Editor", "/home/ann/.local/share/applications/editor.desktop", "k"}, "2"},
        {{"Editor", "org.example.Editor", "/elsewhere", "k"}, "1"},
        {{"Other", "org.example.Editor", "/elsewhere", "k"}, "1"},
        // A bundle no longer listed: the path, then a name only one app bears.
        {{"Renamed", "org.example.Gone", "/usr/share/applications/xterm.desktop", "k"}, "3"},
        {{"Terminal", "", "/nowhere", "k"}, "3"},
        {{"Files", "", "/nowhere", "k"}, ""},
        {{"Files", "", "/opt/files.desktop", "k"}, "5"},
        {{"Nothing", "", "/nowhere", "k"}, ""},
    };
    for (const auto& c : cases) {
        const auto found = c.pin.find(list);
        EXPECT_EQ(found ? found->id : std::string(), c.found) << c.pin.name << " " << c.pin.path;
    }
}

TEST(AppPins, PinsOnceUnpinsRefreshesAndForgets) {
    AppPins pins;
    const auto editor = app("1", "Editor", "org.example.Editor", "/e.desktop");
    const auto term = app("2", "Terminal", "", "/t.desktop");
    const std::vector<InstalledApp> shown{editor, term};
    EXPECT_FALSE(pins.offersApps("mac"));
    EXPECT_TRUE(pins.pin(editor, "mac", shown));
    EXPECT_FALSE(pins.pin(editor, "mac", shown)) << "already pinned";
    // An app that the list shown lacks is still pinned (the list is taken with it added).
    const auto other = app("9", "Other", "", "/o.desktop");
    EXPECT_TRUE(pins.pin(other, "mac", shown));
    EXPECT_TRUE(pins.pin(term, "mac", shown));
    EXPECT_EQ(pins.pins("mac").size(), 3u);
    EXPECT_TRUE(pins.offersApps("mac"));
    EXPECT_EQ(pins.pinnedIDs("mac", shown), (std::set<std::string>{"1", "2"}));
    EXPECT_TRUE(pins.isPinned(term, "mac", shown));
    EXPECT_FALSE(pins.isPinned(term, "other mac", shown));

    pins.unpin(other, "mac", shown);
    EXPECT_EQ(pins.pins("mac"), (std::vector<PinnedApp>{PinnedApp(editor), PinnedApp(term)}));

    // The app was renamed on the host: its pin follows, keeping its place.
    const auto renamed = app("7", "Writer", "org.example.Editor", "/e.desktop");
    pins.refresh(PinnedApp(editor), renamed, "mac");
    EXPECT_EQ(pins.pins("mac"), (std::vector<PinnedApp>{PinnedApp(renamed), PinnedApp(term)}));
    // Refreshed to a pin already kept: the old one goes instead of standing twice.
    pins.refresh(PinnedApp(renamed), term, "mac");
    EXPECT_EQ(pins.pins("mac"), (std::vector<PinnedApp>{PinnedApp(term)}));

    pins.noteListsApps(false, "mac");
    pins.unpin(PinnedApp(term), "mac");
    ASSERT_EQ(pins.macs.count("mac"), 1u) << "the entry stays without pins";
    EXPECT_FALSE(pins.offersApps("mac"));
    pins.noteListsApps(true, "mac");
    EXPECT_TRUE(pins.offersApps("mac"));
    pins.forget("mac");
    EXPECT_TRUE(pins.macs.empty());
}

TEST(AppPins, JsonKeepsEveryFieldAndLeavesAnUnknownListingOut) {
    AppPins pins;
    pins.pin(app("1", "Editor", "org.example.Editor", "/e.desktop"), "0123456789abcdef", {});
    pins.noteListsApps(true, "fedcba9876543210");
    const auto text = json::writeText(pins.toJson());
    EXPECT_EQ(text,
              R"({"macs":{"0123456789abcdef":{"pins":[{"bundleID":"org.example.Editor","iconKey":"key",)"
              R"("name":"Editor","path":"/e.desktop"}]},"fedcba9876543210":{"listsApps":true,"pins":[]}}})");
    EXPECT_EQ(AppPins::fromJson(json::parse(text)), pins);
    for (const char* bad :
         {R"({})", R"({"macs":{"m":{}}})", R"({"macs":{"m":{"pins":[{"name":"x"}]}}})", R"({"macs":[]})"})
        EXPECT_THROW(AppPins::fromJson(json::parse(std::string_view(bad))), json::JsonError) << bad;
}
