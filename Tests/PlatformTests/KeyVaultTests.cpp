#include "Platform/KeyVault.hpp"
#include "Support/TempFolder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvane::platform {
namespace {

using quorvane::testing::TempFolder;

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(KeyVaultTests, AddIsExclusiveAndPrivate) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    Bytes value;
    EXPECT_EQ(vault.read("app.test", "host", value), KeyVault::itemNotFound);
    EXPECT_EQ(vault.add("app.test", "host", toBytes("first")), KeyVault::success);
    EXPECT_EQ(vault.add("app.test", "host", toBytes("second")), KeyVault::duplicateItem);
    ASSERT_EQ(vault.read("app.test", "host", value), KeyVault::success);
    EXPECT_EQ(value, toBytes("first"));

    EXPECT_EQ(modeOf(vault.folder()), 0700u);
    std::size_t items = 0;
    for (const auto& entry : std::filesystem::directory_iterator(vault.folder())) {
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
        ++items;
    }
    EXPECT_EQ(items, 1u) << "no temporary file is left behind";
}

TEST(KeyVaultTests, UpdateReplacesOnlyExistingItems) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    EXPECT_EQ(vault.update("app.test", "note", toBytes("x")), KeyVault::itemNotFound);
    ASSERT_EQ(vault.add("app.test", "note", toBytes("one")), KeyVault::success);
    EXPECT_EQ(vault.update("app.test", "note", toBytes("two")), KeyVault::success);
    Bytes value;
    ASSERT_EQ(vault.read("app.test", "note", value), KeyVault::success);
    EXPECT_EQ(value, toBytes("two"));
}

TEST(KeyVaultTests, AccountsAreConfinedToTheFolder) {
    TempFolder temp;
    KeyVault vault(temp / "vault");
    for (const char* account : {"../escape", "/etc/passwd", "a/b", "", "host-scratch"}) {
        EXPECT_EQ(vault.add("app.test", account, toBytes(account)), KeyVault::success) << account;
        Bytes value;
        ASSERT_EQ(vault.read("app.test", account, value), KeyVault::success) << account;
        EXPECT_EQ(value, toBytes(account));
    }
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        EXPECT_EQ(entry.path().filename(), "vault");
    Bytes value;
    EXPECT_EQ(vault.read("../app", "host", value), KeyVault::badParameter);
    EXPECT_EQ(vault.add("app.test", std::string(200, 'x'), toBytes("v")), KeyVault::badParameter);
    EXPECT_FALSE(KeyVault::message(-1).has_value());
    EXPECT_TRUE(KeyVault::message(KeyVault::duplicateItem).has_value());
}

} // namespace
} // namespace quorvane::platform
