#include "QuorvaneKit/Protocol/SessionMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

namespace quorvane {

namespace {

std::optional<MoreCapabilities> readMoreCaps(const json::ObjectReader& r) {
    if (auto raw = r.optional<std::uint32_t>("moreCapabilities")) return MoreCapabilities(*raw);
    return std::nullopt;
}

std::optional<std::uint32_t> rawOf(const std::optional<MoreCapabilities>& caps) {
    if (caps) return caps->rawValue;
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> Hello::bitrateLimit() const {
    if (maxBitrate && *maxBitrate > 0) return maxBitrate;
    return std::nullopt;
}

json::Value Hello::toJson() const {
    return json::ObjectWriter()
        .set("version", version)
        .set("capabilities", capabilities.rawValue)
        .set("clientName", clientName)
        .set("viewportWidth", viewportWidth)
        .set("viewportHeight", viewportHeight)
        .set("scale", scale)
        .set("fps", fps)
        .set("scalePercent", scalePercent)
        .set("cursorInVideo", cursorInVideo)
        .set("audio", audio)
        .set("chroma444", chroma444)
        .set("maxBitrate", maxBitrate)
        .set("favourSharp", favourSharp)
        .set("secondDisplay", secondDisplay)
        .set("moreCapabilities", rawOf(moreCapabilities))
        .set("sessionChoices", sessionChoices)
        .set("ownDisplay", ownDisplay)
        .done();
}

Hello Hello::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    Hello out;
    out.version = r.required<std::uint16_t>("version");
    out.capabilities = Capabilities(r.required<std::uint32_t>("capabilities"));
    out.clientName = cutPeerText(r.required<std::string>("clientName"));
    out.viewportWidth = r.required<std::int64_t>("viewportWidth");
    out.viewportHeight = r.required<std::int64_t>("viewportHeight");
    out.scale = r.required<double>("scale");
    out.fps = r.required<std::int64_t>("fps");
    out.scalePercent = r.optional<std::int64_t>("scalePercent");
    out.cursorInVideo = r.optional<bool>("cursorInVideo");
    out.audio = r.optional<bool>("audio");
    out.chroma444 = r.optional<bool>("chroma444");
    out.maxBitrate = r.optional<std::int64_t>("maxBitrate");
    out.favourSharp = r.optional<bool>("favourSharp");
    out.secondDisplay = r.optional<bool>("secondDisplay");
    out.moreCapabilities = readMoreCaps(r);
    out.sessionChoices = r.optional<SessionChoices>("sessionChoices");
    out.ownDisplay = r.optional<bool>("ownDisplay");
    return out;
}

bool HelloAck::hasMediaKeys() const {
    return mediaKeyToHost && mediaKeyToClient && mediaKeyToHost->size() == mediaKeyLength &&
           mediaKeyToClient->size() == mediaKeyLength;
}

std::string HelloAck::versionMismatchText(const std::string& host) {
    return host + " and this device have different versions of Quorvane. Update both so they match.";
}

json::Value HelloAck::toJson() const {
    return json::ObjectWriter()
        .set("version", version)
        .set("capabilities", capabilities.rawValue)
        .set("hostName", hostName)
        .set("sessionToken", sessionToken)
        .set("mediaPort", mediaPort)
        .set("path", path)
        .set("inputAllowed", inputAllowed)
        .set("mediaKeyToHost", mediaKeyToHost)
        .set("mediaKeyToClient", mediaKeyToClient)
        .set("permissions", permissions)
        .set("secondDisplay", secondDisplay)
        .set("moreCapabilities", rawOf(moreCapabilities))
        .set("sessionChoices", sessionChoices)
        .done();
}

HelloAck HelloAck::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    HelloAck out;
    out.version = r.required<std::uint16_t>("version");
    out.capabilities = Capabilities(r.required<std::uint32_t>("capabilities"));
    out.hostName = cutPeerText(r.required<std::string>("hostName"));
    out.sessionToken = r.required<std::uint64_t>("sessionToken");
    out.mediaPort = r.required<std::uint16_t>("mediaPort");
    out.path = cutPeerText(r.required<std::string>("path"));
    out.inputAllowed = r.optional<bool>("inputAllowed");
    out.mediaKeyToHost = r.optional<Bytes>("mediaKeyToHost");
    out.mediaKeyToClient = r.optional<Bytes>("mediaKeyToClient");
    out.permissions = r.optional<DevicePermissions>("permissions");
    out.secondDisplay = r.optional<bool>("secondDisplay");
    out.moreCapabilities = readMoreCaps(r);
    out.sessionChoices = r.optional<SessionChoices>("sessionChoices");
    return out;
}

Reject Reject::versionMismatch(std::uint16_t hostVersion, std::uint16_t clientVersion) {
    return Reject{version,
                  "Quorvane Host on that computer and Quorvane on this device are different versions (" +
                      std::to_string(hostVersion) + " and " + std::to_string(clientVersion) +
                      "). Update both so they match."};
}

Reject Reject::needsPairing() {
    return Reject{version,
                  "That computer's Quorvane Host is newer and needs this device to be paired with it. "
                  "Update Quorvane on this device, then pair."};
}

Reject Reject::unknownPath() {
    return Reject{error, "Quorvane Host could not tell where this device is connecting from. Try again."};
}

Reject Reject::lockedForSecondDisplay() {
    return Reject{secondDisplayLocked,
                  "That computer is locked. Unlock it, then use this device as a second display."};
}

Reject Reject::watchOnlySecondDisplay() {
    return Reject{secondDisplayOff,
                  "That computer lets this device watch only, so it cannot be a second display."};
}

Reject Reject::inUseBy(const std::string& connectedDevice) {
    return Reject{inUse, connectedDevice +
                             " is connected to that computer, and this device may do less there than it "
                             "may, so it cannot take over."};
}

std::string Reject::userText(const std::string& host) const {
    if (!detail.empty()) return detail;
    return host + " refused the connection (" + reason + ").";
}

json::Value Reject::toJson() const {
    return json::ObjectWriter().set("reason", reason).set("detail", detail).done();
}

Reject Reject::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return Reject{cutPeerText(r.required<std::string>("reason")),
                  cutPeerText(r.required<std::string>("detail"))};
}

