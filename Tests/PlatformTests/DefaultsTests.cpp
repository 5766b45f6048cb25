#include "Platform/Base64.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Paths.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace quorvane;
using namespace quorvane::platform;
using quorvane::testing::TempFolder;
using quorvane::testing::TempHome;

TEST(Defaults, ValuesSurviveReopeningAndReadLikeUserDefaults) {
    TempFolder folder;
    const auto file = folder / "client.json";
    {
        Defaults defaults(file);
        EXPECT_TRUE(defaults.set("flag", true));
        EXPECT_TRUE(defaults.set("count", 42));
        EXPECT_TRUE(defaults.set("name", "studio"));
        EXPECT_TRUE(defaults.setData("blob", toBytes("\x01\x02\xff")));
    }
    Defaults again(file);
    EXPECT_TRUE(again.boolean("flag"));
    EXPECT_EQ(again.integer("count"), 42);
    EXPECT_EQ(again.string("name"), "studio");
    EXPECT_EQ(again.data("blob"), toBytes("\x01\x02\xff"));
    // Missing keys and other kinds read as false, 0 and none.
    EXPECT_FALSE(again.boolean("missing"));
    EXPECT_EQ(again.integer("name"), 0);
    EXPECT_EQ(again.string("count"), std::nullopt);
    EXPECT_TRUE(again.remove("count"));
    EXPECT_FALSE(Defaults(file).contains("count"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Defaults, AnUnreadableFileIsKeptAsideNotOverwritten) {
    TempFolder folder;
    const auto file = folder / "host.json";
    std::ofstream(file) << "{not json";
    Defaults defaults(file);
    EXPECT_FALSE(defaults.contains("anything"));
    EXPECT_TRUE(defaults.set("k", 1));
    std::ifstream aside(folder / "host.json.unreadable");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{not json");
}

TEST(Defaults, AFailedWriteLeavesMemoryAsOnDisk) {
    TempFolder folder;
    const auto file = folder / "d.json";
    Defaults defaults(file);
    ASSERT_TRUE(defaults.set("kept", 1));
    // A folder in the file's place makes the final rename fail, whatever rights the test runs with.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_FALSE(defaults.set("kept", 2));
    EXPECT_FALSE(defaults.set("new", 3));
    EXPECT_EQ(defaults.integer("kept"), 1);
    EXPECT_FALSE(defaults.contains("new"));
}

TEST(Paths, EveryRootFollowsTheRedirectedHome) {
    TempHome home;
    EXPECT_EQ(Paths::logs(), home.path() / ".local/state/Quorvane");
    EXPECT_EQ(Paths::applicationSupport(), home.path() / ".local/share");
    EXPECT_EQ(Paths::config(), home.path() / ".config/quorvane");
    EXPECT_EQ(Paths::downloads(), home.path() / "Downloads");
    EXPECT_EQ(Paths::pictures(), home.path() / "Pictures");
    ::setenv("QUORVANE_LOG_DIR", "/elsewhere/logs", 1);
    EXPECT_EQ(Paths::logs(), "/elsewhere/logs");
    ::unsetenv("QUORVANE_LOG_DIR");
}

TEST(Base64, RoundTripsAndRefusesEveryNonCanonicalText) {
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto text = base64Encode(asBytes(s));
        EXPECT_EQ(base64Decode(text), toBytes(s)) << text;
    }
    EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
    for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Z===", "Zm 8=", "Zm8=Zm8=", "Zg=a", "Zh==", "-_8="})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}
