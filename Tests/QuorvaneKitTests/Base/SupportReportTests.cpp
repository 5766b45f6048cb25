/*
 * Checks the support report: how the end of a log file is read, how the header and log section are
 * put together, and how the report file is named. The tests write small logs into a temporary
 * folder and compare whole strings. The instant is fixed and the zone offset is passed in minutes,
 * so the expected times do not depend on the machine's own zone.
 */
#include "QuorvaneKit/Base/SupportReport.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvane {
namespace {

// Replaces the file's contents. Binary mode keeps line feeds as single bytes, which the size
// checks rely on, and the stream closes on return, so the file is complete before it is read.
void write(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

TEST(SupportReport, TailIsWholeUpToTheLimitAndCutAtALineBeyondIt) {
    testing::TempFolder folder;
    const auto file = folder / "host.log";
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::string text;
        bool cut;
    };
    // In the second case the last 10 of 11 bytes already start a line, so dropping everything up
    // to the next line feed would wrongly leave nothing. In the third, the last 8 of 12 bytes are
    // "d", a line feed and "efghij", so the "d" goes.
    for (const auto& c : std::vector<Case>{
             {"0123456789", 10, "0123456789", false},
             // One byte over: the extra first byte is a line feed, so exactly the last `limit` bytes stay.
             {"\n123456789\n", 10, "123456789\n", true},
             // The cut lands inside a line: that partial line goes too.
             {"ab\ncd\nefghij", 8, "efghij", true},
             // No line in the kept part at all.
             {"abcdefghijkl", 5, "", true},
         }) {
        write(file, c.bytes);
        const auto tail = SupportReport::tail(file, c.limit);
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->text, c.text) << c.bytes;
        EXPECT_EQ(tail->cut, c.cut) << c.bytes;
    }
    EXPECT_FALSE(SupportReport::tail(folder / "missing.log", 10));
    EXPECT_FALSE(SupportReport::tail("", 10));
    // Invalid UTF-8 shows as replacement characters.
    write(file, std::string("ok \xC3 \xFF end\n"));
    // Each bad byte gets its own replacement: C3 needs a continuation byte but meets a space, and
    // FF never occurs in UTF-8.
    EXPECT_EQ(SupportReport::tail(file, 100)->text, "ok \xEF\xBF\xBD \xEF\xBF\xBD end\n");
}

TEST(SupportReport, HeaderLinesAndTheLogSection) {
    testing::TempFolder folder;
    const auto log = folder / "host.log";
    // 2026-12-13 10:42:07 UTC.
    const auto date = std::chrono::system_clock::from_time_t(1797158527);
    const std::string header =
        "Quorvane Host report for support\nVersion: 0.1.0 (build 7)\nSystem: Debian GNU/Linux "
        "12 (bookworm)\nDevice: Standard PC\nMade: 2026-12-13 11:42:07 +01:00\n\n";
    // Reads the log anew on each call, so the same call shows the missing, empty, short and
    // overlong file in turn. The offset of 60 minutes turns 10:42 UTC into 11:42 +01:00.
    const auto report = [&] {
        return SupportReport::text("Quorvane Host", "0.1.0", "7", "Debian GNU/Linux 12 (bookworm)",
                                   "Standard PC", date, log, 60);
    };
    EXPECT_EQ(report(), header + "The log file is missing, so there is nothing to show.\n");
    write(log, "");
    EXPECT_EQ(report(), header + "The log is empty, so there is nothing to show.\n");
    // This log has no final line feed; the report adds one.
    write(log, "10:00:00.000  started");
    EXPECT_EQ(report(), header + "The whole log:\n\n10:00:00.000  started\n");
    // The file is two bytes over the limit, and those two are exactly the first line. The kept
    // part therefore starts at a line and stays whole, which the size check below relies on.
    write(log, "a\n" + std::string(SupportReport::logLimit - 1, 'x') + "\n");
    const auto cut = report();
    EXPECT_EQ(cut.substr(header.size(), 70),
              "The log, its last 1000 KB at most (the start was cut off at a line):\n\n");
    EXPECT_EQ(cut.size(), header.size() + 70 + SupportReport::logLimit);
    // Comparing the position with the length of the lines before it proves both that the line is
    // there and that it comes fifth. An offset of 0 is written as Z.
    EXPECT_EQ(
        SupportReport::text("A", "1", "1", "S", "D", date, log, 0).find("Made: 2026-12-13 10:42:07 Z\n"),
        std::string("A report for support\nVersion: 1 (build 1)\nSystem: S\nDevice: D\n").size());
}

TEST(SupportReport, FileNameInTheGivenZone) {
    const auto date = std::chrono::system_clock::from_time_t(1797158527);
    // The time is written with dots, since colons are not allowed in file names on Windows. The
    // -90 below takes 10:42 back to 09:12.
    EXPECT_EQ(SupportReport::fileName("Quorvane Host report", date, 0),
              "Quorvane Host report 2026-12-13 10.42.07.txt");
    EXPECT_EQ(SupportReport::fileName("Quorvane Host report", date, -90),
              "Quorvane Host report 2026-12-13 09.12.07.txt");
    EXPECT_FALSE(SupportReport::deviceModel().empty());
}

} // namespace
} // namespace quorvane
