// The viewer's model sends, fetches and lists files through its own file worker, against a real host server
// on 127.0.0.1 that has the program's file intake.
#include "Client/Files/FileSendList.hpp"
#include "Client/Files/FileTransfers.hpp"
#include "Client/Files/RemoteFileBrowser.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Model/Notices.hpp"
#include "Client/Model/Pairing.hpp"
#include "Client/Model/SavedHosts.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Host/Files/HostFileIntake.hpp"
#include "Host/Server/HostServer.hpp"
#include "Platform/Discovery/Discovery.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"
#include "Support/ServerStandIns.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <fstream>
#include <future>
#include <random>

namespace quorvane::client {
namespace {

class FilesNoTailscale final : public host::TailscaleLookup {
public:
    std::optional<std::string> ipv4Address() override { return std::nullopt; }
    std::optional<std::string> selfDNSName() override { return std::nullopt; }
    std::string pathKind(const std::string&) override { return "unknown"; }
};

Bytes filled(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out)
        b = std::uint8_t(random());
    return out;
}

Bytes contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class FileTransfersNetwork : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    quorvane::testing::TempHome home; // the viewer's Downloads, history and data
    std::filesystem::path hostHome = folder / "host-home";
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background = platform::SerialQueue::make("test.background");
    std::shared_ptr<platform::SerialQueue> hostMain = platform::SerialQueue::make("test.host-main");
    std::shared_ptr<platform::SerialQueue> intakeQueue =
        platform::SerialQueue::make("app.quorvane.host.files");
    std::shared_ptr<platform::Defaults> hostDefaults =
        std::make_shared<platform::Defaults>(folder / "host.json");
    std::shared_ptr<host::HostServer> server;
    std::uint16_t port = 0;

    std::shared_ptr<platform::ManualQueue> main =
        platform::ManualQueue::make("main", platform::SystemClock::shared());
    std::shared_ptr<platform::SerialQueue> work = platform::SerialQueue::make("quorvane.pairing");
    std::shared_ptr<platform::SerialQueue> files = platform::SerialQueue::make("app.quorvane.client.files");

    void SetUp() override {
        std::filesystem::create_directories(hostHome / "Documents");
        auto preferences = std::make_shared<host::HostPreferences>(
            hostDefaults, host::HostPreferences::Switches{.tailscaleOnly = true});
        auto permissions = std::make_shared<host::DevicePermissionStore>(hostDefaults, preferences, nullptr);
        host::HostServer::Environment env;
        env.lock = std::make_shared<host::UnknownLock>();
        env.sessions = std::make_shared<host::NoSessions>();
        env.queue = hostQueue;
        env.background = background;
        env.main = hostMain;
        env.preferences = preferences;
        env.permissions = permissions;
        env.devices = std::make_shared<host::PairedDevices>(hostDefaults, "host", permissions->hooks());
        env.vault = std::make_shared<platform::KeyVault>(folder / "host-vault");
        env.tailscale = std::make_shared<FilesNoTailscale>();
        env.announcer = platform::discovery::Registry::make();
        env.replayGuard = std::make_shared<HandshakeReplayGuard>(folder / "replay");
        env.hostName = [] { return std::string("Studio"); };
        env.listenPort = 0;
        env.lastRemoteInput = []() -> std::optional<std::uint64_t> { return std::nullopt; };
        env.watchPaths = false;
        auto intake = host::HostFileIntake::standard(intakeQueue, permissions);
        intake.folder = folder / "host-downloads" / "Quorvane";
        intake.home = hostHome;
        env.fileIntakes = host::HostFileIntake::maker(intake);
        server = host::HostServer::make(std::move(env));
        server->setLoopbackTest(true);
        server->start();
        ASSERT_TRUE(quorvane::testing::eventually([&] {
            std::optional<std::uint16_t> p;
            hostQueue->sync([&] { p = server->loopbackPort(); });
            if (p) port = *p;
            return p.has_value();
        }));
    }
    void TearDown() override {
        hostQueue->sync([this] { server.reset(); });
    }

