#include "Client/Core/OneViewer.hpp"

#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace quorvane::client;

TEST(OneViewerNetwork, ASecondCopyHandsItsLinkToTheFirst) {
    quorvane::testing::TempFolder folder;
    std::promise<std::string> heard;
    std::promise<std::string> heardFile;
    auto first = std::make_unique<OneViewer>(folder / "run");
    ASSERT_TRUE(first->claim(
        [&](const std::string& link) { (link.starts_with("file:") ? heardFile : heard).set_value(link); }));

    OneViewer second(folder / "run");
    EXPECT_FALSE(second.claim({}));
    // Not ours to pass on: dropped without a word, and the door stays open.
    EXPECT_TRUE(second.handOver("https://example.com/"));
    EXPECT_TRUE(second.handOver("quorvane://connect?host=Stu\ndio"));
    EXPECT_FALSE(second.handOver(std::string(OneViewer::longestLink + 1, 'q')));
    ASSERT_TRUE(second.handOver("quorvane://connect?host=Studio"));
    EXPECT_EQ(heard.get_future().get(), "quorvane://connect?host=Studio");
    // A file handed to a later copy is this user's to send, as if given to the first.
    ASSERT_TRUE(second.handOver("file:///home/someone/notes.txt"));
    EXPECT_EQ(heardFile.get_future().get(), "file:///home/someone/notes.txt");

    // The first copy gone, the next one takes its place.
    first.reset();
    EXPECT_FALSE(second.handOver("quorvane://connect?host=Studio"));
    EXPECT_TRUE(second.claim({}));
}
