/*
 * Decides whether a paired device's permissions may change. A request passes the input guard and
 * the owner check before the password prompt opens; the answer returns to the main queue, where a
 * second input test comes before the store is written. The note and its detail tell the views how
 * the latest request ended, and the version tells them that stored switches changed.
 */
#include "Host/App/PermissionMenu.hpp"

#include "QuorvaneKit/Pairing/PermissionBook.hpp"

namespace quorvane::host {

namespace {

// A device with a local name shows both, as in "Desk (laptop-7)", so log lines can be matched to
// the device's own name.
std::string logName(const PairedDevice& device) {
    return device.localName ? *device.localName + " (" + device.name + ")" : device.name;
}

const char* word(DevicePermissions::Kind kind) {
    using Kind = DevicePermissions::Kind;
    // There is no default case, so a compiler can warn when a new kind has no words; the text
    // after the switch covers values outside the enum.
    switch (kind) {
    case Kind::control:
        return "control";
    case Kind::clipboardFromMac:
        return "get the clipboard";
    case Kind::clipboardToMac:
        return "put on the clipboard";
    case Kind::filesToMac:
        return "send files";
    case Kind::filesFromMac:
        return "get files";
    case Kind::sound:
        return "hear the sound";
    case Kind::terminal:
        return "open a terminal";
    }
    return "?";
}

} // namespace

std::shared_ptr<PermissionMenuState> PermissionMenuState::make(Environment environment) {
    // The log is called unchecked further on, so an absent one becomes a no-op. announce and
    // changed are tested at each use; the other members must be set.
    if (!environment.log) environment.log = [](const std::string&) {};
    // The constructor is private, which rules out make_shared. Shared ownership is required, since
    // request takes a weak pointer to this object.
    return std::shared_ptr<PermissionMenuState>(new PermissionMenuState(std::move(environment)));
}

std::optional<std::string> PermissionMenuState::summary(const DevicePermissions& permissions) {
    if (permissions == DevicePermissions::everything) return std::nullopt;
    if (permissions == DevicePermissions::watchOnly) return "Watch only";
    std::string text = "Not allowed: ";
    bool first = true;
    // With sound and then terminal withheld, the text is "Not allowed: hear the sound, open a
    // terminal".
    for (const auto kind : permissions.withheld()) {
        text += (first ? "" : ", ") + std::string(word(kind));
        first = false;
    }
    return text;
}

std::string PermissionMenuState::itemText(DevicePermissions::Kind kind) {
    using Kind = DevicePermissions::Kind;
    switch (kind) {
    case Kind::control:
        return "Control this computer";
    case Kind::clipboardFromMac:
        return "Get this computer's clipboard";
    case Kind::clipboardToMac:
        return "Put things on this computer's clipboard";
    case Kind::filesToMac:
        return "Send files to this computer";
    case Kind::filesFromMac:
        return "Get files from this computer";
    case Kind::sound:
        return "Hear this computer's sound";
    case Kind::terminal:
        return "Open a terminal on this computer";
    }
    return "?";
}

void PermissionMenuState::setNote(const std::string& note) {
    note_ = note;
    // An empty note clears the old one without being spoken, but the views still redraw.
    if (!note.empty() && env_.announce) env_.announce(note);
    if (env_.changed) env_.changed();
}

void PermissionMenuState::request(const DevicePermissions& wanted, const PairedDevice& device) {
    const auto id = device.id();
    const auto current = env_.store->permissions(id);
    // Asking for what is already stored ends here, with no prompt, and an earlier note stays.
    if (wanted == current) return;
    setNote("");
    noteDetail_.clear();
    if (PermissionChangeGuard::askedFromSession(env_.lastInput(), env_.now())) {
        env_.log("permissions for " + logName(device) +
                 ": change refused, it was asked for straight after a connected device's input");
        setNote("Only someone at this computer can change a device's permissions. A connected device was "
                "using the "
                "keyboard or pointer just then.");
        return;
    }
    if (const auto why = env_.owner->cannotAsk()) {
        env_.log("permissions for " + logName(device) +
                 ": not changed, this computer cannot ask for its password (" +
                 (why->empty() ? std::string("?") : *why) + ")");
        // Set before the note, because setNote calls changed and the views may read the detail
        // while redrawing.
        noteDetail_ = why->empty() ? "no reason given" : *why;
        setNote("Not changed: this computer cannot ask for its password.");
        return;
    }
    // Taken before the prompt opens, so the test on the answer covers the whole time it was shown.
    const std::uint64_t askedAt = env_.now();
    // Weak, so an unanswered prompt does not keep this state alive; an answer that comes after its
    // end is dropped.
    std::weak_ptr<PermissionMenuState> weak = weak_from_this();
    env_.owner->ask("change the permissions of " + device.shownName() + " on this computer",
                    [weak, askedAt, wanted, current, device, lastInput = env_.lastInput,
                     main = env_.main](OwnerCheck::Answer answer) {
                        // Read as soon as the answer arrives, before the hop to the main queue, so
                        // input during that wait does not count against the request.
                        const bool during = PermissionChangeGuard::answeredFromSession(lastInput(), askedAt);
                        // The owner check may answer on any thread; the note, the version and the
                        // store are touched on the main queue.
                        main->async([weak, answer, during, wanted, current, device] {
                            if (auto self = weak.lock())
                                self->answered(answer, during, wanted, current, device);
                        });
                    });
}

void PermissionMenuState::answered(const OwnerCheck::Answer& answer, bool inputDuringPrompt,
                                   const DevicePermissions& wanted, const DevicePermissions& seen,
                                   const PairedDevice& device) {
    if (!answer.confirmed) {
        // A cancelled prompt leaves the note empty, as request cleared it, and is only logged.
        if (!answer.cancelled) {
            noteDetail_ = answer.error ? *answer.error : "the password check did not confirm it";
            setNote(answer.wrong ? "The password was wrong. The permissions were not changed."
                                 : "The password check did not finish. The permissions were not changed.");
        }
        env_.log("permissions for " + logName(device) + ": not changed (" +
                 answer.error.value_or("not confirmed") + ")");
        return;
    }
    // Even a correct password does not carry the change through when a device's input arrived
    // during the prompt.
    if (inputDuringPrompt) {
        env_.log("permissions for " + logName(device) +
                 ": change refused, a connected device's input reached this computer while the password was "
                 "asked for");
        setNote(
            "Not changed: a connected device was using the keyboard or pointer while the password was asked "
            "for. Try again at this computer, or disconnect it first.");
        return;
    }
    // Only the switches this request touched change; others changed meanwhile are kept.
    auto result = env_.store->permissions(device.id());
    // Suppose sound was on and terminal off when asked, and the request turns terminal on. If
    // sound was switched off meanwhile, the result has terminal on and sound still off.
    for (const auto kind : DevicePermissions::allCases)
        if (wanted[kind] != seen[kind]) result[kind] = wanted[kind];
    env_.store->set(result, device.id());
    env_.log("permissions for " + logName(device) +
             " changed at this computer: " + summary(result).value_or("everything"));
    // Goes up only when a change was stored; a refused request changes the note alone.
    ++version_;
    if (env_.changed) env_.changed();
}

} // namespace quorvane::host
