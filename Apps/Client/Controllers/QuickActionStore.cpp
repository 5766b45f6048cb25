/*
 * Holds one host's own actions and pinned ids in memory and mirrors them to the defaults. load()
 * fills both lists from the host's stored entries, and the edits change the lists and then go
 * through store(), which tells the observers and writes both lists back. Pins are plain ids,
 * looked up only when asked for, so an id that resolves to nothing stays in the list but is left
 * out of pinned().
 */
#include "Client/Controllers/QuickActionStore.hpp"

#include "Platform/Base64.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Base/Json.hpp"

#include <algorithm>

namespace quorvane::client {

QuickActionStore::QuickActionStore(std::shared_ptr<platform::Defaults> defaults,
                                   std::shared_ptr<platform::DispatchQueue> main)
    : defaults_(std::move(defaults)), changed_(std::move(main)) {}

void QuickActionStore::load(const std::string& host, const KindText& kind) {
    host_ = host;
    hostKind_ = kind;
    own_.clear();
    const auto all = defaults_->object(actionsKey);
    const auto entry = all.find(host);
    // Base64 turns 3 bytes into 4 characters, so the limit is scaled to match: 1048576 bytes allow
    // 1398101 + 4 = 1398105 characters. The size is checked before anything is decoded.
    if (entry != all.end() && entry->is_string() &&
        entry->get_ref<const std::string&>().size() <= maxStoredBytes * 4 / 3 + 4) {
        if (const auto data = platform::base64Decode(entry->get_ref<const std::string&>())) {
            try {
                own_ = json::decode<std::vector<QuickAction>>(json::parse(*data));
            } catch (const json::JsonError&) {
                // A damaged list reads as empty and stays stored until this host's next change.
                own_.clear();
            }
        }
    }
    // The ready-made pins stand in only when no valid list is stored. A stored empty list counts
    // as valid, so a bar the user has emptied stays empty.
    pinnedIDs_ = storedPins(host).value_or(CommonShortcuts::pinnedAtFirst(kind));
    changed_.notify();
}

// One entry that is not a string makes the whole list count as not stored.
std::optional<std::vector<std::string>> QuickActionStore::storedPins(const std::string& host) const {
    const auto all = defaults_->object(pinsKey);
    const auto entry = all.find(host);
    if (entry == all.end() || !entry->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& id : *entry) {
        if (!id.is_string()) return std::nullopt;
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

void QuickActionStore::learned(const KindText& kind) {
    const bool wasPC = HostKind::isPC(hostKind_);
    const bool isPC = HostKind::isPC(kind);
    if (kind != hostKind_) {
        hostKind_ = kind;
        changed_.notify();
    }
    // The pins are replaced only when the host moves between PC and non-PC and has no valid stored
    // pins; pins that were stored by an edit are kept.
    if (wasPC != isPC && host_ && !storedPins(*host_)) {
        pinnedIDs_ = CommonShortcuts::pinnedAtFirst(kind);
        changed_.notify();
    }
}

std::optional<QuickAction> QuickActionStore::resolve(const std::string& id) const {
    for (const auto& a : own_)
        if (a.id == id) return a;
    return CommonShortcuts::common(id, hostKind_);
}

std::vector<QuickAction> QuickActionStore::pinned() const {
    std::vector<QuickAction> out;
    for (const auto& id : pinnedIDs_)
        if (auto a = resolve(id)) out.push_back(std::move(*a));
    return out;
}

// An action with a known id is replaced in place and its pins are untouched; a new one goes to the
// end of the list and of the bar. Ready-made and unusable actions are ignored.
void QuickActionStore::save(const QuickAction& action) {
    if (!action.isUsable() || action.isCommon()) return;
    const auto it =
        std::find_if(own_.begin(), own_.end(), [&](const QuickAction& a) { return a.id == action.id; });
    if (it != own_.end()) {
        *it = action;
    } else {
        own_.push_back(action);
        pinnedIDs_.push_back(action.id);
    }
    store();
}

void QuickActionStore::remove(const QuickAction& action) {
    std::erase_if(own_, [&](const QuickAction& a) { return a.id == action.id; });
    std::erase(pinnedIDs_, action.id);
    store();
}

void QuickActionStore::togglePin(const QuickAction& action) {
    if (std::find(pinnedIDs_.begin(), pinnedIDs_.end(), action.id) != pinnedIDs_.end())
        std::erase(pinnedIDs_, action.id);
    else
        pinnedIDs_.push_back(action.id);
    store();
}

void QuickActionStore::movePinned(const std::set<std::size_t>& offsets, std::size_t destination) {
    // The offsets count only ids that resolve, while pinnedIDs_ may also hold others, so the test
    // is passed along to tell the two apart.
    pinnedIDs_ = QuickPins::moving(
        pinnedIDs_, [this](const std::string& id) { return resolve(id).has_value(); }, offsets, destination);
    store();
}

void QuickActionStore::store() {
    changed_.notify();
    if (!host_) return;
    // The stored object holds the entries of all hosts, so it is read whole, changed for this host
    // and written back; writing only this host's entry would lose the others.
    auto actions = defaults_->object(actionsKey);
    try {
        actions[*host_] = platform::base64Encode(json::write(json::encode(own_)));
    } catch (const json::JsonError&) {
        actions.erase(*host_);
    }
    defaults_->set(actionsKey, std::move(actions));
    auto pins = defaults_->object(pinsKey);
    pins[*host_] = pinnedIDs_;
    defaults_->set(pinsKey, std::move(pins));
}

} // namespace quorvane::client
