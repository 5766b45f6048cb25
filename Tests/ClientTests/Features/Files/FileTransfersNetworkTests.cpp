// The viewer's model sends, fetches and lists files through its own file worker, against a real host server
// on 127.0.0.1 that has the program's file intake.
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Core/ViewerThreads.hpp"
#include "Client/Features/Files/FileListModel.hpp"
#include "Client/Features/Files/FileSendList.hpp"
#include "Client/Features/Files/FileStatus.hpp"
#include "Client/Features/Files/FileTransfers.hpp"
#include "Client/Features/Files/RemoteFileBrowser.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Model/ClientModel.hpp"
#include "Client/Session/ViewerSession.hpp"
#include "ClientTests/Support/ClientTestSupport.hpp"
#include "Host/Diagnostics/FileAids.hpp"
#include "Host/Files/HostFileIntake.hpp"
#include "QuorvaneKit/Net/NetworkTransports.hpp"
#include "Support/Inbox.hpp"
#include "Support/LoopbackHost.hpp"
#include "Support/ScopedVariable.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>

namespace quorvane::client {
namespace {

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

// The model's main queue woken by its own work: the test's thread waits until work is due and runs it, with
// no pauses between looks, so a long run of transfers that each hop to the main queue goes at full speed.
class WokenMain {
public:
    ~WokenMain() { queue_->close(); }
    const std::shared_ptr<platform::LoopQueue>& queue() const { return queue_; }
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            queue_->runReady();
            if (condition()) return true;
            std::unique_lock lock(mutex_);
            if (!woken_.wait_until(lock, deadline, [&] { return due_; })) return false;
            due_ = false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool due_ = false;
    std::shared_ptr<platform::LoopQueue> queue_ = platform::LoopQueue::make("main", [this] {
        {
            std::lock_guard lock(mutex_);
            due_ = true;
        }
        woken_.notify_one();
    });
};

class FileTransfersNetwork : public ::testing::Test {
protected:
    // Set before SetUp by a test that moves time by hand: the viewer's main queue and the host's file intake
    // then read it (the host's locked-for-files period runs on the intake's clock).
    std::shared_ptr<platform::ManualClock> clock;
    // The host's test aid "--locked-for-files".
    std::optional<double> lockedForFiles;
    // Set before SetUp for a main queue woken by its work instead of drained between looks.
    std::unique_ptr<WokenMain> woken;

    quorvane::testing::TempFolder folder;
    quorvane::testing::TempHome home; // the viewer's Downloads, history and data
    std::filesystem::path hostHome = folder / "host-home";
    std::shared_ptr<platform::SerialQueue> hostQueue = platform::SerialQueue::make("quorvane.host");
    std::shared_ptr<platform::SerialQueue> background = platform::SerialQueue::make("test.background");
    std::shared_ptr<platform::SerialQueue> hostMain = platform::SerialQueue::make("test.host-main");
    std::shared_ptr<platform::SerialQueue> intakeQueue;
    std::shared_ptr<platform::SerialQueue> intakeSend =
        platform::SerialQueue::make("app.quorvane.host.files.send");
    quorvane::testing::LoopbackHost loopback{folder.path(), hostQueue, background, hostMain};
    std::shared_ptr<host::HostServer>& server = loopback.server;
    std::uint16_t& port = loopback.port;

    std::shared_ptr<platform::ManualQueue> main;
    // The viewer's queues as its main makes them (the fixture's main queue apart).
    ViewerThreads threads = ViewerThreads::make(nullptr);
    // What the host's file intake logs, as it logs it.
    quorvane::testing::Inbox<std::string> hostLines;

