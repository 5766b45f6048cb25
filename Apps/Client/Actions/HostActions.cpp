/*
 * Carries out lock and status for a computer given by name, and builds the links for connect and
 * send. Both actions begin with the same short status dial, whose channel is closed before the
 * reply is examined. Status turns that reply into a StatusReport, while lock uses it to look for a
 * refusal and then dials again through ActionReach to do the locking. Results reach the caller
 * through a Done callback, which can run before the call returns or later on a queue.
 */
#include "Client/Actions/HostActions.hpp"

#include "Client/Core/LinkText.hpp"
#include "QuorvaneKit/Pairing/MacLock.hpp"
#include "QuorvaneKit/Pairing/MacStatusText.hpp"

#include <cmath>
#include <fmt/format.h>

namespace quorvane::client::actions {

namespace {

// Rounds to the nearest whole number: a battery at 0.876 is passed in as 87.6 and gives 88.
int whole(double value) {
    return int(std::round(value));
}

// Rounds to one decimal: 15.96 becomes 159.6, then 160, and comes back as 16.0.
double tenths(double value) {
    return std::round(value * 10) / 10;
}

} // namespace

// The figures stay empty when the computer was not reachable, even if a status is passed in, so an
// absent value means unknown and not zero.
StatusReport::StatusReport(const std::string& name, bool reachable_, bool locked_,
                           const std::optional<MacStatus>& status, bool hostNotRunning)
    : host(name), reachable(reachable_) {
    if (reachable) locked = locked_;
    if (reachable && status) {
        if (status->busy) busy = whole(*status->busy * 100);
        // Used memory is kept only together with a total. Sizes are divided by 1024 three times:
        // 17179869184 bytes give 16.0.
        if (status->memoryTotal) {
            constexpr double gib = 1024.0 * 1024 * 1024;
            memoryTotal = tenths(*status->memoryTotal / gib);
            if (status->memoryUsed) memoryUsed = tenths(*status->memoryUsed / gib);
        }
        // The power source is looked at only when there is a battery figure, and a value other
        // than these three leaves it empty.
        if (status->battery) {
            battery = whole(*status->battery * 100);
            if (status->power == MacStatus::charging)
                power = "charging";
            else if (status->power == MacStatus::plugged)
                power = "plugged in";
            else if (status->power == MacStatus::onBattery)
                power = "on battery";
        }
        connected = status->inUseBy;
    }
    const auto shown = reachable ? status : std::nullopt;
    // The age of the figures is passed on so the sentence can take it into account; without
    // figures or without an age it is 0.
    summary = MacStatusText::spoken(name, reachable, locked_, shown, hostNotRunning,
                                    shown && shown->age ? *shown->age : 0);
}

std::vector<std::string> StatusReport::lines() const {
    std::vector<std::string> out;
    out.push_back("Reachable: " + std::string(reachable ? "yes" : "no"));
    // No line at all when the lock state is unknown; "no" appears only for a computer that was
    // reached.
    if (locked) out.push_back("Locked: " + std::string(*locked ? "yes" : "no"));
    if (busy) out.push_back(fmt::format("Busy (%): {}", *busy));
    if (memoryUsed) out.push_back(fmt::format("Memory Used (GB): {:.1f}", *memoryUsed));
    if (memoryTotal) out.push_back(fmt::format("Memory (GB): {:.1f}", *memoryTotal));
    if (battery) out.push_back(fmt::format("Battery (%): {}", *battery));
    if (power) out.push_back("Power: " + *power);
    if (connected) out.push_back("Connected Device: " + *connected);
    return out;
}

// Exactly one of the two callbacks takes over: done when the name or the key fails, answered once
// the dial has ended, with or without a reply.
void HostActions::askStatus(
    const std::string& name, const Done& done,
    std::function<void(const ActionReach::Target&, const ActionReach::Dialed&)> answered) {
    const auto reach = reach_;
    reach->target(
        name,
        [reach, answered = std::move(answered)](ActionReach::Target target) {
            reach->dial(target, HandshakeIntent::status, statusDialSeconds,
                        [target, answered](ActionReach::Dialed dialed) {
                            // The reply was already copied into the result, so closing first loses
                            // nothing. The pointer stays set, and callers still read it as the
                            // sign that the host was reached.
                            if (dialed.channel) dialed.channel->close("status answered");
                            answered(target, dialed);
                        });
        },
        [done](ActionFailure failure) {
            done({false, failure.text(), std::nullopt});
        });
}

// Uses two channels in turn: the first asks the status, the second locks. The first is needed to
// learn whether the screen was locked beforehand, which the lock exchange does not report.
void HostActions::lock(const std::string& name, Done done) {
    if (name.empty()) {
        done({false, noHostSentence, std::nullopt});
        return;
    }
    askStatus(name, done,
              [self = shared_from_this(), done](const ActionReach::Target& target,
                                                const ActionReach::Dialed& dialed) {
                  const auto& reach = self->reach_;
                  if (!dialed.channel || !dialed.reply) {
                      done({false, reach->noAnswer(target, dialed.hostNotRunning), std::nullopt});
                      return;
                  }
                  const std::string saved = target.host.name;
                  // Checked before the second dial, so a host that refuses is not dialled again.
                  if (auto refusal = MacLock::refusal(*dialed.reply, saved)) {
                      done({false, *refusal, std::nullopt});
                      return;
                  }
                  // A host that does not tell its lock state counts as unlocked, and success then
                  // reads "Locked NAME."
                  const bool wasLocked = dialed.reply->locked.value_or(false);
                  // An empty optional is the success case here; text is the reason for the
                  // failure.
                  reach->lock(target, [self, saved, wasLocked, done](std::optional<std::string> why) {
                      if (why) {
                          self->log("action: " + saved + " was not locked: " + *why);
                          done({false, *why, std::nullopt});
                          return;
                      }
                      self->log("action: " + saved + " locked");
                      done({true, wasLocked ? saved + " was already locked." : "Locked " + saved + ".",
                            std::nullopt});
                  });
              });
}

void HostActions::status(const std::string& name, Done done) {
    askStatus(name, done,
              [self = shared_from_this(), done](const ActionReach::Target& target,
                                                const ActionReach::Dialed& dialed) {
                  const std::string saved = target.host.name;
                  // Being unreachable is itself a valid answer to a status question, so it ends
                  // with ok and a report. Lock treats the same situation as a failure.
                  if (!dialed.channel || !dialed.reply) {
                      StatusReport report(saved, false, false, std::nullopt, dialed.hostNotRunning);
                      self->log("action: status of " + saved + ": " + report.summary);
                      done({true, report.summary, report});
                      return;
                  }
                  const auto& reply = *dialed.reply;
                  if (reply.status == HandshakeStatus::ok) {
                      std::optional<MacStatus> status;
                      // The figures come from the other computer, so they go through sanitized()
                      // before the report rounds and prints them.
                      if (reply.mac) status = reply.mac->sanitized();
                      StatusReport report(saved, true, reply.locked.value_or(false), status, false);
                      self->log("action: status of " + saved + ": " + report.summary);
                      done({true, report.summary, report});
                  } else if (reply.status == HandshakeStatus::notPaired) {
                      done({false, saved + " no longer has this device on its list. Pair with it again.",
                            std::nullopt});
                  } else {
                      // The status word goes to the log, while the person gets a general sentence
                      // without it.
                      self->log("action: " + saved + " refused: " + reply.status.text());
                      done({false, saved + " refused. Try again, or pair with it again.", std::nullopt});
                  }
              });
}

// The name is encoded so that characters such as & or # in it do not end the parameter early.
std::string HostActions::connectLink(const std::string& name) {
    return "quorvane://connect?host=" + links::percentEncoded(name);
}

// The file parameter is repeated once per path, in the order given: two files give
// host=...&file=...&file=... in one link.
std::string HostActions::sendLink(const std::string& name, const std::vector<std::string>& files) {
    std::string link = "quorvane://send?host=" + links::percentEncoded(name);
    for (const auto& file : files)
        link += "&file=" + links::percentEncoded(file);
    return link;
}

} // namespace quorvane::client::actions
