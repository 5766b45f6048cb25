#include "Host/Apps/AppRequests.hpp"

#include "QuorvaneKit/Protocol/Kinds.hpp"

namespace quorvane::host {

AppRequests::AppRequests(std::shared_ptr<const SessionPeer> peer, std::shared_ptr<AppCatalog> catalog)
    : peer_(std::move(peer)), catalog_(std::move(catalog)) {}

bool AppRequests::take(const ControlMessage& message) {
    return takeByKind(
        message, [this](const AppListRequest& asked) { request(asked); },
        [this](const AppOpen& asked) { open(asked); });
}

std::optional<AppRequests::Refusal> AppRequests::refusal(bool listing) const {
    const auto verdict = peer_->verdict(DeviceAct::apps);
    if (verdict == DeviceVerdict::allowed) return std::nullopt;
    // This host is a Linux computer: the device is told of a PC.
    const std::string kind(HostKind::pc);
    if (verdict == DeviceVerdict::notAllowed)
        return Refusal{"this device may not control this computer",
                       DeviceRules::sentence(DevicePermissions::Kind::control, kind)};
    return Refusal{"this computer is locked",
                   "The " + HostKind::word(kind) + " is locked. " +
                       (listing ? "Unlock it to see its apps." : "Unlock it first.")};
}

void AppRequests::request(const AppListRequest& request) {
    if (const auto refused = refusal(true)) {
        peer_->say("apps: nothing listed: " + refused->reason);
        // Only a list is waited for; icons that do not come leave placeholders.
        if (request.list)
            peer_->send(ControlMessage(AppListReply{std::vector<InstalledApp>{}, {}, refused->sentence}));
        return;
    }
    // The reply comes from the catalog's queue; a session gone by then has its peer kept only by this.
    std::weak_ptr<const SessionPeer> weak = peer_;
    catalog_->answer(request, [weak](AppListReply reply) {
        if (auto peer = weak.lock()) peer->send(ControlMessage(std::move(reply)));
    });
}

void AppRequests::open(const AppOpen& open) {
    if (const auto refused = refusal(false)) {
        peer_->say("apps: opening refused: " + refused->reason);
        peer_->send(ControlMessage(AppListReply{{}, {}, refused->sentence}));
        return;
    }
    std::weak_ptr<const SessionPeer> weak = peer_;
    catalog_->open(open.id, [weak](std::string note) {
        if (auto peer = weak.lock()) peer->send(ControlMessage(AppListReply{{}, {}, std::move(note)}));
    });
}

} // namespace quorvane::host
