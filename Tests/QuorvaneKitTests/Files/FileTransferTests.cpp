/*
 * Runs a file sender and a receiver against each other in memory and checks the outcome, the
 * messages and what is left on disk. The sender offers a file and sends pieces as far as its
 * window allows, and the receiver's acknowledgements let it go on until a result ends the
 * transfer. FileLine holds the messages of both directions in queues, and they move when run is
 * called, so a test can stop part way and change the file, the free space or the connection. Some
 * tests hand messages straight to the receiver, to say what a proper sender would not.
 */
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Files/FileNames.hpp"
#include "QuorvaneKit/Files/FileReceiver.hpp"
#include "QuorvaneKit/Files/FileSender.hpp"
#include "Support/TempFolder.hpp"

#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorvane;
using quorvane::testing::TempFolder;

namespace {

// The seed is fixed, so a failure repeats with the same bytes. The conversion keeps the lowest 8
// bits of each number.
Bytes randomContent(std::size_t size, unsigned seed = 1) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out)
        b = std::uint8_t(random());
    return out;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// and not as an exception.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A folder that was never created counts as empty. Hidden names are listed too, so a partial file
// left behind shows under whatever name it has. Sorting is needed because a directory is read in
// no particular order.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& item : std::filesystem::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A sender and a receiver on two ends of an in-memory connection. Messages wait in each direction until
// the test lets them through, as they would on a real connection, so neither side is re-entered.
struct FileLine {
    // Must stay above receiver, whose initialiser reads it: members are built in the order they
    // are declared.
    std::filesystem::path folder;
    // Read through the lambda at the moment the receiver asks, so a test can change it in the
    // middle of a transfer. Files are still taken while it is empty.
    std::optional<std::int64_t> free;
    FileReceiver receiver{folder, [this] { return free; }};
    std::deque<ControlMessage> toReceiver, toSender;
    std::vector<std::string> failures, notes;
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> saved;
    // Keeps a copy of what the receiver answered, since run empties toSender.
    std::vector<ControlMessage> fromReceiver;

    // The callbacks hold this object's address, so a FileLine must not be copied or moved once it
    // is built.
    explicit FileLine(std::filesystem::path target) : folder(std::move(target)) {
        receiver.send = [this](const ControlMessage& m) {
            toSender.push_back(m);
            fromReceiver.push_back(m);
        };
        receiver.onFailed = [this](std::uint32_t id, const std::string& why) {
            failures.push_back(std::to_string(id) + ": " + why);
        };
        receiver.onNote = [this](const std::string& n) { notes.push_back(n); };
        receiver.onSaved = [this](const std::filesystem::path& at, std::uint64_t size) {
            saved.emplace_back(at, size);
        };
    }

    // Prepares a sender that is silent until start is called. The operation keeps a reference to
    // outcome and the address of this line, so both must outlive it. Without a name the file's own
    // is offered.
    std::unique_ptr<FileSendOperation> open(std::uint32_t id, const std::filesystem::path& file,
                                            std::optional<FileSendOperation::Outcome>& outcome,
                                            std::optional<std::string> name = std::nullopt) {
        auto op = std::make_unique<FileSendOperation>(id, file, name);
        op->send = [this](const ControlMessage& m) { toReceiver.push_back(m); };
        op->onDone = [&outcome](const FileSendOperation::Outcome& o) { outcome = o; };
        return op;
    }

    // Lets messages through until both directions are quiet.
    void run(const std::vector<FileSendOperation*>& senders, std::size_t mostToReceiver = SIZE_MAX) {
        // Counts messages to the receiver alone, and anew in each call. At the limit the answers
        // are still delivered, and what the sender adds in reply stays queued for the next run.
        std::size_t passed = 0;
        while ((!toReceiver.empty() && passed < mostToReceiver) || !toSender.empty()) {
            // Handling a message here fills the other queue, and the loop below may fill this one
            // again, so the outer loop repeats until neither can go on.
            while (!toReceiver.empty() && passed < mostToReceiver) {
                auto m = std::move(toReceiver.front());
                toReceiver.pop_front();
                ++passed;
                receiver.handle(m);
            }
            while (!toSender.empty()) {
                auto m = std::move(toSender.front());
                toSender.pop_front();
                // Each answer goes to every sender, as on a shared connection; a sender must pass
                // over ids that are not its own.
                for (auto* s : senders)
                    s->handle(m);
            }
        }
    }
};

