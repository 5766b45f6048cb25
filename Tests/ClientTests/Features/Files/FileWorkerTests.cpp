// The viewer's file worker on a clock the test moves: its time limits, its idle hang-up and the turns that
// requests for two hosts take, with its connection on the worker's own queue and on a queue of its own; and,
// with the two apart, what is on its way from one queue to the other when the worker changes its mind. The
// hosts are in-memory channels on a queue of their own that answer the handshake and then do only what a
// test tells them.

#include "Client/Features/Files/FileWorker.hpp"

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
using quorvane::testing::MemoryTransport;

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
        return std::make_shared<quorvane::testing::DressedTransport>(near, std::nullopt);
    }

private:
    DeviceKey hostKey_;
    std::shared_ptr<HandshakeReplayGuard> guard_;
    std::shared_ptr<ManualQueue> queue_;
    mutable std::vector<std::shared_ptr<MemoryTransport>> kept_;
};

class FileWorkerQueues : public ::testing::Test {
protected:
    // `apart`: the connection runs on a queue of its own.
    explicit FileWorkerQueues(bool apart)
        : channelQueue(apart ? ManualQueue::make("app.quorvane.client.files.channel", queue->clock())
                             : queue) {}

    quorvane::testing::TempFolder folder;
    DeviceKey hostKey;
    DeviceKey deviceKey;
    std::shared_ptr<ManualQueue> queue = ManualQueue::make("app.quorvane.client.files");
    std::shared_ptr<ManualQueue> channelQueue;
    std::shared_ptr<ManualQueue> hostQueue = ManualQueue::make("hosts", queue->clock());
    std::shared_ptr<ScriptedHosts> hosts = std::make_shared<ScriptedHosts>(
        hostKey, std::make_shared<HandshakeReplayGuard>(folder / "replay"), hostQueue);
    std::vector<std::string> lines;
    std::shared_ptr<FileWorker> worker;

