#include "../Server/ServerFixture.hpp"
#include "Host/Diagnostics/FileAids.hpp"
#include "Host/Files/HostFileIntake.hpp"
#include "QuorvaneKit/Files/FileBrowser.hpp"

#include "Support/ScopedVariable.hpp"

#include <fcntl.h>
#include <fstream>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvane::host {
namespace {

using testing::ConnectionFixture;

Bytes someBytes(std::size_t size) {
    std::mt19937 random(7);
    Bytes out(size);
    for (auto& b : out)
        b = std::uint8_t(random());
    return out;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The server made as the program makes it, with the real intake; a device dials "files" and talks to it
// with the module's own sender and receiver.
class HostFileIntakeWiring : public ConnectionFixture {
protected:
    quorvane::testing::TempFolder home;
    std::filesystem::path received = home / "Downloads" / "Quorvane";
    std::optional<std::int64_t> free;
    std::function<void()> duringListing;
    // The test aids asked for (the fixture's server is made after a test's own SetUp part).
    std::optional<double> lockedForFiles;
    std::optional<double> slowFolders;
    std::vector<std::string> lines;
    Device laptop{DeviceKey(), "Laptop"};
    std::string laptopID;
    std::shared_ptr<ControlChannel> channel;
    // The intake the server made for the device's connection.
    std::shared_ptr<FileIntake> intake;

    void SetUp() override {
        HostFileIntake::Setup setup = HostFileIntake::standard(queue, nullptr);
        // As in the program, what the intake sends and its hang-ups take a hop of their own, in order.
        setup.sendQueue = queue;
        setup.folder = received;
        setup.home = home.path();
        setup.disks = std::filesystem::path();
        setup.freeSpace = [this] { return free; };
        setup.hostName = [] { return std::string("Studio"); };
        setup.list = [this](std::uint32_t id, const std::string& path) {
            if (duringListing) duringListing();
            return FileBrowser::list(id, path);
        };
        setup.log = [this](std::string_view line) { lines.emplace_back(line); };
        addFileTestAids(setup, lockedForFiles, slowFolders);
        // The permission store is made with the server; the maker reads it when a connection comes.
        fileIntakes = [this, setup](std::shared_ptr<ControlChannel> c, const std::string& device,
                                    const std::string& id, std::function<void(std::string)> onSaved) mutable {
            setup.permissions = permissions;
            intake = HostFileIntake::maker(setup)(std::move(c), device, id, std::move(onSaved));
            return intake;
        };
        startServer();
        laptopID = pair(laptop);
        permissions->set(DevicePermissions::everything, laptopID);
        channel = dial(laptop, "files");
        ASSERT_TRUE(channel->isSecured());
    }

    // Sends one file from the device and lets both sides talk until it settles.
    // `offerPastTheWire` hands the offer to the server's intake directly, for names the wire cannot carry.
    std::optional<FileSendOperation::Outcome> sendFile(std::uint32_t id, const std::filesystem::path& file,
                                                       std::optional<std::string> name = std::nullopt,
                                                       bool offerPastTheWire = false) {
        std::optional<FileSendOperation::Outcome> outcome;
        FileSendOperation op(id, file, name);
        op.send = [this, offerPastTheWire](const ControlMessage& m) {
            if (offerPastTheWire && m.is<FileOffer>() && intake)
                intake->handle(m);
            else
                channel->send(m);
        };
        op.onDone = [&](const FileSendOperation::Outcome& o) { outcome = o; };
        op.start();
        for (int turn = 0; turn < 10000 && !outcome; ++turn) {
            queue->drain();
            auto messages = std::move(heard);
            heard.clear();
            if (messages.empty()) break;
            for (const auto& m : messages)
                op.handle(m);
        }
        return outcome;
    }

    // Lets the host and the device's receiver talk until they settle; the results the host sent.
    std::vector<ControlMessage> talkTo(FileReceiver& receiver) {
        std::vector<ControlMessage> results;
        for (int turn = 0; turn < 1000; ++turn) {
            queue->drain();
            auto messages = std::move(heard);
            heard.clear();
            if (messages.empty()) break;
            for (const auto& m : messages) {
                if (m.is<FileResult>()) results.push_back(m);
                receiver.handle(m);
            }
        }
        return results;
    }

    FileListing listing(std::uint32_t id, const std::string& path) {
        heard.clear();
        channel->send(FileListRequest{id, path});
        queue->drain();
        for (const auto& m : heard)
            if (const auto* l = m.as<FileListing>()) return *l;
        ADD_FAILURE() << "no listing";
        return {};
    }
};

TEST_F(HostFileIntakeWiring, AFileFromTheDeviceArrivesWholeInDownloadsQuorvane) {
    quorvane::testing::TempFolder from;
    const Bytes content = someBytes(3 * 1024 * 1024 + 5);
    writeFile(from / "holiday.mov", content);
    lock->isLocked = true; // files to a locked computer still arrive
    const auto outcome = sendFile(1, from / "holiday.mov");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, FileSendOperation::Outcome(FileSendOperation::Saved{"holiday.mov"}));
    EXPECT_EQ(readFile(received / "holiday.mov"), content);
    EXPECT_EQ(status().lastFile, "holiday.mov");
    EXPECT_EQ(status().filesReceived, 1);
    EXPECT_EQ(lines.front(), "files from Laptop: receiving \"holiday.mov\", 3145733 bytes");
}

TEST_F(HostFileIntakeWiring, OffersAreRefusedWithoutThePermissionAndWithoutSpace) {
    quorvane::testing::TempFolder from;
    writeFile(from / "a.txt", someBytes(10));
    DevicePermissions noFiles = DevicePermissions::everything;
    noFiles.filesToMac = false;
    permissions->set(noFiles, laptopID);
    const std::string longName(100, 'n');
    EXPECT_EQ(sendFile(1, from / "a.txt", longName),
              FileSendOperation::Outcome(
                  FileSendOperation::Failed{"That computer does not let this device send it files."}));
    EXPECT_EQ(lines.back(), "files from Laptop: \"" + std::string(79, 'n') + "\u2026" +
                                "\" refused: this device may not send files here");

    permissions->set(DevicePermissions::everything, laptopID);
    free = FileTransfer::spaceToLeave + 5;
    EXPECT_EQ(sendFile(2, from / "a.txt"),
              FileSendOperation::Outcome(FileSendOperation::Failed{
                  "there is not enough space on Studio: a file is taken only while 500 MiB stay free there "
                  "besides it"}));
    EXPECT_FALSE(std::filesystem::exists(received / "a.txt"));
}

TEST_F(HostFileIntakeWiring, ACutConnectionLeavesNoHalfFileAndTheNextConnectionWorks) {
    quorvane::testing::TempFolder from;
    const Bytes content = someBytes(4 * 1024 * 1024);
    writeFile(from / "big.bin", content);
    {
        FileSendOperation op(1, from / "big.bin");
        op.send = [this](const ControlMessage& m) { channel->send(m); };
        op.start();
        queue->drain();
        channel->close("cut");
        queue->drain();
    }
    ASSERT_TRUE(std::filesystem::exists(received));
    EXPECT_TRUE(std::filesystem::is_empty(received)) << "no partial file and no final name";
    EXPECT_EQ(lines.back(), "files from Laptop: file 1 was not finished: the connection closed");

    channel = dial(laptop, "files");
    heard.clear();
    EXPECT_EQ(sendFile(1, from / "big.bin"), FileSendOperation::Outcome(FileSendOperation::Saved{"big.bin"}));
    EXPECT_EQ(readFile(received / "big.bin"), content);
}

TEST_F(HostFileIntakeWiring, FoldersAreListedOnlyWhileAllowedAndUnlocked) {
    std::filesystem::create_directories(home / "Documents" / "Sub");
    std::filesystem::create_directories(home / "Downloads");
    writeFile(home / "Documents" / "file10.txt", someBytes(3));
    writeFile(home / "Documents" / "file9.txt", someBytes(2));
    writeFile(home / "Documents" / ".secret", someBytes(2));

    const auto places = listing(1, "");
    std::vector<std::string> names;
    for (const auto& e : places.entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Documents", "Downloads", "Home"}));

    const auto documents = listing(2, (home / "Documents").string());
    names.clear();
    for (const auto& e : documents.entries)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Sub", "file9.txt", "file10.txt"}));
    EXPECT_EQ(documents.entries[1].size, 2u);
    // A link to a folder is listed as the folder, under the link's name.
    std::filesystem::create_directory_symlink(home / "Documents", home / "Papers");
    const auto papers = listing(6, (home / "Papers").string());
    EXPECT_EQ(papers.entries.size(), documents.entries.size());
    EXPECT_EQ(papers.name, "Papers");

    lock->isLocked = true;
    const auto locked = listing(3, (home / "Documents").string());
    EXPECT_TRUE(locked.entries.empty());
    EXPECT_EQ(locked.note, std::string(HostFileIntake::lockedText));
    lock->isLocked = false;

    // Locked while the folder was being read: the entries stay at home all the same.
    duringListing = [this] { lock->isLocked = true; };
    const auto lockedMeanwhile = listing(4, (home / "Documents").string());
    EXPECT_TRUE(lockedMeanwhile.entries.empty());
    EXPECT_EQ(lockedMeanwhile.note, std::string(HostFileIntake::lockedText));
    duringListing = nullptr;
    lock->isLocked = false;

    DevicePermissions noGet = DevicePermissions::everything;
    noGet.filesFromMac = false;
    permissions->set(noGet, laptopID);
    EXPECT_EQ(listing(5, "").note, "That computer does not let this device get its files.");
}

TEST_F(HostFileIntakeWiring, FetchedFilesComeWholeAndRefusalsSayWhy) {
    writeFile(home / "report.pdf", someBytes(5 * 1024 * 1024)); // more than one window
    std::filesystem::create_directory(home / "folder");
    quorvane::testing::TempFolder into;
    FileReceiver receiver(into.path(), nullptr);
    std::vector<std::string> failures;
    receiver.send = [this](const ControlMessage& m) { channel->send(m); };
    receiver.onFailed = [&](std::uint32_t id, const std::string& why) {
        failures.push_back(std::to_string(id) + " " + why);
    };
    const auto talk = [&] { return talkTo(receiver); };

    channel->send(FileGet{1, (home / "report.pdf").string()});
    talk();
    EXPECT_EQ(readFile(into / "report.pdf"), readFile(home / "report.pdf"));
    // A link is offered under its own name, the one the device asked by.
    std::filesystem::create_symlink(home / "report.pdf", home / "latest.pdf");
    channel->send(FileGet{5, (home / "latest.pdf").string()});
    talk();
    EXPECT_EQ(readFile(into / "latest.pdf"), readFile(home / "report.pdf"));

    using Results = std::vector<ControlMessage>;
    channel->send(FileGet{2, (home / "folder").string()});
    const Results folder{
        FileResult{2, "refused", "The computer could not open it (folders cannot be sent yet).", {}}};
    EXPECT_EQ(talk(), folder);

    lock->isLocked = true;
    channel->send(FileGet{3, (home / "report.pdf").string()});
    const Results locked{FileResult{3, "locked", std::string(HostFileIntake::lockedText), {}}};
    EXPECT_EQ(talk(), locked);
    lock->isLocked = false;

    // Locked at the computer while a file is on its way: the send stops, and says why.
    channel->send(FileGet{4, (home / "report.pdf").string()});
    queue->drain();
    lock->byHand = true;
    lock->isLocked = true;
    for (const auto& listener : lock->listeners)
        listener(true);
    const auto results = talk();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front(),
              ControlMessage(FileResult{4, "locked", std::string(HostFileIntake::lockedText), {}}));
    EXPECT_EQ(failures, std::vector<std::string>{"4 the sender stopped"});
    // The two whole files only.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(into.path()), {}), 2);
}

// Whatever name a device offers, the file lands in the folder itself under a name safe to create there, and
// never takes the place of another file.
TEST_F(HostFileIntakeWiring, OfferedNamesAreStoredSafelyInsideTheFolder) {
    quorvane::testing::TempFolder from;
    writeFile(from / "content", someBytes(64));
    writeFile(home / "escaped.txt", someBytes(3));
    const Bytes untouched = readFile(home / "escaped.txt");
    // A first message readies the intake (the server makes it on the first message of the connection).
    ASSERT_TRUE(sendFile(99, from / "content", "first.txt"));
    ASSERT_TRUE(intake);

    struct Case {
        std::string offered;
        std::string stored;
        bool pastTheWire = false; // JSON cannot carry it
    };
    const std::string nfc = "caf\xc3\xa9.txt";
    const std::string nfd = "cafe\xcc\x81.txt";
    const std::vector<Case> cases{
        {"../../escaped.txt", "escaped.txt"},
        {"/etc/cron.d/job", "job"},
        {"folder/", "folder"},
        {"..", "file"},
        {"/", "-"},
        {std::string("nul\0inside.txt", 14), "nul-inside.txt"},
        {"tab\there:now\\.txt", "tab-here-now-.txt"},
        {"bad \xff\xfe name.txt", "bad \xef\xbf\xbd\xef\xbf\xbd name.txt", true},
        // Shortened to the longest name the folder takes, its extension kept.
        {std::string(996, 'n') + ".txt", std::string(176, 'n') + ".txt"},
        // Names that differ only in how their accents are written are one name here: the second is numbered.
        {nfc, nfc},
        {nfd, "caf\xc3\xa9 2.txt"},
        {nfc, "caf\xc3\xa9 3.txt"},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered.substr(0, 40));
        const auto outcome = sendFile(id++, from / "content", c.offered, c.pastTheWire);
        ASSERT_TRUE(outcome);
        const auto* saved = std::get_if<FileSendOperation::Saved>(&*outcome);
        ASSERT_TRUE(saved) << "refused";
        EXPECT_EQ(saved->as, c.stored);
        EXPECT_EQ(readFile(received / saved->as), readFile(from / "content"));
    }
    // Nothing outside the folder was made or changed.
    EXPECT_EQ(readFile(home / "escaped.txt"), untouched);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (!entry.is_regular_file()) continue;
        const auto inside = std::filesystem::relative(entry.path(), received);
        EXPECT_TRUE(entry.path() == home / "escaped.txt" || inside.parent_path().empty()) << entry.path();
    }
}

