/*
 * Covers taking path text apart and turning offered names into ones that can be stored in a
 * folder. PathText works on the text alone, without looking at the disk. FileNames::safe reduces
 * an offered path to one cleaned name of at most 180 bytes in these cases, and unique then counts
 * upwards until a caller-supplied check reports a name as free.
 */
#include "QuorvaneKit/Files/FileNames.hpp"

#include "Platform/Text.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace quorvane;

TEST(PathText, TakesPathsApartBySlashesOnly) {
    struct Case {
        std::string path, last, extension, withoutExtension;
    };
    // A dot starts an extension when something other than a lone dot or nothing stands before it:
    // .hidden and ..x have none, while ....a splits into ... and a. Blanks and the direction mark
    // rule an extension out. That literal is split because f and d are hex digits and would be
    // read into the escape before them.
    const Case cases[] = {
        {"", "", "", ""},
        {"/", "/", "", "/"},
        {"///", "/", "", "/"},
        {"a/b/", "b", "", "a/b"},
        {"name", "name", "", "name"},
        {"/x/report.pdf", "report.pdf", "pdf", "/x/report"},
        {"a//b.txt", "b.txt", "txt", "a/b"},
        {".hidden", ".hidden", "", ".hidden"},
        {"..x", "..x", "", "..x"},
        {"....a", "....a", "a", "..."},
        {"name.", "name.", "", "name."},
        {"a.b c", "a.b c", "", "a.b c"},
        {"a.\xE2\x80\xAE"
         "fdp",
         "a.\xE2\x80\xAE"
         "fdp",
         "",
         "a.\xE2\x80\xAE"
         "fdp"}, // right-to-left override
        {"archive.tar.gz", "archive.tar.gz", "gz", "archive.tar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PathText::lastComponent(c.path), c.last);
        EXPECT_EQ(PathText::pathExtension(c.path), c.extension);
        EXPECT_EQ(PathText::deletingPathExtension(c.path), c.withoutExtension);
    }
}

TEST(FileNames, SafeNamesStayInsideTheFolder) {
    // The explicit length of 7 keeps the zero byte and what follows; without it the string would
    // end after a.
    const std::string nul("a\0b.txt", 7);
    struct Case {
        std::string offered, safe;
    };
    // The last path component is taken first, so the parent steps vanish. Leading dots go as well,
    // turning .profile into profile, and a name with nothing left becomes file.
    const Case cases[] = {
        {"../../etc/passwd", "passwd"},
        {"a/b", "b"},
        {"..", "file"},
        {"...", "file"},
        {"", "file"},
        {"   ", "file"},
        {" \t\n ", "--"}, // control characters are replaced before blanks are trimmed
        {"/", "-"},
        {"  .profile  ", "profile"},
        {"c:d\\e", "c-d-e"},
        {nul, "a-b.txt"},
        {"tab\there", "tab-here"},
        {"bad\xFF\xFE.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"}, // ill-formed bytes become U+FFFD
        {"cafe\xCC\x81.txt", "caf\xC3\xA9.txt"},                // decomposed é is stored composed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        EXPECT_EQ(FileNames::safe(c.offered), c.safe);
    }
}

TEST(FileNames, LongNamesAreCutBetweenCharactersKeepingShortExtensions) {
    const std::string pdf = std::string(196, 'x') + ".pdf";
    const std::string cutPdf = FileNames::safe(pdf);
    // From 200 bytes the stem is cut to 176, leaving room for the four bytes of .pdf.
    EXPECT_EQ(cutPdf.size(), 180u);
    EXPECT_EQ(cutPdf.substr(176), ".pdf");

    const std::string longExtension = std::string(174, 'y') + "." + std::string(25, 'e');
    // An extension of 25 characters is dropped whole rather than cut to a misleading stub, and the
    // 174-byte stem already fits.
    EXPECT_EQ(FileNames::safe(longExtension), std::string(174, 'y'));

    std::string euros = "a";
    for (int i = 0; i < 70; ++i)
        euros += "\xE2\x82\xAC";
    const std::string cutEuros = FileNames::safe(euros);
    // The limit of 180 leaves 179 bytes after the a; 59 characters take 177, and a 60th would be
    // split.
    EXPECT_EQ(cutEuros.size(), 178u); // one byte and 59 three-byte characters
    EXPECT_TRUE(platform::Text::isValidUtf8(cutEuros));

    const std::string thousand(1000, 'n');
    EXPECT_EQ(FileNames::safe(thousand), std::string(180, 'n'));
    std::string thousandDots(1000, '.');
    EXPECT_EQ(FileNames::safe(thousandDots), "file");
}

TEST(FileNames, UniqueCountsUpPastTakenNames) {
    std::set<std::string> taken{"report.pdf", "report 2.pdf", "notes", "notes 2"};
    const auto isTaken = [&](const std::string& n) { return taken.count(n) > 0; };
    // Counting starts at 2 and the number goes before the extension, so the file type is kept.
    EXPECT_EQ(FileNames::unique("report.pdf", isTaken), "report 3.pdf");
    EXPECT_EQ(FileNames::unique("notes", isTaken), "notes 3");
    EXPECT_EQ(FileNames::unique("free.txt", isTaken), "free.txt");
}
