#include "QuorvaneKit/Protocol/SessionChoices.hpp"

#include "QuorvaneKit/Base/Json.hpp"

namespace quorvane {

std::string_view toString(SessionEndAction action) {
    switch (action) {
    case SessionEndAction::lock:
        return "lock";
    case SessionEndAction::logOut:
        return "logOut";
    case SessionEndAction::sleepDisplay:
        return "sleepDisplay";
    case SessionEndAction::nothing:
        return "nothing";
    }
    return "nothing";
}

bool parse(std::string_view text, SessionEndAction& out) {
    for (auto action : allSessionEndActions) {
        if (toString(action) == text) {
            out = action;
            return true;
        }
    }
    return false;
}

std::string_view toString(SessionChoices::Field field) {
    switch (field) {
    case SessionChoices::Field::blackout:
        return "blackout";
    case SessionChoices::Field::blockInput:
        return "blockInput";
    case SessionChoices::Field::onEnd:
        return "onEnd";
    }
    return "onEnd";
}

bool parse(std::string_view text, SessionChoices::Field& out) {
    for (auto field : SessionChoices::allFields) {
        if (toString(field) == text) {
            out = field;
            return true;
        }
    }
    return false;
}

std::set<SessionChoices::Field> SessionChoices::notApplied(const std::optional<SessionChoices>& asked,
                                                           const std::optional<SessionChoices>& applied) {
    std::set<Field> out;
    if (!asked) return out;
    const SessionChoices granted = applied.value_or(SessionChoices{});
    if (asked->blackout && granted.blackout != asked->blackout) out.insert(Field::blackout);
    if (asked->blockInput == true && granted.blockInput != true) out.insert(Field::blockInput);
    if (asked->onEnd && granted.onEnd != asked->onEnd) out.insert(Field::onEnd);
    return out;
}

json::Value SessionChoices::toJson() const {
    return json::ObjectWriter()
        .set("blackout", blackout)
        .set("blockInput", blockInput)
        .set("onEnd", onEnd)
        .done();
}

SessionChoices SessionChoices::fromJson(const json::Value& value) {
    json::ObjectReader r(value);
    SessionChoices out{r.optional<bool>("blackout"), r.optional<bool>("blockInput"), std::nullopt};
    if (const auto* onEnd = r.find("onEnd"); onEnd && onEnd->is_string()) {
        SessionEndAction action{};
        if (parse(onEnd->get_ref<const std::string&>(), action)) out.onEnd = action;
    }
    return out;
}

namespace SessionChoicesRule {

SessionEndAction hostDefault(bool lockOnEnd) {
    return lockOnEnd ? SessionEndAction::lock : SessionEndAction::nothing;
}

bool deviceChoosesEnd(const std::optional<SessionChoices>& asked, bool endOfSessionAllowed,
                      bool lockMacAllowed) {
    if (!asked || !asked->onEnd) return false;
    switch (*asked->onEnd) {
    case SessionEndAction::lock:
    case SessionEndAction::logOut:
        return lockMacAllowed;
    case SessionEndAction::sleepDisplay:
    case SessionEndAction::nothing:
        return endOfSessionAllowed;
    }
    return false;
}

SessionChoices applied(const std::optional<SessionChoices>& asked, bool hostBlackout, bool hostLockOnEnd,
                       bool privacyModeAllowed, bool endOfSessionAllowed, bool lockMacAllowed) {
    const SessionChoices wish = asked.value_or(SessionChoices{});
    SessionChoices out;
    out.blackout = privacyModeAllowed ? wish.blackout.value_or(hostBlackout) : hostBlackout;
    out.blockInput = privacyModeAllowed ? wish.blockInput.value_or(false) : false;
    out.onEnd = hostDefault(hostLockOnEnd);
    if (wish.onEnd && deviceChoosesEnd(wish, endOfSessionAllowed, lockMacAllowed)) {
        // Logging out is never granted: locking keeps the user's work and is what the device may do.
        out.onEnd = *wish.onEnd == SessionEndAction::logOut ? SessionEndAction::lock : *wish.onEnd;
    }
    return out;
}

} // namespace SessionChoicesRule

std::vector<EndOfSession::Effect> EndOfSession::handle(const Event& event) {
    std::vector<Effect> effects;
    // Runs the pending action now, if there is one.
    auto runPending = [&] {
        if (!pending_) return;
        effects.insert(effects.end(), {CancelGrace{}, Run{*pending_}, Lift{}});
        pending_.reset();
    };
    if (const auto* ended = std::get_if<SessionEnded>(&event)) {
        if (ended->secondDisplay) {
            // A second display's own action never runs; an earlier session's pending one survives it
            // unless the Mac's user ends this one with the key.
            if (!pending_)
                effects.push_back(Lift{});
            else if (ended->byKeyAtMac)
                runPending();
            return effects;
        }
        if (pending_) effects.push_back(CancelGrace{});
        pending_.reset();
        if (ended->action == SessionEndAction::nothing) {
            effects.push_back(Lift{});
        } else if (ended->byKeyAtMac) {
            effects.push_back(Run{ended->action});
            effects.push_back(Lift{});
        } else {
            effects.push_back(StartGrace{});
            pending_ = ended->action;
        }
    } else if (std::holds_alternative<KeyAtMac>(event)) {
        runPending();
    } else if (std::holds_alternative<GraceOver>(event)) {
        if (pending_) {
            effects.insert(effects.end(), {Run{*pending_}, Lift{}});
            pending_.reset();
        }
    } else if (std::holds_alternative<NewSession>(event)) {
        if (pending_) effects.insert(effects.end(), {CancelGrace{}, Lift{}});
        pending_.reset();
    }
    return effects;
}

bool EndOfSession::waitsForGrace(SessionEndAction action, bool byKeyAtMac, bool secondDisplay) {
    return action != SessionEndAction::nothing && !byKeyAtMac && !secondDisplay;
}

bool EndOfSession::endsAsSecondDisplay(bool secondDisplay, bool leftPendingAlone, SessionEndAction action) {
    return secondDisplay || (leftPendingAlone && action == SessionEndAction::nothing);
}

bool EndOfSession::endsAtOnce(bool byKeyAtMac, bool leftOnPurpose, bool asSecondDisplay) {
    return byKeyAtMac || (leftOnPurpose && !asSecondDisplay);
}

void HandsOffConnect::connecting(const std::string& name, bool handsOff, bool fresh) {
    if (!fresh) return;
    mac_ = handsOff ? std::optional<std::string>(name) : std::nullopt;
}

HandsOffConnect::Ask HandsOffConnect::ask(const std::string& name, bool secondDisplay,
                                          const std::optional<SessionChoices>& card) const {
    if (secondDisplay) return Ask{};
    if (mac_ && *mac_ == name) return Ask{leaveAsIs, true};
    return Ask{card, std::nullopt};
}

} // namespace quorvane
