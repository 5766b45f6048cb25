/*
 * Tries writing, setting aside and reading on real files, with a fresh temporary folder for each
 * test. A write has to replace the store without touching what links beside it point to, setting
 * aside has to keep earlier copies, and a read has to refuse what is too large or not a plain
 * file, with the reason in errno.
 */
#include "Platform/AtomicFile.hpp"
#include "Support/TempFolder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::TempFolder;

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AtomicFile, NeverWritesThroughALinkPlantedAtATemporaryName) {
    TempFolder folder;
    const auto store = folder / "store.json";
    const auto victim = folder / "victim";
    std::ofstream(victim) << "precious";
    // Every name a writer could be expected to use for its temporary file.
    std::vector<fs::path> planted;
    const std::vector<std::string> suffixes = {".tmp." + std::to_string(::getpid()), ".new", ".tmp"};
    for (const auto& suffix : suffixes) {
        planted.push_back(fs::path(store) += suffix);
        fs::create_symlink(victim, planted.back());
    }

    ASSERT_TRUE(AtomicFile::write(store, asBytes("fresh")));
    // The second write covers replacing an existing store; the first had none to replace.
    ASSERT_TRUE(AtomicFile::write(store, asBytes("fresher")));
    EXPECT_EQ(contents(victim), "precious");
    EXPECT_EQ(contents(store), "fresher");
    // Needed besides the contents check, since reading a store that had become a link would follow
    // it and look the same.
    EXPECT_FALSE(fs::is_symlink(store));
    for (const auto& link : planted)
        EXPECT_TRUE(fs::is_symlink(link)) << link;
    // Five entries: the store, the victim and the three planted links.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 5) << "no temporary file is left";
}

TEST(AtomicFile, KeptAsideCopiesAccumulate) {
    TempFolder folder;
    const auto store = folder / "store";
    for (const std::string damage : {"first", "second", "third"}) {
        std::ofstream(store) << damage;
        ASSERT_TRUE(AtomicFile::keepAside(store));
        EXPECT_FALSE(fs::exists(store));
    }
    // The first copy has no number; the next ones count from 2.
    EXPECT_EQ(contents(folder / "store.unreadable"), "first");
    EXPECT_EQ(contents(folder / "store.unreadable.2"), "second");
    EXPECT_EQ(contents(folder / "store.unreadable.3"), "third");
}

TEST(AtomicFile, ReadsOnlyBoundedPlainFiles) {
    TempFolder folder;
    std::ofstream(folder / "small") << "12345";
    fs::create_symlink(folder / "small", folder / "link");
    fs::create_directory(folder / "dir");
    // The limit is inclusive: five bytes pass with 5 and fail with 4.
    EXPECT_EQ(AtomicFile::read(folder / "small", 5), toBytes("12345"));
    EXPECT_FALSE(AtomicFile::read(folder / "small", 4));
    // Checked straight after the failed read, before another call can change errno.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(AtomicFile::read(folder / "link", 5));
    // The third argument lets the read follow a link, which is refused without it.
    EXPECT_EQ(AtomicFile::read(folder / "link", 5, true), toBytes("12345"));
    EXPECT_FALSE(AtomicFile::read(folder / "dir", 5));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(AtomicFile::read(folder / "missing", 5));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
} // namespace quorvane::platform
