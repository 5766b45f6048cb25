// Pairing without a code: the list of hosts in sight, and attempts played against a host side that speaks the
// exchange over an in-memory stream, all on manual queues.
#include "ClientTests/Model/ModelFixture.hpp"
#include "QuorvaneKit/Base/Wire.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"
#include "Support/MemoryTransport.hpp"

#include <gtest/gtest.h>

namespace quorvane::client::testing {
namespace {

using Message = NearbyPairing::Message;
using quorvane::testing::MemoryTransport;

// Every dial gets a fresh in-memory stream; the test plays the host on the far end.
class StreamConnector final : public ChannelConnector {
public:
    // Keeps both ends of the stream: the device end is what the model was given, and its sent
    // bytes can be read back; the host end is where the test writes its answers.
    struct Dial {
        HostEndpoint endpoint;
        ConnectionWishes wishes;
        std::shared_ptr<MemoryTransport> device;
        std::shared_ptr<MemoryTransport> host;
    };
    // Mutable because transport() is const in the interface yet has to record each dial. The list
    // outlives a model, so tests that build several models clear it between rounds.
    mutable std::vector<Dial> dials;
    std::shared_ptr<ChannelTransport> transport(const HostEndpoint& endpoint,
                                                const ConnectionWishes& wishes) const override {
        auto [device, host] = MemoryTransport::pair();
        dials.push_back({endpoint, wishes, device, host});
        return device;
    }
};

// The host's side: reads the device's frames after the magic and answers with the real exchange.
struct HostSide {
    // Must stay declared before exchange, whose initialiser reads the public key; members are
    // built in declaration order.
    DeviceKey key;
    NearbyHost exchange;
    std::shared_ptr<MemoryTransport> device;
    std::shared_ptr<MemoryTransport> host;
    // Offset of the first unread byte in everything the device has sent. It starts past the magic,
    // which comes once, ahead of the first frame.
    std::size_t read = NearbyPairing::magic.size();
    std::string number;

    HostSide(const StreamConnector::Dial& dial, const std::string& name)
        : exchange(key.publicKeyBytes(), name, 47800, {"192.168.1.20"}), device(dial.device),
          host(dial.host) {}

    // The next whole frame the device sent.
    std::optional<std::pair<Message, Bytes>> next() {
        // A frame is a two-byte length, high byte first, then a type byte and the payload. The
        // length counts the type byte: a 40-byte payload is announced as 41 and moves read on by
        // 43. While a frame is incomplete read stays put, so a later call can try again.
        const Bytes sent = device->sent();
        if (sent.size() < read + 3) return std::nullopt;
        const std::size_t length = (std::size_t(sent[read]) << 8) | sent[read + 1];
        if (sent.size() < read + 2 + length) return std::nullopt;
        const auto type = static_cast<Message>(sent[read + 2]);
        Bytes payload(sent.begin() + std::ptrdiff_t(read + 3),
                      sent.begin() + std::ptrdiff_t(read + 2 + length));
        read += 2 + length;
        return std::pair{type, std::move(payload)};
    }
    // Writes the same framing that next() reads, hence the extra one in the length for the type
    // byte. The length field has 16 bits, so a payload can have at most 65534 bytes.
    void send(Message type, const Bytes& payload) {
        ByteWriter w;
        w.u16(static_cast<std::uint16_t>(payload.size() + 1));
        w.u8(static_cast<std::uint8_t>(type));
        w.bytes(payload);
        host->send(w.take());
    }
    // Answers the hello with an offer and the nonce with the reveal.
    bool answer() {
        // The device's hello must already have been delivered, so settle the queues first. A
        // missing or different frame gives false, and a different one is used up all the same.
        auto hello = next();
        if (!hello || hello->first != Message::hello) return false;
        send(Message::offer, exchange.offer(hello->second));
        return true;
    }
    // Works only after answer() and another settle, since the device sends its nonce in reply to
    // the offer. The number worked out here is kept for comparison with the one the device shows.
    bool reveal() {
        auto nonce = next();
        if (!nonce || nonce->first != Message::nonce) return false;
        auto revealed = exchange.reveal(nonce->second);
        number = revealed.number;
        send(Message::reveal, revealed.body);
        return true;
    }
    void result(bool allowed) { send(Message::result, Bytes{std::uint8_t(allowed ? 1 : 0)}); }
    void hangUp() { host->cancel(); }
};

struct NearbyFixture : ModelFixture {
    // Shares main's clock, so wait() moves time for both queues by advancing main alone.
    std::shared_ptr<platform::ManualQueue> work = platform::ManualQueue::make("work", main->clock());
    std::shared_ptr<StreamConnector> connector = std::make_shared<StreamConnector>();
    std::shared_ptr<ClientModel> model;
    std::optional<int> quitWith;