    std::shared_ptr<ClientModel> pairedModel() {
        ClientModel::Environment env;
        env.switches.address = "127.0.0.1";
        env.switches.ephemeralKey = true;
        env.main = main;
        env.standard = std::make_shared<platform::Defaults>(folder / "client.json");
        env.store = env.standard;
        env.vault = std::make_shared<platform::KeyVault>(folder / "client-vault");
        env.clientName = "Laptop";
        env.work = work;
        env.files = files;
        env.connector = std::make_shared<NetworkConnector>();
        env.makeSession = [](const std::string&) -> ViewerSession { return {}; };
        auto model = ClientModel::make(std::move(env));
        std::promise<std::optional<PairingCode>> made;
        server->makePairingCode(
            [&](std::optional<PairingCode> c, std::optional<host::WallTime>) { made.set_value(c); });
        const auto code = made.get_future().get();
        EXPECT_TRUE(code);
        std::optional<bool> paired;
        model->pairing()->pair(code->encoded(), [&](bool ok) { paired = ok; });
        EXPECT_TRUE(pumpUntil([&] { return paired.has_value(); }));
        EXPECT_TRUE(paired.value_or(false));
        return model;
    }

    bool pumpUntil(const std::function<bool()>& condition) {
        return quorvane::testing::eventually([&] {
            main->drain();
            return condition();
        });
    }
};

TEST_F(FileTransfersNetwork, FilesGoToTheOnlyPairedHostAndComeBackWhole) {
    auto model = pairedModel();
    const auto& transfers = model->files();
    const Bytes content = filled(5 * 1024 * 1024 + 3, 1);
    {
        std::ofstream out(folder / "notes.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    }
    std::vector<FileSendQueue::Item> ended;
    transfers->sendFiles({folder / "notes.bin", folder.path()}, false, std::nullopt,
                         [&](const FileSendQueue::Item& item) { ended.push_back(item); });
    ASSERT_TRUE(pumpUntil([&] { return ended.size() == 2; }));
    EXPECT_EQ(ended[0].outcome, "Folders cannot be sent yet.");
    EXPECT_EQ(ended[1].state, FileSendQueue::Item::State::sent) << ended[1].outcome;
    EXPECT_EQ(contentOf(folder / "host-downloads" / "Quorvane" / "notes.bin"), content);
    EXPECT_EQ(model->notices()->notice(), "Sent to Studio: it is in Downloads, in the Quorvane folder");
    ASSERT_EQ(transfers->queue()->history().size(), 2u);
    EXPECT_EQ(transfers->queue()->history()[0].savedAs, "notes.bin");
    EXPECT_EQ(transfers->failedFiles().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(FileTransfers::historyFile(false)));

    // The host's folder, listed and fetched back over the same road.
    {
        std::ofstream out(hostHome / "Documents" / "report 2.txt");
        out << "from the host";
    }
    std::optional<FileListing> listing;
    transfers->queue()->list((hostHome / "Documents").string(), "Studio", nullptr,
                             [&](const FileListing& l) { listing = l; });
    ASSERT_TRUE(pumpUntil([&] { return listing.has_value(); }));
    ASSERT_EQ(listing->entries.size(), 1u) << listing->note.value_or("");
    transfers->queue()->get(listing->entries, "Studio");
    ASSERT_TRUE(pumpUntil([&] { return !transfers->fetched().empty(); }));
    EXPECT_EQ(transfers->fetchedFrom(), "Studio");
    EXPECT_EQ(transfers->fetched()[0], home.path() / "Downloads" / "Quorvane" / "report 2.txt");
    EXPECT_EQ(contentOf(transfers->fetched()[0]), contentOf(hostHome / "Documents" / "report 2.txt"));
}

TEST_F(FileTransfersNetwork, AFileThatCannotBeOpenedEndsAtOnceAndTheNextOneGoes) {
    auto model = pairedModel();
    const auto& transfers = model->files();
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    { std::ofstream(folder / "after.txt") << "still sent"; }
    std::vector<FileSendQueue::Item> ended;
    transfers->sendFiles({folder / "pipe", folder / "after.txt"}, false, std::nullopt,
                         [&](const FileSendQueue::Item& item) { ended.push_back(item); });
    ASSERT_TRUE(pumpUntil([&] { return ended.size() == 2; }));
    EXPECT_EQ(ended[0].outcome, "This file could not be sent: only ordinary files can be sent.");
    EXPECT_EQ(ended[1].outcome, "after.txt");
    EXPECT_EQ(contentOf(folder / "host-downloads" / "Quorvane" / "after.txt"),
              Bytes({'s', 't', 'i', 'l', 'l', ' ', 's', 'e', 'n', 't'}));
}

void savePicture(QWidget& widget, const std::string& name) {
    const auto folder = std::filesystem::current_path() / "screens" / "files";
    std::filesystem::create_directories(folder);
    // The layout settles on Qt's own posted events: without them the rows shown or hidden since the last
    // turn keep their old places and the list is drawn empty.
    QApplication::processEvents();
    EXPECT_TRUE(widget.grab().save(QString::fromStdString((folder / name).string())));
}

QListWidgetItem* rowNamed(QListWidget* list, const std::string& start) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().toStdString().rfind(start, 0) == 0) return list->item(i);
    return nullptr;
}

