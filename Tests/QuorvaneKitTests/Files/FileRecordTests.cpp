/*
 * Checks stored transfer records: that a list survives the way to JSON and back, and that the
 * failure and the remote path together decide whether a record can be retried.
 */
#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Files/FileRecord.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace quorvane;

namespace {
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
} // namespace

TEST(FileRecord, HistoryRoundTripsAndLeavesAbsentFieldsOut) {
    FileRecord bare{FileRecord::newID(), "a.txt", 3, "Studio", false, 1.5};
    FileRecord full{FileRecord::newID(), "b.pdf",       9, "Studio", true, 2.25, "b 2.pdf", "cancelled",
                    "/home/u/b.pdf",     Bytes{1, 2, 3}};
    const auto json = json::write(bare.toJson());
    const std::string text(json.begin(), json.end());
    // The search runs over the raw text, so the values of the bare record must not contain these
    // four words either.
    for (const char* absent : {"savedAs", "failure", "remotePath", "source"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    const auto list = FileRecord::encodeList({full, bare});
    EXPECT_EQ(FileRecord::decodeList(list), (std::vector<FileRecord>{full, bare}));
    // One unreadable record spoils the file: the history starts empty rather than half.
    EXPECT_EQ(FileRecord::decodeList(bytesOf(R"([{"id":"x","name":"n"}])")), std::nullopt);
    EXPECT_EQ(FileRecord::decodeList(bytesOf("not json")), std::nullopt);
    // Upper-case hex with a 4 opening the third group and 8, 9, A or B the fourth: the form of a
    // random UUID.
    EXPECT_TRUE(std::regex_match(bare.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                                     "[0-9A-F]{12}")));
    EXPECT_NE(FileRecord::newID(), FileRecord::newID());
}

TEST(FileRecord, OnlyFailuresWithSomethingToRedoCanBeRetried) {
    // The checks build on each other: the path alone, then path and failure together, then the
    // failure alone. A retry is possible only in the middle state.
    FileRecord r{"id", "n", 1, "h", false, 0};
    EXPECT_FALSE(r.canRetry());
    r.remotePath = "/x";
    EXPECT_FALSE(r.canRetry()) << "a success is not retried";
    r.failure = "Cancelled";
    EXPECT_TRUE(r.canRetry());
    EXPECT_FALSE(r.stopped()) << "only the exact word counts";
    r.failure = "cancelled";
    EXPECT_TRUE(r.stopped());
    r.remotePath.reset();
    EXPECT_FALSE(r.canRetry());
}