    void SetUp() override {
        const std::shared_ptr<platform::Clock> time =
            clock ? std::shared_ptr<platform::Clock>(clock) : platform::SystemClock::shared();
        main = platform::ManualQueue::make("main", time);
        intakeQueue = platform::SerialQueue::make("app.quorvane.host.files", time);
        std::filesystem::create_directories(hostHome / "Documents");
        auto intake = host::HostFileIntake::standard(intakeQueue, loopback.permissions);
        intake.sendQueue = intakeSend;
        intake.folder = folder / "host-downloads" / "Quorvane";
        intake.home = hostHome;
        host::addFileTestAids(intake, lockedForFiles, std::nullopt);
        intake.log = [this](std::string_view line) { hostLines.put(std::string(line)); };
        loopback.environment.fileIntakes = host::HostFileIntake::maker(intake);
        ASSERT_TRUE(loopback.start());
    }
    void TearDown() override { loopback.stop(); }

    std::shared_ptr<ClientModel> pairedModel() {
        ClientModel::Environment env;
        env.switches.address = "127.0.0.1";
        env.switches.ephemeralKey = true;
        env.main = woken ? std::shared_ptr<platform::DispatchQueue>(woken->queue()) : main;
        env.standard = std::make_shared<platform::Defaults>(folder / "client.json");
        env.store = env.standard;
        env.vault = std::make_shared<platform::KeyVault>(folder / "client-vault");
        env.clientName = "Laptop";
        env.work = threads.pairing;
        env.files = threads.files;
        env.filesChannel = threads.filesChannel;
        env.connector = std::make_shared<NetworkConnector>();
        env.makeSession = [](const std::string&) -> ViewerSession { return {}; };
        auto model = ClientModel::make(std::move(env));
        const auto code = loopback.askCode().get();
        EXPECT_TRUE(code);
        std::optional<bool> paired;
        model->pairing()->pair(code->encoded(), [&](bool ok) { paired = ok; });
        EXPECT_TRUE(pumpUntil([&] { return paired.has_value(); }));
        EXPECT_TRUE(paired.value_or(false));
        return model;
    }

