// Command-line automation: connect, pair and quit, and the timed test steps that follow the first showing.
#include "Client/Model/ClientModel.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/Settings.hpp"
#include "Client/Features/Apps/RemoteApps.hpp"
#include "Client/Features/Apps/RemoteDock.hpp"
#include "Client/Features/Status/Pairing.hpp"
#include "Client/Features/Status/StatusProbes.hpp"
#include "QuorvaneKit/Protocol/StreamMessages.hpp"

#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quorvane::client {

namespace {

// One row of the resize test. resizeStep() sends width, height and percent to the host in a
// Viewport, while label is used for the log line alone.
struct ResizeStep {
    const char* label;
    std::int64_t width;
    std::int64_t height;
    std::int64_t percent;
};
// Played in order, one row per call of resizeStep(). The two scale rows keep the opening size, so
// just the percentage changes there, and the last row repeats the first so that the run ends at
// the size and scale it began with.
constexpr std::array<ResizeStep, 8> resizeSteps{{
    {"open, landscape", 2670, 1878, 100},
    {"open, portrait", 1878, 2670, 100},
    {"Split View half", 1316, 1878, 100},
    {"closed, landscape", 2034, 1398, 100},
    {"closed, portrait", 1398, 2034, 100},
    {"open, landscape, scale 150%", 2670, 1878, 150},
    {"open, landscape, scale 50%", 2670, 1878, 50},
    {"open, landscape", 2670, 1878, 100},
}};
} // namespace

// Every automated run ends through here: status 0 when it went through, 2 when pairing failed.
// With no quit hook set the call does nothing and the run simply stays open.
void ClientModel::exitWith(int status) {
    if (quit) quit(status);
}

// Picks one road, first match wins: a host to connect to, then pairing by address, then pairing by
// code. A host given together with a code takes the first branch, and viewAppeared() does the
// pairing itself. The nearby switch counts only with scratch_ set; without it the choice falls
// through to the code.
void ClientModel::scheduleStartAutomation() {
    constexpr double startDelay = 1.5;
    if (autoHost_) {
        after(startDelay, [](ClientModel& self) { self.viewAppeared(); });
    } else if (auto address = env_.switches.pairNearby; address && scratch_) {
        after(startDelay, [address = *address](ClientModel& self) { self.pairNearbyThenQuit(address); });
    } else if (autoPair_) {
        after(startDelay, [code = *autoPair_](ClientModel& self) { self.pairThenQuit(code); });
    }
}

// The callback may come long after this returns, so it holds the model weakly and does nothing
// once the model is gone. On failure the reason is read from the current notice, with "?" logged
// when there is none.
void ClientModel::pairThenQuit(const std::string& code) {
    std::weak_ptr<ClientModel> weak = weak_from_this();
    pairing_->pair(code, [weak](bool ok) {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
            self->log("pairing done; quitting");
            self->exitWith(0);
        } else {
            self->log("pairing failed: " + self->notices_->message().value_or("?"));
            self->exitWith(2);
        }
    });
}

// pairNearbyAt() is given no callback here, so the outcome is polled four times a second. The
// attempt has to be over first; then a notice means failure, and no notice with no host check
// still running means success.
void ClientModel::pairNearbyThenQuit(const std::string& address) {
    pairing_->pairNearbyAt(address);
    pairNearbyWatch_ = env_.main->repeating(std::chrono::milliseconds(250), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->pairing_->nearbyAttempt()) return;
        // The host's kind comes with the status it is asked for as the pairing is kept: the run ends once
        // that answer (or its failure) is in.
        if (!self->notices_->message() && self->probes_ && self->probes_->checkingHosts()) return;
        // Cancelled before the result is reported, so a later tick cannot log it and quit a second
        // time.
        self->pairNearbyWatch_.cancel();
        if (const auto& message = self->notices_->message()) {
            self->log("pairing by number failed: " + *message);
            self->exitWith(2);
        } else {
            self->log("pairing by number done; quitting");
            self->exitWith(0);
        }
    });
}

