// The viewer's file worker on a clock the test moves: its time limits, its idle hang-up and the turns that
// requests for two hosts take. The hosts are in-memory channels that answer the handshake and then do only
// what a test tells them.

#include "Client/Files/FileWorker.hpp"

#include "QuorvaneKit/Crypto/HandshakeReplayGuard.hpp"
#include "Support/MemoryTransport.hpp"
#include "Support/TempFolder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

namespace quorvane::client {
namespace {

using platform::ManualQueue;
using testing::MemoryTransport;

// One host end per address: "silent" ones never answer the handshake; the others answer "ok" and keep
// what they are sent.
class ScriptedHosts final : public ChannelConnector {
public:
    ScriptedHosts(DeviceKey hostKey, std::shared_ptr<HandshakeReplayGuard> guard,
                  std::shared_ptr<ManualQueue> queue)
        : hostKey_(std::move(hostKey)), guard_(std::move(guard)), queue_(std::move(queue)) {}

    struct End {
        std::shared_ptr<ControlChannel> channel;
        std::vector<ControlMessage> heard;
        bool closed = false;
    };
    std::set<std::string> silent;
    mutable std::map<std::string, std::vector<std::shared_ptr<End>>> ends;

    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes&) const override {
        const std::string address = std::get<HostEndpoint::HostPort>(endpoint.value).host;
        auto [near, far] = MemoryTransport::pair();
        if (silent.count(address)) {
            kept_.push_back(far);
        } else {
            auto end = std::make_shared<End>();
            end->channel =
                ControlChannel::over(std::move(far), queue_, ControlChannel::Responder{hostKey_, guard_, {}});
            end->channel->setOnRequest([](const Bytes&, const HandshakeRequest&) {
                HandshakeReply reply;
                reply.status = HandshakeStatus::ok;
                reply.hostName = "Studio";
                return std::optional(ControlChannel::Answer{reply, true});
            });
            std::weak_ptr<End> weak = end;
            end->channel->setOnMessage([weak](const ControlMessage& m) {
                if (auto e = weak.lock()) e->heard.push_back(m);
            });
            end->channel->setOnClose([weak](const ChannelEnd&) {
                if (auto e = weak.lock()) e->closed = true;
            });
            end->channel->start();
            ends[address].push_back(end);
        }
        return std::make_shared<testing::DressedTransport>(near, std::nullopt);
    }

private:
    DeviceKey hostKey_;
    std::shared_ptr<HandshakeReplayGuard> guard_;
    std::shared_ptr<ManualQueue> queue_;
    mutable std::vector<std::shared_ptr<MemoryTransport>> kept_;
};

class FileWorkerClock : public ::testing::Test {
protected:
    quorvane::testing::TempFolder folder;
    DeviceKey hostKey;
    DeviceKey deviceKey;
    std::shared_ptr<ManualQueue> queue = ManualQueue::make("app.quorvane.client.files");
    std::shared_ptr<ScriptedHosts> hosts = std::make_shared<ScriptedHosts>(
        hostKey, std::make_shared<HandshakeReplayGuard>(folder / "replay"), queue);
    std::vector<std::string> lines;
    std::shared_ptr<FileWorker> worker;

    void SetUp() override {
        FileWorker::Setup setup;
        setup.queue = queue;
        setup.connector = hosts;
        setup.links = LinkJudge{[](const LinkInterface&) { return false; }, [](const LinkInterface&) {
                                    return std::string();
                                }};
        setup.log = [this](std::string_view line) { lines.emplace_back(line); };
        worker = FileWorker::make(std::move(setup));
        std::ofstream(folder / "notes.txt") << "some notes";
    }

