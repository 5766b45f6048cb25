#pragma once

// The pinned apps of every paired host and whether each host listed its apps at the last connect, kept in
// the model's store under "appPins". The app list pins and unpins through it; at each connect the model
// notes whether the host lists its apps. Plain C++ on the main queue.

#include "Client/Core/Observers.hpp"
#include "QuorvaneKit/Desktop/AppPins.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace quorvane::platform {
class Defaults;
}

namespace quorvane::client {

class SavedHosts;

class PinStore {
public:
    static constexpr const char* key = "appPins";

    // A stored value that does not read is kept aside (never written over) and the store starts empty.
    PinStore(std::shared_ptr<platform::Defaults> store, std::shared_ptr<platform::DispatchQueue> main);

    [[nodiscard]] Observers::Subscription observe(std::function<void()> observer) {
        return changed_.subscribe(std::move(observer));
    }

    const AppPins& all() const { return all_; }
    // Applies the change to a copy; only a different result is kept, written and told.
    void update(const std::function<void(AppPins&)>& change);
    // A host that is no longer paired takes its pins with it.
    void follow(const std::shared_ptr<SavedHosts>& hosts);

private:
    std::shared_ptr<platform::Defaults> store_;
    Observers changed_;
    AppPins all_;
    Observers::Subscription hostsWatch_;
    std::set<std::string> paired_;
};

} // namespace quorvane::client
