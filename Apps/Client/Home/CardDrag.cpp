/*
 * Carries a card drag from its payload text to a new order of the saved hosts. CardDrag remembers
 * the dragged host and the card it last displaced, so hovering calls the move callback once per
 * card entered rather than once per pointer event. The list functions hold no state and work on
 * copies or const references.
 */
#include "Client/Home/CardDrag.hpp"

#include <algorithm>

namespace quorvane::client::home {

std::string cardPayload(const std::string& hostID) {
    return std::string(cardPayloadPrefix) + hostID;
}

// Text shorter than the prefix is clipped by substr and fails the comparison without throwing.
std::optional<std::string> cardPayloadID(std::string_view text) {
    if (text.substr(0, cardPayloadPrefix.size()) != cardPayloadPrefix) return std::nullopt;
    return std::string(text.substr(cardPayloadPrefix.size()));
}

std::vector<SavedHost> movedHosts(std::vector<SavedHost> hosts, const std::string& moved,
                                  const std::string& target) {
    if (moved == target) return hosts;
    auto byID = [&](const std::string& id) {
        return std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.id() == id; });
    };
    const auto from = byID(moved);
    const auto to = byID(target);
    if (from == hosts.end() || to == hosts.end()) return hosts;
    // Taken before the erase, which invalidates both iterators. In A B C D, moving A onto C uses
    // index 2 and gives B C A D; moving D onto B uses 1 and gives A D B C. The index is at most
    // the shortened list's size, so the insert stays in range.
    const auto toIndex = to - hosts.begin();
    SavedHost host = *from;
    hosts.erase(from);
    hosts.insert(hosts.begin() + toIndex, std::move(host));
    return hosts;
}

bool canMove(const std::vector<SavedHost>& hosts, const std::string& id, int by) {
    const auto it =
        std::find_if(hosts.begin(), hosts.end(), [&](const SavedHost& h) { return h.id() == id; });
    if (it == hosts.end()) return false;
    const auto index = (it - hosts.begin()) + by;
    return index >= 0 && index < static_cast<std::ptrdiff_t>(hosts.size());
}

void CardDrag::start(const std::string& hostID) {
    mac_ = hostID;
    displaced_.reset();
}

void CardDrag::over(const std::string& target) {
    if (!mac_) return;
    if (*mac_ == target) {
        // Back over its own card, the drag forgets the displaced one, so entering that card again
        // moves again.
        displaced_.reset();
        return;
    }
    if (displaced_ == target) return;
    displaced_ = target;
    if (move_) move_(*mac_, target);
}

void CardDrag::exited(const std::string& target) {
    // A late exit from a card already left behind must not clear the memo of the newer one.
    if (displaced_ == target) displaced_.reset();
}

bool CardDrag::drop(const std::string& target, const std::optional<std::string>& payload) {
    if (!payload) {
        ended();
        return false;
    }
    // Makes the move if hovering has not already done so; for the card already displaced it does
    // nothing.
    over(target);
    // Text dropped from elsewhere, or a drag another window started, never reorders this screen's cards.
    const bool ours = mac_.has_value();
    ended();
    return ours;
}

void CardDrag::ended() {
    mac_.reset();
    displaced_.reset();
}

} // namespace quorvane::client::home
