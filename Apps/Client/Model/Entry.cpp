// Links and connect requests from outside the viewer's own screens.
#include "Client/Model/Entry.hpp"

#include "Client/Core/Connection.hpp"
#include "Client/Core/LinkText.hpp"
#include "Client/Core/Notices.hpp"
#include "Client/Core/SavedHosts.hpp"
#include "Client/Features/Apps/PinStore.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace quorvane::client {

namespace {
// A link split into its parts. Query items keep their order and their duplicates, and an item
// without "=" has no value, which differs from an empty one.
struct Link {
    std::string scheme;
    std::optional<std::string> host;
    std::vector<std::pair<std::string, std::optional<std::string>>> query;

    // The first item of that name decides, even when it has no value: "host&host=Den" gives none.
    // A caller can't tell that from a name that is absent.
    std::optional<std::string> first(const std::string& name) const {
        for (const auto& [key, value] : query)
            if (key == name) return value;
        return std::nullopt;
    }
};

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ]; none when it has no scheme.
std::optional<Link> parse(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Link link;
    link.scheme = std::string(url.substr(0, colon));
    auto rest = url.substr(colon + 1);
    // The fragment goes first, so a "?" inside it can't start a query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The authority ends at the first slash and the path after it is dropped. With no slash,
        // find gives npos and substr takes all that is left.
        auto authority = rest.substr(0, rest.find('/'));
        if (!authority.empty()) {
            auto decoded = links::percentDecoded(authority);
            if (!decoded) return std::nullopt;
            link.host = *decoded;
        }
    }
    // Items are split at "&" and "=" before they are decoded, so an encoded "%26" or "%3D" stays
    // inside its name or value. One item that can't be decoded rejects the whole link.
    while (!query.empty()) {
        auto amp = query.find('&');
        auto item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = item.find('=');
        auto name = links::percentDecoded(item.substr(0, eq));
        if (!name) return std::nullopt;
        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            value = links::percentDecoded(item.substr(eq + 1));
            if (!value) return std::nullopt;
        }
        link.query.emplace_back(*name, value);
    }
    return link;
}
} // namespace

// The hash runs over the bytes of both texts in order, so whatever writes a link must follow the
// same steps or its id will match no pin. The hex is not padded, so an id can be shorter than 16
// digits.
std::string Entry::pinID(const std::string& bundleID, const std::string& path) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto add = [&](unsigned char byte) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    };
    for (unsigned char c : bundleID)
        add(c);
    // The separator keeps the two texts apart: "ab" with "c" would otherwise hash the same as "a"
    // with "bc".
    add(10);
    for (unsigned char c : path)
        add(c);
    return fmt::format("{:x}", hash);
}

// Gives null when no paired host matches. The pointer leads into the list of paired hosts, so use
// it before that list changes.
const SavedHost* Entry::openTarget(const std::string& name) const {
    const auto& paired = setup_.savedHosts->paired();
    auto it = std::find_if(paired.begin(), paired.end(), [&](const SavedHost& h) { return h.name == name; });
    if (it == paired.end())
        it = std::find_if(paired.begin(), paired.end(),
                          [&](const SavedHost& h) { return sameIgnoringCase(h.name, name); });
    return it == paired.end() ? nullptr : &*it;
}

// The name is looked up before the session is checked, so an unknown name gives its message even
// while a session is up.
void Entry::connectWhenAllowed(const std::string& name) {
    const auto& paired = setup_.savedHosts->paired();
    auto it = std::find_if(paired.begin(), paired.end(),
                           [&](const SavedHost& h) { return sameIgnoringCase(h.name, name); });
    if (it == paired.end()) {
        setup_.notices->setMessage("No paired computer is called " + name + ".");
        return;
    }
    if (setup_.connection->session()) return;
    Connection::ConnectRequest request(it->name);
    // Two saved hosts may share a name: the one found is the one connected to.
    request.keyID = it->id();
    setup_.connection->connect(request);
}

void Entry::open(const std::string& url) {
    // File URLs are handled before parsing because they carry no action or host query. One that
    // gives no local file is dropped without a message.
    if (url.starts_with("file:")) {
        if (const auto file = links::localFile(url); file && fileHandedOver) fileHandedOver(*file);
        return;
    }
    auto link = parse(url);
    if (!link || link->scheme != "quorvane") return;
    auto host = link->first("host");
    // The link's authority names the action, and the computer is named by the "host" query item.
    // Every action needs both.
    if (!host || !link->host) return;
    if (*link->host == "connect") {
        setup_.log("link: connect to " + *host);
        connectWhenAllowed(*host);
        return;
    }
    if (*link->host == "send") {
        // The "file" item may be repeated, one for each file; those with no value or an empty one
        // are skipped.
        std::vector<std::string> files;
        for (const auto& [key, value] : link->query)
            if (key == "file" && value && !value->empty()) files.push_back(*value);
        setup_.log(fmt::format("link: send {} file(s) to {}", files.size(), *host));
        if (sendFiles && !files.empty()) sendFiles(*host, files);
        return;
    }
    if (*link->host == "open") {
        auto app = link->first("app");
        setup_.log(
            fmt::format("link: open {} on {}", app && !app->empty() ? *app : std::string("no pin"), *host));
        // Only pins saved under this host's id are searched. An unknown host, a missing app or an
        // id without a pin falls through to a plain connect below.
        if (const auto* saved = openTarget(*host); saved && app && !app->empty() && setup_.pins) {
            for (const auto& pin : setup_.pins->all().pins(saved->id())) {
                // Pins are not looked up by id: each one's id is worked out again and compared as
                // text.
                if (pinID(pin.bundleID, pin.path) != *app) continue;
                // A running session is left alone, and the return keeps the link from reaching the
                // plain connect.
                if (setup_.connection->session()) {
                    setup_.log(
                        fmt::format("widgets: {} on {} was asked for while a session is up; nothing done",
                                    pin.name, saved->name));
                    return;
                }
                if (setup_.connectAndOpen) setup_.connectAndOpen(pin, *saved);
                return;
            }
        }
        setup_.log(
            fmt::format("widgets: a link to open an app on {} names no pin there; connecting only", *host));
        connectWhenAllowed(*host);
    }
}

} // namespace quorvane::client
