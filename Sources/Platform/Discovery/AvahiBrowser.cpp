/*
 * Watches the network for services of one type and hands the owner the whole current set whenever
 * it changes. begin sets up the poll, the client and the browser; browseCallback starts a resolver
 * for a service that appears, and resolveCallback stores what it finds in found_ and calls report.
 * Entries are keyed by interface and protocol as well as by name, type and domain, so a host seen
 * on two interfaces is listed twice. Both maps belong to the poll thread, and cancel touches
 * resolvers_ only once that thread has stopped.
 */
#include "Platform/Discovery/Discovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <net/if.h>

#include <map>
#include <tuple>

namespace quorvane::platform::discovery {

namespace {

// Copies the text into a record that outlives the callback. If a key comes twice, the later item
// in the list wins.
TxtRecord txtRecord(AvahiStringList* list) {
    TxtRecord txt;
    for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
        // The size is passed on because a value may hold zero bytes. An item with no "=" has no
        // value and is kept as an empty string, so its presence still shows.
        if (key) txt[key] = value ? std::string(value, size) : std::string();
        avahi_free(key);
        avahi_free(value);
    }
    return txt;
}

// One browse with its own Avahi poll thread. Avahi calls back on that thread (under the poll's lock); the
// result set is copied there and every report hops onto the owner's queue.
class AvahiBrowse final : public Browse {
public:
    AvahiBrowse(std::string type, std::shared_ptr<DispatchQueue> queue, Browser::OnResults onResults,
                Browser::OnFailed onFailed)
        : type_(std::move(type)), queue_(std::move(queue)), onResults_(std::move(onResults)),
          onFailed_(std::move(onFailed)) {}
    // Avahi's callbacks hold a plain pointer to this object, so the poll thread must end before
    // the members do.
    ~AvahiBrowse() override { cancel(); }

    void begin() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return failed("cannot make a poll for the discovery daemon");
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &clientCallback, this,
                                   &error);
        if (!client_) {
            avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
            return failed(avahi_strerror(error));
        }
        // Made before the poll thread starts, so browser_ is set without a lock.
        browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             nullptr, AvahiLookupFlags(0), &browseCallback, this);
        if (!browser_ || avahi_threaded_poll_start(poll_) < 0) {
            // The error is read from the client, so it has to be copied before the client is
            // freed.
            const std::string why = avahi_strerror(avahi_client_errno(client_));
            avahi_client_free(client_);
            client_ = nullptr;
            browser_ = nullptr;
            avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
            failed(why);
        }
    }

    void cancel() override {
        if (!poll_) return;
        // Ends the poll thread first; after this no callback can run, and the client, the maps and
        // the handlers can be dropped without the lock. Must not be called on the poll thread,
        // which it waits for.
        avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_); // frees the browser and the resolvers too
        client_ = nullptr;
        browser_ = nullptr;
        // Only the pointers are dropped: the client has already freed the resolvers, and freeing
        // them here would be a second time.
        resolvers_.clear();
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        onResults_ = nullptr;
        onFailed_ = nullptr;
    }