Bye Bye::noScreenPermissionBecause(const std::string& error) {
    return Bye{noScreenPermission, "Quorvane Host could not capture that computer's screen (" + error + ")."};
}

Bye Bye::secondDisplayFailed(const std::string& error) {
    return Bye{Bye::error, "That computer could not make a second display for this device (" + error + ")."};
}

Bye Bye::takenOverBy(const std::string& name, const std::string& address, bool sameName, bool sameDevice) {
    const std::string at = address.empty() ? std::string() : "at " + address;
    if (sameDevice)
        return Bye{takeover, "Another Quorvane of this device" + (at.empty() ? "" : " (" + at + ")")};
    if (sameName) return Bye{takeover, name + " (another device" + (at.empty() ? "" : ", " + at) + ")"};
    return Bye{takeover, name};
}

std::string Bye::userText(const std::string& host) const {
    if (reason == takeover)
        return (detail.empty() ? std::string("Another device") : detail) + " took over " + host + ".";
    if (reason == hostQuit) return "Quorvane Host was quit.";
    if (reason == unpaired) return "This device was removed from " + host + "'s list of paired devices.";
    if (reason == clientSilent) return host + " stopped hearing from this device.";
    if (!detail.empty()) return detail;
    return host + " ended the session (" + reason + ").";
}

json::Value Bye::toJson() const {
    return json::ObjectWriter().set("reason", reason).set("detail", detail).done();
}

Bye Bye::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return Bye{cutPeerText(r.required<std::string>("reason")),
               cutPeerText(r.required<std::string>("detail"))};
}

json::Value Ping::toJson() const {
    return json::ObjectWriter().set("seq", seq).set("clientMicros", clientMicros).done();
}

Ping Ping::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return Ping{r.required<std::uint32_t>("seq"), r.required<std::uint64_t>("clientMicros")};
}

json::Value Pong::toJson() const {
    return json::ObjectWriter()
        .set("seq", seq)
        .set("clientMicros", clientMicros)
        .set("hostMicros", hostMicros)
        .done();
}

Pong Pong::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return Pong{r.required<std::uint32_t>("seq"), r.required<std::uint64_t>("clientMicros"),
                r.required<std::uint64_t>("hostMicros")};
}

} // namespace quorvane
