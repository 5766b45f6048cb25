#include "ModelFixture.hpp"

#include "Client/Features/Apps/PendingApps.hpp"
#include "Client/Features/Apps/PinStore.hpp"
#include "Client/Features/Files/FileSendQueue.hpp"
#include "Client/Features/Files/FileTransfers.hpp"

#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>

using namespace quorvane;
using namespace quorvane::client;
using namespace quorvane::client::testing;

using ClientModelEntry = ModelFixture;

TEST_F(ClientModelEntry, ConnectLinksFindTheHostIgnoringCaseAndOthersAreIgnored) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    for (auto ignored : {"https://connect?host=Studio", "quorvane://connect", "quorvane://other?host=Studio",
                         "quorvane:?host=Studio", "Quorvane://connect?host=Studio", "no scheme"}) {
        model->entry().open(ignored);
        EXPECT_EQ(model->connection()->session(), nullptr) << ignored;
    }
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("link:"); }));

    model->entry().open("quorvane://connect?host=Nowhere%20Else");
    EXPECT_EQ(model->notices()->message(), "No paired computer is called Nowhere Else.");
    model->entry().open("quorvane://connect?host=sTUDIO&host=Other");
    EXPECT_TRUE(logged("link: connect to sTUDIO"));
    ASSERT_NE(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->session()->hostName(), "Studio");
    // A second request while a session is up is dropped silently.
    auto count = made.size();
    model->entry().connectWhenAllowed("Studio");
    EXPECT_EQ(made.size(), count);
}

TEST_F(ClientModelEntry, OpenLinksWithoutAKnownPinConnectOnly) {
    auto model = start();
    model->savedHosts()->setPaired({host("Studio", 1)});
    model->entry().open("quorvane://open?host=Studio");
    EXPECT_TRUE(logged("link: open no pin on Studio"));
    EXPECT_TRUE(logged("widgets: a link to open an app on Studio names no pin there; connecting only"));
    EXPECT_NE(model->connection()->session(), nullptr);
}

// An "open" link whose pin is kept for the named host connects with the open pending; the exact name wins
// over one that matches only ignoring case; during a session the link only says so; a host that turns out
// not to list its apps drops the step and tells the user.
TEST_F(ClientModelEntry, OpenLinksWithAKnownPinConnectWithTheOpenPending) {
    runSessions = false;
    auto model = start();
    const auto studio = host("Studio", 1);
    model->savedHosts()->setPaired({host("STUDIO", 2), studio});
    const PinnedApp editor{"Editor", "org.example.Editor",
                           "/usr/share/applications/org.example.Editor.desktop", "k"};
    model->pins()->update([&](AppPins& pins) {
        pins.pin(InstalledApp{"1", editor.name, editor.bundleID, editor.path, editor.iconKey}, studio.id(),
                 {});
    });
    const auto id = Entry::pinID(editor.bundleID, editor.path);
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    ASSERT_NE(upper, id);
    model->entry().open("quorvane://open?host=Studio&app=" + id);
    EXPECT_TRUE(logged("apps: Editor tapped on Studio's card"));
    ASSERT_TRUE(model->pendingApps()->step());
    EXPECT_EQ(model->pendingApps()->step()->mac, studio.id());
    ASSERT_NE(model->connection()->session(), nullptr);
    EXPECT_EQ(model->connection()->sessionKeyID(), studio.id()) << "the exact name, not STUDIO";

    // Ids are matched exactly, in lower case.
    model->entry().open("quorvane://open?host=Studio&app=" + upper);
    EXPECT_TRUE(logged("widgets: a link to open an app on Studio names no pin there; connecting only"));
    advance(0.35);
    model->entry().open("quorvane://open?host=Studio&app=" + id);
    EXPECT_TRUE(logged("widgets: Editor on Studio was asked for while a session is up; nothing done"));

    // This host's hello named no app list.
    report(*model, ClientSession::Phase::connected());
    run();
    EXPECT_FALSE(model->pendingApps()->step());
    EXPECT_TRUE(logged("apps: Studio does not list its apps; nothing opened from its card"));
    EXPECT_EQ(model->notices()->notice(), "Studio no longer lists its apps: update Quorvane Host there");
}

TEST(ClientModelPinID, IsFnv1aOverBundleLineFeedAndPathInLowerCaseHex) {
    // FNV-1a of the single byte "\n" alone.
    EXPECT_EQ(Entry::pinID("", ""), "af63c74c8601c8dd");
    EXPECT_EQ(
        Entry::pinID("a", ""),
        fmt::format("{:x}", (((0xcbf29ce484222325ULL ^ 'a') * 0x100000001b3ULL) ^ 10) * 0x100000001b3ULL));
    auto id = Entry::pinID("com.example.app", "/Applications/Example.app");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id[0], '0');
}

// A file URL of this machine is a file handed over to send: to the only paired host at once; with several
// paired it waits for the user's choice, and more files join it; the choice sends them, no choice deletes
// only the copies the viewer made itself.
TEST_F(ClientModelEntry, HandedFilesGoToTheOnlyHostOrWaitForTheUsersChoice) {
    auto env = environment();
    env.files = sessionQueue;
    auto model = ClientModel::make(std::move(env));
    const auto& files = model->files();
    const auto notes = std::filesystem::path(folder) / "my notes.txt";
    std::ofstream(notes) << "notes";
    model->entry().open("file://other-machine/etc/passwd");
    model->entry().open("file:relative.txt");
    EXPECT_TRUE(files->queue()->items().empty());

    model->savedHosts()->setPaired({host("Studio", 1)});
    model->entry().open("file://" + notes.parent_path().string() + "/my%20notes.txt");
    EXPECT_TRUE(logged("files: \"my notes.txt\" handed over by another app"));
    ASSERT_EQ(files->queue()->items().size(), 1u);
    EXPECT_EQ(files->queue()->items().front().host, "Studio");

    model->savedHosts()->setPaired({host("Studio", 1), host("Den", 2)});
    const auto copy = FileTransfers::outboxPlace("copy.txt");
    ASSERT_TRUE(copy);
    // The outbox and the copy's own folder in it are the user's alone.
    for (const auto& made : {FileTransfers::outbox(), copy->parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    std::ofstream(*copy) << "made by the viewer";
    model->entry().open("file://" + notes.string());
    model->entry().open("file://localhost" + copy->string());
    ASSERT_TRUE(files->filesToPlace());
    EXPECT_EQ(*files->filesToPlace(), (std::vector<std::filesystem::path>{notes, *copy}));
    files->placeFiles(std::nullopt);
    EXPECT_FALSE(files->filesToPlace());
    EXPECT_TRUE(std::filesystem::exists(notes)) << "the user's own file is left alone";
    EXPECT_FALSE(std::filesystem::exists(*copy)) << "the viewer's copy is deleted";

    model->entry().open("file://" + notes.string());
    files->placeFiles("Den");
    EXPECT_FALSE(files->filesToPlace());
    ASSERT_EQ(files->queue()->items().size(), 2u);
    EXPECT_EQ(files->queue()->items().back().host, "Den");
}
