/*
 * Carries the Dock's request, list and actions as JSON, and decides which icons go into each list.
 * DockIconBook takes in the keys a client reports, then fills icons into a list until the byte
 * budget is used up, noting what it sent so that later lists leave those out.
 */
#include "QuorvaneKit/Protocol/DockMessages.hpp"

#include "QuorvaneKit/Base/Json.hpp"
#include "QuorvaneKit/Base/PeerText.hpp"

namespace quorvane {

json::Value DockRequest::toJson() const {
    return json::ObjectWriter().set("watch", watch).set("haveIcons", haveIcons).done();
}

DockRequest DockRequest::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return DockRequest{r.required<bool>("watch"), r.required<std::vector<std::string>>("haveIcons")};
}

std::string DockApp::iconKeyFor(const std::string& id, const std::string& shortVersion) {
    return id + "@" + shortVersion;
}

json::Value DockApp::toJson() const {
    return json::ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("running", running)
        .set("front", front)
        .set("iconKey", iconKey)
        .set("icon", icon)
        .done();
}

DockApp DockApp::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    // The name goes through cutPeerText, while id and iconKey stay exact because they serve as
    // keys.
    return DockApp{r.required<std::string>("id"),      cutPeerText(r.required<std::string>("name")),
                   r.required<bool>("running"),        r.required<bool>("front"),
                   r.required<std::string>("iconKey"), r.optional<Bytes>("icon")};
}

std::string DockList::notQuitNote(const std::string& appName) {
    return appName + " has not quit. It may be asking something on the computer's screen.";
}

json::Value DockList::toJson() const {
    return json::ObjectWriter().set("apps", apps).set("note", note).done();
}

DockList DockList::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return DockList{r.required<std::vector<DockApp>>("apps"), cutPeerText(r.optional<std::string>("note"))};
}

json::Value DockAction::toJson() const {
    return json::ObjectWriter().set("id", id).set("action", action).done();
}

DockAction DockAction::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    return DockAction{r.required<std::string>("id"), cutPeerText(r.required<std::string>("action"))};
}

bool DockIconBook::request(const DockRequest& request) {
    // Keys are added and none is taken out, so a request with an empty haveIcons does not make the
    // book forget earlier ones.
    held_.insert(request.haveIcons.begin(), request.haveIcons.end());
    watching_ = request.watch;
    return request.watch;
}

DockList DockIconBook::list(std::vector<DockApp> apps,
                            const std::function<std::optional<Bytes>(const DockApp&)>& iconFor,
                            std::optional<std::string> note) {
    std::size_t spent = 0;
    std::vector<std::string> sent;
    for (auto& app : apps) {
        // An icon the caller left in place would bypass both the held check and the budget.
        app.icon.reset();
        // The held check comes first, so iconFor is not asked for a picture the client already
        // has.
        if (clientHolds(app.iconKey) || spent >= iconBudget) continue;
        auto png = iconFor(app);
        // With icons of 1,500,000, 1,200,000 and 300,000 bytes, the first is sent, the second
        // would make 2,700,000 and closes the budget, and the third is not even asked for. An app
        // without a picture leaves the budget open.
        if (!png || spent + png->size() > iconBudget) {
            // Once one icon does not fit the rest wait too, so icons arrive in list order.
            if (png) spent = iconBudget;
            continue;
        }
        // The size is counted before the move below takes the bytes away.
        spent += png->size();
        app.icon = std::move(*png);
        sent.push_back(app.iconKey);
    }
    // Only keys whose picture went into this list are noted, so the skipped ones are tried again
    // next time.
    held_.insert(sent.begin(), sent.end());
    return DockList{std::move(apps), std::move(note)};
}

} // namespace quorvane