// Compared with an optional outcome, this also proves that onDone was called: an unset outcome
// equals no value.
FileSendOperation::Outcome savedAs(std::string name) {
    return FileSendOperation::Saved{std::move(name)};
}
FileSendOperation::Outcome failedWith(std::string why) {
    return FileSendOperation::Failed{std::move(why)};
}

} // namespace

TEST(FileTransfer, AWholeFileArrivesUnderItsNameWithItsTimeAndNoPartialLeft) {
    TempFolder from, to;
    // 5 MiB are 40 full pieces of 131,072 bytes and the 17 more make a short last one. That
    // exceeds the window of 16 pieces, so the transfer needs acknowledgements to finish.
    const Bytes content = randomContent(5 * 1024 * 1024 + 17);
    writeFile(from / "photo.jpg", content);
    // The first entry leaves the access time as it is; the second sets the modification time.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (from / "photo.jpg").c_str(), times, 0), 0);

    // The test does not create this subfolder, so the receiver has to.
    FileLine line(to / "Quorvane");
    std::optional<FileSendOperation::Outcome> outcome;
    std::vector<std::uint64_t> progress;
    auto op = line.open(7, from / "photo.jpg", outcome);
    op->onProgress = [&](std::uint64_t acked) { progress.push_back(acked); };
    // The most usual umask: a downloaded file is readable by others, as a browser's downloads are.
    const mode_t before = ::umask(022);
    op->start();
    line.run({op.get()});
    ::umask(before);

    EXPECT_EQ(outcome, savedAs("photo.jpg"));
    EXPECT_EQ(readFile(to / "Quorvane" / "photo.jpg"), content);
    EXPECT_EQ(namesIn(to / "Quorvane"), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(progress.back(), content.size());
    struct stat info {};
    ASSERT_EQ(::stat((to / "Quorvane" / "photo.jpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1700000000);
    // 0666 without the bits of the mask 022 leaves 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(line.notes.front(), "receiving \"photo.jpg\", " + std::to_string(content.size()) + " bytes");
}

TEST(FileTransfer, TheSenderKeepsAtMostAWindowInFlight) {
    TempFolder from;
    // 40 pieces, more than the 33 this test releases, so it is the window that holds the sender
    // back and not the end of the file.
    writeFile(from / "big", randomContent(5 * 1024 * 1024));
    std::vector<ControlMessage> sent;
    FileSendOperation op(3, from / "big");
    op.send = [&](const ControlMessage& m) { sent.push_back(m); };
    op.start();
    ASSERT_EQ(sent.size(), 17u); // the offer and 16 pieces of 131,072 bytes
    EXPECT_EQ(op.sent(), FileTransfer::window);
    // One piece acknowledged makes room for exactly one more.
    op.handle(FileAck{3, 131072});
    EXPECT_EQ(sent.size(), 18u);
    // An acknowledgement of bytes never sent moves acked only up to what was sent.
    op.handle(FileAck{3, 1ull << 40});
    // The sender had sent 17 pieces, 2,228,224 bytes, so the count stops there. With nothing left
    // in flight a whole window opens and 16 more pieces follow.
    EXPECT_EQ(op.acked(), FileTransfer::window + 131072);
    EXPECT_EQ(sent.size(), 18u + 16u);
    // An older count, and one for another id, move nothing.
    op.handle(FileAck{3, 10});
    op.handle(FileAck{4, 1ull << 40});
    EXPECT_EQ(op.acked(), FileTransfer::window + 131072);
    EXPECT_EQ(sent.size(), 18u + 16u);
}

TEST(FileTransfer, EmptyFilesAndNameClashes) {
    TempFolder from, to;
    writeFile(from / "empty.txt", {});
    writeFile(from / "a.txt", randomContent(10));
    FileLine line(to.path());
    std::optional<FileSendOperation::Outcome> first, second, third;
    auto a = line.open(1, from / "empty.txt", first);
    auto b = line.open(2, from / "a.txt", second, "empty.txt");
    auto c = line.open(3, from / "a.txt", third, "empty.txt");
    // All three start before anything is delivered. The number goes in front of the extension and
    // begins at 2, so the third file becomes "empty 3.txt".
    a->start();
    b->start();
    c->start();
    line.run({a.get(), b.get(), c.get()});
    EXPECT_EQ(first, savedAs("empty.txt"));
    EXPECT_EQ(second, savedAs("empty 2.txt"));
    EXPECT_EQ(third, savedAs("empty 3.txt"));
    EXPECT_EQ(std::filesystem::file_size(to / "empty.txt"), 0u);
}

TEST(FileTransfer, BadNamesAreSavedUnderASafeNameInsideTheFolder) {
    TempFolder from, root;
    writeFile(from / "x", randomContent(100));
    const std::filesystem::path folder = root / "in";
    // The name with a zero byte is given its length of 8, because a string made from the literal
    // alone would end after "nul". In the UTF-8 case C3 opens a two-byte character, but 28 cannot
    // continue one.
    const std::string names[] = {"../../escape.txt",
                                 "a/b/c.txt",
                                 std::string("nul\0name", 8),
                                 "..",
                                 std::string(1000, 'z'),
                                 "bad\xC3\x28utf8",
                                 "/etc/passwd",
                                 ".hidden"};
    std::uint32_t id = 1;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        FileLine line(folder);
        std::optional<FileSendOperation::Outcome> outcome;
        auto op = line.open(id++, from / "x", outcome, name);
        op->start();
        line.run({op.get()});
        // Has to be an assertion that ends the test, since the std::get below throws when the
        // outcome is a failure.
        ASSERT_TRUE(outcome && std::holds_alternative<FileSendOperation::Saved>(*outcome));
        const std::string stored = std::get<FileSendOperation::Saved>(*outcome).as;
        // A name equal to its own last component holds no folder part. The length is counted in
        // bytes, and the check for a leading dot rules out ".." as well as hidden names.
        EXPECT_EQ(PathText::lastComponent(stored), stored);
        EXPECT_LE(stored.size(), 180u);
        EXPECT_NE(stored[0], '.');
        EXPECT_TRUE(std::filesystem::exists(folder / stored));
    }
    EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"in"}) << "nothing climbed out of the folder";
}

TEST(FileTransfer, NamesThatDifferOnlyInNormalisationDoNotOverwriteEachOther) {
    TempFolder from, to;
    writeFile(from / "one", Bytes{1});
    writeFile(from / "two", Bytes{2});
    FileLine line(to.path());
    std::optional<FileSendOperation::Outcome> a, b;
    // Both names read the same on screen: the first has one character for the accented letter (C3
    // A9), the second a plain e and a combining accent (CC 81). The second is saved in composed
    // form too, which is why it needs a number.
    auto composed = line.open(1, from / "one", a, "caf\xC3\xA9.txt");
    auto decomposed = line.open(2, from / "two", b, "cafe\xCC\x81.txt");
    composed->start();
    line.run({composed.get()});
    decomposed->start();
    line.run({decomposed.get()});
    EXPECT_EQ(a, savedAs("caf\xC3\xA9.txt"));
    EXPECT_EQ(b, savedAs("caf\xC3\xA9 2.txt"));
    EXPECT_EQ(readFile(to / "caf\xC3\xA9.txt"), Bytes{1});
}

TEST(FileTransfer, AFileThatGrowsIsSentAsAnnouncedAndOneThatShrinksIsStopped) {
    TempFolder from, to;
    const Bytes content = randomContent(3 * 1024 * 1024);
    writeFile(from / "grows", content);
    writeFile(from / "shrinks", content);
    FileLine line(to.path());

    std::optional<FileSendOperation::Outcome> grew;
    auto growing = line.open(1, from / "grows", grew);
    // The file is 24 pieces long and 16 of them are queued by start, so the last 8 are read after
    // the file has changed. The size announced in the offer still decides where sending ends.
    growing->start();
    {
        std::ofstream more(from / "grows", std::ios::binary | std::ios::app);
        more << "appended later";
    }
    line.run({growing.get()});
    EXPECT_EQ(grew, savedAs("grows"));
    EXPECT_EQ(readFile(to / "grows"), content);

    std::optional<FileSendOperation::Outcome> shrank;
    auto shrinking = line.open(2, from / "shrinks", shrank);
    shrinking->start();
    // The first 2 MiB are already read. Cutting the file to 1 MiB leaves nothing at the place
    // where the next piece begins, so the sender notices at its next read.
    ASSERT_EQ(::truncate((from / "shrinks").c_str(), 1024 * 1024), 0);
    line.run({shrinking.get()});
    EXPECT_EQ(shrank, failedWith("the file changed while it was being sent"));
    EXPECT_EQ(line.failures.back(), "2: the sender stopped");
    EXPECT_EQ(namesIn(to.path()), std::vector<std::string>{"grows"});
}

TEST(FileTransfer, OnlyOrdinaryFilesCanBeOffered) {
    TempFolder from;
    writeFile(from / "real", randomContent(5));
    ASSERT_EQ(::mkfifo((from / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(from / "folder");
    std::filesystem::create_symlink(from / "real", from / "link-to-file");
    std::filesystem::create_symlink(from / "fifo", from / "link-to-fifo");
    std::filesystem::create_symlink(from / "folder", from / "link-to-folder");
    // The constructor already opens and checks the file, so no send or start is needed. Refusals
    // by rule arrive as WireError and those of the system as system_error; both become text, so
    // each case below is one comparison.
    const auto refusal = [](const std::filesystem::path& p) -> std::string {
        try {
            FileSendOperation op(1, p);
            return "opened " + op.name() + " of " + std::to_string(op.size());
        } catch (const WireError& e) {
            return e.description();
        } catch (const std::system_error& e) {
            return "system error " + std::to_string(e.code().value());
        }
    };
    // A FIFO with no writer would block an ordinary open for ever; this returns at once.
    EXPECT_EQ(refusal(from / "fifo"), "only ordinary files can be sent");
    EXPECT_EQ(refusal(from / "link-to-fifo"), "only ordinary files can be sent");
    EXPECT_EQ(refusal(from / "folder"), "folders cannot be sent yet");
    EXPECT_EQ(refusal(from / "link-to-folder"), "folders cannot be sent yet");
    // The link is followed for the content, 5 bytes, but the name offered is the link's own.
    EXPECT_EQ(refusal(from / "link-to-file"), "opened link-to-file of 5");
    EXPECT_EQ(refusal("/dev/null"), "only ordinary files can be sent");
    EXPECT_EQ(refusal(from / "missing"), "system error " + std::to_string(ENOENT));
}

TEST(FileTransfer, FreeSpaceIsCheckedAtTheOfferAndWhileTheFileArrives) {
    TempFolder from, to;
    writeFile(from / "f", randomContent(40 * 1024 * 1024));
    const std::int64_t size = 40 * 1024 * 1024;
    {
        FileLine line(to.path());
        // One byte too few. The second block has exactly enough and its offer is accepted, so the
        // limit itself is allowed.
        line.free = size + FileTransfer::spaceToLeave - 1;
        std::optional<FileSendOperation::Outcome> outcome;
        auto op = line.open(1, from / "f", outcome);
        op->start();
        line.run({op.get()});
        // At the offer the space kept free is said: the file alone would fit.
        EXPECT_EQ(outcome, failedWith("there is not enough space on the computer: a file is taken only while "
                                      "500 MiB stay free there besides it"));
        EXPECT_TRUE(namesIn(to.path()).empty());
    }
    {
        FileLine line(to.path());
        line.free = size + FileTransfer::spaceToLeave;
        std::optional<FileSendOperation::Outcome> outcome;
        auto op = line.open(2, from / "f", outcome);
        op->start();
        // Someone else fills the disk after the first 8 MiB arrived.
        line.run({op.get()}, 70);
        // The 70 messages were the offer and 69 pieces, a little over 8.6 MiB of the 40. The offer
        // has passed its check by now, so the receiver must ask for the free space again to
        // notice.
        line.free = 1024 * 1024;
        line.run({op.get()});
        EXPECT_EQ(outcome, failedWith("there is not enough space on the computer"));
        EXPECT_EQ(line.failures, std::vector<std::string>{"2: there is not enough space on the computer"});
        EXPECT_TRUE(namesIn(to.path()).empty()) << "the partial file is gone";
    }
}

namespace {

// Sends `file` into `folder` under a 1 MiB file size limit; exits 0 when the sender heard that the disk is
// full and nothing was left behind.
[[noreturn]] void sendPastTheSizeLimit(const std::filesystem::path& file,
                                       const std::filesystem::path& folder) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error the receiver can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024 * 1024, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    FileLine line(folder);
    std::optional<FileSendOperation::Outcome> outcome;
    auto op = line.open(1, file, outcome);
    op->start();
    line.run({op.get()});
    const bool told = outcome == failedWith("there is not enough space on the computer");
    // Leaves at once, without the exit handlers and static destructors the child has from the test
    // process. Zero needs both the right message and an empty folder.
    std::_Exit(told && namesIn(folder).empty() ? 0 : 1);
}

} // namespace

TEST(FileTransfer, AWriteThatHitsTheFileSizeLimitFailsAsAFullDisk) {
    TempFolder from, to;
    writeFile(from / "f", randomContent(4 * 1024 * 1024));
    // The limit applies to the whole process: it is set in a child, which reports by its exit code.
    EXPECT_EXIT(sendPastTheSizeLimit(from / "f", to.path()), ::testing::ExitedWithCode(0), "");
}

TEST(FileTransfer, ACutConnectionLeavesNoHalfFileAndTheNextSendWorks) {
    TempFolder from, to;
    const Bytes content = randomContent(3 * 1024 * 1024);
    writeFile(from / "f.bin", content);
    std::optional<FileSendOperation::Outcome> cut;
    {
        FileLine line(to.path());
        auto op = line.open(1, from / "f.bin", cut);
        op->start();
        // The offer and four pieces, 512 KiB of 3 MiB, so a partial file is open when the
        // connection goes.
        line.run({op.get()}, 5);
        // Each end is told of the loss by its own call, because no message can cross a closed
        // connection.
        line.receiver.close();
        op->connectionLost("the connection closed");
        EXPECT_EQ(line.failures, std::vector<std::string>{"1: the connection closed"});
    }
    EXPECT_EQ(cut, failedWith("the connection closed"));
    EXPECT_TRUE(namesIn(to.path()).empty());

    FileLine again(to.path());
    std::optional<FileSendOperation::Outcome> outcome;
    auto op = again.open(1, from / "f.bin", outcome);
    op->start();
    again.run({op.get()});
    // The plain name, without a number, also shows that the first attempt left nothing in the way.
    EXPECT_EQ(outcome, savedAs("f.bin"));
    EXPECT_EQ(readFile(to / "f.bin"), content);
}

TEST(FileTransfer, APeerThatBreaksTheRulesFailsOnlyItsOwnFile) {
    TempFolder to;
    FileLine line(to.path());
    std::vector<ControlMessage>& answers = line.fromReceiver;
    // Three files are open side by side, so a fault in one can be seen to leave the others alone:
    // file 3 still gets its piece acknowledged after 1 and 2 have failed.
    line.receiver.handle(FileOffer{1, "a", 10});
    line.receiver.handle(FileOffer{2, "b", 10});
    line.receiver.handle(FileOffer{3, "c", 10});
    line.receiver.handle(FileData{1, 0, Bytes(11)}); // more than announced
    line.receiver.handle(FileData{2, 5, Bytes(1)});  // a gap
    line.receiver.handle(FileData{3, 0, Bytes(5)});
    line.receiver.handle(FileEnd{3});               // ends early
    line.receiver.handle(FileData{9, 0, Bytes(5)}); // never offered: dropped
    // The whole list is compared in order, which also proves that the piece for id 9 got no
    // answer.
    EXPECT_EQ(answers, (std::vector<ControlMessage>{
                           FileResult{1, "failed", "more arrived than was announced", {}},
                           FileResult{2, "failed", "a piece arrived out of order", {}},
                           FileAck{3, 5},
                           FileResult{3, "failed", "the file arrived incomplete", {}},
                       }));
    EXPECT_TRUE(namesIn(to.path()).empty());
    EXPECT_FALSE(line.receiver.receiving());

    // Modification times no file can have (a fuzz finding: one converted to whole seconds past what they
    // hold): the file is saved with the time it was written.
    const auto written = std::chrono::system_clock::now() - std::chrono::hours(1);
    // A signed 64-bit count of seconds ends near 9.22e18, so 9.3e18 lies just past it and 1e300
    // far beyond.
    for (const double modified : {-1e300, 1e300, 9.3e18, -9.3e18}) {
        line.receiver.handle(FileOffer{20, "dated", 1, modified});
        line.receiver.handle(FileData{20, 0, Bytes(1)});
        line.receiver.handle(FileEnd{20});
        struct stat info {};
        ASSERT_EQ(::stat((to / "dated").c_str(), &info), 0) << modified;
        // The hour of slack keeps small differences between the clock and the file system's times
        // from mattering.
        EXPECT_GT(info.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(written)) << modified;
        // Otherwise the next round would be saved under a numbered name and the stat above would
        // look at the old file.
        std::filesystem::remove(to / "dated");
    }
}

TEST(FileTransfer, LimitsTwiceOfferedIdsAndCancelsFromEitherSide) {
    TempFolder to, from;
    writeFile(from / "f", randomContent(3 * 1024 * 1024));
    FileLine line(to.path());
    // Four files may be open at once, so the fifth offer is refused and leaves the others running.
    for (std::uint32_t id = 1; id <= 5; ++id)
        line.receiver.handle(FileOffer{id, "n" + std::to_string(id), 4});
    EXPECT_EQ(line.fromReceiver.back(),
              ControlMessage(FileResult{5, "refused", "too many files at once", {}}));
    // The second offer ends the first transfer with this id, which frees a place for id 6. The
    // folder then holds the partial files of 2, 3, 4 and 6.
    line.receiver.handle(FileOffer{1, "again", 4});
    EXPECT_EQ(line.fromReceiver.back(),
              ControlMessage(FileResult{1, "failed", "that file was offered twice", {}}));
    line.receiver.handle(FileOffer{6, "n6", 4});
    EXPECT_EQ(namesIn(to.path()).size(), 4u) << "the freed place was taken";
    // Also clears the limit for the parts below, which open new transfers on the same receiver.
    line.receiver.stopAll("stopped for a test");
    EXPECT_TRUE(namesIn(to.path()).empty());

    // The receiver stops one file: the sender hears it and stops.
    std::optional<FileSendOperation::Outcome> stoppedThere, stoppedHere;
    line.fromReceiver.clear();
    auto there = line.open(10, from / "f", stoppedThere);
    there->start();
    line.run({there.get()}, 3);
    line.receiver.cancel(10);
    // Of the 17 messages queued by start at least 14 are still waiting. This run brings them to
    // the receiver, which has already dropped file 10, before the sender hears of the stop.
    line.run({there.get()});
    EXPECT_EQ(stoppedThere, failedWith("the computer stopped the transfer"));

    // The sender stops: the receiver drops the partial file and sends nothing back.
    auto here = line.open(11, from / "f", stoppedHere);
    here->start();
    line.run({here.get()}, 3);
    here->cancel();
    // The pieces sent before the cancel are ahead of it in the queue and may still be
    // acknowledged. So answers are checked from this point on, and acknowledgements are allowed
    // while a result is not.
    const auto answered = line.fromReceiver.size();
    line.run({here.get()});
    EXPECT_EQ(stoppedHere, failedWith("cancelled"));
    EXPECT_EQ(line.failures.back(), "11: the sender stopped");
    EXPECT_TRUE(namesIn(to.path()).empty());
    for (std::size_t i = answered; i < line.fromReceiver.size(); ++i)
        EXPECT_FALSE(line.fromReceiver[i].is<FileResult>());
}

TEST(FileTransfer, AReceiverRefusesFilesItDidNotAskFor) {
    TempFolder to;
    FileLine line(to.path());
    // Decides by the id alone. The other tests leave it unset, and their offers are taken without
    // being asked for.
    line.receiver.askedFor = [](std::uint32_t id) { return id == 4; };
    line.receiver.handle(FileOffer{5, "unasked", 1});
    EXPECT_EQ(line.fromReceiver.back(),
              ControlMessage(FileResult{5, "refused", "this device did not ask for that file", {}}));
    // A refused offer never became a transfer, so onFailed is not called for it.
    EXPECT_TRUE(line.failures.empty());
    // An empty file is complete as soon as it is offered, so the end may follow without a piece.
    line.receiver.handle(FileOffer{4, "asked", 0});
    line.receiver.handle(FileEnd{4});
    EXPECT_EQ(line.fromReceiver.back(), ControlMessage(FileResult{4, "saved", {}, "asked"}));
}
