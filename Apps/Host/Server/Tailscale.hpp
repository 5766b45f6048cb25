#pragma once

#include "Platform/Bytes.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::host {

// What the host needs to know of a Tailscale network: this machine's Tailscale IPv4 address (from the
// network interfaces), and from the command-line tool's status report its DNS name and whether a peer's
// path is direct or relayed. The tool is run with an argument list, never through a shell.
struct Tailscale {
    // The identity the host session keeps of its connected device.
    struct Peer {
        std::string id;
        std::string name;
        bool operator==(const Peer&) const = default;
    };

    static constexpr double statusSeconds = 4;

    // The tool: the first executable "tailscale" on PATH, else in /usr/bin or /usr/local/bin.
    static std::optional<std::string> cliPath();
    // What the tool printed on standard output when it exited with status 0; nothing otherwise. Kills it
    // after `timeout` seconds. Blocks: never call it on a service's queue.
    static std::optional<Bytes> run(const std::vector<std::string>& arguments, double timeout);
    static std::optional<Bytes> run(const std::string& path, const std::vector<std::string>& arguments,
                                    double timeout);
    static std::optional<std::string> selfDNSName();
    // "local", "direct", "relayed" or "unknown".
    static std::string pathKind(const std::string& address);
    static std::optional<std::string> ipv4Address();

    // The rules on the tool's status report, apart from running it.
    static std::optional<std::string> dnsName(ByteView statusJson);
    static std::string pathKind(ByteView statusJson, const std::string& address);
    // True for an address in 100.64.0.0/10.
    static bool isTailscaleIPv4(const std::string& dotted);
};

// The host server's view of Tailscale, so that tests can stand in for the tool and the interfaces.
class TailscaleLookup {
public:
    virtual ~TailscaleLookup() = default;
    virtual std::optional<std::string> ipv4Address() = 0;
    // Blocks for up to the tool's time limit.
    virtual std::optional<std::string> selfDNSName() = 0;
    virtual std::string pathKind(const std::string& address) = 0;
    // Whether this machine has Tailscale at all: without it, "not connected" would be no news.
    virtual bool installed() { return true; }
};

class SystemTailscale final : public TailscaleLookup {
public:
    std::optional<std::string> ipv4Address() override { return Tailscale::ipv4Address(); }
    std::optional<std::string> selfDNSName() override { return Tailscale::selfDNSName(); }
    std::string pathKind(const std::string& address) override { return Tailscale::pathKind(address); }
    bool installed() override { return Tailscale::cliPath().has_value(); }
};

} // namespace quorvane::host
