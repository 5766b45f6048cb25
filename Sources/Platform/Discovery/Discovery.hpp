#pragma once

#include "Platform/Dispatch.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform::discovery {

using TxtRecord = std::map<std::string, std::string>;

// One service to announce on the local network. An empty name lets the system pick (the machine's name).
struct Service {
    std::string name;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    TxtRecord txt;
    bool operator==(const Service&) const = default;
};

enum class RegistrationState { added, removed, failed };

// What became of a registration, with a written form of where it stands ("name.type.domain").
struct Registration {
    RegistrationState state = RegistrationState::failed;
    std::string endpoint;
    // Why it failed; empty otherwise.
    std::string error;
};

// One announced service; it stays announced until cancelled or released.
class Announcement {
public:
    virtual ~Announcement() = default;
    // Replaces the TXT record of the announced service.
    virtual void update(const TxtRecord& txt) = 0;
    virtual void cancel() = 0;
};

class Announcer {
public:
    using OnState = std::function<void(const Registration&)>;
    virtual ~Announcer() = default;
    // Announces `service`; `onState` runs on `queue` each time the registration changes. A system without a
    // discovery daemon reports failed once.
    virtual std::shared_ptr<Announcement> announce(const Service& service,
                                                   std::shared_ptr<DispatchQueue> queue, OnState onState) = 0;
};

// The system's announcer: Avahi's client library talking to the avahi-daemon over D-Bus.
std::shared_ptr<Announcer> systemAnnouncer();

// One service a browse sees on one interface, resolved: its TXT record and port.
struct BrowsedService {
    std::string name;
    std::string type;
    std::string domain;
    // The interface the service was seen on (empty when the system did not say).
    std::string interfaceName;
    std::uint16_t port = 0;
    TxtRecord txt;
    bool operator==(const BrowsedService&) const = default;
};

// A running browse; it reports until cancelled or released.
class Browse {
public:
    virtual ~Browse() = default;
    virtual void cancel() = 0;
};

class Browser {
public:
    // The complete current set after every change.
    using OnResults = std::function<void(const std::vector<BrowsedService>&)>;
    // The browse stopped for good; a new browse may be started later.
    using OnFailed = std::function<void(const std::string& error)>;
    virtual ~Browser() = default;
    // Callbacks run on `queue`. A system without a discovery daemon reports a failure once.
    virtual std::shared_ptr<Browse> browse(const std::string& type, std::shared_ptr<DispatchQueue> queue,
                                           OnResults onResults, OnFailed onFailed) = 0;
};

// The system's browser: Avahi's client library (service browser and resolver) over D-Bus.
std::shared_ptr<Browser> systemBrowser();

// One address a found service answers at: a written address (IPv6 link-local ones carry their "%interface")
// and the service's port.
struct ServiceAddress {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const ServiceAddress&) const = default;
};

// Asks the discovery daemon where a browsed service answers, waiting at most `limitSeconds`; held to one
// interface when `interfaceName` is given. Blocks the caller: run it on a work queue. Empty when the daemon
// is not running or the service is not found in time.
std::vector<ServiceAddress> resolveService(const std::string& name, const std::string& type,
                                           const std::string& domain, const std::string& interfaceName,
                                           double limitSeconds);

// A service some announcer put on the registry, as a browser sees it.
struct FoundService {
    std::string name;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    TxtRecord txt;
    bool operator==(const FoundService&) const = default;
};

// An in-process stand-in for the local network's service registry: what is announced here is what a
// browser on the same registry finds. Names are made unique as a daemon would ("Name #2").
class Registry final : public Announcer, public std::enable_shared_from_this<Registry> {
public:
    static std::shared_ptr<Registry> make(std::string machineName = "Test Machine");

    std::shared_ptr<Announcement> announce(const Service& service, std::shared_ptr<DispatchQueue> queue,
                                           OnState onState) override;

    // Every service of the type, in the order announced.
    std::vector<FoundService> services(const std::string& type) const;
    // Called (on the caller's queue, at once) after every change of the registry.
    using OnChange = std::function<void()>;
    void setOnChange(std::shared_ptr<DispatchQueue> queue, OnChange onChange);
    // Announcing fails while false, as with no daemon running.
    void setAvailable(bool available);

private:
    class Entry;
    explicit Registry(std::string machineName);
    void changed();
    void remove(std::uint64_t id);
    void updated(std::uint64_t id, const TxtRecord& txt);

    const std::string machineName_;
    mutable std::mutex lock_;
    bool available_ = true;
    std::uint64_t nextID_ = 1;
    std::vector<std::pair<std::uint64_t, FoundService>> entries_;
    std::shared_ptr<DispatchQueue> changeQueue_;
    OnChange onChange_;
};

} // namespace quorvane::platform::discovery
