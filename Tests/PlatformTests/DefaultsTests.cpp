/*
 * Exercises the JSON settings store, the folders derived from the home directory, and Base64. The
 * store tests work on real files in a temporary folder and usually open a second `Defaults` on the
 * same path, since only a fresh store proves what reached the disk. They cover damaged files,
 * several writers at once and a write that fails. The path test depends on a redirected home, so
 * it never looks at the user's own folders.
 */
#include "Platform/Base64.hpp"
#include "Platform/Defaults.hpp"
#include "Platform/Paths.hpp"
#include "Support/Processes.hpp"
#include "Support/TempFolder.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quorvane;
using namespace quorvane::platform;
using quorvane::testing::TempFolder;
using quorvane::testing::TempHome;

namespace {
// Reads the file byte for byte, past the store, so that damaged text can be compared exactly. A
// file that cannot be opened gives an empty string.
std::string storedText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

TEST(Defaults, ValuesSurviveReopeningAndReadLikeUserDefaults) {
    TempFolder folder;
    const auto file = folder / "client.json";
    {
        // This store is gone before the next one opens, so the values below can only come from the
        // file.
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
    // A new store is opened here because `again` would answer from its own memory.
    EXPECT_FALSE(Defaults(file).contains("count"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type; only the owner may read or write
    // the settings.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Defaults, AnUnreadableFileIsKeptAsideNotOverwritten) {
    TempFolder folder;
    const auto file = folder / "host.json";
    std::ofstream(file) << "{not json";
    Defaults defaults(file);
    // Text that does not parse counts as an empty store, and the write that follows still
    // succeeds. By then the old text must be in the ".unreadable" file.
    EXPECT_FALSE(defaults.contains("anything"));
    EXPECT_TRUE(defaults.set("k", 1));
    std::ifstream aside(folder / "host.json.unreadable");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{not json");
}

TEST(Defaults, ASecondDamageNeverOverwritesTheFirstCopy) {
    TempFolder folder;
    const auto file = folder / "host.json";
    std::ofstream(file) << "{first damage";
    Defaults defaults(file);
    ASSERT_TRUE(defaults.set("k", 1));
    // The file is damaged behind the open store, which notices only at `reload()`; the value 1 set
    // before is then gone.
    std::ofstream(file, std::ios::trunc) << "[second damage";
    defaults.reload();
    EXPECT_FALSE(defaults.contains("k"));
    ASSERT_TRUE(defaults.set("k", 2));
    // The first copy keeps its name and its text, and the next free name, ending in ".2", takes
    // the second one.
    EXPECT_EQ(storedText(folder / "host.json.unreadable"), "{first damage");
    EXPECT_EQ(storedText(folder / "host.json.unreadable.2"), "[second damage");
}

TEST(Defaults, WritersOfDifferentKeysLoseNothing) {
    TempFolder folder;
    const auto file = folder / "shared.json";
    // Two stores on one file in one process, each on its own thread.
    {
        // Each store has its own view of the file, so a `set` that wrote back only what its store
        // knew would erase the other's keys.
        Defaults a(file), b(file);
        int failedA = 0, failedB = 0;
        // Each thread counts failures in its own variable, and the sum is read only after both
        // joins, so the counters need no lock.
        std::thread ta([&] {
            for (int i = 0; i < 60; ++i)
                failedA += !a.set("a" + std::to_string(i), i);
        });
        std::thread tb([&] {
            for (int i = 0; i < 60; ++i)
                failedB += !b.set("b" + std::to_string(i), i);
        });
        ta.join();
        tb.join();
        EXPECT_EQ(failedA + failedB, 0);
    }
    EXPECT_EQ(Defaults(file).keys().size(), 120u);

    // Four processes at once.
    const int failed = quorvane::testing::failuresInProcesses(4, [&](int p) {
        // The store is opened inside the child process, so nothing but the file connects the four
        // writers.
        Defaults mine(file);
        for (int i = 0; i < 40; ++i)
            if (!mine.set(fmt::format("p{}-{}", p, i), i)) return false;
        return true;
    });
    EXPECT_EQ(failed, 0);
    Defaults all(file);
    // 120 keys from the threads and 4 × 40 = 160 from the processes make 280; a single lost update
    // would lower the count.
    EXPECT_EQ(all.keys().size(), 120u + 160u);
    EXPECT_EQ(all.integer("p3-39"), 39);
}

TEST(Defaults, AFailedWriteLeavesMemoryAsOnDisk) {
    TempFolder folder;
    const auto file = folder / "d.json";
    Defaults defaults(file);
    ASSERT_TRUE(defaults.set("kept", 1));
    // A folder in the file's place makes the final rename fail, whatever rights the test runs with.
    std::filesystem::remove(file);
    // A file cannot be renamed over a directory.
    std::filesystem::create_directory(file);
    EXPECT_FALSE(defaults.set("kept", 2));
    EXPECT_FALSE(defaults.set("new", 3));
    // The failed calls must be undone in memory too: "kept" is 1 again and not 2, and "new" does
    // not exist.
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
    // The variable wins over the home directory and is read at the call, since the same process
    // got the home path a moment ago. It is unset afterwards so that later tests do not inherit
    // it.
    EXPECT_EQ(Paths::logs(), "/elsewhere/logs");
    ::unsetenv("QUORVANE_LOG_DIR");
}

TEST(Base64, RoundTripsAndRefusesEveryNonCanonicalText) {
    // Lengths 0 to 6 pass through each padding case twice or more: none, one sign and two signs.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto text = base64Encode(asBytes(s));
        EXPECT_EQ(base64Decode(text), toBytes(s)) << text;
    }
    EXPECT_EQ(base64Encode(asBytes("foobar")), "Zm9vYmFy");
    EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
    // Besides wrong padding, spaces and the URL alphabet, this refuses spare bits that are not
    // zero. "Zm8=" and "Zm9=" would both give "fo", as 8 is 111100 and 9 is 111101 and the last
    // two bits are unused; only the first is accepted.
    for (const char* bad : {"Zm8", "Zm8==", "Zm9=", "Z===", "Zm 8=", "Zm8=Zm8=", "Zg=a", "Zh==", "-_8="})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}