TEST_F(FileTransfersNetwork, TheBrowserSheetWalksSearchesAndFetchesAndTheListShowsBothWays) {
    clienttest::app();
    auto model = pairedModel();
    const auto& transfers = model->files();
    { std::ofstream(folder / "to the host.txt") << "going"; }
    transfers->sendFiles({folder / "to the host.txt"}, false);
    std::filesystem::create_directories(hostHome / "Documents" / "Old");
    { std::ofstream(hostHome / "Documents" / "Old" / "Quarterly Report.txt") << "from the host's folders"; }
    { std::ofstream(hostHome / "Documents" / "plan.txt") << "plan"; }

    const auto browser = transfers->browser();
    RemoteFileBrowser sheet(browser, transfers->queue());
    browser->start("Studio", "computer", Capabilities::files | Capabilities::fileSearch);
    sheet.show();
    ASSERT_TRUE(pumpUntil([&] { return browser->listing().has_value(); }));
    EXPECT_EQ(sheet.titleLabel()->text().toStdString(), "Studio");
    auto* documents = rowNamed(sheet.list(), "Documents");
    ASSERT_NE(documents, nullptr);
    savePicture(sheet, "browser-places.png");
    Q_EMIT sheet.list()->itemClicked(documents);
    ASSERT_TRUE(pumpUntil([&] { return browser->listing().has_value(); }));
    EXPECT_EQ(browser->listing()->path, std::filesystem::canonical(hostHome / "Documents").string());
    EXPECT_TRUE(sheet.backButton()->isVisible());
    ASSERT_NE(rowNamed(sheet.list(), "plan.txt"), nullptr);
    savePicture(sheet, "browser-folder.png");

    // A word of the name, as typed: one search a third of a second after the last key.
    sheet.searchField()->setText("quarterly");
    Q_EMIT sheet.searchField()->textEdited("quarterly");
    ASSERT_TRUE(pumpUntil([&] { return browser->results().has_value(); }));
    ASSERT_EQ(browser->results()->entries.size(), 1u) << browser->results()->note.value_or("");
    auto* found = rowNamed(sheet.list(), "Quarterly Report.txt");
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->text().toStdString().find("Documents/Old"), std::string::npos) << "where it lies";
    EXPECT_EQ(sheet.getButton()->text().toStdString(), "Get");
    EXPECT_FALSE(sheet.getButton()->isEnabled());
    Q_EMIT sheet.list()->itemClicked(found);
    EXPECT_EQ(sheet.getButton()->text().toStdString(), "Get 1 file");
    savePicture(sheet, "browser-search.png");
    sheet.getButton()->click();
    EXPECT_TRUE(browser->picked().empty());
    ASSERT_TRUE(pumpUntil([&] { return !transfers->fetched().empty(); }));
    EXPECT_EQ(contentOf(transfers->fetched()[0]),
              contentOf(hostHome / "Documents" / "Old" / "Quarterly Report.txt"));

    // The history: one row each way, newest first.
    const auto& history = transfers->queue()->history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0].incoming);
    EXPECT_FALSE(history[1].incoming);
    FileSendList list(transfers->queue());
    list.resize(520, 320);
    list.show();
    ASSERT_GE(list.list()->count(), 3);
    EXPECT_EQ(list.list()->item(0)->text().toStdString(), "Earlier");
    const std::string incoming = FileSendList::lineFor(history[0], true);
    EXPECT_EQ(incoming.rfind("23 bytes, from Studio, ", 0), 0u) << incoming;
    const std::string outgoing = FileSendList::lineFor(history[1], false);
    EXPECT_EQ(outgoing.rfind("5 bytes, to Downloads/Quorvane on Studio, ", 0), 0u) << outgoing;
    savePicture(list, "file-list.png");
}

} // namespace
} // namespace quorvane::client