// Folders and files outside the host's places are neither listed nor sent, however the path is spelt.
TEST_F(HostFileIntakeWiring, PathsOutsideThePlacesAreRefusedForBrowsingAndFetching) {
    quorvane::testing::TempFolder outside;
    writeFile(outside / "secret.txt", someBytes(10));
    std::filesystem::create_directories(home / "Documents");
    std::filesystem::create_directories(home / ".hidden");
    writeFile(home / ".hidden" / "key", someBytes(10));
    std::filesystem::create_directory_symlink(outside.path(), home / "Documents" / "link");
    const std::string climb = (home / "Documents" / ".." / ".." / outside.path().filename()).string();
    const std::vector<std::pair<std::string, std::string>> places{
        // folder, a file in it
        {outside.path().string(), (outside / "secret.txt").string()},
        {climb, climb + "/secret.txt"},
        {(home / "Documents" / "link").string(), (home / "Documents" / "link" / "secret.txt").string()},
        {(home / ".hidden").string(), (home / ".hidden" / "key").string()},
        {"/etc", "/etc/hostname"},
        {"Documents", "Documents/../../secret.txt"},
    };
    quorvane::testing::TempFolder into;
    FileReceiver receiver(into.path(), nullptr);
    receiver.send = [this](const ControlMessage& m) { channel->send(m); };
    std::uint32_t id = 1;
    for (const auto& [folder, file] : places) {
        SCOPED_TRACE(folder);
        const auto listed = listing(id++, folder);
        EXPECT_TRUE(listed.entries.empty());
        EXPECT_EQ(listed.note, std::string(HostFileIntake::outsideNote));
        // Named as asked, under the path it resolves to.
        std::error_code noPath;
        const auto resolved = std::filesystem::canonical(folder, noPath);
        EXPECT_EQ(listed.path, noPath ? folder : resolved.string());
        EXPECT_EQ(listed.name, std::filesystem::path(folder).filename().string());
        channel->send(FileGet{id, file});
        const std::vector<ControlMessage> refused{
            FileResult{id, "refused", "The computer could not open it (not a file it shares).", {}}};
        EXPECT_EQ(talkTo(receiver), refused);
        ++id;
    }
    EXPECT_TRUE(std::filesystem::is_empty(into.path()));
}

