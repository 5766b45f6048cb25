#pragma once

// Stand-ins for the host server's Tailscale lookup, lock watcher and session starter, for tests that run the
// server without a desktop session or a streaming session behind it.

#include "Host/Server/HostServices.hpp"
#include "Host/Server/Tailscale.hpp"
#include "QuorvaneKit/Base/FileLog.hpp"
#include "QuorvaneKit/Media/VideoCodec.hpp"

#include <optional>
#include <string>

namespace quorvane::host {

// No Tailscale on this machine: no address, no name, every path of unknown kind.
class NoTailscale final : public TailscaleLookup {
public:
    std::optional<std::string> ipv4Address() override { return std::nullopt; }
    std::optional<std::string> selfDNSName() override { return std::nullopt; }
    std::string pathKind(const std::string&) override { return "unknown"; }
};

// Never locked; a lock request only logs.
class UnknownLock final : public LockWatcher {
public:
    bool locked() const override { return false; }
    bool atTheMac() const override { return false; }
    void lockForDevice() override { qlog("lock: this test host cannot lock its screen"); }
    void listen(std::function<void(bool)>) override {}
};

// No session can start: every hello that passes the address and version checks is refused as from a host
// that cannot encode video.
class NoSessions final : public SessionStarter {
public:
    void identify(std::shared_ptr<ControlChannel> channel, const Hello& hello, const PairedDevice& device,
                  std::function<void()>) override {
        auto refuse = [&](const Reject& reject) {
            channel->sendAndClose(ControlMessage(reject), "refused: " + reject.reason);
        };
        if (!channel->remoteIP()) {
            return refuse(Reject{
                "error", "Quorvane Host could not tell where this device is connecting from. Try again."});
        }
        if (hello.version != 2) {
            return refuse(
                Reject{"version", "Quorvane Host on that Mac and Quorvane on this device are different "
                                  "versions (2 and " +
                                      std::to_string(hello.version) + "). Update both so they match."});
        }
        qlog("refused " + device.shownName() + ": no session can start on this host");
        refuse(videocodec::refusal(hello.capabilities, {}, "That Mac"));
    }
    std::optional<Running> running() const override { return std::nullopt; }
    void offerMedia(std::shared_ptr<DatagramTransport> connection, Bytes,
                    std::function<void(MediaSink)>) override {
        connection->cancel();
    }
    void end(const Bye&) override {}
    void disconnectClient() override {}
};

} // namespace quorvane::host