private:
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

    // Ends reporting: with both handlers cleared, a later error or result is not passed on. The
    // poll itself keeps running until cancel.
    void failed(std::string error) {
        if (!onFailed_) return;
        queue_->async([onFailed = onFailed_, error = std::move(error)] { onFailed(error); });
        onFailed_ = nullptr;
        onResults_ = nullptr;
    }

    // Sends a full copy and not a difference, so the owner can replace its list, and its queue
    // never reads found_. When the last service goes, the set is empty.
    void report() {
        if (!onResults_) return;
        std::vector<BrowsedService> set;
        for (const auto& [key, service] : found_)
            set.push_back(service);
        queue_->async([onResults = onResults_, set = std::move(set)] { onResults(set); });
    }

    // The other client states need no action, since nothing is published here.
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        if (state == AVAHI_CLIENT_FAILURE) self->failed(avahi_strerror(avahi_client_errno(client)));
    }

    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            // The resolver stays while the service does: it reports the announcement again whenever its
            // text changes (a host that starts or stops offering pairing).
            const Key key{interface, protocol, name, type, domain};
            // One resolver per key: a second would overwrite the first in the map, which could
            // then no longer be freed on removal.
            if (self->resolvers_.count(key)) break;
            // A service enters found_ only after its resolver answers, so one whose resolver
            // cannot be made is not listed.
            if (auto* resolver = avahi_service_resolver_new(
                    avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                    AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &resolveCallback, self))
                self->resolvers_[key] = resolver;
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const Key key{interface, protocol, name, type, domain};
            if (const auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
                // Freed along with the removal, or a late answer could put the service back into
                // found_.
                avahi_service_resolver_free(it->second);
                self->resolvers_.erase(it);
            }
            // A service that left before it was resolved was never shown to the owner, so its
            // going is not reported.
            if (self->found_.erase(key) > 0) self->report();
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->failed(avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser))));
            break;
        // The end of the first sweep needs no report, as each resolved service has its own.
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                const char* type, const char* domain, const char*, const AvahiAddress*,
                                uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        // Has to equal the key made in browseCallback, so that a removal finds the entry stored
        // here.
        const Key key{interface, protocol, name ? name : "", type ? type : "", domain ? domain : ""};
        if (event == AVAHI_RESOLVER_FOUND) {
            BrowsedService service;
            service.name = name ? name : "";
            service.type = type ? type : "";
            service.domain = domain ? domain : "";
            char interfaceName[IF_NAMESIZE] = {};
            // Avahi's "unspecified" interface is negative and must not be cast to an index. If the
            // interface has no name, for instance because it has just gone, the field stays empty.
            if (interface >= 0 && if_indextoname(static_cast<unsigned>(interface), interfaceName))
                service.interfaceName = interfaceName;
            service.port = port;
            service.txt = txtRecord(txt);
            // A new key starts as an empty entry, which differs from the service just built and so
            // is reported. The same answer again stops at the comparison; a changed text or port
            // passes it and is reported.
            auto& known = self->found_[key];
            if (known == service) return;
            known = std::move(service);
            self->report();
            return;
        }
        // A resolver that failed is done; the next announcement of the service makes a new one.
        const auto it = self->resolvers_.find(key);
        // The pointer is compared so that an entry belonging to another resolver of the same key
        // stays. Dropping our own lets browseCallback make a new one; found_ is not touched, so a
        // service already listed stays until it is removed.
        if (it != self->resolvers_.end() && it->second == resolver) self->resolvers_.erase(it);
        avahi_service_resolver_free(resolver);
    }

    const std::string type_;
    const std::shared_ptr<DispatchQueue> queue_;
    // This and onFailed_ are cleared by failed on the poll thread and by cancel after that thread
    // has ended.
    Browser::OnResults onResults_;
    Browser::OnFailed onFailed_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    // The services last reported, in key order, so the owner gets them sorted by interface and
    // protocol first, then by name.
    std::map<Key, BrowsedService> found_;
    // Live resolvers, needed to free one early; those left over are freed with the client.
    std::map<Key, AvahiServiceResolver*> resolvers_;
};

class AvahiBrowser final : public Browser {
public:
    std::shared_ptr<Browse> browse(const std::string& type, std::shared_ptr<DispatchQueue> queue,
                                   OnResults onResults, OnFailed onFailed) override {
        auto browse =
            std::make_shared<AvahiBrowse>(type, std::move(queue), std::move(onResults), std::move(onFailed));
        // If this fails the caller still gets a browse, an idle one, and hears of the failure
        // through onFailed.
        browse->begin();
        return browse;
    }
};

} // namespace

// One browser object for the whole process; it has no state, and each browse opens its own
// connection to the daemon.
std::shared_ptr<Browser> systemBrowser() {
    static const auto browser = std::make_shared<AvahiBrowser>();
    return browser;
}

} // namespace quorvane::platform::discovery
