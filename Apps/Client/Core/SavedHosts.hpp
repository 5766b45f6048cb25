#pragma once

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
struct PairingCode;
}

namespace quorvane::client {

class OwnerGate;

// The hosts this device is paired with, in the user's order, kept in the store as they change; and the
// names of computers still to pair ("hosts" in the standard domain). Main queue only.
class SavedHosts : public std::enable_shared_from_this<SavedHosts> {
public:
    struct Setup {
        std::shared_ptr<platform::DispatchQueue> main;
        // Where the list is kept, and the standard domain with the names still to pair.
        std::shared_ptr<platform::Defaults> store;
        std::shared_ptr<platform::Defaults> standard;
        std::shared_ptr<OwnerGate> owner;
        std::function<void(std::string_view)> log;
    };
    // Starts from `paired` (what the store holds, or the staged mode's made-up hosts) and `names`.
    static std::shared_ptr<SavedHosts> make(Setup setup, std::vector<SavedHost> paired,
                                            std::vector<std::string> names);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    const std::vector<SavedHost>& paired() const { return paired_; }
    void setPaired(std::vector<SavedHost> hosts);
    // The saved host with this key id, else the first with this name.
    const SavedHost* savedHost(const std::string& name, const std::optional<std::string>& keyID = {}) const;
    bool contains(const std::string& keyID) const;
    // Whether it was there to remove.
    bool remove(const SavedHost& host);
    void move(std::size_t from, std::size_t to);
    // What a host said of itself: its kind and where it may be found, and the address it answered at this
    // time (kept first: it is the one known to work from here).
    void learn(const std::optional<std::string>& kind,
               const std::optional<std::vector<std::string>>& addresses, const std::string& keyID,
               const std::optional<std::string>& reachedAt = std::nullopt);
    // Turning the mark off needs the owner.
    void setAskFirst(const SavedHost& host, bool on);
    // Keeps what a pairing gave: a host already saved keeps its name, a name still to pair that the code's
    // addresses match gives its name and leaves the names to pair, and a second host of one name is told
    // apart by its key id. Answers the record kept.
    SavedHost keepPairing(const PairingCode& code, const std::optional<std::string>& kind,
                          const std::optional<std::vector<std::string>>& said,
                          const std::optional<std::string>& reachedAt = std::nullopt);

    // Names of computers still to pair.
    const std::vector<std::string>& names() const { return names_; }
    void setNames(std::vector<std::string> names);

private:
    SavedHosts(Setup setup, std::vector<SavedHost> paired, std::vector<std::string> names);
    void save();

    Setup setup_;
    Observers changed_;
    std::vector<SavedHost> paired_;
    std::vector<std::string> names_;
};

} // namespace quorvane::client