// Runs once per model and only when no session or phase exists yet, so a connection already made
// is left alone. An early call without a host returns before appeared_ is set and does not use up
// the one run. The delays below all count from this call, not from the moment the host answers.
void ClientModel::viewAppeared() {
    if (!autoHost_ || appeared_ || connection_->session() || connection_->phase()) return;
    appeared_ = true;
    const std::string host = *autoHost_;
    if (!autoPair_) {
        after(0.5, [host](ClientModel& self) { self.connection_->connect(host); });
    } else {
        // Pairing starts now, while the half second runs: the connection follows at the later of the two.
        struct Road {
            // Set by the pairing callback on success only. After a failure it stays false, so the
            // timer that still fires cannot connect.
            bool paired = false;
            bool due = false;
        };
        // Shared because both closures outlive this function and each has to see the flag the
        // other one sets.
        const auto road = std::make_shared<Road>();
        // Called from both sides, but the two flags are first true together at the second call, so
        // connect() runs once. Pairing done after 0.2 s connects at 0.5 s; pairing done after 1.3
        // s connects at 1.3 s.
        const auto go = [road, host](ClientModel& self) {
            if (road->paired && road->due) self.connection_->connect(host);
        };
        std::weak_ptr<ClientModel> weak = weak_from_this();
        pairing_->pair(*autoPair_, [weak, road, go](bool ok) {
            auto me = weak.lock();
            if (!me) return;
            if (!ok) {
                me->log("pairing failed: " + me->notices_->message().value_or("?"));
                me->exitWith(2);
                return;
            }
            road->paired = true;
            go(*me);
        });
        after(0.5, [road, go](ClientModel& self) {
            road->due = true;
            go(self);
        });
    }
    // The first row goes out at 4 s and the others follow every 2.5 s, so the eighth is sent at
    // 21.5 s and "done" is logged at 24 s. With the slow switch the gap is 6 s, which moves these
    // to 46 s and 52 s.
    if (env_.switches.resizeTest) after(4, [](ClientModel& self) { self.resizeStep(0); });
    if (env_.switches.minimize)
        after(2.5, [](ClientModel& self) {
            if (self.minimizeWindows) self.minimizeWindows();
        });
    if (auto name = env_.switches.runAction)
        after(5, [name = *name](ClientModel& self) {
            if (self.runAction) self.runAction(name);
        });
    if (auto value = env_.switches.chromaSwitch) {
        bool on = *value == "on";
        after(6.5, [on](ClientModel& self) {
            self.log(fmt::format("chroma-switch: asking for {}", on ? "4:4:4" : "4:2:0"));
            const auto& session = self.connection_->session();
            if (!session) return;
            ClientOptions options;
            // The message is built from scratch, so the cursor choice is filled in from the
            // settings to keep it from going out as the default of ClientOptions.
            options.cursorInVideo = self.settings_->values().cursorInVideo;
            options.chroma444 = on;
            session->send(options);
        });
    }
    if (auto fps = env_.switches.fpsSwitch) {
        after(6.5, [fps = *fps](ClientModel& self) {
            self.log(fmt::format("fps-switch: asking for {} fps", fps));
            const auto& session = self.connection_->session();
            if (!session) return;
            ClientOptions options;
            options.cursorInVideo = self.settings_->values().cursorInVideo;
            options.fps = fps;
            session->send(options);
        });
    }
    if (env_.switches.inputTest)
        after(3, [](ClientModel& self) {
            if (self.runInputTest) self.runInputTest();
        });
    if (autoSeconds_) {
        // The added half second matches the connect delay above. With 10 seconds asked for, the
        // connection starts at 0.5 s, is ended at 10.5 s and the program quits at 11 s. Pairing
        // that takes longer than half a second shortens the connected time.
        after(0.5 + *autoSeconds_, [](ClientModel& self) {
            self.connection_->disconnect();
            self.after(0.5, [](ClientModel& me) { me.exitWith(0); });
        });
    }
}

// Sends one row and books the next, so a single timer is pending at a time. An index past the
// table ends the run with "done"; a missing or unconnected session ends it without that line, and
// nothing resumes it after a reconnect.
void ClientModel::resizeStep(std::size_t index) {
    if (index >= resizeSteps.size()) {
        log("resize-test: done");
        return;
    }
    const auto& session = connection_->session();
    if (!session || !connection_->connected()) return;
    const auto& step = resizeSteps[index];
    log(fmt::format("resize-test: {} -> {}x{} at {}%", step.label, step.width, step.height, step.percent));
    session->send(Viewport{step.width, step.height, 3.0, step.percent});
    after(env_.switches.slow ? 6 : 2.5, [index](ClientModel& self) { self.resizeStep(index + 1); });
}

} // namespace quorvane::client
