#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Input/QuickAction.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client {

// The user's own quick actions and the bar's pinned ids for the host last connected to, kept per host in
// the standard defaults. Ready-made actions are never stored: a pin names either kind and is resolved for
// the host's kind. Every edit is stored at once. Main queue only.
class QuickActionStore {
public:
    static constexpr const char* actionsKey = "quickActions";
    static constexpr const char* pinsKey = "quickPins";
    // A host's stored list larger than this reads as empty: no list the viewer writes comes near it.
    static constexpr std::size_t maxStoredBytes = 1024 * 1024;

    QuickActionStore(std::shared_ptr<platform::Defaults> defaults,
                     std::shared_ptr<platform::DispatchQueue> main);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    // Switches to a host (its saved name) and its stored kind; writes nothing.
    void load(const std::string& host, const KindText& kind);
    // The kind the connected host reported; may swap unsaved default pins for the other kind's.
    void learned(const KindText& kind);

    const std::vector<QuickAction>& own() const { return own_; }
    const std::vector<std::string>& pinnedIDs() const { return pinnedIDs_; }
    const KindText& hostKind() const { return hostKind_; }
    const std::optional<std::string>& host() const { return host_; }
    // The bar: each pin resolved, unresolvable ones skipped.
    std::vector<QuickAction> pinned() const;
    std::optional<QuickAction> resolve(const std::string& id) const;

    void save(const QuickAction& action);
    void remove(const QuickAction& action);
    void togglePin(const QuickAction& action);
    // Offsets count the pinned rows shown (the ids that resolve).
    void movePinned(const std::set<std::size_t>& offsets, std::size_t destination);

private:
    void store();
    std::optional<std::vector<std::string>> storedPins(const std::string& host) const;

    std::shared_ptr<platform::Defaults> defaults_;
    Observers changed_;
    std::vector<QuickAction> own_;
    std::vector<std::string> pinnedIDs_;
    std::optional<std::string> host_;
    KindText hostKind_;
};

} // namespace quorvane::client
