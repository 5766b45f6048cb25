/*
 * Keeps announced services in an in-memory list and tells one listener when the list changes.
 * announce stores the service under a fresh id and returns an Entry that holds just that id and a
 * weak link to the registry; updating or cancelling the Entry comes back through updated and
 * remove. Both edit the list under lock_ and release it before calling changed, which takes the
 * same non-recursive lock to copy the listener and then posts it to its queue.
 */
#include "Platform/Discovery/Discovery.hpp"

#include <algorithm>

namespace quorvane::platform::discovery {

// An outstanding announcement does not keep the registry alive, and calls on it after the registry
// is gone do nothing. Destruction cancels too, but cancel drops the link, so the service is
// removed just once.
class Registry::Entry final : public Announcement {
public:
    Entry(std::weak_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    ~Entry() override { cancel(); }
    void update(const TxtRecord& txt) override {
        if (auto registry = registry_.lock()) registry->updated(id_, txt);
    }
    void cancel() override {
        if (auto registry = registry_.lock()) registry->remove(id_);
        registry_.reset();
    }

private:
    std::weak_ptr<Registry> registry_;
    std::uint64_t id_;
};

std::shared_ptr<Registry> Registry::make(std::string machineName) {
    return std::shared_ptr<Registry>(new Registry(std::move(machineName)));
}

Registry::Registry(std::string machineName) : machineName_(std::move(machineName)) {}

std::shared_ptr<Announcement> Registry::announce(const Service& service, std::shared_ptr<DispatchQueue> queue,
                                                 OnState onState) {
    FoundService found{service.name.empty() ? machineName_ : service.name, service.type,
                       service.domain.empty() ? "local" : service.domain, service.port, service.txt};
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (!available_) {
            queue->async([onState] { onState({RegistrationState::failed, "", "no discovery daemon"}); });
            // With no registry behind it this handle is inert: the caller still gets a non-null
            // announcement, whose update and cancel do nothing.
            return std::make_shared<Entry>(std::weak_ptr<Registry>(), 0);
        }
        const std::string base = found.name;
        // Names have to be unique only within one type. With "Cam" and "Cam #2" taken, a new "Cam"
        // ends up as "Cam #3"; the suffix is added to base each time, so suffixes do not pile up.
        for (int n = 2;; ++n) {
            const bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
                return e.second.name == found.name && e.second.type == found.type;
            });
            if (!taken) break;
            found.name = base + " #" + std::to_string(n);
        }
        id = nextID_++;
        entries_.emplace_back(id, found);
    }
    const std::string endpoint = found.name + "." + found.type + "." + found.domain;
    queue->async([onState, endpoint] { onState({RegistrationState::added, endpoint, ""}); });
    changed();
    return std::make_shared<Entry>(weak_from_this(), id);
}

std::vector<FoundService> Registry::services(const std::string& type) const {
    std::lock_guard guard(lock_);
    std::vector<FoundService> out;
    for (const auto& [id, found] : entries_)
        if (found.type == type) out.push_back(found);
    return out;
}

void Registry::setOnChange(std::shared_ptr<DispatchQueue> queue, OnChange onChange) {
    std::lock_guard guard(lock_);
    changeQueue_ = std::move(queue);
    onChange_ = std::move(onChange);
}

void Registry::setAvailable(bool available) {
    std::lock_guard guard(lock_);
    available_ = available;
}

void Registry::changed() {
    std::shared_ptr<DispatchQueue> queue;
    OnChange onChange;
    {
        std::lock_guard guard(lock_);
        queue = changeQueue_;
        onChange = onChange_;
    }
    if (queue && onChange) queue->async(onChange);
}

void Registry::remove(std::uint64_t id) {
    {
        std::lock_guard guard(lock_);
        const auto before = entries_.size();
        std::erase_if(entries_, [id](const auto& e) { return e.first == id; });
        // An id that is already gone must not be reported as a change.
        if (entries_.size() == before) return;
    }
    changed();
}

void Registry::updated(std::uint64_t id, const TxtRecord& txt) {
    {
        std::lock_guard guard(lock_);
        const auto it =
            std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.first == id; });
        if (it == entries_.end()) return;
        it->second.txt = txt;
    }
    changed();
}

} // namespace quorvane::platform::discovery