// The host's test aids for files, "--locked-for-files 5" and "--slow-folders 2".
class HostFileIntakeTestAids : public HostFileIntakeWiring {
protected:
    void SetUp() override {
        lockedForFiles = 5;
        slowFolders = 2;
        HostFileIntakeWiring::SetUp();
    }
    void pass(double seconds) {
        queue->advance(
            std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        queue->drain();
    }
};

// Fetches are answered as locked for the period, which starts at the first fetch the device may make; a fetch
// it may not make is refused as usual and starts nothing.

TEST_F(HostFileIntakeTestAids, FetchesAreLockedForThePeriodFromTheFirstAllowedOne) {
    writeFile(home / "notes.txt", someBytes(1000));
    quorvane::testing::TempFolder into;
    FileReceiver receiver(into.path(), nullptr);
    receiver.send = [this](const ControlMessage& m) { channel->send(m); };
    const auto fetch = [&](std::uint32_t id) {
        channel->send(FileGet{id, (home / "notes.txt").string()});
        const auto results = talkTo(receiver);
        return results.empty() ? std::string("none") : results.back().as<FileResult>()->status;
    };
    DevicePermissions noGet = DevicePermissions::everything;
    noGet.filesFromMac = false;
    permissions->set(noGet, laptopID);
    EXPECT_EQ(fetch(1), "refused");
    pass(60);
    permissions->set(DevicePermissions::everything, laptopID);
    EXPECT_EQ(fetch(2), "locked");
    pass(4.5);
    EXPECT_EQ(fetch(3), "locked");
    pass(1);
    EXPECT_NE(fetch(4), "locked");
    EXPECT_EQ(readFile(into / "notes.txt"), readFile(home / "notes.txt"));
}

// A folder's listing comes two seconds late, the places at once; the intake answers other requests meanwhile.
TEST_F(HostFileIntakeTestAids, FolderListingsAreHeldBackOnTheIntakesClock) {
    std::filesystem::create_directory(home / "Documents");
    EXPECT_FALSE(listing(1, "").entries.empty()) << "the places are not held back";
    heard.clear();
    channel->send(FileListRequest{2, (home / "Documents").string()});
    queue->drain();
    const auto listed = [&] {
        return std::any_of(heard.begin(), heard.end(),
                           [](const ControlMessage& m) { return m.is<FileListing>(); });
    };
    EXPECT_FALSE(listed());
    EXPECT_FALSE(listing(3, "").entries.empty());
    heard.clear();
    pass(1.9);
    EXPECT_FALSE(listed());
    pass(0.2);
    EXPECT_TRUE(listed());
}

// The Quorvane folder inside Downloads can be a volume of its own (a small disk mounted there): the free
// space read before a file is taken is that volume's, where the file is written, not the Downloads folder's.
// The mounts are made in a mount namespace of a child process of its own, so nothing outside sees them, and
// Downloads is a volume of its own there too: nothing else writes to it, so its free space holds still
// between two readings (a shared disk's changes by the block while other programs write).
TEST(HostFileIntakeSpace, FreeSpaceIsReadWhereTheFilesAreWritten) {
    quorvane::testing::TempFolder downloads;
    quorvane::testing::ScopedVariable redirected("QUORVANE_DOWNLOADS_DIR", downloads.path().string());
    const auto setup = HostFileIntake::standard(nullptr, nullptr);
    ASSERT_EQ(setup.folder, downloads / "Quorvane");

    // What the child read: the Quorvane folder's space before it was made, the Downloads volume's, and the
    // Quorvane folder's once it is a small volume of its own.
    struct Readings {
        std::int64_t notMadeYet = -1, downloads = -1, small = -1;
    };
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // As root a mount namespace is enough; otherwise a user namespace brings the right to make one, in
        // which this user is root (so that it can make a folder on the volume it mounts).
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(3);
            const auto put = [](const char* file, const std::string& text) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                const bool done = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
                if (fd >= 0) ::close(fd);
                return done;
            };
            if (!put("/proc/self/setgroups", "deny") ||
                !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                ::_exit(9);
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(4);
        if (::mount("downloads", downloads.path().c_str(), "tmpfs", 0, "size=7m") != 0) ::_exit(5);
        Readings r;
        r.notMadeYet = setup.freeSpace().value_or(-1);
        r.downloads = FileReceiver::freeSpaceAt(downloads.path()).value_or(-1);
        if (::mkdir(setup.folder.c_str(), 0700) != 0) ::_exit(6);
        if (::mount("small", setup.folder.c_str(), "tmpfs", 0, "size=5m") != 0) ::_exit(7);
        r.small = setup.freeSpace().value_or(-1);
        const bool written = ::write(out[1], &r, sizeof r) == ssize_t(sizeof r);
        ::_exit(written ? 0 : 8);
    }
    ::close(out[1]);
    Readings r;
    const bool read = ::read(out[0], &r, sizeof r) == ssize_t(sizeof r);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child could not mount the volumes: step " << WEXITSTATUS(status);
    ASSERT_TRUE(read);
    EXPECT_EQ(r.notMadeYet, r.downloads)
        << "a folder not made yet is measured on the volume it will be made on";
    EXPECT_GT(r.downloads, 5 * 1024 * 1024) << "the 7 MB volume of Downloads";
    EXPECT_LE(r.downloads, 7 * 1024 * 1024);
    EXPECT_GE(r.small, 0);
    EXPECT_LE(r.small, 5 * 1024 * 1024) << "the small volume's space, not the Downloads folder's";
    const std::int64_t free = r.small;
    // So a 20 MB file is refused at its offer.
    FileReceiver receiver(setup.folder, [free] { return std::optional<std::int64_t>(free); });
    receiver.setPlace("Studio");
    std::optional<std::string> refusal;
    receiver.send = [&](const ControlMessage& m) {
        if (const auto* result = m.as<FileResult>()) refusal = result->detail;
    };
    FileOffer offer;
    offer.id = 1;
    offer.name = "film.mov";
    offer.size = 20 * 1024 * 1024;
    receiver.handle(ControlMessage(offer));
    // Which computer, and why a file smaller than the free space is refused there.
    EXPECT_EQ(refusal, "there is not enough space on Studio: a file is taken only while 500 MiB stay free "
                       "there besides it");
}

} // namespace
} // namespace quorvane::host
