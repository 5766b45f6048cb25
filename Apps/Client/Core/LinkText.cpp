// The texts of the viewer's links: percent-encoding and the local files that "file:" URLs name.
#include "Client/Core/LinkText.hpp"

#include <cctype>
#include <fmt/format.h>

namespace quorvane::client::links {

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The length is checked first, so both digits are read only when they exist: "%4" gives
        // none, while "%41" becomes "A".
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

std::optional<std::filesystem::path> localFile(std::string_view url) {
    if (!url.starts_with("file://")) return std::nullopt;
    auto rest = url.substr(7);
    // Drops the nine letters of "localhost" but keeps the slash, so "localhost/p" becomes "/p";
    // any other host name fails the next check.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with("/")) return std::nullopt;
    const auto path = percentDecoded(rest);
    // The escape %00 decodes to a null byte, at which C file calls would end the path early.
    if (!path || path->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(*path);
}

std::string percentEncoded(std::string_view text) {
    std::string out;
    // Bytes are taken unsigned because std::isalnum is undefined for negative values; "é" in UTF-8
    // becomes "%C3%A9".
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

} // namespace quorvane::client::links
