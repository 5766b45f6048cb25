/*
 * Publishes a service through the Avahi daemon and tells the owner how the registration goes.
 * announce makes an announcement and calls begin, which sets up the poll and the client; once the
 * daemon is running, clientCallback calls register_, which fills an entry group and commits it.
 * groupCallback then reports success, or picks another name and registers again. The name, the
 * text and the group are shared between the poll thread and the owner's calls, so update takes the
 * poll's lock and cancel stops the thread first.
 */
#include "Platform/Discovery/Discovery.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace quorvane::platform::discovery {

namespace {

// The caller frees the list. An empty record gives null, which is how Avahi writes an empty list.
AvahiStringList* txtList(const TxtRecord& txt) {
    AvahiStringList* list = nullptr;
    for (const auto& [key, value] : txt)
        list = avahi_string_list_add_pair(list, key.c_str(), value.c_str());
    return list;
}

// One registration with its own Avahi poll thread. Avahi calls back on that thread; every report hops onto
// the owner's queue. Changes from the owner's side take the poll's lock.
class AvahiAnnouncement final : public Announcement {
public:
    AvahiAnnouncement(Service service, std::shared_ptr<DispatchQueue> queue, Announcer::OnState onState)
        : service_(std::move(service)), queue_(std::move(queue)), onState_(std::move(onState)) {}

    // Avahi holds a plain pointer to this object, so the poll thread has to be stopped before the
    // members go away.
    ~AvahiAnnouncement() override { cancel(); }

    void begin() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return report(RegistrationState::failed, "cannot make a poll for the discovery daemon");
        int error = 0;
        // Avahi may call clientCallback before this returns, on the calling thread; the poll
        // thread does not run yet, so no lock is needed. Without the no-fail flag, a daemon that
        // is not running makes this return null.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &clientCallback, this,
                                   &error);
        if (!client_) {
            report(RegistrationState::failed, avahi_strerror(error));
            avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
            return;
        }
        // What was made is undone in reverse, as the client still uses the poll. A null poll_ then
        // turns update and cancel into no-ops.
        if (avahi_threaded_poll_start(poll_) < 0) {
            report(RegistrationState::failed, "cannot start the discovery poll");
            avahi_client_free(client_);
            client_ = nullptr;
            avahi_threaded_poll_free(poll_);
            poll_ = nullptr;
        }
    }

    void update(const TxtRecord& txt) override {
        if (!poll_) return;
        avahi_threaded_poll_lock(poll_);
        // Kept even when nothing is registered yet: register_ publishes whatever text is here when
        // it runs.
        service_.txt = txt;
        if (group_ && !name_.empty()) {
            AvahiStringList* list = txtList(txt);
            // Swaps the text of the live entry in place, with no new registration. Interface,
            // protocol, name, type and domain have to match those given in register_, since they
            // are how Avahi finds the entry.
            avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), name_.c_str(),
                                                        service_.type.c_str(), domain(), list);
            avahi_string_list_free(list);
        }
        avahi_threaded_poll_unlock(poll_);
    }

    void cancel() override {
        if (!poll_) return;
        // Waits for the poll thread to end, so no callback runs after this and the rest needs no
        // lock. For the same reason cancel must not be called on the poll thread itself.
        avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_); // frees the entry group too
        client_ = nullptr;
        group_ = nullptr;
        avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        onState_ = nullptr;
    }

private:
    // Null asks Avahi for its default domain.
    const char* domain() const { return service_.domain.empty() ? nullptr : service_.domain.c_str(); }

    std::string endpoint() const {
        // Name "Desk", type "_demo._tcp" and no domain give "Desk._demo._tcp.local".
        return name_ + "." + service_.type + "." + (service_.domain.empty() ? "local" : service_.domain);
    }

    void report(RegistrationState state, std::string error = {}) {
        // The task carries its own copy of the handler and the finished registration. It never
        // touches this object, so it may run after the object is gone.
        auto onState = onState_;
        if (!onState) return;
        queue_->async([onState, registration = Registration{state, endpoint(), std::move(error)}] {
            onState(registration);
        });
    }

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiAnnouncement*>(context);
        switch (state) {
        // Comes at the start and again after the daemon has settled a host name change. client_ is
        // set here because the first call can come before avahi_client_new has returned.
        case AVAHI_CLIENT_S_RUNNING:
            self->client_ = client;
            self->register_();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's own name is in dispute or being registered, so the entries are withdrawn;
            // the next running state registers them again under the name in name_.
            if (self->group_) avahi_entry_group_reset(self->group_);
            break;
        case AVAHI_CLIENT_FAILURE:
            self->report(RegistrationState::failed, avahi_strerror(avahi_client_errno(client)));
            break;
        default:
            break;
        }
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiAnnouncement*>(context);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report(RegistrationState::added);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // Another host on the network holds the name. Avahi proposes the next one, "Desk"
            // becoming "Desk #2", in memory that avahi_free must release.
            char* next = avahi_alternative_service_name(self->name_.c_str());
            self->name_ = next;
            avahi_free(next);
            self->register_();
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->report(RegistrationState::failed,
                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        default:
            break;
        }
    }

    // On the poll thread.
    void register_() {
        // Chosen once: the service's own name, else the host's, else a fixed word. Later calls
        // skip this, or they would put back a name that had already collided.
        if (name_.empty()) {
            const char* host = avahi_client_get_host_name(client_);
            name_ = !service_.name.empty() ? service_.name : (host ? host : "Quorvane");
        }
        if (!group_) group_ = avahi_entry_group_new(client_, &groupCallback, this);
        if (!group_) return report(RegistrationState::failed, avahi_strerror(avahi_client_errno(client_)));
        // The group is reused, so old entries are cleared first; adding the same service on top of
        // them would collide with itself.
        avahi_entry_group_reset(group_);
        AvahiStringList* list = txtList(service_.txt);
        int result = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name_.c_str(),
            service_.type.c_str(), domain(), nullptr, service_.port, list);
        avahi_string_list_free(list);
        // The daemon already knows this name locally and says so at once, without a callback.
        // Rename and try again until a name is free.
        if (result == AVAHI_ERR_COLLISION) {
            char* next = avahi_alternative_service_name(name_.c_str());
            name_ = next;
            avahi_free(next);
            return register_();
        }
        // Nothing is announced before the commit. Only errors are reported here; success comes
        // later through groupCallback.
        if (result >= 0) result = avahi_entry_group_commit(group_);
        if (result < 0) report(RegistrationState::failed, avahi_strerror(result));
    }

    Service service_;
    std::shared_ptr<DispatchQueue> queue_;
    Announcer::OnState onState_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    // The name in use, which may differ from service_.name after a collision.
    std::string name_;
};

class AvahiAnnouncer final : public Announcer {
public:
    std::shared_ptr<Announcement> announce(const Service& service, std::shared_ptr<DispatchQueue> queue,
                                           OnState onState) override {
        auto announcement =
            std::make_shared<AvahiAnnouncement>(service, std::move(queue), std::move(onState));
        // If this fails the caller still gets an announcement, an idle one, and learns of the
        // failure through onState.
        announcement->begin();
        return announcement;
    }
};

} // namespace

// One announcer serves the whole process; it has no state, as each announcement has its own client
// and thread.
std::shared_ptr<Announcer> systemAnnouncer() {
    static const auto announcer = std::make_shared<AvahiAnnouncer>();
    return announcer;
}

} // namespace quorvane::platform::discovery
