/*
 * Checks the file messages: JSON for offers, results, listings and the like, and the binary
 * FileData that carries the pieces. Values go through the encoder and back, the exact JSON text is
 * compared where an absent optional matters, and broken input must raise JsonError for JSON or
 * WireError for FileData. Ids are 32 bit and sizes 64 bit, both unsigned, and the tests reach the
 * ends of these ranges.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Protocol/FileMessages.hpp"
#include "Support/Payloads.hpp"

#include <functional>
#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

TEST(FileMessages, JsonPayloadsRoundTrip) {
    // The size is 2^64 - 1, which a double cannot hold, so it has to travel as an integer. The
    // modified value ends in .125, an exact binary fraction, so it can be compared for equality.
    expectRoundTrip(FileOffer{7, "Report 2026.pdf", 18446744073709551615ull, 1781234567.125});
    expectRoundTrip(FileOffer{0, "", 0});
    expectRoundTrip(FileEnd{4294967295u});
    expectRoundTrip(FileAck{3, 131072});
    expectRoundTrip(FileResult{3, std::string(FileResult::saved), {}, "Report 2026 (2).pdf"});
    // status is a free word: one this side does not know is kept as it is.
    expectRoundTrip(FileResult{3, "some-new-word", "why", {}});
    expectRoundTrip(FileCancel{9});
    expectRoundTrip(FileListRequest{1, ""});
    expectRoundTrip(FileGet{2, "/Users/me/Documents/a.txt"});
    expectRoundTrip(FileSearchRequest{5, "budget 2026"});
    // The entries differ in what is absent: a folder without a size, an item with neither size nor
    // modified value, and a file whose size is a real 0.
    expectRoundTrip(FileListing{8,
                                "/Users/me",
                                "me",
                                {FileEntry{"Documents", "/Users/me/Documents", true, {}, 1.5, true},
                                 FileEntry{"Tool.app", "/Users/me/Tool.app", false, {}, {}, false},
                                 FileEntry{"empty.txt", "/Users/me/empty.txt", false, 0, 2.0, true}},
                                "Showing the first 200."});
}

TEST(FileMessages, AbsentOptionalsAreLeftOut) {
    EXPECT_EQ(jsonOf(FileOffer{1, "a", 2}), R"({"id":1,"name":"a","size":2})");
    EXPECT_EQ(read<FileOffer>(R"({"id":1,"name":"a","size":2,"modified":null})").modified, std::nullopt);
    EXPECT_EQ(jsonOf(FileResult{1, "saved", {}, "a.txt"}), R"({"id":1,"savedAs":"a.txt","status":"saved"})");
    EXPECT_EQ(jsonOf(FileResult{1, "failed", "the disk is full", {}}),
              R"({"detail":"the disk is full","id":1,"status":"failed"})");
    EXPECT_EQ(jsonOf(FileEntry{"f", "/f", true, {}, {}, true}),
              R"({"folder":true,"gettable":true,"name":"f","path":"/f"})");
    // A size of 0 is a value and is written; only an empty optional is left out.
    EXPECT_EQ(jsonOf(FileEntry{"e", "/e", false, 0, {}, true}),
              R"({"folder":false,"gettable":true,"name":"e","path":"/e","size":0})");
    // Empty strings and an empty entries list are still written, as a reader requires these
    // members.
    EXPECT_EQ(jsonOf(FileListing{1, "", "", {}}), R"({"entries":[],"id":1,"name":"","path":""})");
}

TEST(FileMessages, ListingsDifferingInOneEntryAreNotEqual) {
    const FileListing a{1, "/p", "p", {FileEntry{"x", "/p/x", false, 3, {}, true}}};
    auto b = a;
    b.entries[0].gettable = false;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.entries[0].identity(), "/p/x");
}

TEST(FileMessages, MalformedJsonIsRefused) {
    // Each text breaks a rule: a member missing, of the wrong kind or out of range, such as
    // 18446744073709551616, which is 2^64. A bad entry refuses the whole listing.
    const std::function<void()> cases[] = {
        [] { read<FileOffer>(R"({"id":1,"name":"a"})"); },                   // size missing
        [] { read<FileOffer>(R"({"id":-1,"name":"a","size":2})"); },         // negative id
        [] { read<FileOffer>(R"({"id":4294967296,"name":"a","size":2})"); }, // id wider than 32 bits
        [] { read<FileOffer>(R"({"id":1,"name":"a","size":18446744073709551616})"); },
        [] { read<FileOffer>(R"({"id":1,"name":"a","size":2,"modified":"today"})"); },
        [] { read<FileOffer>(R"({"id":1,"name":5,"size":2})"); },
        [] { read<FileEnd>(R"({})"); },
        [] { read<FileEnd>(R"({"id":1.5})"); },
        [] { read<FileAck>(R"({"id":1,"received":null})"); },
        [] { read<FileResult>(R"({"id":1})"); },
        [] { read<FileResult>(R"({"id":1,"status":"saved","savedAs":7})"); },
        [] { read<FileCancel>(R"({"id":"1"})"); },
        [] { read<FileListRequest>(R"({"id":1})"); },
        [] { read<FileGet>(R"({"path":"/a"})"); },
        [] { read<FileSearchRequest>(R"({"id":1,"query":["a"]})"); },
        [] { read<FileListing>(R"({"id":1,"path":"","name":""})"); },
        [] { read<FileListing>(R"({"id":1,"path":"","name":"","entries":{}})"); },
        [] {
            read<FileListing>(
                R"({"id":1,"path":"","name":"","entries":[{"name":"a","path":"/a","folder":true}]})");
        },
        [] {
            read<FileListing>(
                R"({"id":1,"path":"","name":"","entries":[{"name":"a","path":"/a","folder":1,"gettable":true}]})");
        },
        [] { read<FileEntry>(R"({"name":"a","path":"/a","folder":false,"gettable":true,"size":-1})"); },
        [] { read<FileEnd>(""); },
        [] { read<FileEnd>("[1]"); },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_THROW(cases[i](), json::JsonError) << "case " << i;
}

TEST(FileMessages, UnknownKeysAreIgnored) {
    EXPECT_EQ(read<FileAck>(R"({"received":5,"id":2,"later":{"x":[1]}})"), (FileAck{2, 5}));
}

TEST(FileData, LaysOutIdOffsetAndPiece) {
    // The bytes all differ, so a wrong byte order shows. The id takes 4 bytes, the offset 8, and
    // the piece is whatever follows, with no length of its own.
    const FileData d{0x01020304, 0x0506070809101112ull, Bytes{0xAA, 0xBB}};
    const Bytes expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 0x11, 0x12, 0xAA, 0xBB};
    EXPECT_EQ(d.encoded(), expected);
    EXPECT_EQ(FileData::decode(expected), d);
    EXPECT_EQ(FileData::decode(Bytes(12, 0)), (FileData{0, 0, {}}));
}

TEST(FileData, ShortPayloadsThrowTheTruncationError) {
    struct Case {
        std::size_t size;
        const char* error;
    };
    // 11 bytes less the 4 of the id leave 7 for the 8 byte offset; 3 and 0 fail at the id.
    for (auto c :
         {Case{11, "truncated: wanted 8 bytes, have 7"}, Case{3, "truncated: wanted 4 bytes, have 3"},
          Case{0, "truncated: wanted 4 bytes, have 0"}}) {
        try {
            FileData::decode(Bytes(c.size, 0));
            // Reached only if decode did not throw, which the catch alone would let pass
            // unnoticed.
            ADD_FAILURE() << c.size << " bytes decoded";
        } catch (const WireError& e) {
            EXPECT_EQ(e.description(), c.error);
        }
    }
}