    // Builds a new model over the same connector, store and log lines; a test that calls it
    // repeatedly resets those itself where they matter. Quitting is recorded in quitWith and does
    // not end the test process.
    void make(std::vector<std::string> arguments = {"--ephemeral-key"}) {
        auto env = environment(std::move(arguments));
        env.work = work;
        env.connector = connector;
        env.clientName = "Desk";
        model = ClientModel::make(std::move(env));
        model->quit = [this](int status) { quitWith = status; };
    }
    // Work on one queue can post to the other, so both are drained until a pass runs nothing. The
    // cap of 50 passes keeps two queues that feed each other from hanging the test.
    void settle() {
        for (int i = 0; i < 50; ++i)
            if (work->drain() + main->drain() == 0) break;
    }
    void wait(double seconds) {
        main->advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
        settle();
    }
    // The endpoint is a service name, not an address, as a search would report it. Without cables
    // the host counts as seen over the network only.
    static FoundHost found(const std::string& name, bool ready = true,
                           std::vector<LinkInterface> cables = {}) {
        return FoundHost(HostEndpoint::service(name, "_quorvane._tcp", "local."), name, ready, {},
                         std::move(cables));
    }
    // Shows one host in sight and starts pairing by number with it; the host has said its offer.
    std::unique_ptr<HostSide> start(const std::string& name = "Studio") {
        // Replaces the whole list with this one host, so entry 0 is the one just shown, provided
        // it is not already saved.
        model->pairing()->nearbyChanged({{"abcd", found(name)}});
        model->pairing()->pairNearby(model->pairing()->nearbyMacs().at(0));
        settle();
        // Exactly one dial is expected, so callers clear dials before a new round. A null result
        // means the exchange never got as far as the offer.
        if (connector->dials.size() != 1) return nullptr;
        auto host = std::make_unique<HostSide>(connector->dials[0], name);
        if (!host->answer()) return nullptr;
        // Lets the device take the offer and send its nonce, so the returned host is ready for
        // reveal().
        settle();
        return host;
    }
};

TEST_F(NearbyFixture, TheListLeavesOutSavedHostsAndSortsByPlainOrder) {
    make();
    model->savedHosts()->setPaired({host("Studio", 1)});
    // The sighting is filed under the saved host's own ID, which is what lets the list recognise
    // it as already paired.
    const auto saved = model->savedHosts()->paired()[0].id();
    FoundHost cabled = found("beta", false, {LinkInterface("enx1", DirectLink::Kind::wired)});
    cabled.announcesCablePairing = true;
    model->pairing()->nearbyChanged(
        {{saved, found("Studio")}, {"k1", found("alpha")}, {"k2", found("Zed", false)}, {"k3", cabled}});
    // nearby() still holds the saved host; only nearbyMacs(), the list offered for pairing, leaves
    // it out.
    EXPECT_EQ(model->pairing()->nearby(), (std::set<std::string>{saved, "k1", "k2", "k3"}));
    EXPECT_EQ(model->pairing()->byCable(), (std::set<std::string>{"k3"}));
    // Plain order compares bytes, so capitals come before small letters: Zed, alpha, beta. An
    // order that ignored case would put Zed last.
    std::vector<NearbyMac> expected{{"k2", "Zed", false, false, false, {}},
                                    {"k1", "alpha", true, false, false, {}},
                                    {"k3", "beta", false, true, true, {}}};
    EXPECT_EQ(model->pairing()->nearbyMacs(), expected);

    // Forgetting the saved host offers it for pairing.
    model->forget(model->savedHosts()->paired()[0]);
    ASSERT_EQ(model->pairing()->nearbyMacs().size(), 4u);
    EXPECT_EQ(model->pairing()->nearbyMacs()[0].name, "Studio");
}

TEST_F(NearbyFixture, HostsOfThisComputersNameAreListedAndSameNamedOnesToldApartByKey) {
    // Two machines left with this computer's default name (the host on this computer is one of them).
    make();
    model->pairing()->nearbyChanged(
        {{"1a2b3c4d5e", found("Desk")}, {"9f8e7d6c5b", found("Desk", false)}, {"k1", found("alpha")}});
    // Both hosts named Desk get the first eight characters of their key ID as a label, so
    // 1a2b3c4d5e shows as key 1a2b3c4d. The name alpha occurs once and gets no label.
    std::vector<NearbyMac> expected{{"1a2b3c4d5e", "Desk", true, false, false, "key 1a2b3c4d"},
                                    {"9f8e7d6c5b", "Desk", false, false, false, "key 9f8e7d6c"},
                                    {"k1", "alpha", true, false, false, {}}};
    EXPECT_EQ(model->pairing()->nearbyMacs(), expected);
}

TEST_F(NearbyFixture, PairingByNumberKeepsTheHostOnceBothSidesAgree) {
    // Either order: the user confirms before the host allows, or the host allows, hangs up, and the user
    // confirms afterwards.
    for (const bool confirmFirst : {true, false}) {
        SCOPED_TRACE(confirmFirst);
        connector->dials.clear();
        lines.clear();
        // Clears the hosts kept by the previous round before the new model is built; otherwise the
        // check for exactly one paired host could count two.
        store->remove(SavedHostList::defaultsKey);
        make();
        auto host = start();
        ASSERT_TRUE(host);
        // Taken while the attempt is running, to show below that its end moves the serial on.
        const auto serial = model->pairing()->nearbySerial();
        ASSERT_TRUE(model->pairing()->nearbyAttempt());
        EXPECT_TRUE(logged("pairing by number with Studio"));
        // Pairing by number from the list does not tie the connection to a particular network
        // interface.
        EXPECT_FALSE(connector->dials[0].wishes.interface);
        ASSERT_TRUE(host->reveal());
        settle();
        ASSERT_TRUE(model->pairing()->nearbyAttempt());
        // Each side works out the number by itself from the exchange; agreement here is what the
        // user would check by eye.
        EXPECT_EQ(model->pairing()->nearbyAttempt()->number, host->number);
        if (confirmFirst) {
            model->pairing()->confirmNearby();
            EXPECT_TRUE(model->pairing()->nearbyAttempt()->confirmed);
            host->result(true);
            settle();
        } else {
            // The permission arrives before the hang-up, so the closed stream must not count as a
            // failure: the attempt stays open until the user confirms.
            host->result(true);
            host->hangUp();
            settle();
            ASSERT_TRUE(model->pairing()->nearbyAttempt());
            EXPECT_TRUE(model->pairing()->nearbyAttempt()->macHungUp);
            EXPECT_TRUE(logged(
                "pairing by number: allowed on the host, which hung up; waiting for Same number here"));
            model->pairing()->confirmNearby();
            settle();
        }
        EXPECT_FALSE(model->pairing()->nearbyAttempt());
        EXPECT_GT(model->pairing()->nearbySerial(), serial);
        ASSERT_EQ(model->savedHosts()->paired().size(), 1u);
        EXPECT_EQ(model->savedHosts()->paired()[0].name, "Studio");
        EXPECT_EQ(model->savedHosts()->paired()[0].key, host->key.publicKeyBytes());
        EXPECT_EQ(model->notices()->notice(), "Paired with Studio");
        EXPECT_FALSE(model->notices()->message());
        EXPECT_TRUE(connector->dials[0].device->cancelled());
    }
}

TEST_F(NearbyFixture, AttemptsEndWithTheirReasons) {
    const std::string notAccepting =
        "Studio is not accepting pairing right now. On Studio, open Quorvane Host's "
        "menu and choose Pair a device…, then try again.";
    struct Case {
        const char* name;
        // Runs once start() has taken the exchange to the point where the device's nonce waits to
        // be read. A failed ASSERT inside leaves only this function, so the checks in the loop
        // still run.
        std::function<void(NearbyFixture&, HostSide&)> act;
        // Empty when the attempt ends without telling the user anything, as after a cancel.
        std::optional<std::string> message;
    };
    const std::vector<Case> cases{
        {"refused",
         [](NearbyFixture& f, HostSide& h) {
             ASSERT_TRUE(h.reveal());
             f.settle();
             h.result(false);
         },
         "Studio did not allow the pairing."},
        {"hung up before the number", [](NearbyFixture&, HostSide& h) { h.hangUp(); }, notAccepting},
        {"hung up after the number without allowing",
         [](NearbyFixture& f, HostSide& h) {
             ASSERT_TRUE(h.reveal());
             f.settle();
             h.hangUp();
         },
         "Studio ended the pairing."},
        {"a reveal that does not add up",
         [](NearbyFixture& f, HostSide& h) {
             // Takes the nonce off the stream but answers with 40 fixed bytes that were not
             // derived from it, so the device's check of the reveal fails.
             ASSERT_TRUE(h.next());
             h.send(Message::reveal, Bytes(40, 7));
             f.settle();
         },
         "Pairing with Studio was stopped: what it sent did not add up. Try again; if it happens again, do "
         "not "
         "pair "
         "on this network."},
        {"no answer in time", [](NearbyFixture& f, HostSide&) { f.wait(Pairing::nearbyTimeLimit); },
         "Pairing timed out."},
        {"cancelled", [](NearbyFixture& f, HostSide&) { f.model->pairing()->cancelNearby(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connector->dials.clear();
        make();
        auto host = start();
        ASSERT_TRUE(host);
        const auto serial = model->pairing()->nearbySerial();
        // Drops the lines logged by the start, because the cancelled case expects no line at all
        // from here on.
        lines.clear();
        c.act(*this, *host);
        settle();
        EXPECT_FALSE(model->pairing()->nearbyAttempt());
        EXPECT_GT(model->pairing()->nearbySerial(), serial);
        EXPECT_EQ(model->notices()->message(), c.message);
        EXPECT_TRUE(model->savedHosts()->paired().empty());
        EXPECT_TRUE(connector->dials[0].device->cancelled());
        if (c.message)
            EXPECT_TRUE(logged("pairing by number: " + *c.message));
        else
            EXPECT_TRUE(lines.empty());
        // What the host still sends after the end changes nothing.
        host->result(true);
        settle();
        EXPECT_EQ(model->notices()->message(), c.message);
    }
}

TEST_F(NearbyFixture, StartsThatAreRefused) {
    make();
    model->pairing()->nearbyChanged({{"abcd", found("Studio")}, {"ef01", found("Attic")}});
    // A copy, sorted by name: Attic is 0 and Studio is 1. It keeps the Studio entry after the next
    // sighting drops that host, as when a user clicks an outdated row.
    const auto macs = model->pairing()->nearbyMacs();
    model->pairing()->nearbyChanged({{"ef01", found("Attic")}});
    model->pairing()->pairNearby(macs[1]);
    EXPECT_EQ(model->notices()->message(), "Studio is no longer on this network.");
    // Attic is still in sight, but was never seen on a cable, so only the cable route is refused.
    model->pairing()->pairOverCable(macs[0]);
    EXPECT_EQ(model->notices()->message(), "Attic is no longer connected by cable.");
    EXPECT_TRUE(connector->dials.empty());

    // One attempt at a time: a second start leaves the first untouched.
    model->pairing()->pairNearby(macs[0]);
    settle();
    const auto attempt = model->pairing()->nearbyAttempt();
    const auto serial = model->pairing()->nearbySerial();
    ASSERT_TRUE(attempt);
    // A start that goes ahead clears the message left by the refused ones.
    EXPECT_FALSE(model->notices()->message());
    model->pairing()->nearbyChanged({{"ef01", found("Attic")}, {"abcd", found("Studio")}});
    // Studio is in sight again and could be paired, so the running attempt is the only thing that
    // stops this start.
    model->pairing()->pairNearby(model->pairing()->nearbyMacs()[1]);
    EXPECT_EQ(model->pairing()->nearbyAttempt(), attempt);
    EXPECT_EQ(model->pairing()->nearbySerial(), serial);
    EXPECT_EQ(connector->dials.size(), 1u);
}

TEST_F(NearbyFixture, ThePretendCableHostOnlyShowsAnAttempt) {
    make({"--scratch", "--pretend-cable-mac"});
    // The entry is there before any sighting has been reported.
    ASSERT_FALSE(model->pairing()->nearbyMacs().empty());
    EXPECT_EQ(model->pairing()->nearbyMacs()[0],
              (NearbyMac{"pretend-cable-mac", "Cable Computer", false, true, true, {}}));
    model->pairing()->nearbyChanged({{"abcd", found("Attic")}});
    ASSERT_EQ(model->pairing()->nearbyMacs().size(), 2u);
    // The pretend host stays first although Attic would sort ahead of it by name.
    EXPECT_EQ(model->pairing()->nearbyMacs()[0].name, "Cable Computer");
    model->pairing()->pairOverCable(model->pairing()->nearbyMacs()[0]);
    ASSERT_TRUE(model->pairing()->nearbyAttempt());
    EXPECT_TRUE(model->pairing()->nearbyAttempt()->overCable);
    EXPECT_EQ(model->pairing()->nearbyAttempt()->hostName, "Cable Computer");
    // A real attempt would have ended by now with a timeout; this one never dials and lasts until
    // it is cancelled.
    wait(Pairing::nearbyTimeLimit + 1);
    EXPECT_TRUE(model->pairing()->nearbyAttempt());
    EXPECT_TRUE(connector->dials.empty());
    model->pairing()->cancelNearby();
    EXPECT_FALSE(model->pairing()->nearbyAttempt());
    EXPECT_FALSE(model->notices()->message());

    // Chosen to pair by number, it shows an attempt too.
    model->pairing()->pairNearby(model->pairing()->nearbyMacs()[0]);
    ASSERT_TRUE(model->pairing()->nearbyAttempt());
    EXPECT_FALSE(model->pairing()->nearbyAttempt()->overCable);
    model->pairing()->cancelNearby();
    EXPECT_TRUE(connector->dials.empty());

    // Outside scratch mode the switch shows nothing.
    make({"--pretend-cable-mac"});
    // Reports an empty sighting, so the list is checked after an update and not just as first
    // built.
    model->pairing()->nearbyChanged({});
    EXPECT_TRUE(model->pairing()->nearbyMacs().empty());
}

TEST_F(NearbyFixture, PairNearbySwitchConfirmsByItselfAndQuitsWithTheOutcome) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        connector->dials.clear();
        lines.clear();
        quitWith.reset();
        make({"--scratch", "--ephemeral-key", "--pair-nearby", "10.0.0.9"});
        wait(1.0);
        // The dial comes between 1.0 and 1.5 seconds after the start, so the first check finds
        // nothing and the second finds one.
        EXPECT_TRUE(connector->dials.empty());
        wait(0.5);
        ASSERT_EQ(connector->dials.size(), 1u);
        // The switch gave only an address; the port 47800 is filled in.
        EXPECT_EQ(connector->dials[0].endpoint, HostEndpoint::hostPort("10.0.0.9", 47800));
        // Built directly, since start() would choose a host from the list, while here the switch
        // itself starts the attempt.
        HostSide host(connector->dials[0], "Studio");
        ASSERT_TRUE(host.answer());
        settle();
        ASSERT_TRUE(host.reveal());
        settle();
        EXPECT_TRUE(logged("pairing by number: number " + host.number));
        // The test never calls confirmNearby(); the switch confirms once the number is known.
        EXPECT_TRUE(model->pairing()->nearbyAttempt()->confirmed);
        host.result(allowed);
        host.hangUp();
        settle();
        // The outcome is settled, but quitting waits: for a short delay after a refusal, and for
        // the status answer as well after a success.
        EXPECT_FALSE(quitWith);
        if (allowed) {
            // The kept host's status (its kind) is asked at once; the run waits for that answer or its end.
            ASSERT_EQ(connector->dials.size(), 2u);
            wait(0.25);
            EXPECT_FALSE(quitWith) << "the status is still being asked";
            // Hanging up without an answer is enough to end the status question, so a host that
            // stays silent about its kind still counts as paired.
            HostSide(connector->dials[1], "Studio").hangUp();
            settle();
        }
        wait(0.25);
        if (allowed) {
            EXPECT_TRUE(logged("pairing by number done; quitting"));
            // The exit status carries the outcome: 0 when the host was kept, 2 when pairing
            // failed. An optional that is still empty equals neither, so a run that never quit
            // fails here too.
            EXPECT_EQ(quitWith, 0);
            EXPECT_EQ(model->savedHosts()->paired().size(), 1u);
        } else {
            EXPECT_TRUE(logged("pairing by number failed: Studio did not allow the pairing."));
            EXPECT_EQ(quitWith, 2);
        }
    }
    // Outside scratch mode the switch does nothing.
    connector->dials.clear();
    make({"--ephemeral-key", "--pair-nearby", "10.0.0.9"});
    // Twice the time within which the scratch runs above had dialled.
    wait(3);
    EXPECT_TRUE(connector->dials.empty());
}

} // namespace
} // namespace quorvane::client::testing