    // The host named by its address.
    FileLine line(const std::string& address) {
        return FileLine{{DialRoute(HostEndpoint::hostPort(address, 47800), address, true, 0)},
                        deviceKey,
                        hostKey.publicKeyBytes(),
                        "Laptop"};
    }
    void settle() {
        while (queue->drain() > 0) {
        }
    }
    void pass(double seconds) {
        queue->advance(platform::seconds(seconds));
        settle();
    }
    ScriptedHosts::End& endOf(const std::string& address) {
        static ScriptedHosts::End none;
        const auto it = hosts->ends.find(address);
        if (it == hosts->ends.end() || it->second.empty()) {
            ADD_FAILURE() << "no connection to " << address;
            return none;
        }
        return *it->second.back();
    }
    template <class Message> std::vector<Message> heardBy(const std::string& address) {
        std::vector<Message> out;
        for (const auto& m : endOf(address).heard)
            if (const auto* one = m.as<Message>()) out.push_back(*one);
        return out;
    }
    // The host at `address` answers the folder look it was asked for, with an empty "/home".
    void answerLook(const std::string& address) {
        FileListing answer;
        answer.id = heardBy<FileListRequest>(address).front().id;
        answer.path = "/home";
        endOf(address).channel->send(answer);
        settle();
    }
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Each request to a host that stays quiet ends after its own time limit, and not a moment before.
TEST_F(FileWorkerClock, AQuietHostEndsEachRequestAfterItsTimeLimit) {
    struct Case {
        std::string what;
        bool silent;
        double seconds;
        std::string text;
    };
    const std::vector<Case> cases{
        {"send", true, FileWorker::dialSeconds, "No answer from 10.0.0.1."},
        {"list", true, FileWorker::dialSeconds, "No answer from 10.0.0.1."},
        {"list", false, FileWorker::listSeconds,
         "No answer from 10.0.0.1. Its Quorvane Host may be too old to show its files: update it."},
        {"search", false, 15, "No answer from 10.0.0.1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + (c.silent ? " to a silent host" : ""));
        hosts->silent.clear();
        if (c.silent) hosts->silent.insert("10.0.0.1");
        std::optional<std::string> ended;
        if (c.what == "send")
            worker->send(1, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                         [&](const FileWorker::Outcome& o) {
                             ended = std::get<FileSendOperation::Failed>(o).reason;
                         });
        else if (c.what == "list")
            worker->list("/home", "10.0.0.1", line("10.0.0.1"), nullptr,
                         [&](const FileListing& l) { ended = l.note; });
        else
            worker->search("notes", "10.0.0.1", line("10.0.0.1"), nullptr,
                           [&](const FileListing& l) { ended = l.note; });
        settle();
        pass(c.seconds - 0.1);
        EXPECT_FALSE(ended);
        pass(0.1);
        EXPECT_EQ(ended, c.text);
        pass(60); // the worker hangs up before the next case
    }
}

// After a look the worker hangs up once it has been idle for a while; new work holds the hang-up off, and a
// file on its way is never cut by it.
TEST_F(FileWorkerClock, TheIdleHangUpComesAfterQuietAndNeverCutsAFile) {
    std::optional<FileListing> listed;
    worker->list("/home", "10.0.0.1", line("10.0.0.1"), nullptr, [&](const FileListing& l) { listed = l; });
    settle();
    ASSERT_EQ(heardBy<FileListRequest>("10.0.0.1").size(), 1u);
    answerLook("10.0.0.1");
    ASSERT_TRUE(listed);
    pass(FileWorker::lookIdleSeconds - 1);
    EXPECT_FALSE(endOf("10.0.0.1").closed);
    pass(1);
    EXPECT_TRUE(endOf("10.0.0.1").closed);

    // A send the host never answers: the batch's idle time passes without cutting it.
    std::optional<FileWorker::Outcome> sent;
    worker->send(7, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [&](const FileWorker::Outcome& o) { sent = o; });
    settle();
    ASSERT_EQ(heardBy<FileOffer>("10.0.0.1").size(), 1u);
    worker->idle(5);
    pass(6);
    EXPECT_FALSE(endOf("10.0.0.1").closed);
    EXPECT_FALSE(sent);

    // Once the host has saved it, the next idle time hangs up; a look within it holds the hang-up off.
    endOf("10.0.0.1").channel->send(FileAck{7, 10});
    endOf("10.0.0.1").channel->send(FileResult{7, "saved", std::nullopt, std::string("notes.txt")});
    settle();
    ASSERT_TRUE(sent);
    worker->idle(5);
    pass(4);
    worker->list("/", "10.0.0.1", line("10.0.0.1"), nullptr, [](const FileListing&) {});
    pass(4);
    EXPECT_FALSE(endOf("10.0.0.1").closed);
    pass(FileWorker::lookIdleSeconds);
    EXPECT_TRUE(endOf("10.0.0.1").closed);
}

// A look at another host waits while a file goes to the first, and is told why at once; a file for another
// host waits while a look at the first awaits its answer. Neither cuts the other's connection.
TEST_F(FileWorkerClock, RequestsForAnotherHostWaitTheirTurnBehindWorkThatWouldBeCut) {
    std::optional<FileWorker::Outcome> sent;
    worker->send(1, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [&](const FileWorker::Outcome& o) { sent = o; });
    settle();
    ASSERT_EQ(heardBy<FileOffer>("10.0.0.1").size(), 1u);

    std::vector<std::string> told;
    std::optional<FileListing> listed;
    worker->list("/home", "10.0.0.2", line("10.0.0.2"), [&](const std::string& t) { told.push_back(t); },
                 [&](const FileListing& l) { listed = l; });
    settle();
    EXPECT_EQ(told, std::vector<std::string>{
                        "A file for 10.0.0.1 is still on its way. 10.0.0.2's folders come when it is done."});
    EXPECT_TRUE(logged("files: a request for 10.0.0.2 waits its turn behind a file for 10.0.0.1"));
    EXPECT_FALSE(endOf("10.0.0.1").closed) << "the file's connection stays";
    EXPECT_FALSE(hosts->ends.count("10.0.0.2")) << "not dialled yet";

    endOf("10.0.0.1").channel->send(FileAck{1, 10});
    endOf("10.0.0.1").channel->send(FileResult{1, "saved", std::nullopt, std::string("notes.txt")});
    settle();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::holds_alternative<FileSendOperation::Saved>(*sent));
    EXPECT_TRUE(endOf("10.0.0.1").closed) << "now the connection goes to the other host";
    ASSERT_EQ(heardBy<FileListRequest>("10.0.0.2").size(), 1u);

    // A file for the first host while that listing is unanswered: it waits for the answer.
    std::optional<FileWorker::Outcome> second;
    worker->send(2, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [&](const FileWorker::Outcome& o) { second = o; });
    settle();
    EXPECT_TRUE(logged("files: a request for 10.0.0.1 waits its turn behind a look into another computer's "
                       "folders"));
    EXPECT_EQ(hosts->ends["10.0.0.1"].size(), 1u) << "not dialled again yet";
    answerLook("10.0.0.2");
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->note);
    ASSERT_EQ(hosts->ends["10.0.0.1"].size(), 2u);
    EXPECT_EQ(heardBy<FileOffer>("10.0.0.1").size(), 1u) << "the second file is offered on a new connection";
    EXPECT_FALSE(second);
}

// A file for another host that waits behind an unanswered look goes once the look's time runs out.
TEST_F(FileWorkerClock, AFileWaitingBehindALookGoesWhenTheLookTimesOut) {
    std::optional<FileListing> listed;
    worker->list("/home", "10.0.0.2", line("10.0.0.2"), nullptr, [&](const FileListing& l) { listed = l; });
    settle();
    worker->send(1, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [](const FileWorker::Outcome&) {});
    settle();
    EXPECT_FALSE(hosts->ends.count("10.0.0.1"));
    pass(FileWorker::listSeconds);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->note);
    EXPECT_EQ(heardBy<FileOffer>("10.0.0.1").size(), 1u);
}

} // namespace
} // namespace quorvane::client
