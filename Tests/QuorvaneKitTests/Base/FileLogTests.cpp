#include "QuorvaneKit/Base/FileLog.hpp"
#include "Support/TempFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

using namespace quorvane;
using quorvane::testing::TempFolder;

namespace {
std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
} // namespace

TEST(FileLog, LineIsStampTwoSpacesTextAndLineFeed) {
    EXPECT_EQ(FileLog::line("14:03:07.250", "hello, world!"), "14:03:07.250  hello, world!\n");
    EXPECT_EQ(FileLog::line("14:03:07.250", "hello, world!").size(), 28u);
    EXPECT_EQ(FileLog::line("14:03:07.250", ""), "14:03:07.250  \n");
    EXPECT_TRUE(std::regex_match(FileLog::stampNow(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));
}

TEST(FileLog, ControlCharactersCannotForgeLines) {
    EXPECT_EQ(FileLog::escaped("name\n12:00:00.000  == forged\x1b[2J"),
              "name\\n12:00:00.000  == forged\\x1b[2J");
    EXPECT_EQ(FileLog::escaped("caf\xC3\xA9 \\ tab\t"), "caf\xC3\xA9 \\\\ tab\\t");
}

TEST(FileLog, WritesToTheOpenFileOnlyAndAppends) {
    TempFolder folder;
    FileLog log;
    log.setEcho(false);
    log.write("before any file");
    const auto first = folder / "deep/er/host.log";
    log.open(first);
    log.write("one");
    log.open(first); // reopening appends
    log.write("two");
    const auto second = folder / "client.log";
    log.open(second);
    log.write("three");
    const auto a = contents(first);
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 2);
    EXPECT_NE(a.find("  one\n"), std::string::npos);
    EXPECT_NE(a.find("  two\n"), std::string::npos);
    EXPECT_EQ(a.find("before"), std::string::npos);
    EXPECT_EQ(contents(second).substr(12), "  three\n");
    EXPECT_EQ(log.path(), second);
}

// A log that reaches its size starts over in a new file and keeps one file before it, so that a flood of
// lines (a stranger dialling all day) cannot fill the disk.
TEST(FileLog, AFullFileMovesAsideAndANewOneStarts) {
    TempFolder folder;
    const auto file = folder / "host.log";
    const auto older = folder / "host.log.1";
    {
        FileLog log(200);
        log.setEcho(false);
        log.open(file);
        for (int i = 0; i < 9; ++i)
            log.write("line number " + std::to_string(i) + " of the flood"); // 41 bytes each
        // Four lines fit in 200 bytes: 0-3 went aside first, 4-7 replaced them, 8 starts the new file.
        EXPECT_EQ(contents(older).find("line number 3"), std::string::npos);
        EXPECT_NE(contents(older).find("line number 4"), std::string::npos);
        EXPECT_NE(contents(older).find("line number 7"), std::string::npos);
        EXPECT_LE(std::filesystem::file_size(older), 200u);
        EXPECT_EQ(contents(file).substr(12), "  line number 8 of the flood\n");
    }
    // A file already near its size when opened counts what it holds.
    FileLog again(200);
    again.setEcho(false);
    again.open(file);
    for (int i = 9; i < 13; ++i)
        again.write("line number " + std::to_string(i) + " of the flood");
    EXPECT_NE(contents(older).find("line number 11"), std::string::npos);
    EXPECT_EQ(contents(file).substr(12), "  line number 12 of the flood\n");
}
