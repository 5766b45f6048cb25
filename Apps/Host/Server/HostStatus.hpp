#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::host {

// A nearby or cable pairing request waiting for the Mac's user.
struct PairRequest {
    int id = 0;
    std::string name;
    // "123 456"; empty for a cable request.
    std::string number;
    bool byCable = false;
    std::optional<std::string> note;
    int asked = 0;
    bool operator==(const PairRequest&) const = default;
};

// What the host's menu, settings window and notices show of the server; published on every change.
struct HostStatus {
    std::optional<std::string> tailscaleIP;
    bool tailscaleInstalled = true;
    bool listening = false;
    bool onLocalNetwork = false;
    bool announced = false;
    std::optional<std::string> keyProblem;
    std::optional<std::string> client;
    std::optional<std::string> clientID;
    bool secondDisplay = false;
    std::string path;
    std::string stream;
    double fps = 0;
    double mbps = 0;
    std::optional<std::string> lastPaired;
    // Its key id: the note that names it follows a rename.
    std::optional<std::string> lastPairedID;
    int pairedEvents = 0;
    std::optional<std::string> lastFile;
    int filesReceived = 0;
    std::vector<std::string> terminals;
    std::vector<std::string> terminalIDs;
    std::vector<std::optional<std::chrono::system_clock::time_point>> terminalsKeptUntil;
    int listVersion = 0;
    std::optional<PairRequest> pairRequest;
    // Wrong pairing codes come faster than the limit for all addresses, and their addresses are held off.
    bool guessesHeldOff = false;
    std::string note;
    std::string noteDetail;

    bool operator==(const HostStatus&) const = default;
};

} // namespace quorvane::host
