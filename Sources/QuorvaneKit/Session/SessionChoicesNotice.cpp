/*
 * Words the notice about session choices the host did not apply. A host too old for a wish is
 * named as such before any list of refused choices is built, so age is not mistaken for a refusal.
 */
#include "QuorvaneKit/Session/SessionChoicesNotice.hpp"

#include <vector>

namespace quorvane::SessionChoicesNotice {

std::optional<std::string> text(const std::string& host, const std::optional<SessionChoices>& asked,
                                const std::optional<SessionChoices>& applied, MoreCapabilities hostCaps,
                                bool ownDisplay) {
    // A host that knows neither privacy mode nor end choices applies none of them: it is too old to ask.
    const bool tooOldForPrivacy =
        !hostCaps.contains(MoreCapabilities::privacyMode) && !hostCaps.contains(MoreCapabilities::sessionEndChoice);
    if (ownDisplay && !hostCaps.contains(MoreCapabilities::ownDisplay)) {
        std::string sentence = host + "'s Quorvane Host is too old to leave its display as it is.";
        // The inner call passes false for ownDisplay, so it goes only one level deep; its sentence
        // about the other choices is put in front of this one.
        if (!tooOldForPrivacy)
            if (const auto rest = text(host, asked, applied, hostCaps, false)) sentence = *rest + " " + sentence;
        return sentence;
    }
    const auto missing = SessionChoices::notApplied(asked, applied);
    if (!asked || missing.empty()) return std::nullopt;
    if (tooOldForPrivacy) return host + "'s Quorvane Host is too old for privacy mode.";
    std::vector<std::string> items;
    if (missing.contains(SessionChoices::Field::blackout))
        items.push_back(asked->blackout.value_or(false) ? "a dark screen" : "a lit screen");
    if (missing.contains(SessionChoices::Field::blockInput)) items.push_back("blocking its keyboard and mouse");
    if (missing.contains(SessionChoices::Field::onEnd)) items.push_back("what it does at the end");
    std::string list;
    // Two items read "a dark screen and what it does at the end"; with three, a comma follows the
    // first and "and" comes before the last.
    for (std::size_t i = 0; i < items.size(); ++i)
        list += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return host + " did not allow: " + list + ".";
}

} // namespace quorvane::SessionChoicesNotice
