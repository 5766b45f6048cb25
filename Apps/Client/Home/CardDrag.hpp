#pragma once

// Reordering the cards by dragging one onto another: the drag's memo, the live step over a card, and the
// drop. Hosts are named by their key id throughout, so two saved hosts of one name stay apart.

#include "QuorvaneKit/Pairing/SavedHost.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::client::home {

inline constexpr std::string_view cardPayloadPrefix = "quorvane-mac:";
std::string cardPayload(const std::string& hostID);
// The host id a payload names; none for text of any other kind.
std::optional<std::string> cardPayloadID(std::string_view text);

// The saved hosts with `moved` taken out and put where `target` stood before; unchanged when the ids are
// equal or either is not saved.
std::vector<SavedHost> movedHosts(std::vector<SavedHost> hosts, const std::string& moved,
                                  const std::string& target);
// Whether the host can move by this many places within the list.
bool canMove(const std::vector<SavedHost>& hosts, const std::string& id, int by);

class CardDrag {
public:
    // Moves host `moved` into the place of host `target` (and stores the order).
    using Move = std::function<void(const std::string& moved, const std::string& target)>;

    explicit CardDrag(Move move) : move_(std::move(move)) {}

    // A drag started on a card of this screen.
    void start(const std::string& hostID);
    // The pointer entered or moved over the card of `target`.
    void over(const std::string& target);
    // The pointer left the card of `target`.
    void exited(const std::string& target);
    // A drop on the card of `target` carrying `payload` (none: no text). Only a drag this screen started
    // reorders; whatever the result, the drag is over.
    bool drop(const std::string& target, const std::optional<std::string>& payload);
    // The drag ended anywhere (dropped outside the cards or cancelled).
    void ended();

    const std::optional<std::string>& mac() const { return mac_; }
    const std::optional<std::string>& displaced() const { return displaced_; }

private:
    Move move_;
    std::optional<std::string> mac_;
    std::optional<std::string> displaced_;
};

} // namespace quorvane::client::home