    void SetUp() override {
        FileWorker::Setup setup;
        setup.queue = queue;
        setup.channelQueue = channelQueue;
        setup.connector = hosts;
        setup.links = LinkJudge{[](const LinkInterface&) { return false; },
                                [](const LinkInterface&) { return std::string(); }};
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
        while (queue->drain() + channelQueue->drain() + hostQueue->drain() > 0) {
        }
    }
    // Everything the connection and the hosts have to do, while the worker's queue waits.
    void settleAllButTheWorker() {
        while (channelQueue->drain() + hostQueue->drain() > 0) {
        }
    }
    // The queues share one clock; it moves in steps small enough that each queue's timers fire close to
    // their times, and exactly at the end.
    void pass(double seconds) {
        const auto end = queue->now() + platform::seconds(seconds);
        while (queue->now() < end) {
            queue->advance(std::min<platform::Duration>(platform::millis(10), end - queue->now()));
            channelQueue->advance({});
            hostQueue->advance({});
            settle();
        }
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

class FileWorkerClock : public FileWorkerQueues, public ::testing::WithParamInterface<bool> {
protected:
    FileWorkerClock() : FileWorkerQueues(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Connection, FileWorkerClock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OnItsOwnQueue")
                                               : std::string("OnTheWorkersQueue");
                         });

class FileWorkerHops : public FileWorkerQueues {
protected:
    FileWorkerHops() : FileWorkerQueues(true) {}
};

// Each request to a host that stays quiet ends after its own time limit, and not a moment before.
TEST_P(FileWorkerClock, AQuietHostEndsEachRequestAfterItsTimeLimit) {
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
            worker->send(
                1, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                [&](const FileWorker::Outcome& o) { ended = std::get<FileSendOperation::Failed>(o).reason; });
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
TEST_P(FileWorkerClock, TheIdleHangUpComesAfterQuietAndNeverCutsAFile) {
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
TEST_P(FileWorkerClock, RequestsForAnotherHostWaitTheirTurnBehindWorkThatWouldBeCut) {
    std::optional<FileWorker::Outcome> sent;
    worker->send(1, folder / "notes.txt", "notes.txt", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [&](const FileWorker::Outcome& o) { sent = o; });
    settle();
    ASSERT_EQ(heardBy<FileOffer>("10.0.0.1").size(), 1u);

    std::vector<std::string> told;
    std::optional<FileListing> listed;
    worker->list(
        "/home", "10.0.0.2", line("10.0.0.2"), [&](const std::string& t) { told.push_back(t); },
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
TEST_P(FileWorkerClock, AFileWaitingBehindALookGoesWhenTheLookTimesOut) {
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

// The end of the last host's connection, already on its way to the worker when the worker hung up to go to
// another host, fails nothing of the next host's.
TEST_F(FileWorkerHops, ALateEndOfTheLastConnectionLeavesTheNextHostsWorkAlone) {
    std::optional<FileListing> listed;
    worker->list("/home", "10.0.0.1", line("10.0.0.1"), nullptr, [&](const FileListing& l) { listed = l; });
    settle();
    answerLook("10.0.0.1");
    ASSERT_TRUE(listed);

    endOf("10.0.0.1").channel->close("going away");
    hostQueue->drain(); // the end waits on the connection's queue
    std::optional<FileWorker::Outcome> sent;
    worker->send(1, folder / "notes.txt", "notes.txt", "10.0.0.2", line("10.0.0.2"), nullptr,
                 [&](const FileWorker::Outcome& o) { sent = o; });
    queue->drain(); // the worker hangs up and dials the other host
    settle();
    EXPECT_FALSE(sent) << (sent ? FileSendOperation::describe(*sent) : "");
    EXPECT_EQ(heardBy<FileOffer>("10.0.0.2").size(), 1u);
}

// A dial the worker stopped (for another host) after it had answered, and before the worker heard so: its
// connection is closed, and the other host's request goes to the other host.
TEST_F(FileWorkerHops, ADialStoppedAfterItAnsweredLeavesNoConnection) {
    std::optional<FileListing> first;
    std::optional<FileListing> second;
    worker->list("/home", "10.0.0.1", line("10.0.0.1"), nullptr, [&](const FileListing& l) { first = l; });
    queue->drain();
    worker->list("/home", "10.0.0.2", line("10.0.0.2"), nullptr, [&](const FileListing& l) { second = l; });
    settleAllButTheWorker(); // the first host answers the dial
    settle();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->note, "Stopped: another computer was asked for.");
    EXPECT_TRUE(endOf("10.0.0.1").closed);
    EXPECT_TRUE(heardBy<FileListRequest>("10.0.0.1").empty());
    ASSERT_EQ(heardBy<FileListRequest>("10.0.0.2").size(), 1u);
    answerLook("10.0.0.2");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->note);
}

// A fetch cancelled while its first pieces are opened and on their way to the worker: nothing of it is
// written or acknowledged, and the next fetch on the same connection is not taken for it.
TEST_F(FileWorkerHops, AFetchCancelledWithPiecesOnTheirWayWritesNothingOfThem) {
    std::vector<FileWorker::Outcome> ended;
    const auto into = folder / "in";
    std::filesystem::create_directories(into);
    worker->get(
        5, "/home/a.bin", "10.0.0.1", line("10.0.0.1"), into / "a.bin", nullptr,
        [&](const FileWorker::Outcome& o, std::optional<std::filesystem::path>) { ended.push_back(o); });
    settle();
    ASSERT_EQ(heardBy<FileGet>("10.0.0.1").size(), 1u);

    const std::size_t piece = FileTransfer::chunk;
    auto& host = *endOf("10.0.0.1").channel;
    host.send(FileOffer{5, "a.bin", 3 * piece, std::nullopt});
    for (std::size_t i = 0; i < 3; ++i)
        host.send(FileData{5, i * piece, Bytes(piece, std::uint8_t(i))});
    hostQueue->drain(); // the records wait on the connection's queue
    worker->cancel(5);
    worker->get(
        6, "/home/b.bin", "10.0.0.1", line("10.0.0.1"), into / "b.bin", nullptr,
        [&](const FileWorker::Outcome& o, std::optional<std::filesystem::path>) { ended.push_back(o); });
    settle();

    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front(),
              FileWorker::Outcome(FileSendOperation::Failed{std::string(FileSendOperation::cancelled)}));
    EXPECT_TRUE(heardBy<FileAck>("10.0.0.1").empty());
    const auto results = heardBy<FileResult>("10.0.0.1");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().id, 5u);
    EXPECT_EQ(results.front().status, FileResult::refused);
    std::vector<std::uint32_t> order;
    for (const auto& m : endOf("10.0.0.1").heard) {
        if (const auto* get = m.as<FileGet>()) order.push_back(get->id);
        if (const auto* cancel = m.as<FileCancel>()) order.push_back(1000 + cancel->id);
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{5, 1005, 6}));
    EXPECT_TRUE(std::filesystem::is_empty(into)) << "no partial file is left";
}

// What a send hands over goes out in its order, sealed on the connection's queue; a cancel given while its
// pieces wait there comes after them.
TEST_F(FileWorkerHops, ASendsPiecesGoOutInOrderAndACancelAfterThem) {
    const std::size_t piece = FileTransfer::chunk;
    {
        std::ofstream out(folder / "three.bin", std::ios::binary);
        const std::string bytes(2 * piece + 100, 'x');
        out << bytes;
    }
    std::optional<FileWorker::Outcome> sent;
    worker->send(3, folder / "three.bin", "three.bin", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [&](const FileWorker::Outcome& o) { sent = o; });
    settle();
    ASSERT_EQ(heardBy<FileEnd>("10.0.0.1").size(), 1u);
    endOf("10.0.0.1").heard.clear();

    worker->send(4, folder / "three.bin", "three.bin", "10.0.0.1", line("10.0.0.1"), nullptr,
                 [](const FileWorker::Outcome&) {});
    queue->drain(); // the second file's pieces wait on the connection's queue
    worker->cancel(4);
    settle();
    std::vector<std::string> heard;
    for (const auto& m : endOf("10.0.0.1").heard) {
        if (const auto* offer = m.as<FileOffer>()) heard.push_back("offer " + std::to_string(offer->id));
        if (const auto* data = m.as<FileData>())
            heard.push_back("data " + std::to_string(data->id) + "@" + std::to_string(data->offset));
        if (const auto* end = m.as<FileEnd>()) heard.push_back("end " + std::to_string(end->id));
        if (const auto* cancel = m.as<FileCancel>()) heard.push_back("cancel " + std::to_string(cancel->id));
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"offer 4", "data 4@0", "data 4@" + std::to_string(piece),
                                               "data 4@" + std::to_string(2 * piece), "end 4", "cancel 4"}));
    EXPECT_FALSE(sent) << "the first file still awaits its answer";
}

} // namespace
} // namespace quorvane::client
