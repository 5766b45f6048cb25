#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace quorvane {

// Text a peer gives (a reason, a name, a detail, a word) is cut where it enters from the wire, so that no
// view lays out and no log line carries megabytes of it. Longer text keeps its first characters and ends in
// an ellipsis; the cut falls between characters (Unicode scalars), never inside one.
constexpr std::size_t peerTextLongest = 300;
std::string cutPeerText(std::string text, std::size_t longest = peerTextLongest);
std::optional<std::string> cutPeerText(std::optional<std::string> text,
                                       std::size_t longest = peerTextLongest);

} // namespace quorvane
