#include "QuorvaneKit/Base/PeerText.hpp"

namespace quorvane {

namespace {

bool continues(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string cutPeerText(std::string text, std::size_t longest) {
    // Cheap for the usual short text: no counting when even one byte per character fits.
    if (text.size() <= longest) return text;
    static constexpr const char* ellipsis = "\u2026";
    if (longest == 0) return {};
    std::size_t characters = 0;
    std::size_t keep = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continues(text[i])) continue;
        if (characters == longest - 1) keep = i;
        if (++characters > longest) {
            text.resize(keep);
            return text + ellipsis;
        }
    }
    return text;
}

std::optional<std::string> cutPeerText(std::optional<std::string> text, std::size_t longest) {
    if (text) *text = cutPeerText(std::move(*text), longest);
    return text;
}

} // namespace quorvane
