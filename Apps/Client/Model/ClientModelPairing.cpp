// Pairing with a host by its code, and saving what a pairing gave.
#include "Client/Model/ClientModel.hpp"

#include "QuorvaneKit/Protocol/Handshake.hpp"
#include "QuorvaneKit/Protocol/Kinds.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <set>

namespace quorvane::client {

namespace {
std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes above
    // 127, hence the unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Carries the answer to the main queue as plain values, after the channel has been closed. No
// error means the pairing succeeded.
struct PairResult {
    std::optional<std::string> error;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> addresses;
};
} // namespace

void ClientModel::setHosts(std::vector<std::string> hosts) {
    settings_.hosts = std::move(hosts);
    env_.standard->set("hosts", settings_.hosts);
    notify();
}

// Reads the code, works out routes to the host and dials them with the code's secret. Failures
// found before dialing report through finish at once; later ones arrive through outcome on the
// main queue. pairingDialer_ marks a pairing in progress, and a call made during one returns
// without calling done.
void ClientModel::pair(const std::string& text, std::function<void(bool)> done) {
    if (pairingDialer_) return;
    // Captures by reference, so it is good only until this function returns; outcome below takes
    // its own copy of done.
    auto finish = [&](bool ok) {
        if (done) done(ok);
    };
    auto code = PairingCode::read(text);
    if (!code) {
        message_ =
            "That is not a Quorvane pairing code. On the Mac or PC, open Quorvane Host and choose Pair a "
            "Device…";
        notify();
        finish(false);
        return;
    }
    auto key = deviceKey();
    if (!key) {
        finish(false);
        return;
    }
    std::vector<std::string> addresses = code->addresses;
    // A test address replaces the code's whole list, so no other address is tried.
    if (testAddress_) addresses = {*testAddress_};
    // No sighting on the network is passed in: the routes come from the code's own addresses and
    // port.
    auto routes = Dialer::routes(std::nullopt, addresses, code->port, LinkJudge::system());
    const std::string host = code->hostName;
    if (routes.empty()) {
        message_ = host +
                   " cannot be found. Put this device on the same network as it, or connect Tailscale on "
                   "both, and try again.";
        notify();
        finish(false);
        return;
    }
    message_.reset();
    std::vector<std::string> labels;
    for (const auto& r : routes)
        labels.push_back(r.label);
    log(fmt::format("pairing with {} (key ID {}) over {}", host, KeyID::of(code->hostKey),
                    fmt::join(labels, ", ")));

    HandshakeRequest request;
    request.intent = HandshakeIntent::pair;
    request.name = env_.clientName;
    request.secret = code->secret;
    request.kind = std::string(DeviceKind::mac);

    std::weak_ptr<ClientModel> weak = weak_from_this();
    auto main = env_.main;
    // Touches no member until it is back on the main queue. The model is held weakly, so if it is
    // gone by then the result is dropped and done is not called.
    auto outcome = [weak, main, host, code = *code, done](Dialer::Outcome result) {
        PairResult r;
        if (auto* failed = std::get_if<Dialer::Failed>(&result)) {
            r.error =
                failed->reachedAHost
                    ? "Something answered at " + host +
                          "'s address, but it is not the computer that made this code. Make a new code on " +
                          host + " and try again."
                    : host + " did not answer. Check that Quorvane Host is running there, and that this "
                             "device is on the same network or has Tailscale connected.";
        } else {
            auto& answered = std::get<Dialer::Answered>(result);
            // The reply is taken before the channel is closed, as nothing more is needed from the
            // host.
            auto reply = answered.channel->reply();
            answered.channel->close("pairing answered");
            // Three outcomes: paired, a code the host refused, and all else, which includes a
            // channel that brought no reply.
            if (reply && reply->status == HandshakeStatus::paired) {
                r.kind = DeviceKind::clean(reply->kind);
                r.addresses = reply->addresses;
            } else if (reply && reply->status == HandshakeStatus::pairingRefused) {
                r.error = host +
                          " refused that code: it has been used already or has expired. Make a new one on " +
                          host + ".";
            } else {
                r.error = host + " did not pair. Make a new code on " + host + " and try again.";
            }
        }
        main->async([weak, r, code, done] {
            auto self = weak.lock();
            if (!self) return;
            // Cleared before done runs, so that done may start another pairing without being
            // turned away at the top of pair.
            self->pairingDialer_.reset();
            if (r.error) {
                self->message_ = *r.error;
                self->log("pairing failed: " + *r.error);
            } else {
                self->savePaired(code, r.kind, r.addresses);
            }
            self->notify();
            if (done) done(!r.error);
        });
    };
    auto dialer = Dialer::make(std::move(routes), env_.connector, LinkJudge::system(), *key, code->hostKey,
                               std::move(request), env_.work, false, std::move(outcome));
    // Set before the dialer starts, so a second call to pair already sees this one.
    pairingDialer_ = dialer;
    notify();
    env_.work->async([dialer] { dialer->start(8); });
}

// Turns a code into a saved host, for pair and for nearby attempts alike; the latter know neither
// kind nor reported addresses and pass none. The key identifies a host: pairing again with a known
// key replaces its record.
void ClientModel::savePaired(const PairingCode& code, const std::optional<std::string>& kind,
                             const std::optional<std::vector<std::string>>& said) {
    // Collects each address whole and up to its first dot, in lower case, to find a host the user
    // had entered by name. "Studio.local" gives "studio" and "studio.local", so an entry "STUDIO"
    // matches.
    std::set<std::string> names;
    for (const auto& address : code.addresses) {
        auto first = address.substr(0, address.find('.'));
        names.insert(lower(first));
        names.insert(lower(address));
    }
    auto& hosts = settings_.hosts;
    auto matched = std::find_if(hosts.begin(), hosts.end(),
                                [&](const std::string& h) { return names.contains(lower(h)); });
    // A copy, because setHosts replaces the list the iterator points into.
    std::optional<std::string> match;
    if (matched != hosts.end()) match = *matched;

    auto same = std::find_if(paired_.begin(), paired_.end(),
                             [&](const SavedHost& h) { return h.key == code.hostKey; });
    // The name already saved for this key wins, then the name the user entered, then the one in
    // the code.
    std::string name = same != paired_.end() ? same->name : match ? *match : code.hostName;
    auto id = KeyID::of(code.hostKey);
    // Two hosts with different keys must not show the same name, so the newcomer gets the start of
    // its key ID: a second "Studio" whose ID begins with 3f9a becomes "Studio (3f9a)".
    if (std::any_of(paired_.begin(), paired_.end(),
                    [&](const SavedHost& h) { return h.key != code.hostKey && h.name == name; }))
        name += " (" + id.substr(0, 4) + ")";

    auto addresses = code.addresses;
    // The entered name is kept as one more address unless it is there already, ignoring case:
    // "studio" is added beside "Studio.local", but "studio.local" is not.
    if (match && std::none_of(addresses.begin(), addresses.end(),
                              [&](const std::string& a) { return lower(a) == lower(*match); }))
        addresses.push_back(*match);
    std::optional<std::string> storedKind = kind;
    // Keeps the kind learned earlier when this pairing did not tell one.
    if (!storedKind && same != paired_.end()) storedKind = same->kind;

    SavedHost record(name, code.hostKey, addresses, code.port, std::nullopt, storedKind);
    record.learnAddresses(said);
    auto list = paired_;
    // Works on a copy, leaving paired_ whole until setPaired takes the new list. Erasing by key
    // before adding keeps one record per key and moves a host paired again to the end.
    std::erase_if(list, [&](const SavedHost& h) { return h.key == code.hostKey; });
    list.push_back(record);
    setPaired(std::move(list));
    // The entry has become a saved host, so it leaves the list of entered ones and is not held
    // twice.
    if (match) {
        auto rest = hosts;
        std::erase(rest, *match);
        setHosts(std::move(rest));
    }
    // Also how pairNearbyThenQuit tells success from failure.
    message_.reset();
    log(fmt::format("paired with {} (key ID {}); addresses {}", record.name, id,
                    fmt::join(record.addresses, ", ")));
    showNotice("Paired with " + record.name);
}

} // namespace quorvane::client