    bool pumpUntil(const std::function<bool()>& condition) {
        if (woken) return woken->runUntil(condition);
        return quorvane::testing::eventually([&] {
            main->drain();
            return condition();
        });
    }
};

void savePicture(QWidget& widget, const std::string& name);

TEST_F(FileTransfersNetwork, FilesGoToTheOnlyPairedHostAndComeBackWhole) {
    clienttest::app();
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
    // Beside the short notice, a card says what arrived on the host, when and where, as a fetch's does.
    ASSERT_TRUE(transfers->sent());
    EXPECT_EQ(transfers->sent()->count, 1);
    EXPECT_EQ(transfers->sent()->host, "Studio");
    {
        FileStatusStack stack(transfers, false);
        stack.refresh();
        ASSERT_NE(stack.sentCard(), nullptr);
        const auto labels = stack.sentCard()->findChildren<QLabel*>();
        QString words;
        for (auto* l : labels)
            words += l->text() + "\n";
        EXPECT_TRUE(words.contains("Sent to Studio")) << words.toStdString();
        EXPECT_TRUE(words.contains("Arrived at " + QString::fromStdString(transfers->sent()->at) +
                                   ". On Studio it is in Downloads, in the Quorvane folder."))
            << words.toStdString();
        savePicture(stack, "file-sent-card.png");
        transfers->closeSent();
        stack.refresh();
        EXPECT_EQ(stack.sentCard(), nullptr);
    }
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
                             [&](std::shared_ptr<const FileListing> l) { listing = *l; });
    ASSERT_TRUE(pumpUntil([&] { return listing.has_value(); }));
    ASSERT_EQ(listing->entries.size(), 1u) << listing->note.value_or("");
    transfers->queue()->get(listing->entries, "Studio");
    ASSERT_TRUE(pumpUntil([&] { return !transfers->fetched().empty(); }));
    EXPECT_EQ(transfers->fetchedFrom(), "Studio");
    EXPECT_EQ(transfers->fetched()[0], home.path() / "Downloads" / "Quorvane" / "report 2.txt");
    EXPECT_EQ(contentOf(transfers->fetched()[0]), contentOf(hostHome / "Documents" / "report 2.txt"));
}

// Sending and fetching run on the viewer's files queues alone: with its main queue and its session's queue
// held, a file goes to the host whole and another comes back whole; the main queue hears of both when it
// runs again.
TEST_F(FileTransfersNetwork, FilesGoBothWaysWhileTheMainAndSessionQueuesAreHeld) {
    auto model = pairedModel();
    const auto& transfers = model->files();
    std::promise<void> release;
    threads.session->async([held = release.get_future().share()] { held.wait(); });
    const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> letGo(
        &release, [](std::promise<void>* p) { p->set_value(); });
    const Bytes up = filled(3 * 1024 * 1024 + 5, 7);
    const Bytes down = filled(3 * 1024 * 1024 + 9, 8);
    {
        std::ofstream(folder / "up.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(up.data()), std::streamsize(up.size()));
        std::ofstream(hostHome / "Documents" / "down.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(down.data()), std::streamsize(down.size()));
    }
    std::optional<FileListing> listing;
    transfers->queue()->list((hostHome / "Documents").string(), "Studio", nullptr,
                             [&](std::shared_ptr<const FileListing> l) { listing = *l; });
    ASSERT_TRUE(pumpUntil([&] { return listing.has_value(); }));
    ASSERT_EQ(listing->entries.size(), 1u) << listing->note.value_or("");

    std::vector<FileSendQueue::Item> ended;
    transfers->sendFiles({folder / "up.bin"}, false, std::nullopt,
                         [&](const FileSendQueue::Item& item) { ended.push_back(item); });
    // From here on the main queue runs nothing until the host has saved the file.
    const auto saved = [](const std::string& line) {
        return line.find("saved \"up.bin\"") != std::string::npos;
    };
    ASSERT_TRUE(hostLines.waitForAny(saved, std::chrono::seconds(60)));
    EXPECT_EQ(contentOf(folder / "host-downloads" / "Quorvane" / "up.bin"), up);
    EXPECT_TRUE(ended.empty());

    // The send's end reaches the main queue, which starts the fetch and is held again.
    ASSERT_TRUE(pumpUntil([&] { return ended.size() == 1; }));
    transfers->queue()->get(listing->entries, "Studio");
    // The host logs the viewer's answer to its send: the file has its final name on the viewer.
    const auto fetched = [](const std::string& line) {
        return line.find("\"down.bin\"") != std::string::npos && line.find("saved(") != std::string::npos;
    };
    ASSERT_TRUE(hostLines.waitForAny(fetched, std::chrono::seconds(60)));
    EXPECT_EQ(contentOf(home.path() / "Downloads" / "Quorvane" / "down.bin"), down);
    EXPECT_TRUE(transfers->fetched().empty());
    ASSERT_TRUE(pumpUntil([&] { return !transfers->fetched().empty(); }));
    EXPECT_EQ(ended[0].state, FileSendQueue::Item::State::sent) << ended[0].outcome;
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

// The row's index in the sheet's list, as a click on it would give it; invalid when none starts so.
QModelIndex rowNamed(const RemoteFileBrowser& sheet, const std::string& start) {
    const int row = sheet.rowNamed(start);
    return row < 0 ? QModelIndex() : sheet.rows()->index(row);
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
    ASSERT_TRUE(pumpUntil([&] { return browser->listing() != nullptr; }));
    EXPECT_EQ(sheet.titleLabel()->text().toStdString(), "Studio");
    const auto documents = rowNamed(sheet, "Documents");
    ASSERT_TRUE(documents.isValid());
    savePicture(sheet, "browser-places.png");
    Q_EMIT sheet.list()->clicked(documents);
    ASSERT_TRUE(pumpUntil([&] { return browser->listing() != nullptr; }));
    EXPECT_EQ(browser->listing()->path, std::filesystem::canonical(hostHome / "Documents").string());
    EXPECT_TRUE(sheet.backButton()->isVisible());
    ASSERT_TRUE(rowNamed(sheet, "plan.txt").isValid());
    savePicture(sheet, "browser-folder.png");

    // A word of the name, as typed: one search a third of a second after the last key.
    sheet.searchField()->setText("quarterly");
    Q_EMIT sheet.searchField()->textEdited("quarterly");
    ASSERT_TRUE(pumpUntil([&] { return browser->results() != nullptr; }));
    ASSERT_EQ(browser->results()->entries.size(), 1u) << browser->results()->note.value_or("");
    const auto found = rowNamed(sheet, "Quarterly Report.txt");
    ASSERT_TRUE(found.isValid());
    EXPECT_NE(found.data().toString().toStdString().find("Documents/Old"), std::string::npos)
        << "where it lies";
    EXPECT_EQ(sheet.getButton()->text().toStdString(), "Get");
    EXPECT_FALSE(sheet.getButton()->isEnabled());
    Q_EMIT sheet.list()->clicked(found);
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

namespace quorvane::client {
namespace {

// A main queue woken by its work: ten thousand transfers each hop to it and back.
class FileTransfersBatchNetwork : public FileTransfersNetwork {
protected:
    void SetUp() override {
        woken = std::make_unique<WokenMain>();
        FileTransfersNetwork::SetUp();
    }
};

// Ten thousand small files in one batch go through the viewer's worker and the host's intake one after the
// other on one connection: every one arrives whole under its own name, the batch ends once with one notice,
// and the history keeps the newest of them.
TEST_F(FileTransfersBatchNetwork, TenThousandSmallFilesGoInOneBatchAndArriveWhole) {
    constexpr int count = 10000;
    auto model = pairedModel();
    const auto& transfers = model->files();
    const auto outgoing = folder / "many";
    std::filesystem::create_directories(outgoing);
    const auto nameOf = [](int i) { return fmt::format("note {:05}.txt", i); };
    const auto contentOf_ = [](int i) {
        return fmt::format("{}:{}", i, std::string(std::size_t(i % 97), 'x'));
    };
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(outgoing / nameOf(i));
        std::ofstream(files.back(), std::ios::binary) << contentOf_(i);
    }
    int batches = 0;
    int sentInBatch = 0;
    auto report = transfers->queue()->onBatchDone;
    transfers->queue()->onBatchDone = [&](int sent, const std::vector<std::filesystem::path>& fetched,
                                          const std::vector<FileRecord>& failed, const std::string& host) {
        ++batches;
        sentInBatch = sent;
        report(sent, fetched, failed, host);
    };
    int ended = 0, saved = 0;
    transfers->sendFiles(files, false, std::nullopt, [&](const FileSendQueue::Item& item) {
        ++ended;
        if (item.state == FileSendQueue::Item::State::sent && item.outcome == item.name) ++saved;
    });
    ASSERT_TRUE(woken->runUntil([&] { return batches > 0; }, std::chrono::seconds(300))) << ended << " ended";
    EXPECT_EQ(ended, count);
    EXPECT_EQ(saved, count);
    EXPECT_EQ(sentInBatch, count);
    EXPECT_TRUE(transfers->queue()->items().empty());
    EXPECT_TRUE(transfers->failedFiles().empty());
    EXPECT_EQ(model->notices()->notice(), "10000 files sent to Studio: in Downloads, in the Quorvane folder");

    const auto arrived = folder / "host-downloads" / "Quorvane";
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(arrived)) {
        ++found;
        EXPECT_NE(entry.path().filename().string().front(), '.')
            << "a partial file is left: " << entry.path();
    }
    EXPECT_EQ(found, count);
    int whole = 0;
    for (int i = 0; i < count; ++i)
        if (quorvane::testing::readAll(arrived / nameOf(i)) == contentOf_(i)) ++whole;
    EXPECT_EQ(whole, count);

    // The history keeps the newest records, all of this batch, newest first, and is on disk as shown.
    const auto& history = transfers->queue()->history();
    ASSERT_EQ(history.size(), FileRecord::most);
    EXPECT_EQ(history.front().name, nameOf(count - 1));
    EXPECT_EQ(history.back().name, nameOf(count - int(FileRecord::most)));
    EXPECT_TRUE(std::all_of(history.begin(), history.end(), [](const FileRecord& r) {
        return !r.failure && r.savedAs == r.name && !r.incoming && r.host == "Studio";
    }));
    const auto stored = FileRecord::decodeList([&] {
        const auto text = quorvane::testing::readAll(FileTransfers::historyFile(false));
        return Bytes(text.begin(), text.end());
    }());
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, history);

    // Nothing more comes: the batch ended once.
    woken->queue()->runReady();
    EXPECT_EQ(batches, 1);
}

// Puts a stand-in where the desktop's file manager is asked to show files, for one test.
class FakeFolderOpener {
public:
    FakeFolderOpener()
        : previous_(replaceFolderOpener(
              [this](const std::vector<std::filesystem::path>& files) { shown.push_back(files); })) {}
    ~FakeFolderOpener() { replaceFolderOpener(std::move(previous_)); }
    std::vector<std::vector<std::filesystem::path>> shown;

private:
    FolderOpener previous_;
};

template <class Button>
Button* buttonNamed(QWidget* in, const QString& accessibleName, const QString& text = {}) {
    for (auto* b : in->findChildren<Button*>())
        if ((!accessibleName.isEmpty() && b->accessibleName() == accessibleName) ||
            (!text.isEmpty() && b->text() == text))
            return b;
    return nullptr;
}

// A send of a file that was not there and a fetch of a host file that was not there both fail; once the
// file is there, the failed card's "Try Again" and the file list row's retry each queue it again, and it
// arrives.
TEST_F(FileTransfersNetwork, TryAgainOnTheCardAndRetryOnTheRowSendWhatFailed) {
    clienttest::app();
    auto model = pairedModel();
    const auto& transfers = model->files();
    FileStatusStack stack(transfers, false);
    struct Case {
        const char* what;
        bool fetch;
        bool fromCard;
    };
    const std::vector<Case> cases{
        {"a send, again from the card", false, true},
        {"a send, again from the row", false, false},
        {"a fetch, again from the card", true, true},
        {"a fetch, again from the row", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "again " + std::to_string(++n) + ".txt";
        const auto there = c.fetch ? hostHome / "Documents" / name : folder / name;
        const auto arrives = c.fetch ? home.path() / "Downloads" / "Quorvane" / name
                                     : folder / "host-downloads" / "Quorvane" / name;
        if (c.fetch)
            transfers->queue()->get(
                {FileEntry{name, there.string(), false, std::nullopt, std::nullopt, true}}, "Studio");
        else
            transfers->sendFiles({there}, false);
        ASSERT_TRUE(pumpUntil([&] { return !transfers->failedFiles().empty(); }));
        ASSERT_EQ(transfers->failedFiles().size(), 1u);
        EXPECT_EQ(transfers->failedFiles()[0].name, name);
        ASSERT_TRUE(transfers->failedFiles()[0].canRetry());
        EXPECT_FALSE(std::filesystem::exists(arrives));

        std::ofstream(there) << "there now: " << name;
        if (c.fromCard) {
            ASSERT_TRUE(pumpUntil([&] { return stack.failedCard() != nullptr; }));
            auto* again = stack.failedCard()->findChild<QPushButton*>("try-again");
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(again->text().toStdString(), "Try Again");
            again->click();
            EXPECT_TRUE(transfers->failedFiles().empty()) << "the card closes";
        } else {
            FileSendList list(transfers->queue());
            list.show();
            auto* again = buttonNamed<QToolButton>(&list, c.fetch ? "Get it again" : "Send it again");
            ASSERT_NE(again, nullptr);
            again->click();
            transfers->closeFailed();
        }
        ASSERT_TRUE(pumpUntil([&] {
            const auto& history = transfers->queue()->history();
            return transfers->queue()->items().empty() && !history.empty() && history[0].name == name &&
                   history[0].savedAs;
        }));
        EXPECT_EQ(quorvane::testing::readAll(arrives), "there now: " + name);
        // The failed record gave way to the one that made it.
        const auto& history = transfers->queue()->history();
        EXPECT_EQ(std::count_if(history.begin(), history.end(),
                                [&](const FileRecord& r) { return r.name == name; }),
                  1);
        EXPECT_TRUE(transfers->failedFiles().empty());
    }
}

// "Show in Folder" on the fetched card and on the file list's row hands the fetched file to the desktop's
// file manager.
TEST_F(FileTransfersNetwork, ShowInFolderHandsTheFetchedFileToTheFileManager) {
    clienttest::app();
    FakeFolderOpener opener;
    auto model = pairedModel();
    const auto& transfers = model->files();
    std::ofstream(hostHome / "Documents" / "minutes.txt") << "minutes";
    transfers->queue()->get({FileEntry{"minutes.txt", (hostHome / "Documents" / "minutes.txt").string(),
                                       false, std::nullopt, std::nullopt, true}},
                            "Studio");
    ASSERT_TRUE(pumpUntil([&] { return !transfers->fetched().empty(); }));
    const auto fetched = home.path() / "Downloads" / "Quorvane" / "minutes.txt";

    FileStatusStack stack(transfers, false);
    stack.refresh();
    ASSERT_NE(stack.fetchedCard(), nullptr);
    auto* onCard = stack.fetchedCard()->findChild<QPushButton*>("show");
    ASSERT_NE(onCard, nullptr);
    onCard->click();
    FileSendList list(transfers->queue());
    list.show();
    auto* onRow = buttonNamed<QPushButton>(&list, {}, "Show in Folder");
    ASSERT_NE(onRow, nullptr);
    onRow->click();
    using Shown = std::vector<std::vector<std::filesystem::path>>;
    EXPECT_EQ(opener.shown, (Shown{{fetched}, {fetched}}));
}

// The host answers fetches as locked ("--locked-for-files"), on a clock the test moves.
class FileTransfersLockedNetwork : public FileTransfersNetwork {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::ManualClock>();
        lockedForFiles = 1000;
        FileTransfersNetwork::SetUp();
    }
    void pass(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    }
};

// A fetch from a locked host waits, saying so, and is asked again every five seconds; after fifteen minutes
// it fails as "stayed locked"; once the host is unlocked, trying again brings the file.
TEST_F(FileTransfersLockedNetwork, AFetchWaitsWhileTheHostIsLockedThenGivesUpAndComesWhenUnlocked) {
    clienttest::app();
    auto model = pairedModel();
    const auto& transfers = model->files();
    const auto& queue = transfers->queue();
    FileStatusStack stack(transfers, false);
    std::ofstream(hostHome / "Documents" / "plans.txt") << "plans";
    queue->get({FileEntry{"plans.txt", (hostHome / "Documents" / "plans.txt").string(), false, std::nullopt,
                          std::nullopt, true}},
               "Studio");
    const auto waitingAgain = [&] {
        return pumpUntil([&] {
            return queue->items().size() == 1 &&
                   queue->items()[0].state == FileSendQueue::Item::State::waiting &&
                   queue->items()[0].lockedSince;
        });
    };
    ASSERT_TRUE(waitingAgain());
    const auto since = *queue->items()[0].lockedSince;
    ASSERT_TRUE(pumpUntil([&] { return stack.chip()->isVisibleTo(&stack); }));
    EXPECT_EQ(stack.chipSubtitle()->text().toStdString(), "Waiting for Studio to be unlocked");
    EXPECT_TRUE(queue->history().empty());
    EXPECT_TRUE(transfers->failedFiles().empty());

    // Not asked again before five seconds; then asked, still locked, and waiting from the same moment.
    pass(4.9);
    EXPECT_EQ(queue->items()[0].state, FileSendQueue::Item::State::waiting);
    const auto firstTurn = queue->items()[0].notBefore;
    ASSERT_TRUE(firstTurn);
    pass(0.2);
    // Asked again: sending, or (the host's answer being quick) already waiting for the next turn.
    ASSERT_TRUE(pumpUntil([&] {
        const auto& item = queue->items()[0];
        return item.state == FileSendQueue::Item::State::sending || item.notBefore != firstTurn;
    }));
    ASSERT_TRUE(waitingAgain());
    EXPECT_EQ(*queue->items()[0].lockedSince, since);
    EXPECT_GT(*queue->items()[0].notBefore, *firstTurn);

    // Fifteen minutes after the first locked answer the next one ends it.
    pass(900);
    ASSERT_TRUE(pumpUntil([&] { return queue->items().empty(); }));
    ASSERT_EQ(transfers->failedFiles().size(), 1u);
    EXPECT_EQ(transfers->failedFiles()[0].failure, "Studio stayed locked.");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Downloads" / "Quorvane" / "plans.txt"));

    // Unlocked: trying again fetches it at once.
    pass(100);
    ASSERT_TRUE(pumpUntil([&] { return stack.failedCard() != nullptr; }));
    stack.failedCard()->findChild<QPushButton*>("try-again")->click();
    ASSERT_TRUE(pumpUntil([&] { return !transfers->fetched().empty(); }));
    EXPECT_EQ(quorvane::testing::readAll(home.path() / "Downloads" / "Quorvane" / "plans.txt"), "plans");
}

using quorvane::testing::ScopedVariable;

// Where this desktop has nothing that shows folders (no file manager on the session bus, no xdg-open), "Show
// in Folder" says so with the folder to copy instead of doing nothing; the fetched card goes by itself after
// a while, while the file list keeps the record.
class FileTransfersTimedNetwork : public FileTransfersNetwork {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::ManualClock>();
        FileTransfersNetwork::SetUp();
    }
    void pass(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    }
};

TEST_F(FileTransfersTimedNetwork, WithNoFileManagerShowInFolderSaysWhereAndTheFetchedCardGoesByItself) {
    const auto noPrograms = folder / "no-programs";
    std::filesystem::create_directories(noPrograms);
    const ScopedVariable path("PATH", noPrograms.string());
    const ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
    clienttest::app();
    auto model = pairedModel();
    const auto& transfers = model->files();
    FileStatusStack stack(transfers, false);
    std::ofstream(hostHome / "Documents" / "agenda.txt") << "agenda";
    transfers->queue()->get({FileEntry{"agenda.txt", (hostHome / "Documents" / "agenda.txt").string(), false,
                                       std::nullopt, std::nullopt, true}},
                            "Studio");
    ASSERT_TRUE(pumpUntil([&] {
        pass(0.5);
        return !transfers->fetched().empty();
    }));
    stack.refresh();
    ASSERT_NE(stack.fetchedCard(), nullptr);
    stack.fetchedCard()->findChild<QPushButton*>("show")->click();
    QMessageBox* said = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        QCoreApplication::processEvents();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "nothing-to-open" && w->isVisible()) said = static_cast<QMessageBox*>(w);
        return said != nullptr;
    }));
    EXPECT_EQ(said->text().toStdString(), "No file manager is set up on this computer.");
    EXPECT_EQ(said->informativeText().toStdString(), (home.path() / "Downloads" / "Quorvane").string());
    said->close();

    pass(FileTransfers::fetchedShownSeconds);
    ASSERT_TRUE(pumpUntil([&] { return transfers->fetched().empty(); }));
    EXPECT_EQ(stack.fetchedCard(), nullptr);
    EXPECT_FALSE(transfers->queue()->history().empty()) << "the list keeps it";
}

} // namespace
} // namespace quorvane::client
