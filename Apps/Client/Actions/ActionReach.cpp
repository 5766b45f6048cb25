/*
 * Finds a paired computer by name, dials it and carries out the lock exchange, with each step
 * passing its result to a callback. A caller first gets a Target, which bundles the saved host,
 * this device's key and the routes to try, and then hands it to the dial or the lock. The lock
 * makes a dial of its own and then waits for the host's confirmation on that channel. Pending
 * callbacks hold a shared pointer to the object, so it outlives its caller's interest until they
 * have run.
 */
#include "Client/Actions/ActionReach.hpp"

#include "Client/Core/ViewerKind.hpp"
#include "Platform/Defaults.hpp"
#include "QuorvaneKit/Pairing/HostReach.hpp"
#include "QuorvaneKit/Pairing/MacLock.hpp"

#include <algorithm>
#include <unicode/unistr.h>

namespace quorvane::client::actions {

namespace {

// Unicode case folding rather than ASCII lowering, so names with accents compare too, and "Straße"
// equals "STRASSE".
std::string folded(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
    return out;
}

} // namespace

// shared_from_this() is used when work is started, so the object has to be owned by a shared_ptr
// from the beginning.
std::shared_ptr<ActionReach> ActionReach::make(Setup setup) {
    return std::shared_ptr<ActionReach>(new ActionReach(std::move(setup)));
}

// With "studio" and "Studio" saved, "Studio" gives the second and "STUDIO" the first. The pointer
// goes into the caller's vector and is good only while that vector lives; null means no match.
const SavedHost* ActionReach::pick(const std::vector<SavedHost>& hosts, const std::string& name) {
    for (const auto& host : hosts)
        if (host.name == name) return &host;
    const auto wanted = folded(name);
    for (const auto& host : hosts)
        if (folded(host.name) == wanted) return &host;
    return nullptr;
}

// Failures go to the failed callback, on the calling thread and before any look starts. The then
// callback runs wherever the look answers, or at once when no look is set.
void ActionReach::target(const std::string& name, std::function<void(Target)> then,
                         std::function<void(ActionFailure)> failed) {
    const auto hosts = SavedHostList::load(*setup_.defaults).hosts;
    const SavedHost* host = pick(hosts, name);
    if (!host) {
        failed(ActionFailure("No paired computer is called " + name + "."));
        return;
    }
    DeviceKey key;
    try {
        // Read before the look, so a key that cannot be read is reported without waiting for the
        // network.
        key = setup_.deviceKey();
    } catch (const std::exception& error) {
        // The cause goes to the log only; the person gets the fixed sentence.
        log(std::string("action: cannot read this device's key from its key store: ") + error.what());
        failed(ActionFailure(keySentence));
        return;
    }
    auto self = shared_from_this();
    // The host is copied because the pointer leads into the local list, which is gone by the time
    // the look answers. When nothing was seen nearby, the routes come from the saved addresses and
    // port alone.
    auto found = [self, host = *host, key, then = std::move(then)](std::optional<FoundHost> nearby) {
        Target target{host, key, Dialer::routes(nearby, host.addresses, host.port, self->setup_.links),
                      self->setup_.clientName};
        then(std::move(target));
    };
    if (setup_.lookNearby)
        setup_.lookNearby(host->id(), lookSeconds, std::move(found));
    else
        found(std::nullopt);
}

// A result without a channel means no route led to an answer. A channel can also come without a
// reply, so callers test the two separately.
void ActionReach::dial(const Target& target, HandshakeIntent intent, double timeout,
                       std::function<void(Dialed)> then) {
    HandshakeRequest request;
    request.intent = intent;
    request.name = target.clientName;
    request.kind = viewerKind();
    // The dialer lives until its outcome; the outcome drops it.
    auto holder = std::make_shared<std::shared_ptr<Dialer>>();
    auto self = shared_from_this();
    const std::string name = target.host.name;
    const std::string intentWord(toString(intent));
    auto done = [self, holder, name, intentWord, then = std::move(then)](Dialer::Outcome outcome) {
        holder->reset();
        if (auto* failed = std::get_if<Dialer::Failed>(&outcome)) {
            // The flag combines who refused, whether Tailscale is up and whether any host was
            // reached, and it later selects the sentence in noAnswer().
            then({nullptr, std::nullopt,
                  HostReach::provesHostNotRunning(failed->refusedBy, self->tailscaleUp(),
                                                  failed->reachedAHost)});
            return;
        }
        auto& answered = std::get<Dialer::Answered>(outcome);
        const auto reply = answered.channel->reply();
        self->log("action: " + name + " answered \"" + intentWord + "\" by " + answered.route + ": " +
                  (reply ? std::string(reply->status.text()) : std::string("no answer")));
        then({answered.channel, reply, false});
    };
    *holder = Dialer::make(target.routes, setup_.connector, setup_.links, target.key, target.host.key,
                           std::move(request), setup_.queue, true, std::move(done));
    // dial() may be called from another thread, such as the look's, so the start is moved to the
    // actions queue. The job has its own copy of the pointer and does not depend on the holder.
    setup_.queue->async([dialer = *holder, timeout] { dialer->start(timeout); });
}

void ActionReach::lock(const Target& target, std::function<void(std::optional<std::string>)> then) {
    auto self = shared_from_this();
    dial(target, MacLock::intent, lockDialSeconds, [self, target, then = std::move(then)](Dialed dialed) {
        if (!dialed.channel) {
            then(self->noAnswer(target, dialed.hostNotRunning));
            return;
        }
        const auto channel = dialed.channel;
        // Left empty when the host sent no reply, so that case also goes through the refusal
        // check.
        std::optional<Word<HandshakeStatus>> answer;
        if (dialed.reply) answer = dialed.reply->status;
        if (auto refusal = MacLock::refusal(answer, target.host.name)) {
            channel->close("refused");
            then(refusal);
            return;
        }
        // Three endings (the pong, a hang-up, the deadline); the first one counts. All run on the queue.
        struct Exchange {
            bool done = false;
            Ping asked;
            // Held until the exchange ends: nothing else keeps the channel.
            std::shared_ptr<ControlChannel> channel;
            platform::TimerHandle deadline;
        };
        auto exchange = std::make_shared<Exchange>();
        exchange->asked = MacLock::ask(self->setup_.monotonicMicros());
        exchange->channel = channel;
        const std::string name = target.host.name;
        const auto finish = [exchange, then](const std::shared_ptr<ControlChannel>& c, const char* reason,
                                             std::optional<std::string> sentence) {
            // Closing the channel can itself count as a hang-up. As done is set before the close,
            // such a late ending returns here and the caller hears one result.
            if (exchange->done) return;
            exchange->done = true;
            exchange->deadline.cancel();
            c->setOnMessage(nullptr);
            c->setOnClose(nullptr);
            c->close(reason);
            exchange->channel.reset();
            then(std::move(sentence));
        };
        const std::weak_ptr<ControlChannel> weak = channel;
        // A message that does not confirm this ping is ignored, and the wait goes on until one of
        // the other endings.
        channel->setOnMessage([exchange, weak, finish](const ControlMessage& message) {
            const auto c = weak.lock();
            if (c && MacLock::isDone(message, exchange->asked)) finish(c, "locked", std::nullopt);
        });
        channel->setOnClose([weak, finish, name](const ChannelEnd&) {
            if (const auto c = weak.lock())
                finish(c, "lock not confirmed", name + " hung up without saying it had locked.");
        });
        // Sent after both handlers are in place, so a quick answer or hang-up is not lost.
        channel->send(ControlMessage(exchange->asked));
        // The 5 s count from the sending, not from the start of the dial, which has its own 6 s
        // limit.
        exchange->deadline =
            self->setup_.queue->asyncAfter(platform::seconds(lockConfirmSeconds), [weak, finish, name] {
                if (const auto c = weak.lock())
                    finish(c, "lock not confirmed", name + " did not say it had locked.");
            });
    });
}

// Proof that the host program is not running wins over the general advice, which names the routes
// tried. A missing tailscaleInstalled function counts as not installed.
std::string ActionReach::noAnswer(const Target& target, bool hostNotRunning) const {
    if (hostNotRunning) return HostReach::notRunning(target.host.name);
    std::vector<std::string> labels;
    for (const auto& route : target.routes)
        labels.push_back(route.label);
    return HostReach::noAnswer(target.host.name, labels, tailscaleUp(),
                               setup_.tailscaleInstalled && setup_.tailscaleInstalled());
}

} // namespace quorvane::client::actions
