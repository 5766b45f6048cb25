#include "ModelFixture.hpp"

#include <fmt/format.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

using ClientModelEntry = ModelFixture;

TEST_F(ClientModelEntry, ConnectLinksFindTheHostIgnoringCaseAndOthersAreIgnored) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    for (auto ignored : {"https://connect?host=Studio", "quorvane://connect", "quorvane://other?host=Studio",
                         "quorvane:?host=Studio", "Quorvane://connect?host=Studio", "no scheme"}) {
        model->entry().open(ignored);
        EXPECT_EQ(model->connection()->session(), nullptr) << ignored;
    }
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("link:"); }));

    model->entry().open("quorvane://connect?host=Nowhere%20Else");
    EXPECT_EQ(model->notices()->message(), "No paired computer is called Nowhere Else.");
    model->entry().open("quorvane://connect?host=sTUDIO&host=Other");
    EXPECT_TRUE(logged("link: connect to sTUDIO"));
    ASSERT_NE(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->session()->hostName(), "Studio");
    // A second request while a session is up is dropped silently.
    auto count = made.size();
    model->entry().connectWhenAllowed("Studio");
    EXPECT_EQ(made.size(), count);
}

TEST_F(ClientModelEntry, OpenLinksWithoutAKnownPinConnectOnly) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->entry().open("quorvane://open?host=Studio");
    EXPECT_TRUE(logged("link: open no pin on Studio"));
    EXPECT_TRUE(logged("widgets: a link to open an app on Studio names no pin there; connecting only"));
    EXPECT_NE(model->connection()->session(), nullptr);
}

TEST(ClientModelPinID, IsFnv1aOverBundleLineFeedAndPathInLowerCaseHex) {
    // FNV-1a of the single byte "\n" alone.
    EXPECT_EQ(Entry::pinID("", ""), "af63c74c8601c8dd");
    EXPECT_EQ(
        Entry::pinID("a", ""),
        fmt::format("{:x}", (((0xcbf29ce484222325ULL ^ 'a') * 0x100000001b3ULL) ^ 10) * 0x100000001b3ULL));
    auto id = Entry::pinID("com.example.app", "/Applications/Example.app");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id[0], '0');
}
